// How one frame loses its background, as a conversion and the window's key preview both remove
// it: the keying settings, the key colour of a mode, the fine keyer's screen colour and the one
// call that keys a frame (standard or fine keyer, spill suppression, or the AI remover).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"

namespace cliptile {

// The settings of a conversion that decide how one frame loses its background.
struct KeySettings {
    BackgroundMode mode = BackgroundMode::green;
    RgbColor custom_color{0, 255, 0};
    int tolerance = 75;
    int feather = 2;
    int edge_fix = 1;
    bool despill = false;
    MatteMethod matte = MatteMethod::standard;
    // The fine matte's screen colour (screen_colour_for); without it, remove_background finds it
    // from the one frame it keys, by the same rule.
    std::optional<RgbColor> screen{};
    friend bool operator==(const KeySettings&, const KeySettings&) = default;
};

// The keying settings of `config`.
KeySettings key_settings_of(const ConvertConfig& config);

// The BGRA `frame` with its background removed, exactly as a conversion removes it: the AI
// remover's cut-out in BackgroundMode::rembg; otherwise _apply_chroma_key against the mode's key
// colour, or with MatteMethod::fine _apply_fine_key against the screen colour (`screen`, or else
// screen_colour_for(settings, {screen_sample(frame)})), followed, when `despill` is on, by
// _suppress_spill. The fine keyer measures alpha on the frame steadied against `neighbours`, the
// clip's frames before and after it (fine::steadying_frames, fine::steadied_frame); the others
// take no neighbours. Fails as those do. Safe to call on any thread.
cv::Mat remove_background(const cv::Mat& frame, const KeySettings& settings,
                          const std::vector<cv::Mat>& neighbours = {});

// The fine keyer's screen colour, one rule for a conversion and the key preview alike: the frames
// at screen_sample_positions of the clip's list, each shrunk by screen_sample, handed to
// screen_colour_for.
//
// Up to SCREEN_SAMPLES frames are sampled, spread evenly over the list: more finds the colour more
// surely where the character covers much of the screen, and costs one decoded frame each.
inline constexpr std::size_t SCREEN_SAMPLES = 8;
// Each sample is shrunk to at most this many pixels across before the finder shrinks it further
// (find_screen_colour); it only saves memory, since the finder looks at fewer pixels still.
inline constexpr int SCREEN_SAMPLE_WIDTH = 320;

// The positions, in a list of `count` frames, of the frames the screen colour is found from: the
// i-th of the min(count, SCREEN_SAMPLES) taken is at i * count / taken (rounded down), so the
// first frame is always among them. Empty for an empty list.
std::vector<std::size_t> screen_sample_positions(std::size_t count);

// The 8-bit BGR or BGRA `frame` as the screen colour is found from it: at most SCREEN_SAMPLE_WIDTH
// pixels across, shrunk with INTER_AREA to a height of rows * SCREEN_SAMPLE_WIDTH / cols (rounded
// down, at least 1); a narrower frame is returned as it is, sharing its pixels.
cv::Mat screen_sample(const cv::Mat& frame);

// The fine keyer's screen colour for `settings`: the custom colour as given in
// BackgroundMode::custom (the samples are not looked at), otherwise find_screen_colour of the
// `samples` (frames made by screen_sample) for the mode's key. Meant for the colour keying modes;
// BackgroundMode::rembg keys no screen.
RgbColor screen_colour_for(const KeySettings& settings, const std::vector<cv::Mat>& samples);

// The key colour of the config's mode: pure blue for blue, the custom colour for custom, and pure
// green otherwise.
RgbColor _target_color(const ConvertConfig& config);

// Pulls the key colour's spill out of the BGRA `image`, in place: where the key channel (the
// strongest channel of `key_rgb`: green for the green key, blue for the blue one) exceeds both
// other channels of a pixel, it becomes their mean (rounded down), which turns a green fringe on
// a red jacket or on skin into a warm brown and one on white into grey. Every other pixel keeps
// its colour exactly, and alpha is untouched. The mean, unlike a cut to the larger of the two,
// stays below both under the resample that normalization applies, so no fringe comes back in the
// atlas. A key without a single strongest channel (grey, yellow, ...) changes nothing.
void _suppress_spill(cv::Mat& image, RgbColor key_rgb);

// The AI remover's cut-out of the BGRA `image`, as 8-bit BGRA. The remover is looked up on every
// call (find_rembg_model); fails with RuntimeFailure when none is installed.
cv::Mat _rembg_remove(const cv::Mat& image);

}  // namespace cliptile
