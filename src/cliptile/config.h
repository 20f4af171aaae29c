// The settings of one conversion run and the two callback shapes every stage reports through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cliptile {

// How the background of each frame is removed.
enum class BackgroundMode {
    green,   // colour keying against pure green (0, 255, 0)
    blue,    // colour keying against pure blue (0, 0, 255)
    custom,  // colour keying against ConvertConfig::custom_color
    rembg,   // the optional AI background remover instead of colour keying
};

// The mode's own text: "green", "blue", "custom" or "rembg".
std::string_view background_mode_name(BackgroundMode mode);
// The mode named by `text` (exactly one of the four texts above), or nothing.
std::optional<BackgroundMode> parse_background_mode(std::string_view text);

// How colour keying computes a frame's alpha.
enum class MatteMethod {
    standard,  // the key colour's distance and hue, a soft band and a blur
    fine,      // a colour-difference matte against the screen's own colour (fine_matte.h)
};

// The method's own text: "standard" or "fine".
std::string_view matte_method_name(MatteMethod method);
// The method named by `text` (exactly "standard" or "fine"), or nothing.
std::optional<MatteMethod> parse_matte_method(std::string_view text);

// How the frames are laid out in the atlas.
enum class SheetLayout {
    grid,    // one whole cell of sprite_size per frame, row by row
    packed,  // each frame trimmed to its visible pixels and packed tight, on as many pages as
             // the page size allows (packing.h)
};

// The layout's own text: "grid" or "packed".
std::string_view sheet_layout_name(SheetLayout layout);
// The layout named by `text` (exactly "grid" or "packed"), or nothing.
std::optional<SheetLayout> parse_sheet_layout(std::string_view text);

// An extra file written beside the atlas for an engine or a viewer.
enum class ExportFormat {
    frames_json,  // "{name}.frames.json", the JSON hash atlas that Phaser and PixiJS load
    plist,        // "{name}.plist", the property list atlas of Cocos Creator and cocos2d-x
    godot,        // "{name}.tres", a Godot 4 SpriteFrames resource
    webp,         // "preview.webp", an animated WebP with full alpha
};

// Every export format, in the order they are written.
inline constexpr ExportFormat EXPORT_FORMATS[] = {ExportFormat::frames_json, ExportFormat::plist,
                                                  ExportFormat::godot, ExportFormat::webp};

// The format's own name: "frames-json", "plist", "godot" or "webp".
std::string_view export_format_name(ExportFormat format);
// The format named by `text` (exactly one of the four names above), or nothing.
std::optional<ExportFormat> parse_export_format(std::string_view text);

// A colour as red, green and blue, each 0 to 255.
struct RgbColor {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const RgbColor&, const RgbColor&) = default;
};

// A size in pixels.
struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The largest values a run takes; a run is refused before any work when a setting is larger
// (check_settings in pipeline.h). Each lies well beyond what the window offers and what still
// makes sense, and keeps a run's memory and time bounded.
inline constexpr int MAX_SPRITE_SIDE = 4096;   // pixels, each side of a cell
inline constexpr int MAX_COLUMNS = 256;        // cells in an atlas row
inline constexpr int MAX_SCALE_PERCENT = 400;  // four times the fitted size
inline constexpr int MAX_TOLERANCE = 442;      // beyond the farthest two colours, sqrt(3) * 255
inline constexpr int MAX_FEATHER = 50;         // the mask's blur reaches 101 pixels across
inline constexpr int MAX_EDGE_FIX = 50;        // a repair square of 101 pixels
inline constexpr int MAX_SAMPLE_FPS = 240;     // frames taken per second
inline constexpr int MAX_FPS = 240;            // playback rate
// The sides of a packed atlas's pages: from what the smallest textures take to what the largest
// GPUs load; and the extrusion and padding around each packed frame.
inline constexpr int MIN_PAGE_SIDE = 64;
inline constexpr int MAX_PAGE_SIDE = 16384;
inline constexpr int MAX_EXTRUDE = 16;
inline constexpr int MAX_PADDING = 16;
// The most memory the atlas may take, and the frames placed at the same time together; a run
// that would need more is refused before the stage that would allocate it.
inline constexpr std::uint64_t IMAGE_MEMORY_BUDGET = std::uint64_t(2) << 30;

// The ranges that the converter's command line and the project file hold settings to as they
// read them, beyond the MAX_ limits that check_settings holds every run to.
inline constexpr int MAX_COLOR_PART = 255;  // the largest red, green or blue of an RgbColor
// Whether `threshold` is a duplicate_threshold: a similarity from 0 to 1.
bool is_similarity(double threshold);
// Whether `part` is a red, green or blue of an RgbColor: 0 to MAX_COLOR_PART.
bool is_color_part(int part);
// Whether `side` is a width or height of sprite_size: above 0.
bool is_sprite_side(int side);
// Whether `trim_end` ends the range that `trim_start` begins: it is 0 (the end of the video) or
// after the start.
bool is_trim_range(double trim_start, double trim_end);

// Every setting of one conversion run. Plain data: nothing is checked when a record is built,
// and each stage says how it reads values outside the ranges that the window offers; values
// above the MAX_ limits are refused when a run starts. The window builds one per run; it is
// handed whole to the worker and only read afterwards.
struct ConvertConfig {
    ConvertConfig(std::filesystem::path video, std::filesystem::path output)
        : video_path(std::move(video)), output_dir(std::move(output)) {}

    // The source video file (.mp4, .mov, .avi or .webm, any letter case). Required.
    std::filesystem::path video_path;
    // Root of the run's folder tree; empty means the current folder. Required.
    std::filesystem::path output_dir;
    // Action name: trimmed of white space, the base name of the atlas and JSON files;
    // when nothing is left, the video's file name without its suffix. Default: empty.
    std::string output_name;
    // How the background is removed. Default: green.
    BackgroundMode background_mode = BackgroundMode::green;
    // Key colour of BackgroundMode::custom. Default: (0, 255, 0).
    RgbColor custom_color{0, 255, 0};
    // RGB distance from the key colour up to which a pixel becomes fully transparent; it also
    // widens the hue test. Window: 0 to 160. At most MAX_TOLERANCE, at which the standard keyer
    // keys out every pixel (the fine keyer's clip points meet from 250 on). Default: 75.
    int tolerance = 75;
    // Softness of the mask edge; 0 switches softening off. Window: 0 to 12. At most MAX_FEATHER.
    // Default: 2.
    int feather = 2;
    // Radius in pixels of the mask's edge repair; 0 switches it off. Window: 0 to 8. At most
    // MAX_EDGE_FIX. Default: 1.
    int edge_fix = 1;
    // Start of the usable range in seconds; below 0 reads as 0. Default: 0.0.
    double trim_start = 0.0;
    // End of the usable range in seconds; 0 or less means the end of the video. Default: 0.0.
    double trim_end = 0.0;
    // Frames per second taken from the range; 0 or less takes every frame. At most
    // MAX_SAMPLE_FPS. Default: 12.
    int sample_fps = 12;
    // Whether near-duplicate frames are dropped. Default: on.
    bool dedupe_enabled = true;
    // Similarity (0 to 1) to the last kept frame at or above which a frame is dropped.
    // Window: 0.98, 0.95 or 0.90. Default: 0.98.
    double duplicate_threshold = 0.98;
    // Columns of the atlas; below 1 reads as 1. At most MAX_COLUMNS. Default: 8.
    int columns = 8;
    // Size of every normalized frame and atlas cell; each side at most MAX_SPRITE_SIDE.
    // Default: 256 x 256.
    PixelSize sprite_size{256, 256};
    // Playback rate of the animation (JSON and GIF), frames per second. At most MAX_FPS.
    // Default: 12.
    int fps = 12;
    // Extra scale of the content after fitting it to the canvas, percent; below 1 reads as 1.
    // At most MAX_SCALE_PERCENT. Default: 100.
    int scale_percent = 100;
    // Whether the JSON description is written. Default: on.
    bool make_json = true;
    // Whether the GIF preview is written. Default: on.
    bool make_gif = true;
    // Whether frames whose body size jumps are flagged as suspect. Default: on.
    bool mark_bad_frames = true;
    // Whether colour keying also pulls the screen's colour out of the visible pixels (spill
    // suppression); the AI remover ignores it. Default: off.
    bool despill = false;
    // How colour keying computes alpha; the AI remover ignores it. Default: standard.
    MatteMethod matte = MatteMethod::standard;
    // The extra files written into the sprite folder after the atlas, the JSON description and
    // the GIF, each at most once, in the order of EXPORT_FORMATS. Default: none.
    std::vector<ExportFormat> exports;
    // How the atlas is laid out. Default: grid; the settings below serve the packed layout only.
    SheetLayout layout = SheetLayout::grid;
    // The largest side of a packed atlas's page, MIN_PAGE_SIDE to MAX_PAGE_SIDE. Default: 4096.
    int max_size = 4096;
    // Whether each page's sides are rounded up to powers of two. Default: off.
    bool power_of_two = false;
    // How many times each packed frame's outermost ring of pixels is repeated outward, 0 to
    // MAX_EXTRUDE. Default: 1.
    int extrude = 1;
    // Transparent pixels between the extruded borders of neighbouring frames, and between them
    // and a page's border, 0 to MAX_PADDING. Default: 2.
    int padding = 2;
};

// Reports the fraction (0 to 1) of the caller's work that is done, with a short message.
// Called on the thread that runs the conversion.
using ProgressCallback = std::function<void(double value, const std::string& message)>;
// Receives one log line, without a line end. Called on the thread that runs the conversion.
using LogCallback = std::function<void(const std::string& message)>;

}  // namespace cliptile
