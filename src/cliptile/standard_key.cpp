// The standard keyer (standard_key.h): the hard mask by distance and hue, the soft band's fade
// looked up by squared distance, then the blur and the edge repair.
#include "cliptile/standard_key.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace cliptile {

namespace {

// The hard mask's hue test needs at least this saturation and value: below them hue is mostly
// noise, and dark or greyish foreground would be keyed out by it.
constexpr int MIN_KEY_SATURATION = 45;
constexpr int MIN_KEY_VALUE = 35;
// The hue test reaches tolerance / HUE_PER_TOLERANCE round the key's hue, and never less than
// MIN_HUE_TOLERANCE: wider keys more of a shaded screen and more of a foreground of the key's hue.
constexpr int HUE_PER_TOLERANCE = 5;
constexpr int MIN_HUE_TOLERANCE = 8;
// The soft band is this many distance units wide per unit of feather: wider softens the edge
// further out, and lets more of a screen-coloured fringe show through.
constexpr int BAND_PER_FEATHER = 12;

// OpenCV's 8-bit hue (0..179) of one colour.
int hue_of(RgbColor colour) {
    const cv::Mat rgb(1, 1, CV_8UC3,
                      cv::Scalar(colour.red, colour.green, colour.blue));  // saturates to 0..255
    cv::Mat hsv;
    cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
    return hsv.at<cv::Vec3b>(0, 0)[0];
}

}  // namespace

cv::Mat _apply_chroma_key(const cv::Mat& image, RgbColor target_rgb, int tolerance, int feather,
                          int edge_fix) {
    CV_Assert(image.type() == CV_8UC4);
    // Frames are BGRA in memory, so BGR2HSV reads them as RGB2HSV reads RGB data. The planes are
    // kept by the thread for the next frame, which usually has the same size.
    thread_local cv::Mat hsv;
    thread_local cv::Mat alpha;
    cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);  // the fourth channel is not read

    const int key_hue = hue_of(target_rgb);
    const int hue_tolerance =
        std::max(MIN_HUE_TOLERANCE, tolerance / HUE_PER_TOLERANCE);  // integer division truncates
    const int band = std::max(BAND_PER_FEATHER * feather, 1);
    const bool soft_edge = feather > 0;

    // Squared distances are whole numbers, so comparing them with squared limits is exact; only
    // the fade of the soft band needs the distance itself, looked up by the squared distance.
    const auto square = [](long long value) { return value * value; };
    long long largest = 0;  // the largest squared distance a pixel can have
    for (const int key : {target_rgb.red, target_rgb.green, target_rgb.blue}) {
        largest += square(std::max(std::abs(0LL - key), std::abs(255LL - key)));
    }
    const long long key_limit = tolerance < 0 ? -1 : square(tolerance);  // background up to here
    const long long band_limit = static_cast<long long>(tolerance) + band;
    const long long band_end = soft_edge && band_limit > 0 ? square(band_limit) : 0;  // exclusive
    const long long fade_first = std::min(key_limit + 1, largest + 1);
    const long long fade_end = std::max(fade_first, std::min(band_end, largest + 1));
    std::vector<uchar> fade(static_cast<std::size_t>(fade_end - fade_first));
    for (long long squared = fade_first; squared < fade_end; ++squared) {
        const double distance = std::sqrt(static_cast<double>(squared));
        fade[static_cast<std::size_t>(squared - fade_first)] = static_cast<uchar>(
            std::clamp((distance - tolerance) / band * 255.0, 0.0, 255.0));  // truncates
    }

    const long long key_blue = target_rgb.blue;
    const long long key_green = target_rgb.green;
    const long long key_red = target_rgb.red;
    alpha.create(image.size(), CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        const auto* pixel = image.ptr<cv::Vec4b>(y);
        const auto* colour = hsv.ptr<cv::Vec3b>(y);
        auto* out = alpha.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x) {
            const long long squared = square(pixel[x][0] - key_blue) +
                                      square(pixel[x][1] - key_green) +
                                      square(pixel[x][2] - key_red);

            int hue_difference = std::abs(colour[x][0] - key_hue);
            hue_difference = std::min(hue_difference, 180 - hue_difference);

            const bool background = squared <= key_limit || (hue_difference <= hue_tolerance &&
                                                             colour[x][1] >= MIN_KEY_SATURATION &&
                                                             colour[x][2] >= MIN_KEY_VALUE);
            uchar value = background ? 0 : pixel[x][3];
            if (squared >= fade_first && squared < fade_end) {
                value = std::min(value, fade[static_cast<std::size_t>(squared - fade_first)]);
            }
            out[x] = value;
        }
    }

    if (soft_edge) {
        const int side = 2 * feather + 1;
        cv::GaussianBlur(alpha, alpha, cv::Size(side, side), 0, 0);
    }
    if (edge_fix > 0) {
        const int side = 2 * edge_fix + 1;
        const cv::Mat kernel = cv::Mat::ones(side, side, CV_8U);
        cv::morphologyEx(alpha, alpha, cv::MORPH_OPEN, kernel);
        cv::morphologyEx(alpha, alpha, cv::MORPH_CLOSE, kernel);
    }

    cv::Mat result = image.clone();
    cv::insertChannel(alpha, result, 3);
    return result;
}

}  // namespace cliptile
