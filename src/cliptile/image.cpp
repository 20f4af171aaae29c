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
    cv::Mat image8 = to_depth8(image);
    cv::Mat bgr;
    switch (image8.channels()) {
        case 1:
            cv::cvtColor(image8, bgr, cv::COLOR_GRAY2BGR);
            return bgr;
        case 4:
            cv::cvtColor(image8, bgr, cv::COLOR_BGRA2BGR);
            return bgr;
        default:
            return image8;
    }
}

cv::Mat to_bgra8(const cv::Mat& image) {
    cv::Mat image8 = to_depth8(image);
    cv::Mat bgra;
    switch (image8.channels()) {
        case 1:
            cv::cvtColor(image8, bgra, cv::COLOR_GRAY2BGRA);
            return bgra;
        case 3:
            cv::cvtColor(image8, bgra, cv::COLOR_BGR2BGRA);
            return bgra;
        default:
            return image8;
    }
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
