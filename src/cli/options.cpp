// The converter's command line read into the settings of a run, with its usage text.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "cliptile/errors.h"
#include "cliptile/pipeline.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"

namespace cliptile::cli {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<int> to_int(std::string_view text) {
    text = trimmed_ascii(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> to_double(std::string_view text) {
    text = trimmed_ascii(text);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// "R,G,B" with each part 0..255, or "#RRGGBB".
std::optional<RgbColor> to_colour(std::string_view text) {
    text = trimmed_ascii(text);
    if (text.size() == 7 && text.front() == '#') {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + 1, text.data() + 7, value, 16);
        if (error != std::errc() || end != text.data() + 7) {
            return std::nullopt;
        }
        return RgbColor{static_cast<int>(value >> 16), static_cast<int>((value >> 8) & 0xFF),
                        static_cast<int>(value & 0xFF)};
    }
    int parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const auto comma = text.find(',');
        if ((i < 2) == (comma == std::string_view::npos)) {
            return std::nullopt;
        }
        const std::optional<int> part = to_int(text.substr(0, comma));
        if (!part || !is_color_part(*part)) {
            return std::nullopt;
        }
        parts[i] = *part;
        text = i < 2 ? text.substr(comma + 1) : std::string_view();
    }
    return RgbColor{parts[0], parts[1], parts[2]};
}

// "WxH", "W x H" or a single number for a square, both sides positive.
std::optional<PixelSize> to_size(std::string_view text) {
    const auto x = text.find_first_of("xX");
    const std::optional<int> width = to_int(text.substr(0, x));
    const std::optional<int> height =
        x == std::string_view::npos ? width : to_int(text.substr(x + 1));
    if (!width || !height || !is_sprite_side(*width) || !is_sprite_side(*height)) {
        return std::nullopt;
    }
    return PixelSize{*width, *height};
}

// A comma-separated list of export names, or "all"; an unknown name is refused by name.
std::vector<ExportFormat> to_exports(const std::string& option, std::string_view text) {
    if (trimmed_ascii(text) == "all") {
        return {std::begin(EXPORT_FORMATS), std::end(EXPORT_FORMATS)};
    }
    std::vector<ExportFormat> formats;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view name = trimmed_ascii(text.substr(0, comma));
        const std::optional<ExportFormat> format = parse_export_format(name);
        if (!format) {
            throw UsageError(option + ": unknown export \"" + std::string(name) +
                             "\" (expected frames-json, plist, godot, webp or all)");
        }
        if (std::find(formats.begin(), formats.end(), *format) == formats.end()) {
            formats.push_back(*format);
        }
        if (comma == std::string_view::npos) {
            return formats;
        }
        text.remove_prefix(comma + 1);
    }
}

// A percentage with or without its "%".
std::optional<int> to_percent(std::string_view text) {
    text = trimmed_ascii(text);
    if (!text.empty() && text.back() == '%') {
        text.remove_suffix(1);
    }
    return to_int(text);
}

template <typename T>
T required(const std::optional<T>& value, const std::string& option, const char* expected) {
    if (!value) {
        throw UsageError(option + ": expected " + expected);
    }
    return *value;
}

double time_of(const std::string& option, const std::string& text) {
    try {
        return _parse_time(text);
    } catch (const BadValueError& failure) {
        throw UsageError(option + ": " + failure.what());
    }
}

// A comma-separated list of action names, each trimmed, none empty.
std::vector<std::string> to_names(const std::string& option, std::string_view text) {
    std::vector<std::string> names;
    while (true) {
        const auto comma = text.find(',');
        const std::string name = trim_white_space(text.substr(0, comma));
        if (name.empty()) {
            throw UsageError(option + ": expected action names separated by commas");
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
        if (comma == std::string_view::npos) {
            return names;
        }
        text.remove_prefix(comma + 1);
    }
}

// The arguments after "project".
Command parse_project_command(const std::vector<std::string>& arguments) {
    Command command;
    command.action = Command::Action::project;
    std::optional<fs::path> file;
    std::optional<std::vector<std::string>> only;
    std::optional<std::string> single;
    bool assemble_only = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::optional<std::string> value;
        if (!option.starts_with("-") || option == "-") {
            if (file) {
                throw UsageError("unexpected argument: " + option);
            }
            file = fs::path(option);
            continue;
        }
        if (const auto equals = option.find('='); equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        if (option == "-j") {
            option = "--jobs";
        } else if (option == "-h") {
            option = "--help";
        }
        const auto take_value = [&]() -> std::string {
            if (value) {
                return *value;
            }
            if (i + 1 == arguments.size()) {
                throw UsageError(option + ": missing value");
            }
            return arguments[++i];
        };
        const auto no_value = [&] {
            if (value) {
                throw UsageError(option + ": takes no value");
            }
        };
        if (option == "--jobs") {
            const std::optional<int> jobs = to_int(take_value());
            if (!jobs || *jobs < 1) {
                throw UsageError(option + ": expected a whole number from 1");
            }
            command.run.jobs = *jobs;
        } else if (option == "--only") {
            only = to_names(option, take_value());
        } else if (option == "--action") {
            single = to_names(option, take_value()).front();
        } else if (option == "--assemble") {
            no_value();
            assemble_only = true;
        } else if (option == "--force") {
            no_value();
            command.run.force = true;
        } else if (option == "--quiet") {
            no_value();
            command.quiet = true;
        } else if (option == "--help") {
            no_value();
            command.action = Command::Action::project_help;
        } else {
            throw UsageError("unknown option: " + option);
        }
    }
    if (command.action == Command::Action::project_help) {
        return command;
    }
    if (int(only.has_value()) + int(single.has_value()) + int(assemble_only) > 1) {
        throw UsageError("--only, --action and --assemble exclude each other");
    }
    if (!file) {
        throw UsageError("missing the project FILE");
    }
    command.project_file = *file;
    if (only) {
        command.run.actions = *only;
    } else if (single) {
        command.run.actions = {*single};
        command.run.assemble = false;
    } else if (assemble_only) {
        command.run.convert = false;
    }
    return command;
}

}  // namespace

std::string project_usage_text() {
    return R"(Usage: cliptile-cli project FILE [options]

Makes one atlas of all the actions of a character, described by the project
file FILE ({character}.cliptile.json). Each action's clip is sampled, cleaned
and keyed into {output}/actions/{action}/, again only when its video's bytes,
its settings or the program changed; then every action is placed at one common
scale on one foot line into {output}/normalized/{action}/ and packed into one
atlas named after the character in {output}/sprite/, with one animation per
action ("{action}/0001.png", ...) and a preview per action.

Options:
  -j, --jobs N         actions converted side by side (default: one per core,
                       at most two, as far as the memory allows)
  --only A,B           convert only these actions; the character is assembled
                       when every action is then up to date
  --action NAME        convert this action only, without assembling: one job
                       per action of a run split over several machines
  --assemble           assemble only, from the actions converted before; fails
                       naming the actions that are not up to date
  --force              convert the actions taken and assemble again, changed
                       or not
  --quiet              no progress on standard error
  -h, --help           show this text

Exit status: 0 when done, 1 when a conversion failed, 2 when the command line
or the project file is wrong, 130 when Ctrl+C stopped the run.
)";
}

std::string usage_text() {
    return R"(Usage: cliptile-cli VIDEO [options]

Turns a short clip of a character into a sprite sheet: an atlas PNG, its JSON
description and a GIF preview, with every intermediate frame kept under the
output folder. The background is keyed out by colour (a green, blue or custom
screen) or cut away by the AI remover (--background rembg).

Input and output:
  -o, --output DIR     output folder (default: output/<video name>)
  --name NAME          action name; the atlas and JSON are named after it
                       (default: the video's name)
  --start TIME         start of the usable range, seconds or HH:MM:SS.mmm (default 0)
  --end TIME           end of the usable range; 0 means the end of the video (default 0)

Frames:
  --sample-fps N       frames taken per second; 0 takes every frame (default 12)
  --no-dedupe          keep near-duplicate frames
  --threshold X        similarity from which a frame counts as a duplicate (default 0.98)

Background:
  --background MODE    green, blue, custom or rembg (default green); rembg needs
                       the AI model, installed by scripts/get-ai-model
  --matte METHOD       standard or fine (default standard); fine finds the
                       screen's colour in the clip, keeps soft and blurred edges
                       and keys an unevenly lit screen evenly, at several times
                       the standard method's time
  --color R,G,B        key colour of custom, also #RRGGBB (default 0,255,0)
  --tolerance N        colour distance keyed out fully (default 75)
  --feather N          softness of the edge; 0 for a hard edge (default 2)
  --edge-fix N         radius of the edge clean-up; 0 for none (default 1)
  --despill            pull the screen's colour out of the kept pixels, so soft
                       and blurred edges lose their green or blue fringe (off by
                       default; a custom colour's strongest channel is pulled)

Sheet:
  --columns N          cells per atlas row (default 8)
  --size WxH           cell size, or one number for a square (default 256x256)
  --fps N              playback rate of the JSON timing and the GIF (default 12)
  --scale PCT          scale of the bodies after fitting, in percent (default 100)
  --no-json            do not write the JSON description
  --no-gif             do not write the GIF preview
  --no-mark-bad        do not flag frames whose size jumps
  --export LIST        extra files for engines and viewers, comma-separated, or
                       all: frames-json (Phaser, PixiJS), plist (Cocos Creator,
                       cocos2d-x), godot (Godot 4 SpriteFrames), webp (animated
                       WebP with full alpha); none by default

Packed atlas:
  --layout LAYOUT      grid or packed (default grid); packed trims every frame to
                       its visible pixels and packs them tight, each with its
                       offset in the cell, on further pages when one is full.
                       The options below serve packed alone; grid takes and
                       ignores them
  --max-size N         largest page side, 64 to 16384 (default 4096)
  --pot                page sides rounded up to powers of two
  --extrude N          times each frame's edge pixels are repeated outward,
                       0 to 16 (default 1)
  --padding N          transparent pixels between frames and round each page,
                       0 to 16 (default 2)

  --quiet              no progress on standard error
  -h, --help           show this text
  --version            show the version

Characters:
  cliptile-cli project FILE [options]
                       all the actions of one character in one atlas at one
                       scale, from a project file; see cliptile-cli project --help

Exit status: 0 when the sheet was written, 1 when the conversion failed,
2 when the command line is wrong, 130 when Ctrl+C stopped the conversion
(the files written until then stay whole; a second Ctrl+C ends it at once).
)";
}

Command parse_command_line(const std::vector<std::string>& arguments, const fs::path& working_dir) {
    if (!arguments.empty() && arguments.front() == "project") {
        return parse_project_command({std::next(arguments.begin()), arguments.end()});
    }
    Command command;
    ConvertConfig& config = command.config;
    std::optional<fs::path> video;
    std::optional<fs::path> output;
    std::optional<std::string> name;
    std::string start_text;
    std::string end_text;

    using Setter = std::function<void(const std::string& option, const std::string& value)>;
    const std::map<std::string, Setter, std::less<>> valued = {
        {"--output", [&](auto&, auto& v) { output = fs::path(v); }},
        {"--name", [&](auto&, auto& v) { name = v; }},
        {"--start", [&](auto&, auto& v) { start_text = v; }},
        {"--end", [&](auto&, auto& v) { end_text = v; }},
        {"--sample-fps",
         [&](auto& o, auto& v) { config.sample_fps = required(to_int(v), o, "a whole number"); }},
        {"--threshold",
         [&](auto& o, auto& v) {
             const double threshold = required(to_double(v), o, "a similarity from 0 to 1");
             if (!is_similarity(threshold)) {
                 throw UsageError(o + ": expected a similarity from 0 to 1");
             }
             config.duplicate_threshold = threshold;
         }},
        {"--background",
         [&](auto& o, auto& v) {
             config.background_mode = required(parse_background_mode(trimmed_ascii(v)), o,
                                               "green, blue, custom or rembg");
         }},
        {"--matte",
         [&](auto& o, auto& v) {
             config.matte = required(parse_matte_method(trimmed_ascii(v)), o, "standard or fine");
         }},
        {"--color",
         [&](auto& o, auto& v) {
             config.custom_color = required(to_colour(v), o, "R,G,B from 0 to 255 or #RRGGBB");
         }},
        {"--tolerance",
         [&](auto& o, auto& v) { config.tolerance = required(to_int(v), o, "a whole number"); }},
        {"--feather",
         [&](auto& o, auto& v) { config.feather = required(to_int(v), o, "a whole number"); }},
        {"--edge-fix",
         [&](auto& o, auto& v) { config.edge_fix = required(to_int(v), o, "a whole number"); }},
        {"--columns",
         [&](auto& o, auto& v) { config.columns = required(to_int(v), o, "a whole number"); }},
        {"--size",
         [&](auto& o, auto& v) {
             config.sprite_size = required(to_size(v), o, "WxH or one number, above 0");
         }},
        {"--fps", [&](auto& o, auto& v) { config.fps = required(to_int(v), o, "a whole number"); }},
        {"--export", [&](auto& o, auto& v) { config.exports = to_exports(o, v); }},
        {"--layout",
         [&](auto& o, auto& v) {
             config.layout = required(parse_sheet_layout(trimmed_ascii(v)), o, "grid or packed");
         }},
        {"--max-size",
         [&](auto& o, auto& v) { config.max_size = required(to_int(v), o, "a whole number"); }},
        {"--extrude",
         [&](auto& o, auto& v) { config.extrude = required(to_int(v), o, "a whole number"); }},
        {"--padding",
         [&](auto& o, auto& v) { config.padding = required(to_int(v), o, "a whole number"); }},
        {"--scale",
         [&](auto& o, auto& v) {
             config.scale_percent = required(to_percent(v), o, "a percentage such as 75");
         }},
    };
    const std::map<std::string, std::function<void()>, std::less<>> switches = {
        {"--no-dedupe", [&] { config.dedupe_enabled = false; }},
        {"--despill", [&] { config.despill = true; }},
        {"--no-json", [&] { config.make_json = false; }},
        {"--no-gif", [&] { config.make_gif = false; }},
        {"--no-mark-bad", [&] { config.mark_bad_frames = false; }},
        {"--pot", [&] { config.power_of_two = true; }},
        {"--quiet", [&] { command.quiet = true; }},
        {"--help", [&] { command.action = Command::Action::help; }},
        {"--version", [&] { command.action = Command::Action::version; }},
    };

    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (options_ended || argument == "-" || !argument.starts_with("-")) {
            if (video) {
                throw UsageError("unexpected argument: " + argument);
            }
            video = fs::path(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        std::string option = argument;
        std::optional<std::string> value;
        if (const auto equals = argument.find('='); equals != std::string::npos) {
            option = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        if (option == "-o") {
            option = "--output";
        } else if (option == "-h") {
            option = "--help";
        }
        if (const auto setter = valued.find(option); setter != valued.end()) {
            if (!value) {
                if (i + 1 == arguments.size()) {
                    throw UsageError(option + ": missing value");
                }
                value = arguments[++i];
            }
            setter->second(option, *value);
        } else if (const auto flag = switches.find(option); flag != switches.end()) {
            if (value) {
                throw UsageError(option + ": takes no value");
            }
            flag->second();
        } else {
            throw UsageError("unknown option: " + option);
        }
    }
    if (command.action != Command::Action::convert) {
        return command;
    }
    if (!video) {
        throw UsageError("missing VIDEO");
    }

    std::string stem = video->filename().string();
    stem.resize(stem.size() - path_suffix(*video).size());
    try {
        config.output_name = clean_action_name(name ? *name : _safe_name(stem));
    } catch (const BadValueError& failure) {
        throw UsageError(std::string("--name: ") + failure.what());
    }
    config.trim_start = time_of("--start", start_text);
    config.trim_end = time_of("--end", end_text);
    if (!is_trim_range(config.trim_start, config.trim_end)) {
        throw UsageError("--end: 结束时间必须晚于开始时间。");
    }
    config.video_path = *video;
    config.output_dir = output ? *output : working_dir / "output" / _safe_name(stem);
    // What a run would refuse before any work is a mistake in the command line.
    try {
        check_settings(config);
    } catch (const BadValueError& failure) {
        throw UsageError(failure.what());
    }
    return command;
}

}  // namespace cliptile::cli
