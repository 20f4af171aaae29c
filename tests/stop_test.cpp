// Stopping a run: in whatever stage it is asked for, the run ends before its next frame or file,
// every file it leaves is whole, and the next run into the same folder succeeds.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cliptile/errors.h"
#include "cliptile/exports.h"
#include "cliptile/frame_writer.h"
#include "cliptile/gif.h"
#include "cliptile/image.h"
#include "cliptile/pipeline.h"
#include "cliptile/sheet.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every PNG file directly in `folder` decodes.
void expect_whole_pngs(const fs::path& folder) {
    for (const fs::path& file : png_files_in(folder)) {
        EXPECT_NO_THROW(read_image(file)) << file;
    }
}

// Every file in `folder` has a name of its own: none is a writer's half-written temporary.
void expect_no_temporaries(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.ends_with(".png") || name.ends_with(".json") || name.ends_with(".gif") ||
                    name.ends_with(".plist") || name.ends_with(".tres") ||
                    name.ends_with(".webp") || name.ends_with(".log"))
            << entry.path();
    }
}

// A stage in which a stop is asked for: on the first progress report whose message starts with
// `progress`, or else on the log line `log`. The stage's folder keeps what it wrote until then;
// `written_then` tells whether that is at least one frame, and the folders after it stay empty.
struct StopCase {
    const char* name;
    std::function<void(ConvertConfig&)> configure;
    std::string progress;
    std::string log;
    const char* folder;  // the stage's own folder, or "sprite"
    bool written_then;
    const char* not_logged;  // the stage's closing line, never reached
};

class StopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_numbered_clip(dir_ / "walk.avi", 30, 15, {160, 120}, {0, 255, 0});
    }

    // Runs `config`, asking for a stop as `stop_case` says; returns the log shown.
    std::vector<std::string> stopped_run(const ConvertConfig& config, const StopCase& stop_case,
                                         RunMode mode) {
        std::stop_source stop;
        std::vector<std::string> log;
        ConversionPipeline pipeline(
            config,
            [&](double, const std::string& message) {
                if (!stop_case.progress.empty() && message.starts_with(stop_case.progress)) {
                    stop.request_stop();
                }
            },
            [&](const std::string& message) {
                log.push_back(message);
                if (!stop_case.log.empty() && message == stop_case.log) {
                    stop.request_stop();
                }
            },
            mode, stop.get_token());
        EXPECT_THROW(pipeline.run(), CancelledError);
        EXPECT_TRUE(stop.stop_requested()) << "the run never reached the stage";
        return log;
    }

    TempDir dir_;
};

TEST_F(StopTest, EveryStageStopsAtItsNextFrameAndLeavesWholeFiles) {
    const auto fine = [](ConvertConfig& config) { config.matte = MatteMethod::fine; };
    const auto no_dedupe = [](ConvertConfig& config) { config.dedupe_enabled = false; };
    const auto everything = [](ConvertConfig& config) {
        config.exports = {EXPORT_FORMATS[0], EXPORT_FORMATS[1], EXPORT_FORMATS[2],
                          EXPORT_FORMATS[3]};
    };
    const StopCase cases[] = {
        {"sampling", {}, "Extracted", "", "frames", true, "Frame extraction complete"},
        {"de-duplication", {}, "Dedupe", "", "clean", true, "Dedupe complete"},
        {"copying without de-duplication", no_dedupe, "Copying", "", "clean", true, "开始抠图"},
        {"keying, standard", {}, "抠图中", "", "alpha", true, "抠图完成"},
        {"keying, fine", fine, "抠图中", "", "alpha", true, "抠图完成"},
        // Stopped while it samples the frames it finds the screen's colour in.
        {"keying, fine, before the first frame", fine, "", "开始抠图", "alpha", false, "精细抠像"},
        {"normalization", {}, "归一化", "", "normalized", true, "归一化完成"},
        {"sprite sheet", everything, "", "归一化完成：30 张", "sprite", false,
         "Sprite Sheet 输出完成"},
    };
    const char* const folders[] = {"frames", "clean", "alpha", "normalized", "sprite"};
    for (const RunMode mode : {RunMode::plain, RunMode::accelerated}) {
        for (const StopCase& stop_case : cases) {
            SCOPED_TRACE(std::string(stop_case.name) +
                         (mode == RunMode::plain ? ", plain" : ", accelerated"));
            ConvertConfig config(dir_ / "walk.avi", dir_ / "out");
            config.sample_fps = 0;
            if (stop_case.configure) {
                stop_case.configure(config);
            }
            const std::vector<std::string> log = stopped_run(config, stop_case, mode);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "转换已取消");
            for (const std::string& line : log) {
                EXPECT_FALSE(line.starts_with(stop_case.not_logged)) << line;
            }
            const std::vector<std::string> logged =
                testing::log_messages(config.output_dir / "logs/convert.log");
            EXPECT_EQ(logged, log);

            // What the stopped stage wrote is whole; no stage after it began.
            bool after = false;
            for (const char* folder : folders) {
                const fs::path path = config.output_dir / folder;
                expect_whole_pngs(path);
                expect_no_temporaries(path);
                const std::size_t count = png_files_in(path).size();
                if (folder == std::string(stop_case.folder)) {
                    EXPECT_EQ(count > 0, stop_case.written_then) << folder;
                    if (folder != std::string("sprite")) {
                        EXPECT_LT(count, 30u) << folder;
                    }
                    after = true;
                } else if (after) {
                    EXPECT_EQ(count, 0u) << folder;
                }
            }
            EXPECT_TRUE(fs::is_empty(config.output_dir / "sprite"));

            // The next run into the same folder succeeds.
            const ConversionResult result = ConversionPipeline(config).run();
            EXPECT_FALSE(read_image(result.sprite).empty());
            EXPECT_EQ(result.frames.size(), png_files_in(config.output_dir / "normalized").size());
            EXPECT_EQ(result.exports.size(), config.exports.size());
            fs::remove_all(config.output_dir);
        }
    }
}

TEST(FrameWriterStopTest, StopsBeforeTheNextFrameWithTheFramesBeforeItWritten) {
    for (const int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        std::stop_source stop;
        std::vector<int> written;
        FrameWriter writer(threads, stop.get_token());
        const cv::Mat frame(8, 8, CV_8UC4, cv::Scalar(10, 20, 30, 255));
        const auto add = [&](int number) {
            writer.add(
                dir / numbered_png_name(number), [frame] { return frame; },
                [&written, number] { written.push_back(number); });
        };
        add(1);
        add(2);
        writer.after([&stop] { stop.request_stop(); });
        // The writer with threads writes the frames ready when the next one comes; the stop is
        // seen once the action before it has run.
        EXPECT_THROW(
            {
                for (int number = 3; number <= 20; ++number) {
                    add(number);
                }
                writer.finish();
            },
            CancelledError);
        EXPECT_EQ(written, (std::vector<int>{1, 2}));
        EXPECT_EQ(testing::png_names(dir.path()),
                  (std::vector<std::string>{"0001.png", "0002.png"}));
        expect_whole_pngs(dir.path());
    }
}

// The sprite sheet's steps, each given a stop already asked for, write nothing.
TEST(SheetStopTest, EachFileIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    std::stop_source stop;
    stop.request_stop();
    const std::vector<cv::Mat> frames(3, cv::Mat(16, 16, CV_8UC4, cv::Scalar(10, 20, 30, 255)));
    FrameList paths;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        paths.push_back(dir / numbered_png_name(static_cast<long long>(i + 1)));
        write_png(paths.back(), frames[i]);
    }
    const fs::path sprite = dir / "sprite";
    fs::create_directories(sprite);

    EXPECT_THROW(write_gif(sprite / "preview.gif", frames, 83, stop.get_token()), CancelledError);
    EXPECT_THROW(write_webp(sprite / "preview.webp", frames, 83, stop.get_token()), CancelledError);
    const AtlasDescription atlas{.base_name = "walk",
                                 .layout = atlas_layout(frames.size(), 8, {16, 16}),
                                 .frame_count = frames.size(),
                                 .fps = 12};
    EXPECT_THROW(write_exports({ExportFormat::plist}, sprite, atlas, frames, stop.get_token()),
                 CancelledError);
    ConvertConfig config("walk.mp4", dir.path());
    config.sprite_size = {16, 16};
    config.exports = {ExportFormat::webp};
    EXPECT_THROW(
        build_sprite_sheet(paths, sprite, "walk", config, {}, {}, {.stop = stop.get_token()}),
        CancelledError);
    EXPECT_TRUE(fs::is_empty(sprite));
}

}  // namespace
}  // namespace cliptile
