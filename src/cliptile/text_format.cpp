// The time texts of the window and the converter, and the cleaning of action names.
#include "cliptile/text_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "cliptile/errors.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace {

// The zero of every block of ten Unicode decimal digits (general category Nd), Unicode 15.0.
constexpr std::array<char32_t, 68> DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The most digits of the hours: the longest time _format_time writes, 10^12 seconds, has 9.
constexpr std::size_t MAX_HOUR_DIGITS = 9;

const char* const BAD_TIME_MESSAGE = "请使用 00:00:02.000 这样的时间格式，或直接输入秒数。";

// The value of a decimal digit, or nothing.
std::optional<int> digit_value(char32_t c) {
    const auto zero = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
    if (zero == DIGIT_ZEROS.begin() || c - *(zero - 1) > 9) {
        return std::nullopt;
    }
    return static_cast<int>(c - *(zero - 1));
}

// The code points of UTF-8 `text`; nothing when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string decoded;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        decoded.push_back(c);
        i += length;
    }
    return decoded;
}

// Reads the run of digits at `pos` as ASCII digits, at most `most` of them; returns how many.
std::size_t read_digits(const std::u32string& text, std::size_t pos, std::size_t most,
                        std::string& digits) {
    std::size_t count = 0;
    while (pos + count < text.size() && count < most) {
        const std::optional<int> value = digit_value(text[pos + count]);
        if (!value) {
            break;
        }
        digits.push_back(static_cast<char>('0' + *value));
        ++count;
    }
    return count;
}

// "1" or "1.25": digits, then optionally a point and digits, and nothing else.
std::optional<double> plain_seconds(const std::u32string& text) {
    std::string digits;
    std::size_t pos = read_digits(text, 0, text.size(), digits);
    if (pos == 0) {
        return std::nullopt;
    }
    if (pos < text.size()) {
        if (text[pos] != U'.') {
            return std::nullopt;
        }
        digits.push_back('.');
        const std::size_t fraction = read_digits(text, pos + 1, text.size(), digits);
        if (fraction == 0 || pos + 1 + fraction != text.size()) {
            return std::nullopt;
        }
    }
    double seconds = 0.0;  // from_chars, unlike strtod, ignores the locale's decimal point
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(seconds)) {
        return std::nullopt;  // too large for a double
    }
    return seconds;
}

// "H:M:S" with one or two digits each, but up to MAX_HOUR_DIGITS for the hours, which
// _format_time writes with as many digits as they need; optionally ".f" with one to three digits.
std::optional<double> clock_seconds(const std::u32string& text) {
    std::array<long long, 3> parts{};
    std::size_t pos = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            if (pos >= text.size() || text[pos] != U':') {
                return std::nullopt;
            }
            ++pos;
        }
        std::string digits;
        const std::size_t count = read_digits(text, pos, k == 0 ? MAX_HOUR_DIGITS : 2, digits);
        if (count == 0) {
            return std::nullopt;
        }
        parts[k] = std::stoll(digits);
        pos += count;
    }
    long milliseconds = 0;
    if (pos < text.size()) {
        if (text[pos] != U'.') {
            return std::nullopt;
        }
        std::string digits;
        const std::size_t count = read_digits(text, pos + 1, 3, digits);
        if (count == 0) {
            return std::nullopt;
        }
        digits.resize(3, '0');
        milliseconds = std::stol(digits);
        pos += 1 + count;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return static_cast<double>(parts[0] * 3600 + parts[1] * 60 + parts[2]) +
           static_cast<double>(milliseconds) / 1000.0;
}

bool is_name_separator(char c) {
    static constexpr std::string_view separators = "\\/:*?\"<>|";
    return separators.find(c) != std::string_view::npos;
}

// Steps shared by _safe_name and clean_action_name: separator runs to "_", then spaces, dots
// and underscores off both ends.
std::string clean_name(std::string_view name) {
    std::string cleaned;
    for (std::size_t i = 0; i < name.size();) {
        if (is_name_separator(name[i])) {
            cleaned.push_back('_');
            while (i < name.size() && is_name_separator(name[i])) {
                ++i;
            }
        } else {
            cleaned.push_back(name[i++]);
        }
    }
    static constexpr std::string_view strip = " ._";
    const std::size_t first = cleaned.find_first_not_of(strip);
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = cleaned.find_last_not_of(strip);
    return cleaned.substr(first, last - first + 1);
}

}  // namespace

std::string _format_time(double seconds) {
    // Clamped far beyond any video so that the millisecond count stays an exact integer.
    const double clamped = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 1e12);
    const auto total_ms = static_cast<std::int64_t>(std::nearbyint(clamped * 1000.0));
    const std::int64_t ms = total_ms % 1000;
    const std::int64_t total_s = total_ms / 1000;
    const std::int64_t total_m = total_s / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(total_m / 60), static_cast<long long>(total_m % 60),
                  static_cast<long long>(total_s % 60), static_cast<long long>(ms));
    return text;
}

double _parse_time(std::string_view text) {
    const std::optional<std::u32string> decoded = decode_utf8(trim_white_space(text));
    if (!decoded) {
        throw BadValueError(BAD_TIME_MESSAGE);
    }
    if (decoded->empty()) {
        return 0.0;
    }
    if (const std::optional<double> seconds = plain_seconds(*decoded)) {
        return *seconds;
    }
    if (const std::optional<double> seconds = clock_seconds(*decoded)) {
        return *seconds;
    }
    throw BadValueError(BAD_TIME_MESSAGE);
}

std::string _safe_name(std::string_view name) {
    std::string cleaned = clean_name(name);
    return cleaned.empty() ? "walk_down" : cleaned;
}

void check_action_name(std::string_view name) {
    if (name.size() > MAX_ACTION_NAME_BYTES) {
        throw BadValueError("动作名称太长：最多 " + std::to_string(MAX_ACTION_NAME_BYTES) +
                            " 个字节（约 " + std::to_string(MAX_ACTION_NAME_BYTES / 3) +
                            " 个汉字），现在是 " + std::to_string(name.size()) + " 个字节。");
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // C0 controls and DEL, and the C1 controls U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F).
        const bool c1 = byte == 0xC2 && i + 1 < name.size() &&
                        static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            throw BadValueError("动作名称不能包含控制字符（如换行、制表符）。");
        }
    }
}

std::string clean_action_name(std::string_view name) {
    std::string cleaned = clean_name(trim_white_space(name));
    if (cleaned.empty()) {
        throw BadValueError("动作名称不能为空。");
    }
    check_action_name(cleaned);
    return cleaned;
}

}  // namespace cliptile
