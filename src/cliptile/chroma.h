// Background removal: the third stage of a conversion. Colour keying against a key colour, or
// the optional AI background remover.
#pragma once

#include <filesystem>
#include <optional>

#include <opencv2/core.hpp>

#include "cliptile/config.h"
#include "cliptile/stage.h"

namespace cliptile {

// Makes the background of every frame in `frame_paths` transparent and writes the results to
// `alpha_dir` as 8-bit BGRA PNG files 0001.png, 0002.png, ... in input order, after deleting the
// PNG files already there. Colour keying uses the key colour of the mode and the config's
// tolerance, feather and edge repair; BackgroundMode::rembg hands each frame to the AI remover
// instead. Reports progress on the 1st and every 10th frame, and on every frame with the AI
// remover, which takes seconds per frame. Returns the written files in order. With aids, the
// frames are keyed and encoded on the writer's threads, and each one's body is remembered for
// normalization.
FrameList chroma_key_frames(const FrameList& frame_paths, const std::filesystem::path& alpha_dir,
                            const ConvertConfig& config, const ProgressCallback& progress,
                            const LogCallback& log, const StageAids& aids = {});

// The settings of a conversion that decide how one frame loses its background.
struct KeySettings {
    BackgroundMode mode = BackgroundMode::green;
    RgbColor custom_color{0, 255, 0};
    int tolerance = 75;
    int feather = 2;
    int edge_fix = 1;
    bool despill = false;
    MatteMethod matte = MatteMethod::standard;
    // The fine matte's screen colour, found from the clip; without it the custom colour of
    // BackgroundMode::custom, or else the colour found in the frame being keyed.
    std::optional<RgbColor> screen{};
    friend bool operator==(const KeySettings&, const KeySettings&) = default;
};

// The keying settings of `config`.
KeySettings key_settings_of(const ConvertConfig& config);

// The BGRA `frame` with its background removed, exactly as a conversion removes it: the AI
// remover's cut-out in BackgroundMode::rembg; otherwise _apply_chroma_key against the mode's key
// colour, or with MatteMethod::fine _apply_fine_key against the screen colour (see `screen`),
// followed, when `despill` is on, by _suppress_spill. Fails as those do. Safe to call on any
// thread.
cv::Mat remove_background(const cv::Mat& frame, const KeySettings& settings);

// The key colour of the config's mode: pure blue for blue, the custom colour for custom, and pure
// green otherwise.
RgbColor _target_color(const ConvertConfig& config);

// A copy of the BGRA `image` with a new alpha channel, keyed against `target_rgb`:
//  - a pixel is background, alpha 0, when its RGB distance to the key is at most `tolerance`, or
//    when its hue lies within max(8, tolerance / 5) of the key's hue (OpenCV's 0..179 hue circle)
//    with saturation at least 45 and value at least 35; other pixels keep their own alpha;
//  - with `feather` f > 0, pixels whose distance lies strictly between tolerance and
//    tolerance + 12 f fade in linearly (alpha at most 255 * (distance - tolerance) / (12 f)),
//    and the alpha plane is then blurred by a Gaussian of side 2 f + 1;
//  - with `edge_fix` e > 0, the alpha plane is opened and then closed with a square of side
//    2 e + 1, which removes opaque specks and fills transparent holes narrower than that.
// The colour channels are untouched, so transparent pixels keep their colour.
cv::Mat _apply_chroma_key(const cv::Mat& image, RgbColor target_rgb, int tolerance, int feather,
                          int edge_fix);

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
