// A character's run: one scale and one foot line for every action, which actions a second run
// converts again, side by side or one at a time, stopped and failing.
#include "cliptile/character.h"

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The clips' size and the green screen behind their figure.
const cv::Size CLIP_SIZE(192, 160);
const cv::Scalar SCREEN(0, 255, 0);

// Writes a lossless (FFV1) clip of `frames` frames at 12 per second: a red figure `height` pixels
// tall and 24 wide standing on the row `foot` (its bottom edge), a step further right in each
// frame. Sides on even pixels keep its edges sharp where the colour is stored at half resolution.
void write_figure_clip(const fs::path& path, int height, int frames = 6, int foot = 152) {
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 12, CLIP_SIZE);
    ASSERT_TRUE(writer.isOpened());
    cv::Mat frame(CLIP_SIZE, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
        frame.setTo(SCREEN);
        cv::rectangle(frame, cv::Rect(32 + 8 * i, foot - height, 24, height),
                      cv::Scalar(40, 40, 220), cv::FILLED);
        writer.write(frame);
    }
}

// The box of the pixels with alpha above 0 of the PNG at `path`.
std::optional<BBox> body_of(const fs::path& path) {
    return find_alpha_bbox(cv::imread(path.string(), cv::IMREAD_UNCHANGED));
}

class CharacterTest : public ::testing::Test {
  public:
    // A project of `heights.size()` actions named a, b, ... whose figures have those heights.
    CharacterProject project(const std::vector<int>& heights, const fs::path& output) {
        ConvertConfig sheet("", output);
        sheet.output_name = "hero";
        sheet.sprite_size = {128, 128};
        sheet.columns = 4;
        sheet.make_gif = false;
        CharacterProject made{.file = dir_ / "hero.cliptile.json",
                              .character = "hero",
                              .output_dir = output,
                              .sheet = sheet,
                              .actions = {}};
        for (std::size_t i = 0; i < heights.size(); ++i) {
            add_action(made, std::string(1, static_cast<char>('a' + i)), heights[i]);
        }
        return made;
    }

    void add_action(CharacterProject& made, const std::string& name, int height) {
        const fs::path clip = dir_ / (name + ".avi");
        if (!fs::exists(clip)) {
            write_figure_clip(clip, height);
        }
        ConvertConfig config = made.sheet;
        config.video_path = clip;
        config.output_dir = made.output_dir / "actions" / name;
        config.output_name = name;
        config.dedupe_enabled = false;
        config.feather = 0;  // hard edges: each body keys to the figure's own size
        made.actions.push_back({.name = name, .config = config});
    }

    CharacterResult run(const CharacterProject& made, CharacterRunOptions options = {}) {
        reports_ = {};
        return CharacterBuild(made, reports_.on_progress(), reports_.on_log()).run(options);
    }

    static std::map<std::string, ActionOutcome> outcomes(const CharacterResult& result) {
        return {result.actions.begin(), result.actions.end()};
    }

    TempDir dir_;
    testing::Reports reports_;
};

TEST_F(CharacterTest, EveryActionGetsOneScaleAndOneFootLine) {
    const fs::path output = dir_ / "out";
    const CharacterResult result = run(project({48, 96, 136}, output));
    ASSERT_TRUE(result.assembled);
    // Measured on the normalized canvases: the tallest figure is fitted to the canvas, the others
    // keep their height in proportion to it, and every foot stands on the same row.
    std::map<std::string, std::vector<BBox>> placed;
    for (const std::string name : {"a", "b", "c"}) {
        const std::vector<fs::path> frames = png_files_in(output / "normalized" / name);
        ASSERT_EQ(frames.size(), 6U) << name;
        for (const fs::path& frame : frames) {
            const std::optional<BBox> body = body_of(frame);
            ASSERT_TRUE(body) << frame;
            placed[name].push_back(*body);
        }
    }
    // The tallest body is fitted to 90 % of the canvas's height (its top then lies above the
    // canvas, as for a single clip) and scales every other body: alone, the shortest would keep
    // its 48 rows.
    const double fit = 0.9 * 128 / 136;
    EXPECT_EQ(placed["a"].front().height(), std::lround(48 * fit));
    EXPECT_EQ(placed["b"].front().height(), std::lround(96 * fit));
    EXPECT_NEAR(placed["b"].front().height(), 2 * placed["a"].front().height(), 1);
    for (const auto& [name, bodies] : placed) {
        for (const BBox& body : bodies) {
            EXPECT_EQ(body.bottom, static_cast<int>(128 * 0.88)) << name;
        }
    }
    // And so in the atlas, cut by its description: each action on its own rows.
    const cv::Mat atlas = cv::imread((output / "sprite/hero.png").string(), cv::IMREAD_UNCHANGED);
    const auto description = nlohmann::json::parse(testing::read_text(output / "sprite/hero.json"));
    for (const auto& frame : description["frames"]) {
        const std::string name = frame["name"];
        const cv::Rect cell(frame["x"], frame["y"], frame["w"], frame["h"]);
        const std::optional<BBox> body = find_alpha_bbox(atlas(cell).clone());
        ASSERT_TRUE(body) << name;
        EXPECT_EQ(*body, placed[name.substr(0, 1)].front()) << name;
    }
    EXPECT_EQ(description["frames"][6]["name"], "b/0001.png");
    EXPECT_EQ(description["frames"][6]["y"], 2 * 128);  // a takes two rows of four
    EXPECT_EQ(result.metrics.size(), 18U);
    EXPECT_EQ(reports_.progress.back(), std::make_pair(1.0, std::string("转换完成")));
}

// What a second run does after one change to the project or its clips.
TEST_F(CharacterTest, ASecondRunConvertsOnlyWhatChanged) {
    using O = ActionOutcome;
    struct Case {
        const char* what;
        std::function<void(CharacterProject&, CharacterTest&)> change;
        CharacterRunOptions options;
        std::map<std::string, ActionOutcome> expected;
        bool assembled;
    };
    const Case cases[] = {
        {"nothing changed",
         [](CharacterProject&, CharacterTest&) {},
         {},
         {{"a", O::reused}, {"b", O::reused}, {"c", O::reused}},
         false},
        {"one range changed",
         [](CharacterProject& p, CharacterTest&) { p.actions[1].config.trim_end = 0.3; },
         {},
         {{"a", O::reused}, {"b", O::converted}, {"c", O::reused}},
         true},
        {"one keying changed",
         [](CharacterProject& p, CharacterTest&) { p.actions[2].config.tolerance = 60; },
         {},
         {{"a", O::reused}, {"b", O::reused}, {"c", O::converted}},
         true},
        {"one video's bytes changed, its time kept",
         [](CharacterProject& p, CharacterTest&) {
             const fs::path clip = p.actions[0].config.video_path;
             const auto time = fs::last_write_time(clip);
             write_figure_clip(clip, 40);
             fs::last_write_time(clip, time);
         },
         {},
         {{"a", O::converted}, {"b", O::reused}, {"c", O::reused}},
         true},
        {"one rate changed: the frames are kept, the atlas made again",
         [](CharacterProject& p, CharacterTest&) { p.actions[0].config.fps = 6; },
         {},
         {{"a", O::reused}, {"b", O::reused}, {"c", O::reused}},
         true},
        {"one action added",
         [](CharacterProject& p, CharacterTest& test) { test.add_action(p, "d", 64); },
         {},
         {{"a", O::reused}, {"b", O::reused}, {"c", O::reused}, {"d", O::converted}},
         true},
        {"one action removed",
         [](CharacterProject& p, CharacterTest&) { p.actions.erase(p.actions.begin() + 1); },
         {},
         {{"a", O::reused}, {"c", O::reused}},
         true},
        {"one action's frame deleted by hand",
         [](CharacterProject& p, CharacterTest&) {
             fs::remove(p.output_dir / "actions/b/alpha/0003.png");
         },
         {},
         {{"a", O::reused}, {"b", O::converted}, {"c", O::reused}},
         true},
        {"the atlas deleted by hand: the frames are kept, the atlas made again",
         [](CharacterProject& p, CharacterTest&) { fs::remove(p.output_dir / "sprite/hero.png"); },
         {},
         {{"a", O::reused}, {"b", O::reused}, {"c", O::reused}},
         true},
        {"forced",
         [](CharacterProject&, CharacterTest&) {},
         {.force = true},
         {{"a", O::converted}, {"b", O::converted}, {"c", O::converted}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path output = dir_ / "incremental";
        fs::remove_all(output);
        fs::remove_all(dir_ / "a.avi");
        CharacterProject made = project({48, 96, 136}, output);
        run(made);
        // The times of every file written, to see which a second run rewrote.
        std::map<fs::path, fs::file_time_type> before;
        for (const auto& entry : fs::recursive_directory_iterator(output)) {
            if (entry.is_regular_file() && entry.path().parent_path() != output / "logs") {
                before[entry.path()] = entry.last_write_time();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change(made, *this);

        const CharacterResult result = run(made, c.options);
        EXPECT_EQ(outcomes(result), c.expected);
        EXPECT_EQ(result.assembled, c.assembled);
        for (const auto& [name, outcome] : c.expected) {
            const std::string reused = "[" + name + "] 未改变，沿用已有的帧";
            const bool said =
                std::find(reports_.log.begin(), reports_.log.end(), reused) != reports_.log.end();
            EXPECT_EQ(said, outcome == O::reused) << name;
            // A reused action's frames are not touched.
            if (outcome == O::reused) {
                for (const fs::path& frame : png_files_in(output / "actions" / name / "alpha")) {
                    EXPECT_EQ(fs::last_write_time(frame), before.at(frame)) << frame;
                }
            }
        }
        if (!c.assembled) {
            for (const auto& [file, time] : before) {
                EXPECT_EQ(fs::last_write_time(file), time) << file;
            }
        }
        // What a removed action left in the atlas's folder and among the normalized frames goes.
        for (const auto& entry : fs::directory_iterator(output / "normalized")) {
            EXPECT_TRUE(c.expected.contains(entry.path().filename().string())) << entry.path();
        }
    }
}

TEST_F(CharacterTest, SideBySideGivesTheSameFilesAsOneAtATime) {
    const std::vector<int> heights = {48, 96, 136, 72};
    run(project(heights, dir_ / "one"), {.jobs = 1});
    run(project(heights, dir_ / "three"), {.jobs = 3});
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "one")) {
        const fs::path relative = entry.path().lexically_relative(dir_ / "one");
        if (!entry.is_regular_file() || relative.begin()->string() == "logs" ||
            relative.filename() == "convert.log") {
            continue;
        }
        EXPECT_EQ(testing::read_text(entry.path()), testing::read_text(dir_ / "three" / relative))
            << relative;
        ++compared;
    }
    EXPECT_GT(compared, 4U * 6 * 4);  // frames, clean, alpha and normalized frames of each action
}

TEST_F(CharacterTest, SplitJobsAssembleWhatOneRunWould) {
    const fs::path output = dir_ / "split";
    const CharacterProject made = project({48, 96}, output);
    EXPECT_THROW_MSG(run(made, {.convert = false}), BadValueError,
                     "These actions are not converted or not up to date: a、b. Convert them "
                     "before assembling.");
    EXPECT_THROW_MSG(run(made, {.actions = {"x"}}), BadValueError,
                     "The project has no action named \"x\".");

    const CharacterResult first = run(made, {.actions = {"a"}, .assemble = false});
    EXPECT_EQ(outcomes(first),
              (std::map<std::string, ActionOutcome>{{"a", ActionOutcome::converted},
                                                    {"b", ActionOutcome::pending}}));
    EXPECT_FALSE(first.assembled);
    EXPECT_TRUE(fs::exists(output / "actions" / "a" / "convert.log"));
    run(made, {.actions = {"b"}, .assemble = false});
    const CharacterResult assembled = run(made, {.convert = false});
    EXPECT_TRUE(assembled.assembled);
    EXPECT_FALSE(assembled.files.empty());
    EXPECT_EQ(outcomes(assembled),
              (std::map<std::string, ActionOutcome>{{"a", ActionOutcome::reused},
                                                    {"b", ActionOutcome::reused}}));
}

TEST_F(CharacterTest, AFailingActionStopsTheRunAndTheOthersStayUpToDate) {
    const fs::path output = dir_ / "failing";
    CharacterProject made = project({48, 96}, output);
    testing::write_text(dir_ / "broken.avi", "not a video");
    made.actions[1].config.video_path = dir_ / "broken.avi";
    EXPECT_THROW(run(made, {.jobs = 1}), RuntimeFailure);
    EXPECT_TRUE(fs::exists(output / "actions" / "a" / "action.json"));
    EXPECT_FALSE(fs::exists(output / "actions" / "b" / "action.json"));

    made.actions[1].config.video_path = dir_ / "b.avi";
    const CharacterResult fixed = run(made);
    EXPECT_EQ(outcomes(fixed), (std::map<std::string, ActionOutcome>{
                                   {"a", ActionOutcome::reused}, {"b", ActionOutcome::converted}}));
}

TEST_F(CharacterTest, AStoppedRunKeepsWhatWasDoneWhole) {
    const fs::path output = dir_ / "stopped";
    const CharacterProject made = project({48, 96}, output);
    std::stop_source stop;
    CharacterBuild build(
        made,
        [&](double, const std::string& message) {
            if (message.starts_with("b：")) {
                stop.request_stop();
            }
        },
        {}, stop.get_token());
    EXPECT_THROW(build.run({.jobs = 1}), CancelledError);
    EXPECT_EQ(testing::log_messages(output / "logs" / "convert.log").back(), "转换已取消");
    EXPECT_TRUE(fs::exists(output / "actions" / "a" / "action.json"));
    EXPECT_FALSE(fs::exists(output / "actions" / "b" / "action.json"));
    EXPECT_FALSE(fs::exists(output / "character.json"));
}

}  // namespace
}  // namespace cliptile
