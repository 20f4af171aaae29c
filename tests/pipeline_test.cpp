// The pipeline: its folder tree and log before any run, the log of a run, the progress of the
// whole run, runs one after the other into one folder, and failures.
#include "cliptile/pipeline.h"

#include <gtest/gtest.h>

#include "cliptile/errors.h"
#include "cliptile/image.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const char* const FOLDERS[] = {"frames", "clean", "alpha", "normalized", "sprite", "logs"};

// Runs the test body with `folder` as the process's current folder.
class CurrentFolder {
  public:
    explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~CurrentFolder() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

TEST(PipelineTest, BuildingCreatesTheTreeAndTheLog) {
    TempDir dir;
    const fs::path root = dir / "output/walk";
    const ConversionPipeline pipeline(ConvertConfig(dir / "walk.mp4", root));
    for (const char* folder : FOLDERS) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    EXPECT_EQ(pipeline.paths.root, root);
    EXPECT_EQ(pipeline.paths.normalized, root / "normalized");
    EXPECT_TRUE(fs::exists(root / "logs/convert.log"));
    EXPECT_EQ(fs::file_size(root / "logs/convert.log"), 0u);
}

TEST(PipelineTest, EmptyOrRelativeOutputFolderStartsAtTheCurrentFolder) {
    TempDir dir;
    const CurrentFolder inside(dir.path());
    const ConversionPipeline here(ConvertConfig("walk.mp4", ""));
    const ConversionPipeline below(ConvertConfig("walk.mp4", "out/walk"));
    for (const char* folder : FOLDERS) {
        EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
        EXPECT_TRUE(fs::is_directory(dir / "out/walk" / folder)) << folder;
    }
}

TEST(PipelineTest, BuildingFailsWhenAFileIsInTheWay) {
    TempDir dir;
    fs::create_directories(dir / "out");
    testing::write_text(dir / "out/clean", "not a folder");
    EXPECT_THROW(ConversionPipeline(ConvertConfig("walk.mp4", dir / "out")), fs::filesystem_error);
}

TEST(PipelineTest, BaseName) {
    struct Case {
        const char* video;
        const char* output_name;
        const char* base;
    };
    const Case cases[] = {
        {"clips/walk.mp4", "", "walk"},         {"clips/walk.mp4", "  ", "walk"},
        {"walk.mp4", " 跑步 ", "跑步"},         {"walk.mp4", "run", "run"},
        {"walk.cycle.MOV", "\t", "walk.cycle"}, {".mp4", "", ".mp4"},
    };
    for (const Case& c : cases) {
        ConvertConfig config(c.video, "out");
        config.output_name = c.output_name;
        EXPECT_EQ(base_name(config), c.base) << c.output_name;
    }
}

TEST(PipelineTest, SettingsBeyondTheirLimitsAreRefusedBeforeAnyWork) {
    TempDir dir;
    struct Case {
        void (*set)(ConvertConfig&);
        std::string message;
    };
    const Case cases[] = {
        {[](ConvertConfig& c) {
             c.sprite_size = {4097, 16};
         },
         "Sprite size must be at most 4096 x 4096: 4097x16"},
        {[](ConvertConfig& c) { c.columns = 257; }, "Columns must be at most 256: 257"},
        {[](ConvertConfig& c) { c.scale_percent = 401; }, "Scale must be at most 400%: 401%"},
        {[](ConvertConfig& c) { c.tolerance = 500; }, "Tolerance must be at most 442: 500"},
        {[](ConvertConfig& c) { c.feather = 51; }, "Feather must be at most 50: 51"},
        {[](ConvertConfig& c) { c.edge_fix = 51; }, "Edge fix must be at most 50: 51"},
        {[](ConvertConfig& c) { c.sample_fps = 241; }, "Sample FPS must be at most 240: 241"},
        {[](ConvertConfig& c) { c.fps = 241; }, "FPS must be at most 240: 241"},
        {[](ConvertConfig& c) {
             c.columns = 64;
             c.sprite_size = {4096, 4096};
         },
         "The atlas would be 262144 x 4096 pixels (4096 MiB), more than the 2048 MiB allowed. "
         "Use fewer columns, a smaller sprite size, fewer frames per second or a shorter range."},
        {[](ConvertConfig& c) { c.max_size = 63; }, "Max size must be between 64 and 16384: 63"},
        {[](ConvertConfig& c) { c.max_size = 16385; },
         "Max size must be between 64 and 16384: 16385"},
        {[](ConvertConfig& c) { c.extrude = -1; }, "Extrude must be between 0 and 16: -1"},
        {[](ConvertConfig& c) { c.extrude = 17; }, "Extrude must be between 0 and 16: 17"},
        {[](ConvertConfig& c) { c.padding = -1; }, "Padding must be between 0 and 16: -1"},
        {[](ConvertConfig& c) {
             c.layout = SheetLayout::packed;
             c.padding = 17;
         },
         "Padding must be between 0 and 16: 17"},
        {[](ConvertConfig& c) { c.output_name = "walk\nrun"; },
         "动作名称不能包含控制字符（如换行、制表符）。"},
        {[](ConvertConfig& c) { c.video_path = std::string(300, 'v') + ".mp4"; },
         "动作名称太长：最多 243 个字节（约 81 个汉字），现在是 300 个字节。"},
    };
    for (const Case& c : cases) {
        ConvertConfig config(dir / "walk.mp4", dir / "out");
        c.set(config);
        EXPECT_THROW_MSG(ConversionPipeline{config}, BadValueError, c.message);
        EXPECT_FALSE(fs::exists(dir / "out")) << c.message;
    }

    // The limits themselves are taken, and values below the ranges are left to the stages.
    ConvertConfig largest(dir / "walk.mp4", dir / "out");
    largest.sprite_size = {4096, 4096};
    largest.columns = 32;  // one row of 2 GiB
    largest.scale_percent = 400;
    largest.tolerance = 442;
    largest.feather = 50;
    largest.edge_fix = 50;
    largest.sample_fps = 240;
    largest.fps = 240;
    largest.max_size = 16384;
    largest.extrude = 16;
    largest.padding = 16;
    EXPECT_NO_THROW(check_settings(largest));
    // A packed atlas is not a row of cells: its columns cost no memory.
    largest.layout = SheetLayout::packed;
    largest.columns = 256;
    EXPECT_NO_THROW(check_settings(largest));
    ConvertConfig lowest(dir / "walk.mp4", dir / "out");
    lowest.sprite_size = {0, -1};
    lowest.columns = -5;
    lowest.scale_percent = 0;
    lowest.tolerance = -1;
    lowest.feather = -1;
    lowest.edge_fix = -1;
    lowest.sample_fps = -1;
    lowest.fps = 0;
    lowest.max_size = 64;
    lowest.extrude = 0;
    lowest.padding = 0;
    EXPECT_NO_THROW(check_settings(lowest));
}

class PipelineRunTest : public ::testing::Test {
  protected:
    // A green-screen clip whose "body" is the row of number blocks along the top edge.
    void SetUp() override {
        testing::write_numbered_clip(dir_ / "walk.avi", 90, 30, {160, 120}, {0, 255, 0});
    }

    ConvertConfig config() const { return ConvertConfig(dir_ / "walk.avi", dir_ / "out"); }
    fs::path out(const std::string& name) const { return dir_ / "out" / name; }

    TempDir dir_;
};

TEST_F(PipelineRunTest, LogAndProgressOfARun) {
    std::vector<std::string> shown;
    std::vector<double> progress;
    ConversionPipeline pipeline(
        config(), [&](double value, const std::string&) { progress.push_back(value); },
        [&](const std::string& line) { shown.push_back(line); });
    const ConversionResult result = pipeline.run();

    EXPECT_EQ(result.sprite, out("sprite/walk.png"));
    EXPECT_EQ(result.json, out("sprite/walk.json"));
    EXPECT_EQ(result.gif, out("sprite/preview.gif"));
    EXPECT_EQ(read_image(result.sprite).size(), cv::Size(8 * 256, 5 * 256));
    EXPECT_TRUE(fs::exists(*result.json));
    EXPECT_TRUE(fs::exists(*result.gif));

    // Every frame of the numbered clip differs, so de-duplication keeps all 36.
    EXPECT_EQ(result.metrics.size(), 36u);
    for (const char* folder : {"frames", "clean", "alpha", "normalized"}) {
        EXPECT_EQ(testing::png_names(out(folder)).size(), 36u) << folder;
    }
    // The green is keyed away and every body stands on the foot line in the middle.
    for (const std::string& name : testing::png_names(out("normalized"))) {
        const fs::path frame = out("normalized") / name;
        const std::optional<BBox> body = find_alpha_bbox(open_rgba(frame));
        ASSERT_TRUE(body) << frame;
        EXPECT_LT(body->height(), 30) << frame;
        EXPECT_EQ(body->bottom, 225) << frame;
        EXPECT_NEAR((body->left + body->right) / 2.0, 128, 1) << frame;
    }
    const std::vector<std::string> expected = {
        "转换任务开始",
        "Extracting frames: walk.avi",
        "Usable range: 0.00s - 3.00s, source FPS: 30.00, sample FPS: 12",
        "Frame extraction complete: 36 PNG files",
        "Removing near-duplicate frames: threshold 98%",
        "Dedupe complete: 36 -> 36",
        "开始抠图",
        "抠图完成：36 张透明 PNG",
        "开始裁剪和锚点归一：画布 256x256，缩放 100%",
        "归一化完成：36 张",
        "Sprite Sheet 输出完成：walk.png",
        "转换任务完成",
    };
    EXPECT_EQ(testing::log_messages(out("logs/convert.log")), expected);
    EXPECT_EQ(shown, expected);

    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.front(), 0.0);
    EXPECT_DOUBLE_EQ(progress.end()[-2], (3 + 30.0 / 36) / 5) << "normalization's last report";
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
}

TEST_F(PipelineRunTest, PackedRunWritesAndNamesItsPages) {
    ConvertConfig packed = config();
    packed.layout = SheetLayout::packed;
    packed.max_size = 256;
    std::vector<std::string> shown;
    const ConversionResult result = ConversionPipeline(packed, {}, [&](const std::string& line) {
                                        shown.push_back(line);
                                    }).run();

    ASSERT_TRUE(result.packed);
    const PackedLayout& layout = *result.packed;
    ASSERT_GE(layout.pages.size(), 2u);
    ASSERT_EQ(result.pages.size(), layout.pages.size());
    EXPECT_EQ(result.sprite, out("sprite/walk.png"));
    for (std::size_t page = 0; page < result.pages.size(); ++page) {
        EXPECT_EQ(result.pages[page], out("sprite") / packed_page_name("walk", page));
        EXPECT_EQ(read_image(result.pages[page]).size(), layout.pages[page]) << page;
    }
    ASSERT_EQ(layout.frames.size(), result.frames.size());
    // Every frame comes back from its page exactly where normalization put it.
    for (std::size_t i = 0; i < result.frames.size(); ++i) {
        const PackedFrame& frame = layout.frames[i];
        const cv::Mat normalized = read_image(result.frames[i]);
        const cv::Mat page = read_image(result.pages[frame.page]);
        EXPECT_EQ(find_alpha_bbox(normalized)->rect(), cv::Rect(frame.offset, frame.rect.size()))
            << i;
        EXPECT_TRUE(testing::same_visible_pixels(
            page(frame.rect), normalized(cv::Rect(frame.offset, frame.rect.size()))))
            << i;
    }
    const std::string json = testing::read_text(*result.json);
    EXPECT_NE(json.find("\"layout\": \"packed\""), std::string::npos);
    EXPECT_EQ(shown.end()[-2], "Sprite Sheet 输出完成：walk.png");
    EXPECT_TRUE(fs::exists(*result.gif));
}

TEST_F(PipelineRunTest, NamedRunWithoutJsonOrGifKeepsEarlierFiles) {
    ConversionPipeline(config()).run();
    ConvertConfig named = config();
    named.output_name = " 跑步 ";
    named.make_json = false;
    named.make_gif = false;
    named.columns = 0;
    const ConversionResult result = ConversionPipeline(named).run();

    EXPECT_EQ(result.sprite, out("sprite/跑步.png"));
    EXPECT_EQ(result.json, std::nullopt);
    EXPECT_EQ(result.gif, std::nullopt);
    EXPECT_EQ(read_image(result.sprite).size(), cv::Size(256, 36 * 256)) << "one column";
    const std::vector<std::string> earlier = {"walk.json", "walk.png", "preview.gif"};
    for (const std::string& name : earlier) {
        EXPECT_TRUE(fs::exists(out("sprite") / name)) << name;
    }
}

TEST_F(PipelineRunTest, RunsIntoOneFolderAppendToTheLogAndReplaceTheFrames) {
    ConvertConfig every_frame = config();
    every_frame.sample_fps = 0;
    ConversionPipeline(every_frame).run();
    EXPECT_EQ(testing::png_names(out("frames")).size(), 90u);

    ConversionPipeline(config()).run();  // no callbacks: the log is still written
    EXPECT_EQ(testing::png_names(out("frames")).size(), 36u);
    EXPECT_EQ(testing::png_names(out("clean")).size(), 36u);

    EXPECT_EQ(testing::png_names(out("normalized")).size(), 36u);

    const std::vector<std::string> log = testing::log_messages(out("logs/convert.log"));
    ASSERT_EQ(log.size(), 24u);
    EXPECT_EQ(log[0], "转换任务开始");
    EXPECT_EQ(log[9], "归一化完成：90 张");
    EXPECT_EQ(log[11], "转换任务完成");
    EXPECT_EQ(log[12], "转换任务开始");
    EXPECT_EQ(log[21], "归一化完成：36 张");
    EXPECT_EQ(log[23], "转换任务完成");
}

TEST_F(PipelineRunTest, FailedSamplingLeavesTheLaterFoldersAlone) {
    ConversionPipeline(config()).run();

    ConvertConfig empty_range = config();
    empty_range.trim_start = 2.0;
    empty_range.trim_end = 2.0;
    ConversionPipeline failing(empty_range);
    EXPECT_THROW_MSG(failing.run(), RuntimeFailure,
                     "No frames were extracted. Check the usable time range.");
    EXPECT_TRUE(testing::png_names(out("frames")).empty());
    EXPECT_EQ(testing::png_names(out("clean")).size(), 36u) << "the previous run's frames stay";
    EXPECT_EQ(testing::log_messages(out("logs/convert.log")).back(),
              "Frame extraction complete: 0 PNG files");
}

TEST_F(PipelineRunTest, AiModeWithoutTheRemoverFailsWithItsMessage) {
    const testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir_ / "none.onnx").string());
    ConvertConfig ai = config();
    ai.background_mode = BackgroundMode::rembg;
    std::vector<std::string> shown;
    ConversionPipeline pipeline(ai, {}, [&](const std::string& line) { shown.push_back(line); });

    EXPECT_THROW_MSG(pipeline.run(), RuntimeFailure, testing::REMOVER_NOT_INSTALLED);
    EXPECT_EQ(testing::png_names(out("clean")).size(), 36u);
    EXPECT_TRUE(testing::png_names(out("alpha")).empty());
    EXPECT_EQ(shown.back(), "开始抠图");
    EXPECT_EQ(testing::log_messages(out("logs/convert.log")), shown);
}

TEST_F(PipelineRunTest, AnAtlasTooLargeIsRefusedBeforeTheFramesArePlaced) {
    ConvertConfig large = config();
    large.sample_fps = 0;  // 90 frames of 64 MiB each
    large.dedupe_enabled = false;
    large.columns = 1;
    large.sprite_size = {4096, 4096};
    ConversionPipeline pipeline(large);
    EXPECT_THROW_MSG(pipeline.run(), BadValueError,
                     "The atlas would be 4096 x 368640 pixels (5760 MiB), more than the 2048 MiB "
                     "allowed. Use fewer columns, a smaller sprite size, fewer frames per second "
                     "or a shorter range.");
    EXPECT_EQ(testing::png_names(out("alpha")).size(), 90u);
    EXPECT_TRUE(testing::png_names(out("normalized")).empty());
    EXPECT_EQ(testing::log_messages(out("logs/convert.log")).back(), "抠图完成：90 张透明 PNG");
}

}  // namespace
}  // namespace cliptile
