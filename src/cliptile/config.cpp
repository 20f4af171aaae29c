// The names of the settings' choices (background modes, matte methods, export formats and sheet
// layouts), and the ranges that settings are read into.
#include "cliptile/config.h"

#include <array>
#include <utility>

namespace cliptile {

namespace {

constexpr std::array<std::pair<BackgroundMode, std::string_view>, 4> MODE_NAMES = {{
    {BackgroundMode::green, "green"},
    {BackgroundMode::blue, "blue"},
    {BackgroundMode::custom, "custom"},
    {BackgroundMode::rembg, "rembg"},
}};

constexpr std::array<std::pair<MatteMethod, std::string_view>, 2> MATTE_NAMES = {{
    {MatteMethod::standard, "standard"},
    {MatteMethod::fine, "fine"},
}};

constexpr std::array<std::pair<ExportFormat, std::string_view>, 4> EXPORT_NAMES = {{
    {ExportFormat::frames_json, "frames-json"},
    {ExportFormat::plist, "plist"},
    {ExportFormat::godot, "godot"},
    {ExportFormat::webp, "webp"},
}};

constexpr std::array<std::pair<SheetLayout, std::string_view>, 2> LAYOUT_NAMES = {{
    {SheetLayout::grid, "grid"},
    {SheetLayout::packed, "packed"},
}};

// The name of `value` in `names`, or the first name when it has none.
template <typename T, std::size_t N>
std::string_view name_in(const std::array<std::pair<T, std::string_view>, N>& names, T value) {
    for (const auto& [known, name] : names) {
        if (known == value) {
            return name;
        }
    }
    return names.front().second;
}

// The value named exactly `text` in `names`, or nothing.
template <typename T, std::size_t N>
std::optional<T> value_in(const std::array<std::pair<T, std::string_view>, N>& names,
                          std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view export_format_name(ExportFormat format) {
    return name_in(EXPORT_NAMES, format);
}

std::optional<ExportFormat> parse_export_format(std::string_view text) {
    return value_in(EXPORT_NAMES, text);
}

std::string_view background_mode_name(BackgroundMode mode) {
    return name_in(MODE_NAMES, mode);
}

std::optional<BackgroundMode> parse_background_mode(std::string_view text) {
    return value_in(MODE_NAMES, text);
}

std::string_view matte_method_name(MatteMethod method) {
    return name_in(MATTE_NAMES, method);
}

std::optional<MatteMethod> parse_matte_method(std::string_view text) {
    return value_in(MATTE_NAMES, text);
}

std::string_view sheet_layout_name(SheetLayout layout) {
    return name_in(LAYOUT_NAMES, layout);
}

std::optional<SheetLayout> parse_sheet_layout(std::string_view text) {
    return value_in(LAYOUT_NAMES, text);
}

bool is_similarity(double threshold) {
    return threshold >= 0.0 && threshold <= 1.0;
}

bool is_color_part(int part) {
    return part >= 0 && part <= MAX_COLOR_PART;
}

bool is_sprite_side(int side) {
    return side > 0;
}

bool is_trim_range(double trim_start, double trim_end) {
    return trim_end == 0.0 || trim_end > trim_start;
}

}  // namespace cliptile
