// Sprite sheet assembly: the last stage of a conversion. The atlas, its JSON description and the
// GIF preview.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"
#include "cliptile/normalize.h"
#include "cliptile/packing.h"
#include "cliptile/stage.h"

namespace cliptile {

// One animation of an atlas that holds several: the frames of one action of a character, in
// order, played at the action's own rate. The atlas's frames are its animations' frames one
// animation after the other; frame i of an animation is named "{name}/0001.png", ...
struct SheetAnimation {
    std::string name;
    std::size_t frame_count = 0;
    int fps = 12;
    friend bool operator==(const SheetAnimation&, const SheetAnimation&) = default;
};

// A frame of an atlas of several animations: its name and the animation it belongs to (an index
// into the animations).
struct AnimationFrame {
    std::string name;
    std::size_t animation = 0;
};

// Every frame of the atlas that holds the frames of `animations`, in frame order.
std::vector<AnimationFrame> animation_frames(const std::vector<SheetAnimation>& animations);

// Fails with cv::Exception when `animations` do not hold `frame_count` frames together, or when an
// animation's name is empty, repeats another's, is not UTF-8 or holds '/', '\\' or a control
// character: names come cleaned from the actions (clean_action_name), so any of these is a
// mistake in the program.
void check_animations(const std::vector<SheetAnimation>& animations, std::size_t frame_count);

// Where the frames of an atlas go: row by row, `columns` cells wide; with sections, each section
// of frames starts on a row of its own.
struct AtlasLayout {
    int columns = 1;
    int rows = 0;
    cv::Size cell;
    // The first frame of each section after the first, in increasing order; none: one section.
    std::vector<std::size_t> section_starts{};

    cv::Size size() const { return {columns * cell.width, rows * cell.height}; }
    // The top left pixel of frame `index` (from 0).
    cv::Point origin(std::size_t index) const;
};

// The layout of `frame_count` frames: max(1, `columns`) cells wide, as many rows as they fill.
AtlasLayout atlas_layout(std::size_t frame_count, int columns, PixelSize cell);

// The layout of the frames of `animations`, one after the other: max(1, `columns`) cells wide,
// each animation starting on a new row. Rows are as many as the animations fill; an animation
// without frames takes none.
AtlasLayout atlas_layout(const std::vector<SheetAnimation>& animations, int columns,
                         PixelSize cell);

// Fails with BadValueError, saying how large the atlas would be and which settings make it
// smaller, when the atlas of `frame_count` frames laid out as `config` asks would take more than
// IMAGE_MEMORY_BUDGET as 8-bit RGBA. A grid atlas is one image of all its cells. A packed atlas is
// drawn and written one page at a time while every frame is held, trimmed, until the last page:
// it counts each frame at its whole cell (what a frame trimmed of nothing keeps) and one page of
// the largest side (page_side_limit).
void check_atlas_budget(std::size_t frame_count, const ConvertConfig& config);

// The time of one frame at `fps` (at least 1) in seconds, rounded to four decimals with exact
// halves to even: 0.0833 at 12, 0.0312 at 32, 1.0 at 0.
double frame_duration(int fps);

// The time of one frame at `fps` (at least 1) in whole milliseconds, truncated: 83 at 12.
int frame_milliseconds(int fps);

// The JSON description of an atlas named `base_name`.png holding `frame_count` frames in
// `layout`, played at `fps`: its size and timing, each frame's cell with the suspect flag and
// reason of its record in `metrics` (false and "" past the end of the list), and hints for
// engines that place sprites by a pivot. Two-space indent, keys in a fixed order, UTF-8 as is,
// no line break at the end.
std::string sprite_sheet_json(const std::string& base_name, std::size_t frame_count,
                              const AtlasLayout& layout, int fps,
                              const std::vector<FrameMetrics>& metrics);

// The JSON description of a packed atlas named `base_name` with the pages, frames and cell of
// `layout`, played at `fps`. Each frame keeps the keys of the grid atlas's description, in their
// order, and its "x", "y", "w" and "h" give its trimmed rectangle in its page, so that a reader
// cutting a frame out by them never takes another frame's pixels; "page" (from 0) names the
// page's entry in "pages" and "offset" ({"x", "y"}) where the rectangle's top left lies in the
// cell of "frameWidth" x "frameHeight", which puts every frame's feet back in place. At the top,
// "image" names the first page, "layout" is "packed" and "pages" lists every page's file with
// its "w" and "h", where the grid's description has "columns" and "rows". Written like the grid
// atlas's description.
std::string sprite_sheet_json(const std::string& base_name, const PackedLayout& layout, int fps,
                              const std::vector<FrameMetrics>& metrics);

// An export written beside the atlas: its format and its file.
struct ExportFile {
    ExportFormat format = ExportFormat::frames_json;
    std::filesystem::path path;
    friend bool operator==(const ExportFile&, const ExportFile&) = default;
};

// The files build_sprite_sheet wrote; json, gif and exports only when they were asked for.
struct SpriteSheetFiles {
    std::filesystem::path atlas;  // the atlas, or a packed atlas's first page
    std::optional<std::filesystem::path> json;
    std::optional<std::filesystem::path> gif;    // of an atlas of one animation
    std::vector<std::filesystem::path> gifs{};   // of an atlas of several: one per animation
    std::vector<ExportFile> exports{};           // in the order written
    std::vector<std::filesystem::path> pages{};  // every page in order: `atlas` alone for a grid
    std::optional<PackedLayout> packed{};        // the pages and frames of a packed atlas
};

// Lays the normalized `frame_paths` (at least one, each a cell of config.sprite_size) out as
// config.layout says and writes, into `sprite_dir`, the atlas: with SheetLayout::grid
// "{base_name}.png", config.columns cells wide; with SheetLayout::packed its pages
// "{base_name}.png", "{base_name}-1.png", ... (pack_frames, draw_page), each written whole
// before the next is drawn. Then with config.make_json "{base_name}.json", then with
// config.make_gif "preview.gif" at config.fps, then the config.exports (exports.h). Each frame is
// decoded once, and kept while the GIF or the WebP preview needs it. A packed frame that does not
// fit a page alone fails with BadValueError before any file is written. Other files in
// `sprite_dir` stay. Logs the atlas's name when done. Once a stop is asked for through
// `aids.stop`, it ends with CancelledError before the next frame, page or file; the files it
// wrote stay, whole. Reports no progress.
//
// With `animations` (their frame counts adding up to the frames'), the atlas holds a character's
// actions: the grid starts each animation on a new row; frames are named "{animation}/0001.png",
// ...; the JSON description is character_sheet_json; each animation gets its own previews,
// "{animation}.gif" (in `gifs`) and "{animation}.webp", at its own rate (an animation without
// frames gets none); and the exports name every animation with its own frames and rate.
// config.fps is then not read. Animations whose frames do not add up to the frames' fail with
// BadValueError before any file is written, and names that check_animations refuses likewise
// with cv::Exception.
SpriteSheetFiles build_sprite_sheet(const FrameList& frame_paths,
                                    const std::filesystem::path& sprite_dir,
                                    const std::string& base_name, const ConvertConfig& config,
                                    const std::vector<FrameMetrics>& metrics,
                                    const LogCallback& log, const StageAids& aids = {},
                                    const std::vector<SheetAnimation>& animations = {});

// The JSON description of an atlas named `base_name` holding the frames of `animations`, laid out
// in the grid `layout` or, with `packed`, packed: the keys of the grid's or the packed atlas's
// description in their order, but without the top-level "fps", each frame named
// "{animation}/0001.png", ... with the duration of its animation's rate, and after "frames" an
// array "animations" of {"name", "fps", "frames": [frame names in order]}.
std::string character_sheet_json(const std::string& base_name,
                                 const std::vector<SheetAnimation>& animations,
                                 const AtlasLayout& layout,
                                 const std::optional<PackedLayout>& packed,
                                 const std::vector<FrameMetrics>& metrics);

}  // namespace cliptile
