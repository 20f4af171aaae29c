// Frame normalization and suspect marking: the fourth stage of a conversion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cliptile/config.h"
#include "cliptile/image.h"
#include "cliptile/stage.h"

namespace cliptile {

// What normalization learned about one frame.
struct FrameMetrics {
    // The input frame (in the alpha folder), not the written canvas.
    std::filesystem::path path;
    // The visible body in input pixel coordinates; nothing for a blank frame.
    std::optional<BBox> bbox;
    // The placed body's horizontal centre on the canvas (the anchor); 0 for a blank frame.
    double center_x = 0.0;
    // The placed body's foot line on the canvas; 0 for a blank frame.
    int foot_y = 0;
    // The placed, scaled body size in pixels; 0 for a blank frame.
    int width = 0;
    int height = 0;
    // No pixel of the frame has an alpha above 0.
    bool is_blank = false;
    // The frame is flagged, and why: "空白帧" (blank), "高度突变" (height jump) or "宽度突变"
    // (width jump); empty when it is not flagged.
    bool is_suspect = false;
    std::string reason;

    friend bool operator==(const FrameMetrics&, const FrameMetrics&) = default;
};

// The normalized frames and one record per frame, both in input order.
struct NormalizedFrames {
    FrameList frames;
    std::vector<FrameMetrics> metrics;
};

// Places the visible body of every frame on a transparent canvas of config.sprite_size, all
// bodies scaled by one factor so that the largest fits 90 % of the canvas (never enlarged except
// by a scale_percent above 100), each centred on the canvas's middle column with its bottom edge
// on the foot line at 88 % of the canvas height. Writes the canvases to `normalized_dir` as
// 0001.png, 0002.png, ... after deleting the PNG files already there; a blank frame gives an
// empty canvas and a record flagged "空白帧". With config.mark_bad_frames, frames whose size jumps
// from the median are flagged too. Reports progress on the 1st and every 10th frame placed.
// Fails with BadValueError when the sprite size is not positive. With aids, a frame whose body
// the keying stage remembered is not decoded again.
//
// With `common_body`, the largest body of a larger set of frames these are part of (the actions
// of one character), the factor fits that body instead, or this set's own largest body where it
// is larger, so that every set normalized with it gets one scale.
NormalizedFrames normalize_frames(const FrameList& frame_paths,
                                  const std::filesystem::path& normalized_dir,
                                  const ConvertConfig& config, const ProgressCallback& progress,
                                  const LogCallback& log, const StageAids& aids = {},
                                  std::optional<cv::Size> common_body = {});

// Flags, when `enabled` and at least three frames are not blank, every frame whose placed height
// is above 1.35 or below 0.65 times the median height ("高度突变"), or else whose width is above
// 1.45 or below 0.55 times the median width ("宽度突变"). The median of an even count is the
// upper middle value.
void _mark_suspects(std::vector<FrameMetrics>& metrics, bool enabled);

}  // namespace cliptile
