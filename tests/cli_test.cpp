// The headless converter: its command line, and whole runs of the program.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cliptile/image.h"
#include "cliptile/packing.h"
#include "cliptile/utils.h"

#include "options.h"
#include "test_support.h"

namespace cliptile::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path WORK = "/work/dir";

Command parse(std::vector<std::string> arguments) {
    return parse_command_line(arguments, WORK);
}

TEST(CommandLineTest, DefaultsFollowTheVideo) {
    const Command command = parse({"clips/Walk Cycle.MP4"});
    EXPECT_EQ(command.action, Command::Action::convert);
    EXPECT_FALSE(command.quiet);
    const ConvertConfig& config = command.config;
    EXPECT_EQ(config.video_path, "clips/Walk Cycle.MP4");
    EXPECT_EQ(config.output_dir, WORK / "output/Walk Cycle");
    EXPECT_EQ(config.output_name, "Walk Cycle");

    const ConvertConfig defaults("", "");
    EXPECT_EQ(config.trim_start, 0.0);
    EXPECT_EQ(config.trim_end, 0.0);
    EXPECT_EQ(config.tolerance, defaults.tolerance);
    EXPECT_EQ(config.sprite_size, defaults.sprite_size);
    EXPECT_EQ(config.background_mode, defaults.background_mode);
    EXPECT_TRUE(config.make_json && config.make_gif && config.dedupe_enabled);
    EXPECT_FALSE(config.despill);
    EXPECT_EQ(config.matte, MatteMethod::standard);
    EXPECT_TRUE(config.exports.empty());
    EXPECT_EQ(config.layout, SheetLayout::grid);
    EXPECT_EQ(config.max_size, defaults.max_size);
    EXPECT_FALSE(config.power_of_two);
    EXPECT_EQ(config.extrude, defaults.extrude);
    EXPECT_EQ(config.padding, defaults.padding);

    EXPECT_EQ(parse({"?.mp4"}).config.output_name, "walk_down");
    EXPECT_EQ(parse({"?.mp4"}).config.output_dir, WORK / "output/walk_down");
}

TEST(CommandLineTest, EveryOption) {
    const Command command = parse({
        "-o",
        "out",
        "--name=  跑步 ",
        "--start",
        "0:0:1.5",
        "--end",
        "\uff14",
        "--sample-fps",
        "0",
        "--no-dedupe",
        "--threshold",
        "0.9",
        "--background",
        "custom",
        "--color",
        "#FF8000",
        "--tolerance",
        "100",
        "--feather",
        "0",
        "--edge-fix",
        "3",
        "--despill",
        "--matte",
        "fine",
        "--columns=4",
        "--size",
        "128",
        "--fps",
        "24",
        "--scale",
        "75%",
        "--no-json",
        "--no-gif",
        "--no-mark-bad",
        "--export",
        " webp, plist,webp",
        "--layout",
        "packed",
        "--max-size",
        "2048",
        "--pot",
        "--extrude=0",
        "--padding",
        "16",
        "--quiet",
        "--",
        "-clip.webm",
    });
    const ConvertConfig& c = command.config;
    EXPECT_TRUE(command.quiet);
    EXPECT_EQ(c.video_path, "-clip.webm");
    EXPECT_EQ(c.output_dir, "out");
    EXPECT_EQ(c.output_name, "跑步");
    EXPECT_EQ(c.trim_start, 1.5);
    EXPECT_EQ(c.trim_end, 4.0);
    EXPECT_EQ(c.sample_fps, 0);
    EXPECT_FALSE(c.dedupe_enabled);
    EXPECT_EQ(c.duplicate_threshold, 0.9);
    EXPECT_EQ(c.background_mode, BackgroundMode::custom);
    EXPECT_EQ(c.custom_color, (RgbColor{255, 128, 0}));
    EXPECT_EQ(c.tolerance, 100);
    EXPECT_EQ(c.feather, 0);
    EXPECT_EQ(c.edge_fix, 3);
    EXPECT_TRUE(c.despill);
    EXPECT_EQ(c.matte, MatteMethod::fine);
    EXPECT_EQ(c.columns, 4);
    EXPECT_EQ(c.sprite_size, (PixelSize{128, 128}));
    EXPECT_EQ(c.fps, 24);
    EXPECT_EQ(c.scale_percent, 75);
    EXPECT_FALSE(c.make_json || c.make_gif || c.mark_bad_frames);
    EXPECT_EQ(c.exports, (std::vector<ExportFormat>{ExportFormat::webp, ExportFormat::plist}));
    EXPECT_EQ(c.layout, SheetLayout::packed);
    EXPECT_EQ(c.max_size, 2048);
    EXPECT_TRUE(c.power_of_two);
    EXPECT_EQ(c.extrude, 0);
    EXPECT_EQ(c.padding, 16);
    // Grid mode takes the packed layout's settings and leaves them unread.
    const ConvertConfig grid =
        parse({"a.mp4", "--layout=grid", "--max-size", "64", "--pot"}).config;
    EXPECT_EQ(grid.layout, SheetLayout::grid);
    EXPECT_EQ(grid.max_size, 64);
    EXPECT_EQ(parse({"a.mp4", "--export=all"}).config.exports,
              std::vector<ExportFormat>(std::begin(EXPORT_FORMATS), std::end(EXPORT_FORMATS)));

    EXPECT_EQ(parse({"a.mp4", "--color", "1, 2,3"}).config.custom_color, (RgbColor{1, 2, 3}));
    EXPECT_EQ(parse({"a.mp4", "--size", "64x32"}).config.sprite_size, (PixelSize{64, 32}));
    EXPECT_EQ(parse({"-h"}).action, Command::Action::help);
    EXPECT_EQ(parse({"--version", "whatever.mp4"}).action, Command::Action::version);
}

TEST(CommandLineTest, Refusals) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "missing VIDEO"},
        {{"a.mp4", "b.mp4"}, "unexpected argument: b.mp4"},
        {{"a.mp4", "--colour", "1,2,3"}, "unknown option: --colour"},
        {{"a.mp4", "-x"}, "unknown option: -x"},
        {{"a.mp4", "--fps"}, "--fps: missing value"},
        {{"a.mp4", "--fps", "twelve"}, "--fps: expected a whole number"},
        {{"a.mp4", "--fps", "12.5"}, "--fps: expected a whole number"},
        {{"a.mp4", "--quiet=yes"}, "--quiet: takes no value"},
        {{"a.mp4", "--size", "0"}, "--size: expected WxH or one number, above 0"},
        {{"a.mp4", "--size", "64x"}, "--size: expected WxH or one number, above 0"},
        {{"a.mp4", "--color", "1,2"}, "--color: expected R,G,B from 0 to 255 or #RRGGBB"},
        {{"a.mp4", "--color", "1,2,256"}, "--color: expected R,G,B from 0 to 255 or #RRGGBB"},
        {{"a.mp4", "--color", "#12345G"}, "--color: expected R,G,B from 0 to 255 or #RRGGBB"},
        {{"a.mp4", "--background", "red"}, "--background: expected green, blue, custom or rembg"},
        {{"a.mp4", "--matte", "Fine"}, "--matte: expected standard or fine"},
        {{"a.mp4", "--threshold", "1.5"}, "--threshold: expected a similarity from 0 to 1"},
        {{"a.mp4", "--scale", "%"}, "--scale: expected a percentage such as 75"},
        {{"a.mp4", "--export", "plist,gif"},
         "--export: unknown export \"gif\" (expected frames-json, plist, godot, webp or all)"},
        {{"a.mp4", "--export", ""},
         "--export: unknown export \"\" (expected frames-json, plist, godot, webp or all)"},
        {{"a.mp4", "--start", "1e3"},
         "--start: 请使用 00:00:02.000 这样的时间格式，或直接输入秒数。"},
        {{"a.mp4", "--name", " ./?? "}, "--name: 动作名称不能为空。"},
        {{"a.mp4", "--start", "2", "--end", "2"}, "--end: 结束时间必须晚于开始时间。"},
        {{"a.mp4", "--name", "..", "--start", "2", "--end", "1"}, "--name: 动作名称不能为空。"},
        {{"a.mp4", "--name", "a\nb"}, "--name: 动作名称不能包含控制字符（如换行、制表符）。"},
        {{"a.mp4", "--name", std::string(244, 'a')},
         "--name: 动作名称太长：最多 243 个字节（约 81 个汉字），现在是 244 个字节。"},
        // A number too large for a double is refused, not read as 0.
        {{"a.mp4", "--start", std::string(400, '9')},
         "--start: 请使用 00:00:02.000 这样的时间格式，或直接输入秒数。"},
        {{"a.mp4", "--fps", "99999999999"}, "--fps: expected a whole number"},
        // What a run cannot honour is refused with the run's own message.
        {{"a.mp4", "--size", "20000"}, "Sprite size must be at most 4096 x 4096: 20000x20000"},
        {{"a.mp4", "--columns", "100000"}, "Columns must be at most 256: 100000"},
        {{"a.mp4", "--scale", "100000"}, "Scale must be at most 400%: 100000%"},
        {{"a.mp4", "--tolerance", "500"}, "Tolerance must be at most 442: 500"},
        {{"a.mp4", "--feather", "100000"}, "Feather must be at most 50: 100000"},
        {{"a.mp4", "--layout", "tiles"}, "--layout: expected grid or packed"},
        {{"a.mp4", "--layout", "Packed"}, "--layout: expected grid or packed"},
        {{"a.mp4", "--max-size", "4k"}, "--max-size: expected a whole number"},
        {{"a.mp4", "--extrude", "1.5"}, "--extrude: expected a whole number"},
        {{"a.mp4", "--padding"}, "--padding: missing value"},
        {{"a.mp4", "--pot=yes"}, "--pot: takes no value"},
        {{"a.mp4", "--max-size", "20"}, "Max size must be between 64 and 16384: 20"},
        {{"a.mp4", "--max-size", "16385"}, "Max size must be between 64 and 16384: 16385"},
        {{"a.mp4", "--extrude", "17"}, "Extrude must be between 0 and 16: 17"},
        {{"a.mp4", "--extrude", "-1"}, "Extrude must be between 0 and 16: -1"},
        {{"a.mp4", "--layout", "packed", "--padding", "-2"},
         "Padding must be between 0 and 16: -2"},
        {{"a.mp4", "--padding", "99"}, "Padding must be between 0 and 16: 99"},
    };
    for (const auto& [arguments, message] : cases) {
        try {
            parse(arguments);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const UsageError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_EQ(parse({"a.mp4", "--start", "2", "--end", "0"}).config.trim_end, 0.0);
}

// A finished run of the converter.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the shell command line `command` in `dir`.
ProgramRun run_in(const TempDir& dir, const std::string& command_line) {
    const std::string command =
        "cd '" + dir.path().string() + "' && " + command_line + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    ProgramRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_all(dir / "stdout.txt");
    run.err = read_all(dir / "stderr.txt");
    return run;
}

ProgramRun run_converter(const TempDir& dir, const std::string& arguments) {
    return run_in(dir, "'" CLIPTILE_CLI "' " + arguments);
}

TEST(ConverterTest, ConvertsAClip) {
    TempDir dir;
    testing::write_numbered_clip(dir / "hop.avi", 24, 12, {160, 120}, {0, 255, 0});
    const ProgramRun run = run_converter(dir, "hop.avi --columns 4 --size 64");

    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path root = fs::canonical(dir.path()) / "output/hop";
    for (const char* folder : {"frames", "clean", "alpha", "normalized", "sprite", "logs"}) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    EXPECT_EQ(testing::png_names(root / "normalized").size(), 24u);
    EXPECT_EQ(read_image(root / "sprite/hop.png").size(), cv::Size(4 * 64, 6 * 64));

    const std::string summary = "Atlas:  " + (root / "sprite/hop.png").string() +
                                "\nJSON:   " + (root / "sprite/hop.json").string() +
                                "\nGIF:    " + (root / "sprite/preview.gif").string() +
                                "\nFrames: 24\nSuspect frames: none\n";
    EXPECT_TRUE(run.out.starts_with("转换任务开始\nExtracting frames: hop.avi\n")) << run.out;
    EXPECT_TRUE(run.out.ends_with("转换任务完成\n" + summary)) << run.out;
    // Standard error is no terminal here: plain progress lines, ending with the final report.
    EXPECT_TRUE(run.err.starts_with("[  0%] ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("[ 76%] 归一化 20/24\n[100%] 转换完成\n")) << run.err;

    const ProgramRun quiet = run_converter(dir, "hop.avi --quiet --no-gif -o again");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(fs::exists(dir / "again/sprite/hop.json"));
    EXPECT_FALSE(fs::exists(dir / "again/sprite/preview.gif"));

    // The summary lists the exports after the atlas, JSON and GIF.
    const ProgramRun exported = run_converter(dir, "hop.avi --quiet --export godot,webp -o out3");
    const fs::path out3 = "out3/sprite";  // as given
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.out.find("GIF:    " + (out3 / "preview.gif").string() +
                                "\nExport: " + (out3 / "hop.tres").string() +
                                "\nExport: " + (out3 / "preview.webp").string() + "\nFrames: 24\n"),
              std::string::npos)
        << exported.out;
}

TEST(ConverterTest, ConvertsAClipToAPackedAtlas) {
    TempDir dir;
    testing::write_numbered_clip(dir / "hop.avi", 24, 12, {160, 120}, {0, 255, 0});
    const ProgramRun run =
        run_converter(dir, "hop.avi --quiet --size 64 --layout packed --max-size 64 -o packed");
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path sprite = "packed/sprite";  // as given
    std::string pages = "Atlas:  " + (sprite / "hop.png").string() + "\n";
    int count = 1;
    for (; fs::exists(dir / sprite / packed_page_name("hop", count)); ++count) {
        pages += "Page:   " + (sprite / packed_page_name("hop", count)).string() + "\n";
    }
    EXPECT_GE(count, 2);
    EXPECT_NE(run.out.find("转换任务完成\n" + pages + "JSON:   "), std::string::npos) << run.out;

    // A frame larger than a page fails the run before any page is written.
    const ProgramRun large = run_converter(dir, "hop.avi --quiet --layout packed --max-size 64");
    EXPECT_EQ(large.status, 1);
    EXPECT_TRUE(large.err.starts_with("cliptile-cli: Frame 0001.png is ")) << large.err;
    EXPECT_NE(large.err.find("more than a page of at most 64 x 64 holds"), std::string::npos);
    EXPECT_TRUE(testing::png_names(dir / "output/hop/sprite").empty());
}

TEST(ConverterTest, ExitStatus) {
    TempDir dir;
    const ProgramRun usage = run_converter(dir, "clip.mp4 --tolerance high");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err,
              "cliptile-cli: --tolerance: expected a whole number\n"
              "Try 'cliptile-cli --help' for more information.\n");

    const ProgramRun missing = run_converter(dir, "nothing.mp4");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "cliptile-cli: Video does not exist: nothing.mp4\n");
    EXPECT_FALSE(fs::exists(dir / "output")) << "nothing is created for a missing video";

    // The converter alone says what went wrong: FFmpeg's own messages are silenced.
    testing::write_text(dir / "broken.mp4", "not a video");
    const ProgramRun broken = run_converter(dir, "broken.mp4 --quiet");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err,
              "cliptile-cli: Video cannot be opened. Please check the file and codec.\n");

    const ProgramRun too_large = run_converter(dir, "clip.mp4 --size 5000x64");
    EXPECT_EQ(too_large.status, 2);
    EXPECT_EQ(too_large.err,
              "cliptile-cli: Sprite size must be at most 4096 x 4096: 5000x64\n"
              "Try 'cliptile-cli --help' for more information.\n");
    EXPECT_FALSE(fs::exists(dir / "output/clip"));

    const ProgramRun small_page = run_converter(dir, "clip.mp4 --layout packed --max-size 20");
    EXPECT_EQ(small_page.status, 2);
    EXPECT_EQ(small_page.err,
              "cliptile-cli: Max size must be between 64 and 16384: 20\n"
              "Try 'cliptile-cli --help' for more information.\n");

    const ProgramRun help = run_converter(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_text());
    EXPECT_EQ(run_converter(dir, "--version").out, "cliptile-cli " CLIPTILE_VERSION "\n");
}

TEST(ConverterTest, AiModeWithoutTheRemover) {
    TempDir dir;
    testing::write_numbered_clip(dir / "hop.avi", 6, 12);
    const testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir / "none.onnx").string());
    const ProgramRun run = run_converter(dir, "hop.avi --background rembg");

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("开始抠图\n")) << run.out;
    EXPECT_TRUE(run.err.ends_with("cliptile-cli: " + testing::REMOVER_NOT_INSTALLED + "\n"))
        << run.err;
    EXPECT_TRUE(testing::png_names(dir / "output/hop/alpha").empty());
}

TEST(ConverterTest, CtrlCStopsTheRunAndKeepsWholeFiles) {
    TempDir dir;
    testing::write_numbered_clip(dir / "long.avi", 600, 30, {320, 240}, {0, 255, 0});
    const fs::path out = dir / "out";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        freopen((dir / "stdout.txt").c_str(), "w", stdout);
        freopen((dir / "stderr.txt").c_str(), "w", stderr);
        execl(CLIPTILE_CLI, CLIPTILE_CLI, (dir / "long.avi").c_str(), "-o", out.c_str(), "--quiet",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ctrl+C as soon as the first frame is written, while the sampler is at work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out / "frames/frame0002.png") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(read_all(dir / "stderr.txt"), "cliptile-cli: 转换已取消\n");
    EXPECT_TRUE(read_all(dir / "stdout.txt").ends_with("转换已取消\n"));
    EXPECT_EQ(testing::log_messages(out / "logs/convert.log").back(), "转换已取消");

    const std::vector<std::string> frames = testing::png_names(out / "frames");
    EXPECT_GE(frames.size(), 2u);
    EXPECT_LT(frames.size(), 240u) << "stopped before the sampler's end";
    for (const std::string& name : frames) {
        EXPECT_EQ(read_image(out / "frames" / name).size(), cv::Size(320, 240)) << name;
    }
    EXPECT_TRUE(testing::png_names(out / "clean").empty());
}

TEST(CommandLineTest, ProjectRuns) {
    struct Case {
        std::vector<std::string> arguments;
        CharacterRunOptions expected;
    };
    const Case cases[] = {
        {{"project", "hero.cliptile.json"}, {}},
        {{"project", "hero.cliptile.json", "-j", "3", "--force"}, {.force = true, .jobs = 3}},
        {{"project", "--jobs=2", "hero.cliptile.json"}, {.jobs = 2}},
        {{"project", "hero.cliptile.json", "--only", "walk, run,walk"},
         {.actions = {"walk", "run"}}},
        {{"project", "hero.cliptile.json", "--action", "jump"},
         {.actions = {"jump"}, .assemble = false}},
        {{"project", "hero.cliptile.json", "--assemble"}, {.convert = false}},
    };
    for (const Case& c : cases) {
        const Command command = parse(c.arguments);
        EXPECT_EQ(command.action, Command::Action::project);
        EXPECT_EQ(command.project_file, "hero.cliptile.json");
        EXPECT_EQ(command.run.actions, c.expected.actions);
        EXPECT_EQ(command.run.assemble, c.expected.assemble);
        EXPECT_EQ(command.run.convert, c.expected.convert);
        EXPECT_EQ(command.run.force, c.expected.force);
        EXPECT_EQ(command.run.jobs, c.expected.jobs);
    }
    EXPECT_EQ(parse({"project", "--help"}).action, Command::Action::project_help);

    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"project"}, "missing the project FILE"},
        {{"project", "a.json", "b.json"}, "unexpected argument: b.json"},
        {{"project", "a.json", "-j", "0"}, "--jobs: expected a whole number from 1"},
        {{"project", "a.json", "-j"}, "--jobs: missing value"},
        {{"project", "a.json", "--only", "walk,,run"},
         "--only: expected action names separated by commas"},
        {{"project", "a.json", "--action", "walk", "--assemble"},
         "--only, --action and --assemble exclude each other"},
        {{"project", "a.json", "--force=yes"}, "--force: takes no value"},
        {{"project", "a.json", "--size", "64"}, "unknown option: --size"},
    };
    for (const auto& [arguments, message] : refusals) {
        try {
            parse(arguments);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const UsageError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

// A character of three actions from generated clips, in a project file whose atlas goes to
// `output`.
void write_character(const TempDir& dir, const std::string& file, const std::string& output) {
    for (const char* name : {"idle", "walk", "jump"}) {
        if (!fs::exists(dir / (std::string(name) + ".avi"))) {
            testing::write_numbered_clip(dir / (std::string(name) + ".avi"), 8, 12, {96, 64},
                                         {0, 255, 0});
        }
    }
    testing::write_text(dir / file, R"({
  "cliptile_project": 1,
  "character": "hero",
  "output_dir": ")" + output + R"(",
  "sheet": {"sprite_size": [64, 64], "layout": "packed", "make_gif": true,
            "exports": ["frames-json", "plist", "godot"]},
  "actions": [
    {"name": "idle", "video_path": "idle.avi", "fps": 8, "dedupe_enabled": false},
    {"name": "walk", "video_path": "walk.avi", "trim_end": 0.5, "dedupe_enabled": false},
    {"name": "jump", "video_path": "jump.avi", "sample_fps": 6, "fps": 6, "tolerance": 60}
  ]
})");
}

// The files under `folder`, relative to it, without the logs.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_regular_file() && !name.ends_with(".log")) {
            files[name] = read_all(entry.path());
        }
    }
    return files;
}

TEST(ConverterTest, ConvertsACharacterAndOnlyWhatChanged) {
    TempDir dir;
    write_character(dir, "hero.cliptile.json", "out");
    const ProgramRun first = run_converter(dir, "project hero.cliptile.json --quiet");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("Character: hero\nConverted: idle, walk, jump\nReused:    none\n"
                             "Atlas:     assembled\n"),
              std::string::npos)
        << first.out;
    const fs::path sprite = dir / "out/sprite";
    for (const char* file : {"hero.png", "hero.json", "hero.frames.json", "hero.plist", "hero.tres",
                             "idle.gif", "walk.gif", "jump.gif"}) {
        EXPECT_TRUE(fs::exists(sprite / file)) << file;
    }
    const std::map<std::string, std::string> made = files_under(dir / "out");

    const ProgramRun again = run_converter(dir, "project hero.cliptile.json --quiet");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Converted: none\nReused:    idle, walk, jump\n"
                             "Atlas:     up to date\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(files_under(dir / "out"), made);

    // A bad project file is refused before any work, as a wrong command line is.
    testing::write_text(dir / "bad.cliptile.json", R"({"cliptile_project": 2})");
    const ProgramRun bad = run_converter(dir, "project bad.cliptile.json");
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.starts_with("cliptile-cli: bad.cliptile.json")) << bad.err;
    const ProgramRun unknown = run_converter(dir, "project hero.cliptile.json --only run");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "cliptile-cli: hero.cliptile.json: no action is named \"run\"\n");
}

// The run split into one job per action and one that assembles, as a scheduler would run them,
// here through GNU parallel, gives the files of one run.
TEST(ConverterTest, SplitRunThroughGnuParallel) {
    if (std::system("parallel --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "GNU parallel is not installed (scripts/test installs it)";
    }
    TempDir dir;
    write_character(dir, "whole.cliptile.json", "whole");
    write_character(dir, "split.cliptile.json", "split");
    ASSERT_EQ(run_converter(dir, "project whole.cliptile.json --quiet -j 1").status, 0);

    const std::string jobs = "parallel --halt now,fail=1 '" CLIPTILE_CLI
                             "' project split.cliptile.json --quiet --action {} ::: idle walk jump";
    const ProgramRun split = run_in(dir, jobs);
    ASSERT_EQ(split.status, 0) << split.err;
    for (const char* action : {"idle", "walk", "jump"}) {
        EXPECT_TRUE(fs::exists(dir / "split/actions" / action / "convert.log")) << action;
    }
    EXPECT_FALSE(fs::exists(dir / "split/sprite/hero.png"));
    const ProgramRun assembled = run_converter(dir, "project split.cliptile.json --assemble");
    ASSERT_EQ(assembled.status, 0) << assembled.err;
    EXPECT_EQ(files_under(dir / "split"), files_under(dir / "whole"));
}

}  // namespace
}  // namespace cliptile::cli
