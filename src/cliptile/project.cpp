// The project file of a character: read, checked key by key in the file's order, and turned into
// the settings of each action's conversion.
#include "cliptile/project.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cliptile/pipeline.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"
#include "cliptile/video.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// Objects keep their keys in the file's order, so that faults are found in that order.
using Json = nlohmann::ordered_json;

// The keys of the file's top level.
constexpr std::string_view FORMAT_KEY = "cliptile_project";
constexpr std::string_view CHARACTER_KEY = "character";
constexpr std::string_view OUTPUT_DIR_KEY = "output_dir";
constexpr std::string_view SHEET_KEY = "sheet";
constexpr std::string_view ACTIONS_KEY = "actions";
// The keys of an action that are not settings read by the key tables below.
constexpr std::string_view NAME_KEY = "name";
constexpr std::string_view VIDEO_KEY = "video_path";
// The two names of ConvertConfig::power_of_two in the sheet.
constexpr std::string_view POT_KEY = "pot";
constexpr std::string_view POWER_OF_TWO_KEY = "power_of_two";

// The folder of the default output_dir, beside the file, and of each action's own output folder,
// inside output_dir.
constexpr std::string_view DEFAULT_OUTPUT_FOLDER = "output";
constexpr std::string_view ACTIONS_FOLDER = "actions";

// `text` as a JSON string, quoted and escaped: a name or key as the file writes it.
std::string json_quoted(std::string_view text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON value as a message shows what was found: a number, true, false, null or a quoted string
// as written, an object or an array by its kind.
std::string described(const Json& value) {
    if (value.is_object()) {
        return "an object";
    }
    if (value.is_array()) {
        return "an array of " + std::to_string(value.size()) +
               (value.size() == 1 ? " value" : " values");
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A number as the file writes it: a whole number as an integer (2, not the 2.0 of a double), any
// other as a double, which dump() writes as the shortest text that reads back as the same double.
Json number_json(double value) {
    // Whole numbers of no more digits than a double holds exactly.
    constexpr double EXACT_WHOLE_NUMBERS = 1e15;
    if (std::trunc(value) == value && std::abs(value) < EXACT_WHOLE_NUMBERS) {
        return static_cast<long long>(value);
    }
    return value;
}

// A number as a file would write it: 0.5, 2, -1.
std::string number_text(double value) {
    return number_json(value).dump();
}

// A place in the project file (a key path such as `actions[2] "jump".tolerance`, empty for the
// whole file) that faults are reported at.
class Spot {
  public:
    Spot(const fs::path& file, std::string place) : file_(file), place_(std::move(place)) {}

    // The value of `key` in the object here.
    Spot key(std::string_view key) const {
        return {file_, place_.empty() ? std::string(key) : place_ + "." + std::string(key)};
    }
    // The element at `index` of the array here, `label` (a quoted name) after its index.
    Spot element(std::size_t index, const std::string& label = {}) const {
        const std::string at = place_ + "[" + std::to_string(index) + "]";
        return {file_, label.empty() ? at : at + " " + label};
    }

    const std::string& place() const { return place_; }
    const fs::path& file() const { return file_; }

    // Fails with ProjectError "{file}: {place}: {problem}", or "{file}: {problem}" for the file.
    [[noreturn]] void fail(const std::string& problem) const {
        const std::string file = file_.string();
        throw ProjectError(place_.empty() ? file + ": " + problem
                                          : file + ": " + place_ + ": " + problem);
    }

  private:
    const fs::path& file_;
    std::string place_;
};

// The readers below give `value` as the type asked for, or fail at `spot` saying what was
// expected and what was found.

int whole_number(const Json& value, const Spot& spot,
                 std::string_view expected = "a whole number") {
    // A number without a fraction counts however it is written (8 or 8.0); an int must hold it.
    if (value.is_number()) {
        const double number = value.get<double>();
        if (std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
            number <= std::numeric_limits<int>::max()) {
            return value.is_number_float() ? static_cast<int>(number) : value.get<int>();
        }
    }
    spot.fail("expected " + std::string(expected) + ", got " + described(value));
}

double number(const Json& value, const Spot& spot) {
    if (!value.is_number()) {
        spot.fail("expected a number, got " + described(value));
    }
    return value.get<double>();
}

bool boolean(const Json& value, const Spot& spot) {
    if (!value.is_boolean()) {
        spot.fail("expected true or false, got " + described(value));
    }
    return value.get<bool>();
}

std::string text_value(const Json& value, const Spot& spot) {
    if (!value.is_string()) {
        spot.fail("expected a string, got " + described(value));
    }
    return value.get<std::string>();
}

// One of the choices that `parse` knows by name; `choices` lists them for the message.
template <typename T>
T choice(const Json& value, const Spot& spot, std::optional<T> (*parse)(std::string_view),
         std::string_view choices) {
    std::optional<T> chosen;
    if (value.is_string()) {
        chosen = parse(value.get<std::string>());
    }
    if (!chosen) {
        spot.fail("expected " + std::string(choices) + ", got " + described(value));
    }
    return *chosen;
}

SheetLayout sheet_layout(const Json& value, const Spot& spot) {
    return choice(value, spot, parse_sheet_layout, "grid or packed");
}

BackgroundMode background_mode(const Json& value, const Spot& spot) {
    return choice(value, spot, parse_background_mode, "green, blue, custom or rembg");
}

MatteMethod matte_method(const Json& value, const Spot& spot) {
    return choice(value, spot, parse_matte_method, "standard or fine");
}

// An array of exactly `size` values, described as `shape` when it is not.
const Json& array_of(const Json& value, std::size_t size, const Spot& spot,
                     std::string_view shape) {
    if (!value.is_array() || value.size() != size) {
        spot.fail("expected " + std::string(shape) + ", got " + described(value));
    }
    return value;
}

PixelSize sprite_size(const Json& value, const Spot& spot) {
    const Json& sides = array_of(value, 2, spot, "[width, height]");
    int parts[2] = {};
    for (std::size_t i = 0; i < 2; ++i) {
        parts[i] = whole_number(sides[i], spot.element(i), "a whole number above 0");
        if (!is_sprite_side(parts[i])) {
            spot.element(i).fail("expected a whole number above 0, got " + described(sides[i]));
        }
    }
    return {parts[0], parts[1]};
}

RgbColor color(const Json& value, const Spot& spot) {
    const Json& parts = array_of(value, 3, spot, "[red, green, blue]");
    const std::string expected = "a whole number from 0 to " + std::to_string(MAX_COLOR_PART);
    int read[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        read[i] = whole_number(parts[i], spot.element(i), expected);
        if (!is_color_part(read[i])) {
            spot.element(i).fail("expected " + expected + ", got " + described(parts[i]));
        }
    }
    return {read[0], read[1], read[2]};
}

// The export names, each at most once, in the order of EXPORT_FORMATS as they are written.
std::vector<ExportFormat> exports(const Json& value, const Spot& spot) {
    if (!value.is_array()) {
        spot.fail("expected an array of export names, got " + described(value));
    }
    std::vector<ExportFormat> named;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const ExportFormat format = choice(value[i], spot.element(i), parse_export_format,
                                           "frames-json, plist, godot or webp");
        if (std::find(named.begin(), named.end(), format) != named.end()) {
            spot.element(i).fail(json_quoted(export_format_name(format)) + " is listed twice");
        }
        named.push_back(format);
    }
    std::vector<ExportFormat> ordered;
    for (const ExportFormat format : EXPORT_FORMATS) {
        if (std::find(named.begin(), named.end(), format) != named.end()) {
            ordered.push_back(format);
        }
    }
    return ordered;
}

// The writers below give a setting's value as the file writes it.

Json size_json(PixelSize size) {
    return Json::array({size.width, size.height});
}

Json color_json(RgbColor color) {
    return Json::array({color.red, color.green, color.blue});
}

// The names of `exports`, each once, in the order of EXPORT_FORMATS.
Json exports_json(const std::vector<ExportFormat>& exports) {
    Json names = Json::array();
    for (const ExportFormat format : EXPORT_FORMATS) {
        if (std::find(exports.begin(), exports.end(), format) != exports.end()) {
            names.push_back(export_format_name(format));
        }
    }
    return names;
}

// The whole number or the truth value `Member` of the settings record.
template <auto Member>
Json value_of(const ConvertConfig& config) {
    return config.*Member;
}

// A setting of the file: its key, how its value is read into the settings record, and how the
// record's value is written.
struct SettingKey {
    std::string_view key;
    void (*read)(const Json& value, const Spot& spot, ConvertConfig& config);
    // Null for a second name of a setting, which is read but never written.
    Json (*write)(const ConvertConfig& config);
};

// The settings of "sheet", which every action shares, in the order they are written.
const SettingKey SHEET_KEYS[] = {
    {"sprite_size", [](auto& v, auto& s, auto& c) { c.sprite_size = sprite_size(v, s); },
     [](auto& c) { return size_json(c.sprite_size); }},
    {"scale_percent", [](auto& v, auto& s, auto& c) { c.scale_percent = whole_number(v, s); },
     value_of<&ConvertConfig::scale_percent>},
    {"columns", [](auto& v, auto& s, auto& c) { c.columns = whole_number(v, s); },
     value_of<&ConvertConfig::columns>},
    {"layout", [](auto& v, auto& s, auto& c) { c.layout = sheet_layout(v, s); },
     [](auto& c) { return Json(sheet_layout_name(c.layout)); }},
    {"max_size", [](auto& v, auto& s, auto& c) { c.max_size = whole_number(v, s); },
     value_of<&ConvertConfig::max_size>},
    {"padding", [](auto& v, auto& s, auto& c) { c.padding = whole_number(v, s); },
     value_of<&ConvertConfig::padding>},
    {"extrude", [](auto& v, auto& s, auto& c) { c.extrude = whole_number(v, s); },
     value_of<&ConvertConfig::extrude>},
    {POT_KEY, [](auto& v, auto& s, auto& c) { c.power_of_two = boolean(v, s); },
     value_of<&ConvertConfig::power_of_two>},
    {POWER_OF_TWO_KEY, [](auto& v, auto& s, auto& c) { c.power_of_two = boolean(v, s); }, nullptr},
    {"mark_bad_frames", [](auto& v, auto& s, auto& c) { c.mark_bad_frames = boolean(v, s); },
     value_of<&ConvertConfig::mark_bad_frames>},
    {"make_json", [](auto& v, auto& s, auto& c) { c.make_json = boolean(v, s); },
     value_of<&ConvertConfig::make_json>},
    {"make_gif", [](auto& v, auto& s, auto& c) { c.make_gif = boolean(v, s); },
     value_of<&ConvertConfig::make_gif>},
    {"exports", [](auto& v, auto& s, auto& c) { c.exports = exports(v, s); },
     [](auto& c) { return exports_json(c.exports); }},
};

// The settings of an action besides its name and video, which are read on their own, in the
// order they are written.
const SettingKey ACTION_KEYS[] = {
    {"trim_start",
     [](auto& v, auto& s, auto& c) {
         c.trim_start = number(v, s);
         if (c.trim_start < 0.0) {
             s.fail("expected seconds from 0 on, got " + described(v));
         }
     },
     [](auto& c) { return number_json(c.trim_start); }},
    {"trim_end", [](auto& v, auto& s, auto& c) { c.trim_end = number(v, s); },
     [](auto& c) { return number_json(c.trim_end); }},
    {"sample_fps", [](auto& v, auto& s, auto& c) { c.sample_fps = whole_number(v, s); },
     value_of<&ConvertConfig::sample_fps>},
    {"fps", [](auto& v, auto& s, auto& c) { c.fps = whole_number(v, s); },
     value_of<&ConvertConfig::fps>},
    {"dedupe_enabled", [](auto& v, auto& s, auto& c) { c.dedupe_enabled = boolean(v, s); },
     value_of<&ConvertConfig::dedupe_enabled>},
    {"duplicate_threshold",
     [](auto& v, auto& s, auto& c) {
         c.duplicate_threshold = number(v, s);
         if (!is_similarity(c.duplicate_threshold)) {
             s.fail("expected a similarity from 0 to 1, got " + described(v));
         }
     },
     [](auto& c) { return number_json(c.duplicate_threshold); }},
    {"background_mode",
     [](auto& v, auto& s, auto& c) { c.background_mode = background_mode(v, s); },
     [](auto& c) { return Json(background_mode_name(c.background_mode)); }},
    {"custom_color", [](auto& v, auto& s, auto& c) { c.custom_color = color(v, s); },
     [](auto& c) { return color_json(c.custom_color); }},
    {"tolerance", [](auto& v, auto& s, auto& c) { c.tolerance = whole_number(v, s); },
     value_of<&ConvertConfig::tolerance>},
    {"feather", [](auto& v, auto& s, auto& c) { c.feather = whole_number(v, s); },
     value_of<&ConvertConfig::feather>},
    {"edge_fix", [](auto& v, auto& s, auto& c) { c.edge_fix = whole_number(v, s); },
     value_of<&ConvertConfig::edge_fix>},
    {"despill", [](auto& v, auto& s, auto& c) { c.despill = boolean(v, s); },
     value_of<&ConvertConfig::despill>},
    {"matte", [](auto& v, auto& s, auto& c) { c.matte = matte_method(v, s); },
     [](auto& c) { return Json(matte_method_name(c.matte)); }},
};

template <std::size_t N>
const SettingKey* find_key(const SettingKey (&keys)[N], std::string_view key) {
    const auto found =
        std::find_if(std::begin(keys), std::end(keys), [&](auto& k) { return k.key == key; });
    return found == std::end(keys) ? nullptr : found;
}

// Fails at `spot` with "unknown key", saying where the key belongs when it belongs elsewhere.
[[noreturn]] void fail_unknown_key(const Spot& spot, const std::string& key) {
    std::string where;
    if (find_key(SHEET_KEYS, key)) {
        where = " (a setting of " + json_quoted(SHEET_KEY) + ")";
    } else if (find_key(ACTION_KEYS, key) || key == NAME_KEY || key == VIDEO_KEY) {
        where = " (a setting of each action)";
    }
    spot.fail("unknown key " + json_quoted(key) + where);
}

// The object `value`, or a fault at `spot`.
const Json& object(const Json& value, const Spot& spot) {
    if (!value.is_object()) {
        spot.fail("expected an object, got " + described(value));
    }
    return value;
}

// Fails at `spot` when `object` has no `key`.
void require(const Json& object, std::string_view key, const Spot& spot) {
    if (!object.contains(key)) {
        spot.fail("missing key " + json_quoted(key));
    }
}

// Fails at `spot` as a run would refuse the values in `config` (check_settings). The names are
// checked at their own keys, so NEUTRAL_NAME stands in for the name here: the check then holds
// for the values alone, whatever order the keys come in.
constexpr std::string_view NEUTRAL_NAME = "action";
void check_values(ConvertConfig config, const Spot& spot) {
    config.output_name.assign(NEUTRAL_NAME);
    try {
        check_settings(config);
    } catch (const BadValueError& failure) {
        spot.fail(failure.what());
    }
}

// Fails at `spot` unless `name` can name the files and folders of a character or an action as it
// is: check_action_name holds for it and cleaning leaves it unchanged.
void check_name(const std::string& name, const Spot& spot) {
    try {
        check_action_name(name);
    } catch (const BadValueError& failure) {
        spot.fail(failure.what());
    }
    // Cleaning never lengthens a name nor adds a control character, so once the name itself
    // passes check_action_name, clean_action_name fails only when nothing of it is left.
    std::optional<std::string> cleaned;
    try {
        cleaned = clean_action_name(name);
    } catch (const BadValueError&) {
        spot.fail(json_quoted(name) + " cannot name files; cleaned, nothing of it would be left");
    }
    if (*cleaned != name) {
        spot.fail(json_quoted(name) + " cannot name files; cleaned, it would be " +
                  json_quoted(*cleaned));
    }
}

// The capitals whose small letter lies `offset` code points on: every `step`-th code point from
// `first` to `last`. The alphabets with capitals in everyday names: ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic, and the full-width Latin letters.
struct CapitalRange {
    char32_t first;
    char32_t last;
    char32_t step;
    char32_t offset;
};
constexpr CapitalRange CAPITALS[] = {
    {U'A', U'Z', 1, 32},   {0xC0, 0xD6, 1, 32},   {0xD8, 0xDE, 1, 32},   {0x100, 0x12E, 2, 1},
    {0x132, 0x136, 2, 1},  {0x139, 0x147, 2, 1},  {0x14A, 0x176, 2, 1},  {0x178, 0x178, 1, 0x87},
    {0x179, 0x17D, 2, 1},  {0x386, 0x386, 1, 38}, {0x388, 0x38A, 1, 37}, {0x38C, 0x38C, 1, 64},
    {0x38E, 0x38F, 1, 63}, {0x391, 0x3A1, 1, 32}, {0x3A3, 0x3AB, 1, 32}, {0x400, 0x40F, 1, 80},
    {0x410, 0x42F, 1, 32}, {0x460, 0x480, 2, 1},  {0x48A, 0x4BE, 2, 1},  {0xFF21, 0xFF3A, 1, 32},
};

// The code points of `name` (valid UTF-8, as the JSON parser leaves every string) with their
// capitals made small: two names equal in this form name the same folder on a file system that
// ignores letter case.
std::u32string folded(std::string_view name) {
    std::u32string result;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length && i + k < name.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        }
        i += length;
        for (const CapitalRange& range : CAPITALS) {
            if (c >= range.first && c <= range.last && (c - range.first) % range.step == 0) {
                c += range.offset;
                break;
            }
        }
        result.push_back(c);
    }
    return result;
}

// The bytes of `file`, or a fault naming the operating system's reason.
std::string read_text(const fs::path& file) {
    const Spot whole(file, {});
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) {
        whole.fail("cannot read the file: " + std::generic_category().message(errno));
    }
    std::string text;
    char buffer[1 << 16];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        text.append(buffer, count);
    }
    const int error = std::ferror(stream) ? errno : 0;
    std::fclose(stream);
    if (error != 0) {
        whole.fail("cannot read the file: " + std::generic_category().message(error));
    }
    return text;
}

// The parser's own words for `failure`, without its "[json.exception...] " tag and, for a syntax
// error, without its "parse error at ...: " opening, since the place is told on its own.
std::string parser_words(const Json::exception& failure) {
    std::string words = failure.what();
    if (const auto tag_end = words.find("] "); tag_end != std::string::npos) {
        words.erase(0, tag_end + 2);
    }
    if (words.starts_with("parse error")) {
        if (const auto colon = words.find(": "); colon != std::string::npos) {
            words.erase(0, colon + 2);
        }
    }
    return words;
}

// Finds, while the parser reads, the first key written twice in one object, which the parser
// would quietly take the last value of; its place is a key path such as `actions[1].tolerance`.
class RepeatedKeyFinder {
  public:
    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                levels_.push_back({.array = event == Json::parse_event_t::array_start,
                                   .place = child_place(),
                                   .next = 0,
                                   .keys = {},
                                   .key = {}});
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                levels_.pop_back();
                break;
            case Json::parse_event_t::key: {
                Level& level = levels_.back();
                level.key = parsed.get<std::string>();
                if (!repeated_ && std::find(level.keys.begin(), level.keys.end(), level.key) !=
                                      level.keys.end()) {
                    repeated_ = std::pair(child_place(), level.key);
                }
                level.keys.push_back(level.key);
                break;
            }
            case Json::parse_event_t::value:
                if (!levels_.empty() && levels_.back().array) {
                    ++levels_.back().next;
                }
                break;
        }
        return true;
    }

    // The place and the key of the first key written twice, if any.
    const std::optional<std::pair<std::string, std::string>>& repeated() const { return repeated_; }

  private:
    struct Level {
        bool array;
        std::string place;
        std::size_t next;               // of an array: the index of its next element
        std::vector<std::string> keys;  // of an object: its keys so far
        std::string key;                // of an object: the key whose value comes next
    };

    // The place of the value that comes next in the innermost object or array.
    std::string child_place() {
        if (levels_.empty()) {
            return {};
        }
        Level& level = levels_.back();
        if (level.array) {
            return level.place + "[" + std::to_string(level.next++) + "]";
        }
        return level.place.empty() ? level.key : level.place + "." + level.key;
    }

    std::vector<Level> levels_;
    std::optional<std::pair<std::string, std::string>> repeated_;
};

// The JSON of `text`, or a fault at the line and column (in bytes, from 1) where it goes wrong,
// or at the first key written twice in one object.
Json parsed(std::string_view text, const Spot& whole) {
    try {
        RepeatedKeyFinder finder;
        Json json = Json::parse(text, std::ref(finder));
        if (const auto& repeated = finder.repeated()) {
            Spot(whole.file(), repeated->first)
                .fail("the key " + json_quoted(repeated->second) +
                      " is written twice in the same object");
        }
        return json;
    } catch (const Json::parse_error& failure) {
        // failure.byte counts from 1, up to one past the end at an unexpected end of the text.
        const std::size_t at = std::clamp<std::size_t>(failure.byte, 1, text.size() + 1) - 1;
        const std::string_view read = text.substr(0, at);
        const std::size_t line = 1 + std::count(read.begin(), read.end(), '\n');
        const std::size_t line_end = read.rfind('\n');
        const std::size_t column = line_end == std::string_view::npos ? at + 1 : at - line_end;
        whole.fail("not valid JSON at line " + std::to_string(line) + ", column " +
                   std::to_string(column) + ": " + parser_words(failure));
    } catch (const Json::exception& failure) {
        // A number beyond a double's range is the one other fault the parser finds.
        whole.fail("not valid JSON: " + parser_words(failure));
    }
}

// Fails unless the file's format number is one this program reads.
void check_format(const Json& root, const Spot& whole) {
    require(root, FORMAT_KEY, whole);
    const Spot spot = whole.key(FORMAT_KEY);
    const int format = whole_number(root.at(FORMAT_KEY), spot);
    if (format > PROJECT_FORMAT) {
        spot.fail("format " + std::to_string(format) +
                  " needs a newer version of this program, which reads formats up to " +
                  std::to_string(PROJECT_FORMAT));
    }
    if (format < 1) {
        spot.fail("format " + std::to_string(format) + " does not exist; formats start at 1");
    }
}

// Reads the settings of "sheet" into `sheet`.
void read_sheet(const Json& value, const Spot& spot, ConvertConfig& sheet) {
    bool pot_given = false;
    for (const auto& [key, setting] : object(value, spot).items()) {
        const Spot at = spot.key(key);
        const SettingKey* known = find_key(SHEET_KEYS, key);
        if (!known) {
            fail_unknown_key(spot, key);
        }
        if (key == POT_KEY || key == POWER_OF_TWO_KEY) {
            if (pot_given) {
                at.fail(json_quoted(POT_KEY) + " and " + json_quoted(POWER_OF_TWO_KEY) +
                        " are the same setting; give one of them");
            }
            pot_given = true;
        }
        known->read(setting, at, sheet);
        check_values(sheet, at);
    }
}

// Reads the action at `index` of "actions" (`spot`): its name, its video resolved against
// `folder` and checked, and its settings over the settings record's defaults. `earlier` are the
// actions before it.
ProjectAction read_action(const Json& value, const Spot& spot, std::size_t index,
                          const fs::path& folder, const std::vector<ProjectAction>& earlier) {
    const Json& action = object(value, spot.element(index));
    // The action is called by its name everywhere in it, wherever its "name" key stands.
    const auto name = action.find(NAME_KEY);
    const bool named = name != action.end() && name->is_string();
    const Spot place = spot.element(index, named ? json_quoted(name->get<std::string>()) : "");

    ProjectAction read{.name = {}, .config = ConvertConfig({}, {})};
    for (const auto& [key, setting] : action.items()) {
        const Spot at = place.key(key);
        if (key == NAME_KEY) {
            read.name = text_value(setting, at);
            check_name(read.name, at);
            for (std::size_t i = 0; i < earlier.size(); ++i) {
                if (same_action_name(earlier[i].name, read.name)) {
                    at.fail("the same name as " +
                            spot.element(i, json_quoted(earlier[i].name)).place() +
                            " (names are compared without letter case)");
                }
            }
        } else if (key == VIDEO_KEY) {
            read.config.video_path =
                (folder / fs::path(text_value(setting, at))).lexically_normal();
            try {
                check_video_file(read.config.video_path);
            } catch (const MissingFileError& failure) {
                at.fail(failure.what());
            } catch (const BadValueError& failure) {
                at.fail(std::string(failure.what()) + " (" + read.config.video_path.string() + ")");
            }
        } else if (const SettingKey* known = find_key(ACTION_KEYS, key)) {
            known->read(setting, at, read.config);
        } else {
            fail_unknown_key(place, key);
        }
        const ConvertConfig& config = read.config;
        if (!is_trim_range(config.trim_start, config.trim_end)) {
            at.fail("trim_end (" + number_text(config.trim_end) +
                    ") must be 0, the end of the video, or after trim_start (" +
                    number_text(config.trim_start) + ")");
        }
        check_values(config, at);
    }
    require(action, NAME_KEY, place);
    require(action, VIDEO_KEY, place);
    return read;
}

// The settings of `sheet` with those that `action` gives over them.
ConvertConfig with_action_settings(const ConvertConfig& sheet, const Json& action,
                                   const Spot& spot) {
    ConvertConfig config = sheet;
    for (const auto& [key, setting] : action.items()) {
        if (const SettingKey* known = find_key(ACTION_KEYS, key)) {
            known->read(setting, spot.key(key), config);
        }
    }
    return config;
}

// `path` made absolute against the current folder (an empty path stands for it) and lexically
// normal; a trailing separator stays.
fs::path absolute_normal(const fs::path& path) {
    return (path.empty() ? fs::current_path() : fs::absolute(path)).lexically_normal();
}

// `text` as a JSON string, or a fault at `spot` when it is not valid UTF-8, which a project file
// cannot hold.
Json text_json(const std::string& text, const Spot& spot) {
    Json value = text;
    try {
        (void)value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        spot.fail(json_quoted(text) + " is not valid UTF-8, which a project file cannot hold");
    }
    return value;
}

// `path` as the file in `folder` (absolute and lexically normal) writes it: relative with '/'
// separators when it lies inside the folder, else absolute.
Json path_json(const fs::path& path, const fs::path& folder, const Spot& spot) {
    const fs::path absolute = absolute_normal(path);
    const fs::path relative = absolute.lexically_relative(folder);
    // The folder itself is written absolute too: as "." it would read back with a trailing
    // separator.
    const bool inside = !relative.empty() && *relative.begin() != "." && *relative.begin() != "..";
    return text_json((inside ? relative : absolute).generic_string(), spot);
}

// The settings `keys` of `config` as the file writes them, each at its place in `spot`.
template <std::size_t N>
void write_settings(const SettingKey (&keys)[N], const ConvertConfig& config, const Spot& spot,
                    Json& object) {
    for (const SettingKey& setting : keys) {
        if (!setting.write) {
            continue;
        }
        Json value = setting.write(config);
        if (value.is_number_float() && !std::isfinite(value.get<double>())) {
            spot.key(setting.key)
                .fail("cannot write " + std::to_string(value.get<double>()) +
                      ": a project file holds finite numbers only");
        }
        object[setting.key] = std::move(value);
    }
}

// Appends `value` to `text` as the project file lays it out: an object a key a line, indented by
// 2 spaces a level; an array of plain values on one line ([256, 256]), any other array an element
// a line; strings in UTF-8 as they are.
void lay_out(const Json& value, int depth, std::string& text) {
    const auto plain = [](const Json& v) {
        return v.dump(-1, ' ', false, Json::error_handler_t::strict);
    };
    if (!value.is_structured()) {
        text += plain(value);
        return;
    }
    const bool object = value.is_object();
    if (value.empty()) {
        text += object ? "{}" : "[]";
        return;
    }
    if (!object && std::none_of(value.begin(), value.end(),
                                [](const Json& element) { return element.is_structured(); })) {
        text += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            text += (i == 0 ? "" : ", ") + plain(value[i]);
        }
        text += ']';
        return;
    }
    const std::string indent(2 * (depth + 1), ' ');
    text += object ? "{\n" : "[\n";
    bool first = true;
    for (auto element = value.begin(); element != value.end(); ++element) {
        text += (first ? "" : ",\n") + indent;
        first = false;
        if (object) {
            text += plain(Json(element.key())) + ": ";
        }
        lay_out(*element, depth + 1, text);
    }
    text += "\n" + std::string(2 * depth, ' ') + (object ? "}" : "]");
}

}  // namespace

std::string project_text(const CharacterProject& project, const fs::path& file) {
    const Spot whole(file, {});
    const fs::path folder = absolute_normal(file.parent_path());

    Json root = Json::object();
    root[FORMAT_KEY] = PROJECT_FORMAT;
    root[CHARACTER_KEY] = text_json(project.character, whole.key(CHARACTER_KEY));
    const fs::path default_output =
        absolute_normal(file.parent_path() / DEFAULT_OUTPUT_FOLDER / project.character);
    if (absolute_normal(project.output_dir) != default_output) {
        root[OUTPUT_DIR_KEY] = path_json(project.output_dir, folder, whole.key(OUTPUT_DIR_KEY));
    }

    Json sheet = Json::object();
    write_settings(SHEET_KEYS, project.sheet, whole.key(SHEET_KEY), sheet);
    root[SHEET_KEY] = std::move(sheet);

    Json actions = Json::array();
    for (std::size_t i = 0; i < project.actions.size(); ++i) {
        const ProjectAction& action = project.actions[i];
        const Spot place = whole.key(ACTIONS_KEY).element(i, json_quoted(action.name));
        Json written = Json::object();
        written[NAME_KEY] = text_json(action.name, place.key(NAME_KEY));
        written[VIDEO_KEY] = path_json(action.config.video_path, folder, place.key(VIDEO_KEY));
        write_settings(ACTION_KEYS, action.config, place, written);
        actions.push_back(std::move(written));
    }
    root[ACTIONS_KEY] = std::move(actions);

    std::string text;
    lay_out(root, 0, text);
    return text + "\n";
}

void save_project(const CharacterProject& project, const fs::path& file) {
    if (project.actions.empty()) {
        Spot(file, {}).key(ACTIONS_KEY).fail("expected at least one action; nothing was written");
    }
    replace_file(file, project_text(project, file), "cannot write the project file");
}

CharacterProject parse_project(std::string_view text, const fs::path& file) {
    const Spot whole(file, {});
    const Json root = parsed(text, whole);
    if (!root.is_object()) {
        whole.fail("expected a JSON object, got " + described(root));
    }
    // The format decides how everything else is read, so it is checked first.
    check_format(root, whole);

    const fs::path folder = file.parent_path();
    CharacterProject project{.file = file,
                             .character = {},
                             .output_dir = {},
                             .sheet = ConvertConfig({}, {}),
                             .actions = {}};
    std::optional<fs::path> output_dir;
    for (const auto& [key, value] : root.items()) {
        const Spot at = whole.key(key);
        if (key == FORMAT_KEY) {
            continue;
        }
        if (key == CHARACTER_KEY) {
            project.character = text_value(value, at);
            check_name(project.character, at);
        } else if (key == OUTPUT_DIR_KEY) {
            output_dir = folder / fs::path(text_value(value, at));
        } else if (key == SHEET_KEY) {
            read_sheet(value, at, project.sheet);
        } else if (key == ACTIONS_KEY) {
            if (!value.is_array()) {
                at.fail("expected an array of actions, got " + described(value));
            }
            if (value.empty()) {
                at.fail("expected at least one action");
            }
            for (std::size_t i = 0; i < value.size(); ++i) {
                project.actions.push_back(read_action(value[i], at, i, folder, project.actions));
            }
        } else {
            fail_unknown_key(whole, key);
        }
    }
    require(root, CHARACTER_KEY, whole);
    require(root, ACTIONS_KEY, whole);

    project.output_dir =
        (output_dir ? *output_dir : folder / DEFAULT_OUTPUT_FOLDER / project.character)
            .lexically_normal();
    project.sheet.output_dir = project.output_dir;
    project.sheet.output_name = project.character;
    const Json& actions = root.at(ACTIONS_KEY);
    for (std::size_t i = 0; i < project.actions.size(); ++i) {
        ProjectAction& action = project.actions[i];
        ConvertConfig config =
            with_action_settings(project.sheet, actions[i], whole.key(ACTIONS_KEY).element(i));
        config.video_path = action.config.video_path;
        config.output_dir = project.output_dir / ACTIONS_FOLDER / action.name;
        config.output_name = action.name;
        action.config = std::move(config);
    }
    return project;
}

bool same_action_name(std::string_view a, std::string_view b) {
    return folded(a) == folded(b);
}

CharacterProject load_project(const fs::path& file) {
    return parse_project(read_text(file), file);
}

}  // namespace cliptile
