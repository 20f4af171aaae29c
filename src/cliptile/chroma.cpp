#include "cliptile/chroma.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/fine_matte.h"
#include "cliptile/frame_writer.h"
#include "cliptile/image.h"
#include "cliptile/memo.h"
#include "cliptile/rembg.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The hard mask's hue test needs at least this saturation and value.
constexpr int MIN_KEY_SATURATION = 45;
constexpr int MIN_KEY_VALUE = 35;
// The soft band is this many distance units wide per unit of feather.
constexpr int BAND_PER_FEATHER = 12;

// OpenCV's 8-bit hue (0..179) of one colour.
int hue_of(RgbColor colour) {
    const cv::Mat rgb(1, 1, CV_8UC3,
                      cv::Scalar(colour.red, colour.green, colour.blue));  // saturates to 0..255
    cv::Mat hsv;
    cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
    return hsv.at<cv::Vec3b>(0, 0)[0];
}

RgbColor key_colour(BackgroundMode mode, RgbColor custom) {
    switch (mode) {
        case BackgroundMode::blue:
            return {0, 0, 255};
        case BackgroundMode::custom:
            return custom;
        default:
            return {0, 255, 0};
    }
}

// The BGRA channel index of the key's strongest channel, or nothing when two channels tie.
std::optional<int> spill_channel(RgbColor key) {
    const int bgr[3] = {key.blue, key.green, key.red};
    const int strongest = static_cast<int>(std::max_element(bgr, bgr + 3) - bgr);
    const int others = std::max(bgr[(strongest + 1) % 3], bgr[(strongest + 2) % 3]);
    if (bgr[strongest] == others) {
        return std::nullopt;
    }
    return strongest;
}

// The frames the screen colour is found from: up to SCREEN_SAMPLES spread evenly over the list,
// each shrunk to at most SCREEN_SAMPLE_WIDTH pixels across, which is all the finder looks at.
constexpr std::size_t SCREEN_SAMPLES = 8;
constexpr int SCREEN_SAMPLE_WIDTH = 320;

std::vector<cv::Mat> screen_samples(const FrameList& frame_paths, const std::stop_token& stop) {
    std::vector<cv::Mat> samples;
    const std::size_t count = frame_paths.size();
    const std::size_t taken = std::min(count, SCREEN_SAMPLES);
    for (std::size_t i = 0; i < taken; ++i) {
        check_stop(stop);
        cv::Mat frame = open_rgba(frame_paths[i * count / taken]);
        if (frame.cols > SCREEN_SAMPLE_WIDTH) {
            const int height = std::max(1, frame.rows * SCREEN_SAMPLE_WIDTH / frame.cols);
            cv::resize(frame, frame, cv::Size(SCREEN_SAMPLE_WIDTH, height), 0, 0, cv::INTER_AREA);
        }
        samples.push_back(std::move(frame));
    }
    return samples;
}

// "RGB(r, g, b)".
std::string rgb_text(RgbColor colour) {
    return "RGB(" + std::to_string(colour.red) + ", " + std::to_string(colour.green) + ", " +
           std::to_string(colour.blue) + ")";
}

}  // namespace

RgbColor _target_color(const ConvertConfig& config) {
    return key_colour(config.background_mode, config.custom_color);
}

KeySettings key_settings_of(const ConvertConfig& config) {
    return {.mode = config.background_mode,
            .custom_color = config.custom_color,
            .tolerance = config.tolerance,
            .feather = config.feather,
            .edge_fix = config.edge_fix,
            .despill = config.despill,
            .matte = config.matte};
}

cv::Mat remove_background(const cv::Mat& frame, const KeySettings& settings) {
    if (settings.mode == BackgroundMode::rembg) {
        return _rembg_remove(frame);
    }
    if (settings.matte == MatteMethod::fine) {
        const RgbColor screen = settings.screen ? *settings.screen
                                : settings.mode == BackgroundMode::custom
                                    ? settings.custom_color
                                    : find_screen_colour({frame}, settings.mode);
        cv::Mat keyed =
            _apply_fine_key(frame, screen, settings.tolerance, settings.feather, settings.edge_fix);
        if (settings.despill) {
            _suppress_spill(keyed, screen);
        }
        return keyed;
    }
    const RgbColor key = key_colour(settings.mode, settings.custom_color);
    cv::Mat keyed =
        _apply_chroma_key(frame, key, settings.tolerance, settings.feather, settings.edge_fix);
    if (settings.despill) {
        _suppress_spill(keyed, key);
    }
    return keyed;
}

void _suppress_spill(cv::Mat& image, RgbColor key_rgb) {
    CV_Assert(image.type() == CV_8UC4);
    const std::optional<int> channel = spill_channel(key_rgb);
    if (!channel) {
        return;
    }
    const int key = *channel;
    const int first = (key + 1) % 3;
    const int second = (key + 2) % 3;
    for (int y = 0; y < image.rows; ++y) {
        uchar* pixel = image.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x, pixel += 4) {
            if (pixel[key] > std::max(pixel[first], pixel[second])) {
                pixel[key] = static_cast<uchar>((pixel[first] + pixel[second]) / 2);
            }
        }
    }
}

cv::Mat _apply_chroma_key(const cv::Mat& image, RgbColor target_rgb, int tolerance, int feather,
                          int edge_fix) {
    CV_Assert(image.type() == CV_8UC4);
    // Frames are BGRA in memory, so BGR2HSV reads them as RGB2HSV reads RGB data. The planes are
    // kept by the thread for the next frame, which usually has the same size.
    thread_local cv::Mat hsv;
    thread_local cv::Mat alpha;
    cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);  // the fourth channel is not read

    const int key_hue = hue_of(target_rgb);
    const int hue_tolerance = std::max(8, tolerance / 5);  // integer division truncates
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

cv::Mat _rembg_remove(const cv::Mat& image) {
    const std::optional<fs::path> model = find_rembg_model();
    if (!model) {
        throw RuntimeFailure(
            "当前未安装 rembg，请改用绿幕/蓝幕抠图，或安装 requirements-rembg.txt。");
    }
    return to_bgra8(rembg_cut_out(image, *model));
}

FrameList chroma_key_frames(const FrameList& frame_paths, const fs::path& alpha_dir,
                            const ConvertConfig& config, const ProgressCallback& progress,
                            const LogCallback& log, const StageAids& aids) {
    reset_numbered_pngs(alpha_dir);
    log("开始抠图");
    const std::size_t count = frame_paths.size();
    KeySettings settings = key_settings_of(config);
    const bool ai_mode = config.background_mode == BackgroundMode::rembg;
    if (settings.matte == MatteMethod::fine && !ai_mode) {
        const bool custom = settings.mode == BackgroundMode::custom;
        settings.screen =
            custom ? settings.custom_color
                   : find_screen_colour(screen_samples(frame_paths, aids.stop), settings.mode);
        log("精细抠像，幕布颜色 " + rgb_text(*settings.screen) +
            (custom ? "（自定义颜色）" : "（从视频中识别）"));
    }
    FrameList written;
    write_frames(aids, [&](FrameWriter& writer) {
        for (std::size_t i = 1; i <= count; ++i) {
            const fs::path file = alpha_dir / numbered_png_name(static_cast<long long>(i));
            written.push_back(file);
            // Normalization measures and crops every frame first; it finds them here.
            auto body = std::make_shared<FrameMemo::Body>();
            const bool remember = aids.memo != nullptr;
            writer.add(
                file,
                [&settings, from = frame_paths[i - 1], body, remember] {
                    cv::Mat keyed = remove_background(open_rgba(from), settings);
                    if (remember) {
                        body->box = find_alpha_bbox(keyed);
                        if (body->box) {
                            body->crop = crop(keyed, *body->box);
                        }
                    }
                    return keyed;
                },
                [&, file, body, i] {
                    if (aids.memo) {
                        aids.memo->remember_body(file, std::move(*body));
                    }
                    // The remover takes seconds per frame, so then every frame is reported.
                    if (ai_mode || i == 1 || i % 10 == 0) {
                        progress(static_cast<double>(i) / static_cast<double>(count),
                                 "抠图中 " + std::to_string(i) + "/" + std::to_string(count));
                    }
                });
        }
    });
    log("抠图完成：" + std::to_string(written.size()) + " 张透明 PNG");
    return written;
}

}  // namespace cliptile
