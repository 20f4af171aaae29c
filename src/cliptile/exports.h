// Extra files beside the atlas for the engines and viewers artists use: the JSON hash atlas of
// Phaser and PixiJS, the property list of Cocos Creator and cocos2d-x, a Godot 4 SpriteFrames
// resource and an animated WebP. Each describes the atlas that build_sprite_sheet wrote, under
// the frame names of the JSON description ("0001.png", ...), with the sprite's foot as its
// anchor where the format has one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"
#include "cliptile/packing.h"
#include "cliptile/sheet.h"

namespace cliptile {

// What every export describes: the atlas "{base_name}.png" holding `frame_count` frames in
// `layout`, played at `fps` frames per second (at least 1); or, with `packed`, the frames trimmed
// and packed on the pages it names, each frame's cell still `layout.cell`.
struct AtlasDescription {
    std::string base_name;
    AtlasLayout layout;
    std::size_t frame_count = 0;
    int fps = 12;
    std::optional<PackedLayout> packed{};
};

// The file name of `format`'s export of an atlas named `base_name`.
std::string export_file_name(ExportFormat format, const std::string& base_name);

// The JSON hash atlas: "frames" keyed by frame name with each frame's cell, its duration in whole
// milliseconds and the foot as "pivot" (Phaser) and "anchor" (PixiJS), counted from the top left;
// "animations" with one animation named base_name; "meta" with the atlas's file name as a
// relative URL (percent-encoded), its size, format and scale. Two-space indent, UTF-8 as is.
std::string frames_json_text(const AtlasDescription& atlas);

// The property list (format 3) of Cocos Creator and cocos2d-x: each frame's rectangle and the
// foot as its anchor, counted from the bottom left as cocos2d-x counts; the atlas's file name and
// size. XML-special characters are escaped.
std::string plist_text(const AtlasDescription& atlas);

// A Godot 4 SpriteFrames text resource: the atlas as an external texture found beside the
// resource, one AtlasTexture per frame, and one looping animation named base_name at the play
// rate.
std::string godot_text(const AtlasDescription& atlas);

// Writes the 8-bit BGRA `frames`, all of one size, as a lossless animated WebP with full alpha
// (colours under transparent pixels kept as they are), repeating forever, each frame lasting
// `frame_ms`. The encoder may merge a frame into an identical one before it. Fails with the file
// system's error naming `path` when the file cannot be written. Before each frame it stops with
// CancelledError, writing nothing, once a stop is asked for through `stop`.
void write_webp(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, int frame_ms,
                const std::stop_token& stop = {});

// Writes the `formats` asked for (each once, in the order of EXPORT_FORMATS) into `sprite_dir`
// for `atlas`; `frames` (8-bit BGRA, the atlas's frames in order) are read only by the WebP
// preview. Returns the files written, in order. Before each file it stops with CancelledError
// once a stop is asked for through `stop`.
std::vector<ExportFile> write_exports(const std::vector<ExportFormat>& formats,
                                      const std::filesystem::path& sprite_dir,
                                      const AtlasDescription& atlas,
                                      const std::vector<cv::Mat>& frames,
                                      const std::stop_token& stop = {});

}  // namespace cliptile
