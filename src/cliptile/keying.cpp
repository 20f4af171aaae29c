// Removing one frame's background (keying.h): the choice of keyer, the key and screen colours,
// spill suppression and the AI remover's call.
#include "cliptile/keying.h"

#include <algorithm>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/fine_matte.h"
#include "cliptile/image.h"
#include "cliptile/rembg.h"
#include "cliptile/standard_key.h"

namespace cliptile {

namespace {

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

std::vector<std::size_t> screen_sample_positions(std::size_t count) {
    const std::size_t taken = std::min(count, SCREEN_SAMPLES);
    std::vector<std::size_t> positions;
    positions.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i) {
        positions.push_back(i * count / taken);
    }
    return positions;
}

cv::Mat screen_sample(const cv::Mat& frame) {
    if (frame.cols <= SCREEN_SAMPLE_WIDTH) {
        return frame;
    }
    const int height = std::max(1, frame.rows * SCREEN_SAMPLE_WIDTH / frame.cols);
    cv::Mat sample;
    cv::resize(frame, sample, cv::Size(SCREEN_SAMPLE_WIDTH, height), 0, 0, cv::INTER_AREA);
    return sample;
}

RgbColor screen_colour_for(const KeySettings& settings, const std::vector<cv::Mat>& samples) {
    if (settings.mode == BackgroundMode::custom) {
        return settings.custom_color;
    }
    return find_screen_colour(samples, settings.mode);
}

cv::Mat remove_background(const cv::Mat& frame, const KeySettings& settings,
                          const std::vector<cv::Mat>& neighbours) {
    if (settings.mode == BackgroundMode::rembg) {
        return _rembg_remove(frame);
    }
    if (settings.matte == MatteMethod::fine) {
        const RgbColor screen = settings.screen
                                    ? *settings.screen
                                    : screen_colour_for(settings, {screen_sample(frame)});
        cv::Mat keyed = _apply_fine_key(frame, screen, settings.tolerance, settings.feather,
                                        settings.edge_fix, neighbours);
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

cv::Mat _rembg_remove(const cv::Mat& image) {
    const std::optional<std::filesystem::path> model = find_rembg_model();
    if (!model) {
        throw RuntimeFailure(
            "当前未安装 rembg，请改用绿幕/蓝幕抠图，或安装 requirements-rembg.txt。");
    }
    return to_bgra8(rembg_cut_out(image, *model));
}

}  // namespace cliptile
