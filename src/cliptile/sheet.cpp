// Sprite sheet assembly: the atlas layout, the JSON descriptions of the grid and the packed atlas,
// and the stage that writes them with the previews.
#include "cliptile/sheet.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cliptile/errors.h"
#include "cliptile/exports.h"
#include "cliptile/gif.h"
#include "cliptile/image.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// Where engines put a sprite's origin: the middle of the foot line, as a fraction of the cell
// counted from its bottom left corner.
constexpr double PIVOT_X = 0.5;
constexpr double PIVOT_Y = 0.12;

// The GIF preview of each animation of a character's atlas: "{animation}.gif".
constexpr const char* ANIMATION_GIF_SUFFIX = ".gif";

// The budget check of a grid atlas `columns` cells wide and `rows` high, of cells of `cell`.
void check_grid_budget(int columns, std::uint64_t rows, PixelSize cell) {
    const std::uint64_t width = std::uint64_t(columns) * std::max(0, cell.width);
    const std::uint64_t height = rows * std::max(0, cell.height);
    const double bytes = static_cast<double>(width) * static_cast<double>(height) * 4.0;
    constexpr std::uint64_t MIB = 1 << 20;
    if (bytes > static_cast<double>(IMAGE_MEMORY_BUDGET)) {
        throw BadValueError("The atlas would be " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels (" + format_fixed(bytes / MIB, 0) +
                            " MiB), more than the " + std::to_string(IMAGE_MEMORY_BUDGET / MIB) +
                            " MiB allowed. Use fewer columns, a smaller sprite size, fewer "
                            "frames per second or a shorter range.");
    }
}

// check_atlas_budget for a packed atlas.
void check_packed_budget(std::size_t frame_count, const ConvertConfig& config) {
    static_assert(std::uint64_t(MAX_PAGE_SIDE) * MAX_PAGE_SIDE * 4 <= IMAGE_MEMORY_BUDGET,
                  "a page of the largest side fits the budget alone");
    const double frames = static_cast<double>(frame_count) * std::max(0, config.sprite_size.width) *
                          std::max(0, config.sprite_size.height) * 4.0;
    const int side = page_side_limit(config);
    const double page = static_cast<double>(side) * side * 4.0;
    constexpr double MIB = 1 << 20;
    if (frames + page > static_cast<double>(IMAGE_MEMORY_BUDGET)) {
        throw BadValueError(
            "The packed atlas would hold " + std::to_string(frame_count) + " frames of " +
            std::to_string(config.sprite_size.width) + " x " +
            std::to_string(config.sprite_size.height) + " pixels (" +
            format_fixed(frames / MIB, 0) + " MiB) beside a page of up to " + std::to_string(side) +
            " x " + std::to_string(side) + " pixels (" + format_fixed(page / MIB, 0) +
            " MiB), more than the " + format_fixed(IMAGE_MEMORY_BUDGET / MIB, 0) +
            " MiB allowed. Use a smaller page size, a smaller sprite size, fewer frames per "
            "second or a shorter range.");
    }
}

// Writes the PNG file of `image` at `path`, whole.
void write_atlas_image(const fs::path& path, cv::Mat& image) {
    const std::vector<std::uint8_t> bytes = png_bytes(image, path);
    image.release();
    replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 "cannot write the image");
}

// The grid atlas of the frames at `frame_paths`, written to `path`; the frames are kept in
// `frames` when `keep` says so.
void write_grid_atlas(const FrameList& frame_paths, const AtlasLayout& layout, const fs::path& path,
                      bool keep, std::vector<cv::Mat>& frames, const StageAids& aids) {
    cv::Mat atlas(layout.size(), CV_8UC4, cv::Scalar::all(0));
    for (std::size_t i = 0; i < frame_paths.size(); ++i) {
        cv::Mat frame = read_stage_frame(aids, frame_paths[i]);
        composite_over(atlas, frame, layout.origin(i));
        if (keep) {
            frames.push_back(std::move(frame));
        }
    }
    write_atlas_image(path, atlas);
}

// The packed atlas of the frames at `frame_paths`: trims and packs them, then draws and writes
// each page in turn into `sprite_dir`. The frames are kept in `frames` when `keep` says so, and
// only their trimmed pixels otherwise. Returns the layout and the pages written.
std::pair<PackedLayout, std::vector<fs::path>> write_packed_atlas(
    const FrameList& frame_paths, const fs::path& sprite_dir, const std::string& base_name,
    const ConvertConfig& config, bool keep, std::vector<cv::Mat>& frames, const StageAids& aids) {
    std::vector<TrimmedFrame> trimmed;
    trimmed.reserve(frame_paths.size());
    for (const fs::path& path : frame_paths) {
        cv::Mat frame = read_stage_frame(aids, path);
        TrimmedFrame cut = trim_frame(frame);
        if (keep) {
            frames.push_back(std::move(frame));
        } else {
            cut.pixels = cut.pixels.clone();  // the rest of the frame is freed
        }
        trimmed.push_back(std::move(cut));
    }
    const cv::Size cell(config.sprite_size.width, config.sprite_size.height);
    PackedLayout layout = pack_frames(trimmed, cell, config);
    std::vector<fs::path> pages;
    for (std::size_t page = 0; page < layout.pages.size(); ++page) {
        check_stop(aids.stop);
        cv::Mat texels = draw_page(layout, static_cast<int>(page), trimmed, config.extrude);
        pages.push_back(sprite_dir / packed_page_name(base_name, static_cast<int>(page)));
        write_atlas_image(pages.back(), texels);
    }
    return {std::move(layout), std::move(pages)};
}

// A description's text, with non-ASCII text as it is; a name that is not UTF-8 cannot be.
std::string json_text(const nlohmann::ordered_json& description, const std::string& base_name) {
    try {
        return description.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::type_error&) {
        throw BadValueError("The sprite sheet's name is not valid UTF-8: " + base_name);
    }
}

// The description's entry of frame `index` (from 0) of the atlas, named `name`, at `box`: its name,
// box, time and the suspect flag and reason of its record in `metrics` (false and "" past the end
// of the list).
nlohmann::ordered_json frame_entry(const std::string& name, std::size_t index, const cv::Rect& box,
                                   double duration, const std::vector<FrameMetrics>& metrics) {
    const bool measured = index < metrics.size();
    return {
        {"name", name},
        {"x", box.x},
        {"y", box.y},
        {"w", box.width},
        {"h", box.height},
        {"duration", duration},
        {"suspect", measured && metrics[index].is_suspect},
        {"reason", measured ? metrics[index].reason : std::string()},
    };
}

// The hints for engines that place sprites by a pivot.
nlohmann::ordered_json pivot_hints() {
    return {
        {"type", "sprite-sheet"},
        {"pivot", {{"x", PIVOT_X}, {"y", PIVOT_Y}}},
        {"anchor", "bottom-center"},
    };
}

// What a description says of a frame besides its place: its name and its time in seconds.
struct FrameLabel {
    std::string name;
    double duration = 0.0;
};

// The labels of the `count` frames of an atlas of one animation at `fps`: "0001.png", ...
std::vector<FrameLabel> numbered_labels(std::size_t count, int fps) {
    const double duration = frame_duration(fps);
    std::vector<FrameLabel> labels;
    labels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        labels.push_back({numbered_png_name(static_cast<long long>(i + 1)), duration});
    }
    return labels;
}

// The labels of the frames of `animations`: each named in its animation, at its animation's rate.
std::vector<FrameLabel> animation_labels(const std::vector<SheetAnimation>& animations) {
    std::vector<FrameLabel> labels;
    for (AnimationFrame& frame : animation_frames(animations)) {
        labels.push_back({std::move(frame.name), frame_duration(animations[frame.animation].fps)});
    }
    return labels;
}

// The description of an atlas named `base_name` whose frames are `labels`, in the grid `layout`
// or, with `packed`, packed (`layout` is then not read); "fps" only with `fps`, "animations" after
// "frames" only when `animations` is not null.
std::string description_text(const std::string& base_name, const std::vector<FrameLabel>& labels,
                             const AtlasLayout& layout, const PackedLayout* packed,
                             std::optional<int> fps, nlohmann::ordered_json animations,
                             const std::vector<FrameMetrics>& metrics) {
    using Json = nlohmann::ordered_json;
    Json frames = Json::array();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (packed == nullptr) {
            frames.push_back(frame_entry(labels[i].name, i, {layout.origin(i), layout.cell},
                                         labels[i].duration, metrics));
            continue;
        }
        const PackedFrame& frame = packed->frames[i];
        Json entry = frame_entry(labels[i].name, i, frame.rect, labels[i].duration, metrics);
        entry["page"] = frame.page;
        entry["offset"] = {{"x", frame.offset.x}, {"y", frame.offset.y}};
        frames.push_back(std::move(entry));
    }
    Json description = {
        {"image", packed != nullptr ? packed_page_name(base_name, 0) : base_name + ".png"},
        {"frameCount", labels.size()},
    };
    if (fps) {
        description["fps"] = *fps;
    }
    if (packed != nullptr) {
        Json pages = Json::array();
        for (std::size_t page = 0; page < packed->pages.size(); ++page) {
            pages.push_back({
                {"image", packed_page_name(base_name, static_cast<int>(page))},
                {"w", packed->pages[page].width},
                {"h", packed->pages[page].height},
            });
        }
        description["layout"] = sheet_layout_name(SheetLayout::packed);
        description["pages"] = std::move(pages);
    } else {
        description["columns"] = layout.columns;
        description["rows"] = layout.rows;
    }
    const cv::Size cell = packed != nullptr ? packed->cell : layout.cell;
    description["frameWidth"] = cell.width;
    description["frameHeight"] = cell.height;
    description["frames"] = std::move(frames);
    if (!animations.is_null()) {
        description["animations"] = std::move(animations);
    }
    description["cocosCreator"] = pivot_hints();
    return json_text(description, base_name);
}

// Whether `text` is UTF-8.
bool is_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// Whether `name` can name an animation: what clean_action_name leaves, which never holds '/',
// '\\' or a control character.
bool fits_animation_name(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || !is_utf8(name)) {
        return false;
    }
    try {
        check_action_name(name);
    } catch (const BadValueError&) {
        return false;
    }
    return true;
}

}  // namespace

std::vector<AnimationFrame> animation_frames(const std::vector<SheetAnimation>& animations) {
    std::vector<AnimationFrame> frames;
    for (std::size_t a = 0; a < animations.size(); ++a) {
        const std::string prefix = animations[a].name + "/";
        for (std::size_t i = 0; i < animations[a].frame_count; ++i) {
            frames.push_back({numbered_png_name(static_cast<long long>(i + 1), prefix), a});
        }
    }
    return frames;
}

void check_animations(const std::vector<SheetAnimation>& animations, std::size_t frame_count) {
    std::set<std::string_view> names;
    std::size_t total = 0;
    for (const SheetAnimation& animation : animations) {
        CV_Assert(fits_animation_name(animation.name));
        CV_Assert(names.insert(animation.name).second);
        total += animation.frame_count;
    }
    CV_Assert(total == frame_count);
}

cv::Point AtlasLayout::origin(std::size_t index) const {
    const auto columns_count = static_cast<std::size_t>(columns);
    // The rows of the sections before the one that holds `index`, each section's last row full or
    // not.
    std::size_t row = 0;
    std::size_t start = 0;  // the first frame of the section that holds `index`
    for (const std::size_t next : section_starts) {
        if (next > index) {
            break;
        }
        row += (next - start + columns_count - 1) / columns_count;
        start = next;
    }
    const std::size_t place = index - start;
    return {static_cast<int>(place % columns_count) * cell.width,
            static_cast<int>(row + place / columns_count) * cell.height};
}

AtlasLayout atlas_layout(std::size_t frame_count, int columns, PixelSize cell) {
    AtlasLayout layout;
    layout.columns = std::max(1, columns);
    const auto per_row = static_cast<std::size_t>(layout.columns);
    layout.rows = static_cast<int>((frame_count + per_row - 1) / per_row);
    layout.cell = {cell.width, cell.height};
    return layout;
}

AtlasLayout atlas_layout(const std::vector<SheetAnimation>& animations, int columns,
                         PixelSize cell) {
    AtlasLayout layout = atlas_layout(0, columns, cell);
    const auto per_row = static_cast<std::size_t>(layout.columns);
    std::size_t rows = 0;
    std::size_t start = 0;
    for (const SheetAnimation& animation : animations) {
        if (animation.frame_count == 0) {
            continue;  // no row, and no section of its own
        }
        if (start > 0) {
            layout.section_starts.push_back(start);
        }
        rows += (animation.frame_count + per_row - 1) / per_row;
        start += animation.frame_count;
    }
    layout.rows = static_cast<int>(rows);
    return layout;
}

void check_atlas_budget(std::size_t frame_count, const ConvertConfig& config) {
    if (config.layout == SheetLayout::packed) {
        check_packed_budget(frame_count, config);
        return;
    }
    const int columns = std::max(1, config.columns);
    const auto rows = static_cast<std::uint64_t>((frame_count + columns - 1) / columns);
    check_grid_budget(columns, rows, config.sprite_size);
}

double frame_duration(int fps) {
    const std::string rounded = format_fixed(1.0 / std::max(fps, 1), 4);
    double duration = 0.0;
    std::from_chars(rounded.data(), rounded.data() + rounded.size(), duration);
    return duration;
}

int frame_milliseconds(int fps) {
    return 1000 / std::max(fps, 1);
}

std::string sprite_sheet_json(const std::string& base_name, std::size_t frame_count,
                              const AtlasLayout& layout, int fps,
                              const std::vector<FrameMetrics>& metrics) {
    return description_text(base_name, numbered_labels(frame_count, fps), layout, nullptr, fps,
                            nullptr, metrics);
}

std::string sprite_sheet_json(const std::string& base_name, const PackedLayout& layout, int fps,
                              const std::vector<FrameMetrics>& metrics) {
    return description_text(base_name, numbered_labels(layout.frames.size(), fps), {}, &layout, fps,
                            nullptr, metrics);
}

std::string character_sheet_json(const std::string& base_name,
                                 const std::vector<SheetAnimation>& animations,
                                 const AtlasLayout& layout,
                                 const std::optional<PackedLayout>& packed,
                                 const std::vector<FrameMetrics>& metrics) {
    using Json = nlohmann::ordered_json;
    const std::vector<FrameLabel> labels = animation_labels(animations);
    check_animations(animations, packed ? packed->frames.size() : labels.size());
    Json listed = Json::array();
    std::size_t first = 0;
    for (const SheetAnimation& animation : animations) {
        Json names = Json::array();
        for (std::size_t i = 0; i < animation.frame_count; ++i) {
            names.push_back(labels[first + i].name);
        }
        first += animation.frame_count;
        listed.push_back({{"name", animation.name}, {"fps", animation.fps}, {"frames", names}});
    }
    return description_text(base_name, labels, layout, packed ? &*packed : nullptr, std::nullopt,
                            std::move(listed), metrics);
}

SpriteSheetFiles build_sprite_sheet(const FrameList& frame_paths, const fs::path& sprite_dir,
                                    const std::string& base_name, const ConvertConfig& config,
                                    const std::vector<FrameMetrics>& metrics,
                                    const LogCallback& log, const StageAids& aids,
                                    const std::vector<SheetAnimation>& animations) {
    if (frame_paths.empty()) {
        throw BadValueError("A sprite sheet needs at least one frame.");
    }
    const bool character = !animations.empty();
    std::size_t animated = 0;
    for (const SheetAnimation& animation : animations) {
        animated += animation.frame_count;
    }
    if (character && animated != frame_paths.size()) {
        throw BadValueError("The animations hold " + std::to_string(animated) +
                            " frames, but the sprite sheet has " +
                            std::to_string(frame_paths.size()) + ".");
    }
    if (character) {
        check_animations(animations, frame_paths.size());
    }
    const AtlasLayout layout =
        character ? atlas_layout(animations, config.columns, config.sprite_size)
                  : atlas_layout(frame_paths.size(), config.columns, config.sprite_size);
    if (character && config.layout == SheetLayout::grid) {
        check_grid_budget(layout.columns, static_cast<std::uint64_t>(layout.rows),
                          config.sprite_size);  // each animation's last row may be partly empty
    } else {
        check_atlas_budget(frame_paths.size(), config);
    }
    ensure_dir(sprite_dir);
    const bool previews = config.make_gif || std::find(config.exports.begin(), config.exports.end(),
                                                       ExportFormat::webp) != config.exports.end();
    std::vector<cv::Mat> frames;  // kept for the previews

    SpriteSheetFiles files;
    if (config.layout == SheetLayout::packed) {
        auto [packed, pages] =
            write_packed_atlas(frame_paths, sprite_dir, base_name, config, previews, frames, aids);
        files.packed = std::move(packed);
        files.pages = std::move(pages);
    } else {
        files.pages = {sprite_dir / (base_name + ".png")};
        write_grid_atlas(frame_paths, layout, files.pages.front(), previews, frames, aids);
    }
    files.atlas = files.pages.front();

    check_stop(aids.stop);
    if (config.make_json) {
        files.json = sprite_dir / (base_name + ".json");
        replace_file(
            *files.json,
            character ? character_sheet_json(base_name, animations, layout, files.packed, metrics)
            : files.packed
                ? sprite_sheet_json(base_name, *files.packed, config.fps, metrics)
                : sprite_sheet_json(base_name, frame_paths.size(), layout, config.fps, metrics),
            "cannot write the JSON description");
    }
    if (config.make_gif && !character) {
        files.gif = sprite_dir / "preview.gif";
        write_gif(*files.gif, frames, frame_milliseconds(config.fps), aids.stop);
    }
    if (config.make_gif && character) {
        std::size_t first = 0;
        for (const SheetAnimation& animation : animations) {
            const auto begin = frames.begin() + static_cast<std::ptrdiff_t>(first);
            first += animation.frame_count;
            if (animation.frame_count == 0) {
                continue;  // nothing to show
            }
            check_stop(aids.stop);
            files.gifs.push_back(sprite_dir / (animation.name + ANIMATION_GIF_SUFFIX));
            write_gif(files.gifs.back(),
                      {begin, begin + static_cast<std::ptrdiff_t>(animation.frame_count)},
                      frame_milliseconds(animation.fps), aids.stop);
        }
    }
    files.exports = write_exports(config.exports, sprite_dir,
                                  {.base_name = base_name,
                                   .layout = layout,
                                   .frame_count = frame_paths.size(),
                                   .fps = config.fps,
                                   .packed = files.packed,
                                   .animations = animations},
                                  frames, aids.stop);
    log("Sprite Sheet 输出完成：" + base_name + ".png");
    return files;
}

}  // namespace cliptile
