// The image helpers the stages share: reading and writing frames, the perceptual hash, the body's
// box, cropping, compositing and the Lanczos resample.
#include "cliptile/image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/img_hash.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/png.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The bytes of the file at `path`, or nothing when it cannot be read. They lie in memory the
// calling thread keeps, and stay valid until it reads the next file.
std::optional<std::span<const std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return std::nullopt;
    }
    thread_local std::vector<std::uint8_t> bytes;
    if (static_cast<std::size_t>(size) > bytes.size()) {
        bytes.resize(static_cast<std::size_t>(size));  // zero-fills only what is new
    }
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(size));
}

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
    const std::optional<std::span<const std::uint8_t>> bytes = read_file(path);
    if (!bytes) {
        throw RuntimeFailure("Image cannot be read: " + path.string());
    }
    if (std::optional<cv::Mat> image = decode_png(*bytes)) {
        return std::move(*image);
    }
    // OpenCV allocates the whole image as its header declares it before it reads any pixel.
    if (!png_size_plausible(*bytes)) {
        throw RuntimeFailure("Image declares a size too large to read: " + path.string());
    }
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8U,
                          const_cast<std::uint8_t*>(bytes->data()));
    cv::Mat image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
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

std::vector<std::uint8_t> png_bytes(const cv::Mat& image, const fs::path& path) {
    const int channels = image.channels();
    if (image.depth() == CV_8U && !image.empty() &&
        (channels == 1 || channels == 3 || channels == 4)) {
        return encode_png(image);
    }
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".png", image, bytes)) {
        throw RuntimeFailure("PNG cannot be encoded: " + path.string());
    }
    return bytes;
}

void write_png(const fs::path& path, const cv::Mat& image) {
    const std::vector<std::uint8_t> bytes = png_bytes(image, path);
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               "cannot write the image");
}

std::vector<std::uint8_t> image_file_bytes(const fs::path& path) {
    if (!fs::exists(path)) {
        throw MissingFileError("Image does not exist: " + path.string());
    }
    const std::optional<std::span<const std::uint8_t>> bytes = read_file(path);
    if (!bytes) {
        throw RuntimeFailure("Image cannot be read: " + path.string());
    }
    return {bytes->begin(), bytes->end()};
}

void copy_image_file(const fs::path& from, const fs::path& to) {
    const std::vector<std::uint8_t> bytes = image_file_bytes(from);
    write_file(to, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               "cannot write the image");
}

cv::Mat perceptual_hash(const cv::Mat& image) {
    // PHash turns a colour image grey with OpenCV's BGR weights, which is the order held here.
    cv::Mat hash;
    cv::img_hash::PHash::create()->compute(to_bgr8(image), hash);
    return hash;
}

std::optional<BBox> find_alpha_bbox(const cv::Mat& image) {
    CV_Assert(image.type() == CV_8UC4);
    cv::Mat alpha;
    cv::extractChannel(image, alpha, 3);
    const cv::Rect box = cv::boundingRect(alpha);  // the box of the non-zero pixels
    if (box.empty()) {
        return std::nullopt;
    }
    return BBox{box.x, box.y, box.x + box.width, box.y + box.height};
}

cv::Mat crop(const cv::Mat& image, const BBox& box) {
    return image(box.rect()).clone();
}

void composite_over(cv::Mat& canvas, const cv::Mat& source, cv::Point offset) {
    CV_Assert(canvas.type() == CV_8UC4 && source.type() == CV_8UC4);
    const cv::Rect target =
        cv::Rect(offset, source.size()) & cv::Rect(0, 0, canvas.cols, canvas.rows);
    for (int y = target.y; y < target.br().y; ++y) {
        const auto* from = source.ptr<cv::Vec4b>(y - offset.y) + (target.x - offset.x);
        auto* to = canvas.ptr<cv::Vec4b>(y) + target.x;
        for (int x = 0; x < target.width; ++x, ++from, ++to) {
            const int source_alpha = (*from)[3];
            const int canvas_alpha = (*to)[3];
            if (source_alpha == 0) {
                continue;
            }
            if (source_alpha == 255 || canvas_alpha == 0) {
                *to = *from;
                continue;
            }
            // Both straight: out_a = a_s + a_c (1 - a_s), out = (c_s a_s + c_c a_c (1 - a_s)) /
            // out_a, with alphas counted in 0..255.
            const double under = canvas_alpha * (255.0 - source_alpha) / 255.0;
            const double alpha = source_alpha + under;
            for (int c = 0; c < 3; ++c) {
                const double colour = ((*from)[c] * source_alpha + (*to)[c] * under) / alpha;
                (*to)[c] = cv::saturate_cast<uchar>(colour);
            }
            (*to)[3] = cv::saturate_cast<uchar>(alpha);
        }
    }
}

namespace {

// The Lanczos kernel with three lobes.
double lanczos3(double x) {
    constexpr double lobes = 3.0;
    if (x == 0.0) {
        return 1.0;
    }
    if (x <= -lobes || x >= lobes) {
        return 0.0;
    }
    const double pi_x = CV_PI * x;
    return lobes * std::sin(pi_x) * std::sin(pi_x / lobes) / (pi_x * pi_x);
}

// The input pixels that make up each output pixel along one axis, and their weights.
struct AxisFilter {
    std::vector<int> first;      // first input pixel of output pixel i
    std::vector<int> count;      // number of input pixels of output pixel i
    std::vector<float> weights;  // `taps` weights per output pixel, summing to 1
    int taps = 0;

    const float* weights_of(int i) const { return weights.data() + std::size_t(i) * taps; }
};

// Output pixel i covers the input interval [i, i + 1) * scale, centred on (i + 0.5) * scale. On a
// reduction the kernel is stretched by the scale, so it spans 3 * scale input pixels each side.
AxisFilter make_axis_filter(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double stretch = std::max(scale, 1.0);
    const double support = 3.0 * stretch;
    AxisFilter filter;
    filter.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    filter.first.resize(out_size);
    filter.count.resize(out_size);
    filter.weights.assign(std::size_t(out_size) * filter.taps, 0.0f);
    std::vector<double> weights(filter.taps);
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        const int first = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
        const int last = std::min(in_size, static_cast<int>(std::floor(centre + support + 0.5)));
        const int count = std::min(last - first, filter.taps);
        double sum = 0.0;
        for (int k = 0; k < count; ++k) {
            weights[k] = lanczos3((first + k + 0.5 - centre) / stretch);
            sum += weights[k];
        }
        float* row = filter.weights.data() + std::size_t(i) * filter.taps;
        for (int k = 0; k < count; ++k) {
            row[k] = static_cast<float>(sum != 0.0 ? weights[k] / sum : 0.0);
        }
        filter.first[i] = first;
        filter.count[i] = count;
    }
    return filter;
}

// A row of BGRA as four floats per pixel with the colour multiplied by alpha / 255.
void premultiply_row(const cv::Vec4b* from, cv::Vec4f* to, int width) {
    for (int x = 0; x < width; ++x) {
        const float alpha = from[x][3];
        const float factor = alpha / 255.0f;
        to[x] = {from[x][0] * factor, from[x][1] * factor, from[x][2] * factor, alpha};
    }
}

// The inverse of premultiply_row, rounded to 8 bits; pixels whose alpha rounds to 0 become
// (0, 0, 0, 0), and colour that ringing pushed beyond the alpha is clamped.
void straighten_row(const cv::Vec4f* from, cv::Vec4b* to, int width) {
    for (int x = 0; x < width; ++x) {
        const float alpha = from[x][3];
        const uchar alpha8 = cv::saturate_cast<uchar>(alpha);
        if (alpha8 == 0) {
            to[x] = {0, 0, 0, 0};
            continue;
        }
        const float factor = 255.0f / alpha;
        to[x] = {cv::saturate_cast<uchar>(from[x][0] * factor),
                 cv::saturate_cast<uchar>(from[x][1] * factor),
                 cv::saturate_cast<uchar>(from[x][2] * factor), alpha8};
    }
}

// One row of premultiplied pixels resampled to the filter's output width.
template <int N>
void filter_row(const cv::Vec<float, N>* from, cv::Vec<float, N>* to, const AxisFilter& filter) {
    const int out_width = static_cast<int>(filter.first.size());
    for (int x = 0; x < out_width; ++x) {
        const cv::Vec<float, N>* taps = from + filter.first[x];
        const float* weights = filter.weights_of(x);
        cv::Vec<float, N> sum = cv::Vec<float, N>::all(0.0f);
        for (int k = 0; k < filter.count[x]; ++k) {
            sum += taps[k] * weights[k];
        }
        to[x] = sum;
    }
}

// Resamples an image of `in` pixels to `out` (which differ), N premultiplied floats a pixel: the
// width first, each input row made by premultiply(y, row), then the height, each output row handed
// to straighten(row, y) as it is made. Of floats only the image between the passes is held.
template <int N, typename Premultiply, typename Straighten>
void resample(cv::Size in, cv::Size out, Premultiply premultiply, Straighten straighten) {
    using Pixel = cv::Vec<float, N>;
    cv::Mat work(in.height, out.width, CV_32FC(N));  // at the output's width
    if (out.width != in.width) {
        const AxisFilter filter = make_axis_filter(in.width, out.width);
        std::vector<Pixel> row(static_cast<std::size_t>(in.width));
        for (int y = 0; y < in.height; ++y) {
            premultiply(y, row.data());
            filter_row<N>(row.data(), work.ptr<Pixel>(y), filter);
        }
    } else {
        for (int y = 0; y < in.height; ++y) {
            premultiply(y, work.ptr<Pixel>(y));
        }
    }
    if (out.height == in.height) {
        for (int y = 0; y < out.height; ++y) {
            straighten(work.ptr<Pixel>(y), y);
        }
        return;
    }
    const AxisFilter filter = make_axis_filter(in.height, out.height);
    const int values = out.width * N;
    std::vector<Pixel> row(static_cast<std::size_t>(out.width));
    for (int y = 0; y < out.height; ++y) {
        float* to = reinterpret_cast<float*>(row.data());
        std::fill(to, to + values, 0.0f);
        const float* weights = filter.weights_of(y);
        for (int k = 0; k < filter.count[y]; ++k) {
            const float* from = work.ptr<float>(filter.first[y] + k);
            const float weight = weights[k];
            for (int v = 0; v < values; ++v) {
                to[v] += from[v] * weight;
            }
        }
        straighten(row.data(), y);
    }
}

}  // namespace

cv::Mat resize_lanczos(const cv::Mat& image, cv::Size size) {
    CV_Assert(image.type() == CV_8UC4 && !image.empty() && size.width > 0 && size.height > 0);
    if (image.size() == size) {
        return image.clone();
    }
    cv::Mat result(size, CV_8UC4);
    resample<4>(
        image.size(), size,
        [&](int y, cv::Vec4f* row) { premultiply_row(image.ptr<cv::Vec4b>(y), row, image.cols); },
        [&](const cv::Vec4f* row, int y) {
            straighten_row(row, result.ptr<cv::Vec4b>(y), size.width);
        });
    return result;
}

// A grey pixel m stands for the opaque BGRA (m, m, m, 255), which premultiplies to m and 255 (the
// factor is exactly 1): two of its four floats, filtered and straightened as resize_lanczos does.
cv::Mat resize_lanczos_grey(const cv::Mat& grey, cv::Size size) {
    CV_Assert(grey.type() == CV_8UC1 && !grey.empty() && size.width > 0 && size.height > 0);
    if (grey.size() == size) {
        return grey.clone();
    }
    cv::Mat result(size, CV_8UC1);
    resample<2>(
        grey.size(), size,
        [&](int y, cv::Vec2f* row) {
            const uchar* from = grey.ptr<uchar>(y);
            for (int x = 0; x < grey.cols; ++x) {
                row[x] = {static_cast<float>(from[x]), 255.0f};
            }
        },
        [&](const cv::Vec2f* row, int y) {
            uchar* to = result.ptr<uchar>(y);
            for (int x = 0; x < size.width; ++x) {
                const float alpha = row[x][1];
                to[x] = cv::saturate_cast<uchar>(alpha) == 0
                            ? 0
                            : cv::saturate_cast<uchar>(row[x][0] * (255.0f / alpha));
            }
        });
    return result;
}

cv::Mat resize_lanczos_opaque(const cv::Mat& image, cv::Size size) {
    CV_Assert(image.type() == CV_8UC4 && !image.empty() && size.width > 0 && size.height > 0);
    cv::Mat result;
    if (image.size() == size) {
        cv::cvtColor(image, result, cv::COLOR_BGRA2BGR);
        return result;
    }
    result.create(size, CV_8UC3);
    std::vector<cv::Vec4b> straightened(static_cast<std::size_t>(size.width));
    resample<4>(
        image.size(), size,
        [&](int y, cv::Vec4f* row) {
            // Premultiplying by an alpha of 255 multiplies by exactly 1.
            const cv::Vec4b* from = image.ptr<cv::Vec4b>(y);
            for (int x = 0; x < image.cols; ++x) {
                row[x] = {static_cast<float>(from[x][0]), static_cast<float>(from[x][1]),
                          static_cast<float>(from[x][2]), 255.0f};
            }
        },
        [&](const cv::Vec4f* row, int y) {
            straighten_row(row, straightened.data(), size.width);
            cv::Vec3b* to = result.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size.width; ++x) {
                to[x] = {straightened[x][0], straightened[x][1], straightened[x][2]};
            }
        });
    return result;
}

}  // namespace cliptile
