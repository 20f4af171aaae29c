// Extra files beside the atlas for the engines and viewers artists use: the JSON hash atlas of
// Phaser and PixiJS, the property list of Cocos Creator and cocos2d-x, a Godot 4 SpriteFrames
// resource and an animated WebP. Each describes the atlas that build_sprite_sheet wrote, under
// the frame names of the JSON description ("0001.png", ..., or "{animation}/0001.png", ... in a
// character's atlas), with the sprite's foot as its anchor where the format has one.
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
// and packed on the pages it names (packed_page_name), each frame's cell packed->cell (the same as
// layout.cell) and packed->frames holding `frame_count` frames, each rectangle within its page and,
// placed at its offset, within the cell. The texts below fail with cv::Exception, before making
// anything, on a packed layout that breaks this.
//
// With `animations` (their frame counts adding up to frame_count), the atlas holds several
// animations: frames are named "{animation}/0001.png", ..., each lasts as long as its animation's
// rate says (fps is then not read), and every format names each animation with its own frames and
// rate where it has animations. Without, there is one animation named base_name of every frame at
// fps, and frames are named "0001.png", ...
struct AtlasDescription {
    std::string base_name;
    AtlasLayout layout;
    std::size_t frame_count = 0;
    int fps = 12;
    std::optional<PackedLayout> packed{};
    std::vector<SheetAnimation> animations{};
};

// The file name of `format`'s export of an atlas named `base_name`; of a packed atlas, the name of
// its first file.
std::string export_file_name(ExportFormat format, const std::string& base_name);

// The file of `format`'s export that describes page `page` of a packed atlas named `base_name`,
// named like the page: "{base}.frames.json", "{base}-1.frames.json", ... for frames-json and
// "{base}.plist", "{base}-1.plist", ... for plist. The Godot resource and the WebP preview have one
// file for all pages: their export_file_name.
std::string export_page_file_name(ExportFormat format, const std::string& base_name, int page);

// "{base_name}.multiatlas.json": the multi-atlas of Phaser that the frames-json export of a packed
// atlas adds after its pages' files, one or more pages alike.
std::string multiatlas_file_name(const std::string& base_name);

// The JSON hash atlas: "frames" keyed by frame name with each frame's rectangle, its place in the
// cell, its duration in whole milliseconds and the foot as "pivot" (Phaser) and "anchor" (PixiJS),
// both fractions of the cell counted from the top left; "animations" keyed by animation name,
// each with its frames' names in order (one animation named base_name without `animations`);
// "meta" with the atlas's file name as a relative URL (percent-encoded), its size, format and
// scale. Frame and animation names are not URLs and stay as they are. Two-space indent, UTF-8 as
// is. Of a packed atlas, the text of its first page.
std::string frames_json_text(const AtlasDescription& atlas);

// frames_json_text of page `page` of a packed atlas (0 for the grid): its frames only, trimmed, in
// frame order, and so its animations too (PixiJS makes an animation of the frames in the sheet
// that lists it): each animation lists its frames on this page, and one with none here is left
// out (without `animations`, the one animation is always listed); with more than one page, "meta"
// also holds "related_multi_packs", the other pages' files relative to this one (percent-encoded),
// which PixiJS 8 loads with this page and links to it.
std::string frames_json_page_text(const AtlasDescription& atlas, int page);

// The multi-atlas that Phaser 3 loads with `load.multiatlas`: "textures" with one entry per page
// in page order (its file as a relative URL, format, size, scale and its frames in frame order,
// each with its rectangle, its place in the cell, its duration and the foot as "pivot"). The page
// images are looked up by Phaser under the loader's path, not beside this file.
std::string multiatlas_text(const AtlasDescription& atlas);

// The property list (format 3) of Cocos Creator and cocos2d-x: each frame under its name with its
// rectangle and the foot as its anchor, counted from the bottom left as cocos2d-x counts; the
// atlas's file name and size. XML-special characters are escaped. Of a packed atlas, the list of
// its first page.
std::string plist_text(const AtlasDescription& atlas);

// plist_text of page `page` of a packed atlas (0 for the grid), with its frames in frame order:
// "spriteSize" the trimmed size, "spriteSourceSize" the cell and "spriteOffset" the centre of the
// trimmed rectangle less the centre of the cell, y up, exact (a multiple of 0.5), as cocos2d-x
// places a trimmed frame.
std::string plist_page_text(const AtlasDescription& atlas, int page);

// A Godot 4 SpriteFrames text resource: the atlas as an external texture found beside the
// resource, one AtlasTexture per frame, and one looping animation named base_name at the play
// rate, or with `animations` one per animation, named after it, of its own frames at its own
// rate ("speed"). Of a packed atlas, one external texture per page, and each AtlasTexture the
// frame's rectangle as "region" and as "margin" the frame's offset and the space around the
// rectangle in its cell, so that every frame is as large as the cell and drawn in its place in it.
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
// preview: "preview.webp" at fps, or with `animations` "{animation}.webp" of each animation that
// has frames, at its own rate, in the animations' order. Of a packed atlas, frames-json writes each
// page's file in page order and then the multi-atlas, and plist each page's file. Returns the files
// written, in order, each with its format. Before each file it stops with CancelledError once a
// stop is asked for through `stop`.
std::vector<ExportFile> write_exports(const std::vector<ExportFormat>& formats,
                                      const std::filesystem::path& sprite_dir,
                                      const AtlasDescription& atlas,
                                      const std::vector<cv::Mat>& frames,
                                      const std::stop_token& stop = {});

}  // namespace cliptile
