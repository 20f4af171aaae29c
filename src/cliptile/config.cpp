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

constexpr std::array<std::pair<ExportFormat, std::string_view>, 4> EXPORT_NAMES = {{
    {ExportFormat::frames_json, "frames-json"},
    {ExportFormat::plist, "plist"},
    {ExportFormat::godot, "godot"},
    {ExportFormat::webp, "webp"},
}};

}  // namespace

std::string_view export_format_name(ExportFormat format) {
    for (const auto& [value, name] : EXPORT_NAMES) {
        if (value == format) {
            return name;
        }
    }
    return "frames-json";
}

std::optional<ExportFormat> parse_export_format(std::string_view text) {
    for (const auto& [value, name] : EXPORT_NAMES) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::string_view background_mode_name(BackgroundMode mode) {
    for (const auto& [value, name] : MODE_NAMES) {
        if (value == mode) {
            return name;
        }
    }
    return "green";
}

std::optional<BackgroundMode> parse_background_mode(std::string_view text) {
    for (const auto& [value, name] : MODE_NAMES) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace cliptile
