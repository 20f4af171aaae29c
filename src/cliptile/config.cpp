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

}  // namespace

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
