#include "cliptile/image.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

cv::Mat to_depth8(const cv::Mat& image) {
    if (image.depth() == CV_8U) {
        return image;
    }
    cv::Mat converted;
    image.convertTo(converted, CV_8U, image.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
    return converted;
}

// `image` with 8 bits and `channels` (3: BGR, 4: BGRA) channels; added alpha is opaque.
cv::Mat to_colour8(const cv::Mat& image, int channels) {
    cv::Mat image8 = to_depth8(image);
    if (image8.channels() == channels) {
        return image8;
    }
    int code = channels == 3 ? cv::COLOR_BGRA2BGR : cv::COLOR_BGR2BGRA;
    if (image8.channels() == 1) {
        code = channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA;
    }
    cv::Mat converted;
    cv::cvtColor(image8, converted, code);
    return converted;
}

}  // namespace

cv::Mat read_image(const fs::path& path) {
    if (!fs::exists(path)) {
        throw MissingFileError("Image does not exist: " + path.string());
    }
    cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    if (image.empty()) {
        throw RuntimeFailure("Image cannot be read: " + path.string());
    }
    return image;
}

cv::Mat open_rgba(const fs::path& path) {
    return to_bgra8(read_image(path));
}

cv::Mat to_bgr8(const cv::Mat& image) {
    return to_colour8(image, 3);
}

cv::Mat to_bgra8(const cv::Mat& image) {
    return to_colour8(image, 4);
}

void write_png(const fs::path& path, const cv::Mat& image) {
    std::vector<uchar> bytes;
    if (!cv::imencode(".png", image, bytes)) {
        throw RuntimeFailure("PNG cannot be encoded: " + path.string());
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                               &std::fclose);
    if (!file) {
        throw file_system_error("cannot write the image", path, errno);
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        std::fflush(file.get()) != 0) {
        throw file_system_error("cannot write the image", path, errno);
    }
}

}  // namespace cliptile
