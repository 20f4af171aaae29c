// Frame sampling: the plan's arithmetic, the frames taken from generated clips, the log lines,
// the progress and the failures with what they leave on disk.
#include "cliptile/video.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cliptile/errors.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SamplingPlanTest, QuantitiesFollowTheRulesInOrder) {
    struct Case {
        const char* name;
        double count, fps, trim_start, trim_end;
        int sample_fps;
        long long total;
        double source_fps, start_sec, end_sec;
        long long start_frame, end_frame;
        int sample;
        double step;
    };
    const Case cases[] = {
        {"whole clip", 300, 30, 0, 0, 12, 300, 30, 0, 10, 0, 300, 12, 2.5},
        {"a sub-range", 300, 30, 5, 6, 12, 300, 30, 5, 6, 150, 180, 12, 2.5},
        {"25 fps", 300, 25, 0, 0, 12, 300, 25, 0, 12, 0, 300, 12, 25.0 / 12},
        {"sample above the source rate", 100, 30, 0, 0, 60, 100, 30, 0, 100.0 / 30, 0, 100, 60,
         1.0},
        {"sample 0 takes every frame", 100, 30, 0, 0, 0, 100, 30, 0, 100.0 / 30, 0, 100, 0, 1.0},
        {"negative sample rate", 100, 30, 0, 0, -5, 100, 30, 0, 100.0 / 30, 0, 100, 0, 1.0},
        {"negative start reads as 0", 300, 30, -3, 0, 12, 300, 30, 0, 10, 0, 300, 12, 2.5},
        {"end beyond the video", 300, 30, 2, 20, 12, 300, 30, 2, 10, 60, 300, 12, 2.5},
        {"negative end means the end", 300, 30, 0, -1, 12, 300, 30, 0, 10, 0, 300, 12, 2.5},
        {"end before start is raised", 300, 30, 5, 3, 12, 300, 30, 5, 5, 150, 150, 12, 2.5},
        {"start beyond the end stays", 300, 30, 12, 0, 12, 300, 30, 12, 10, 360, 300, 12, 2.5},
        {"123 frames end just below 123", 123, 30, 0, 0, 0, 123, 30, 0, 4.1, 0, 122, 0, 1.0},
        {"count 0 counts as one frame", 0, 30, 0, 0, 12, 1, 30, 0, 1.0 / 30, 0, 1, 12, 2.5},
        {"count 0 at 49 fps ends at 0", 0, 49, 0, 0, 12, 1, 49, 0, 1.0 / 49, 0, 0, 12, 49.0 / 12},
        {"fractional count truncated", 99.9, 30, 0, 0, 12, 99, 30, 0, 3.3, 0, 99, 12, 2.5},
        {"negative count", -10, 30, 0, 0, 12, -10, 30, 0, -10.0 / 30, 0, -10, 12, 2.5},
        {"rate 0 becomes 30", 60, 0, 0, 0, 12, 60, 30, 0, 2, 0, 60, 12, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SamplingPlan plan =
            plan_sampling(c.count, c.fps, c.trim_start, c.trim_end, c.sample_fps);
        EXPECT_EQ(plan.total, c.total);
        EXPECT_EQ(plan.source_fps, c.source_fps);
        EXPECT_DOUBLE_EQ(plan.duration, static_cast<double>(c.total) / c.source_fps);
        EXPECT_EQ(plan.start_sec, c.start_sec);
        EXPECT_DOUBLE_EQ(plan.end_sec, c.end_sec);
        EXPECT_EQ(plan.start_frame, c.start_frame);
        EXPECT_EQ(plan.end_frame, c.end_frame);
        EXPECT_EQ(plan.sample_fps, c.sample);
        EXPECT_DOUBLE_EQ(plan.keep_step, c.step);
    }
}

// A run of extract_frames that records what it reported.
struct Extraction : testing::Reports {
    FrameList files;
};

Extraction extract(const ConvertConfig& config, const fs::path& frames_dir) {
    Extraction result;
    result.files = extract_frames(config, frames_dir, result.on_progress(), result.on_log());
    return result;
}

std::vector<int> range(int first, int end) {
    std::vector<int> numbers;
    for (int n = first; n < end; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

TEST(ExtractFramesTest, SamplingTakesTheFirstFrameAtEachTarget) {
    struct Case {
        const char* clip;
        double fps;
        int sample_fps;
        std::vector<int> taken;
    };
    const Case cases[] = {
        {"30.avi", 30, 12, {0, 3, 5, 8, 10, 13, 15, 18, 20, 23, 25, 28}},
        {"30.mp4", 30, 12, {0, 3, 5, 8, 10, 13, 15, 18, 20, 23, 25, 28}},
        {"25.avi", 25, 12, {0, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 28}},
        {"60.avi", 60, 12, {0, 5, 10, 15, 20, 25}},
        {"24.avi", 24, 12, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28}},
        {"10.avi", 10, 12, range(0, 30)},
        {"0.avi", 30, 0, range(0, 30)},
        {"negative.avi", 30, -4, range(0, 30)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        testing::write_numbered_clip(dir / c.clip, 30, c.fps);
        ConvertConfig config(dir / c.clip, dir.path());
        config.sample_fps = c.sample_fps;
        const Extraction run = extract(config, dir / "frames");
        EXPECT_EQ(testing::read_frame_numbers(run.files), c.taken);
        const std::vector<long long> planned =
            sampled_frames(plan_sampling(30, c.fps, 0.0, 0.0, c.sample_fps));
        EXPECT_EQ(std::vector<int>(planned.begin(), planned.end()), c.taken);
    }
}

TEST(ExtractFramesTest, WritesFullSizeRgbFramesAndLogsTheRange) {
    TempDir dir;
    testing::write_numbered_clip(dir / "walk.avi", 300, 30, {160, 120});
    const ConvertConfig config(dir / "walk.avi", dir.path());
    const Extraction run = extract(config, dir / "frames");

    ASSERT_EQ(run.files.size(), 120u);
    EXPECT_EQ(run.files.front(), dir / "frames/frame0001.png");
    EXPECT_EQ(run.files.back(), dir / "frames/frame0120.png");
    EXPECT_EQ(testing::png_names(dir / "frames").size(), 120u);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "Extracting frames: walk.avi",
                           "Usable range: 0.00s - 10.00s, source FPS: 30.00, sample FPS: 12",
                           "Frame extraction complete: 120 PNG files",
                       }));

    const cv::Mat frame = cv::imread(run.files[5].string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(frame.type(), CV_8UC3);
    EXPECT_EQ(frame.size(), cv::Size(160, 120));
    const cv::Scalar background = cv::mean(frame(cv::Rect(40, 60, 80, 40)));
    for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(background[channel], testing::CLIP_BACKGROUND[channel], 6) << channel;
    }

    // Progress counts every frame decoded, against the whole video.
    ASSERT_EQ(run.progress.size(), 13u);
    EXPECT_EQ(run.progress[0], std::make_pair(1.0 / 300, std::string("Extracted 1 frames")));
    EXPECT_EQ(run.progress[1], std::make_pair(24.0 / 300, std::string("Extracted 10 frames")));
    EXPECT_EQ(run.progress.back(),
              std::make_pair(299.0 / 300, std::string("Extracted 120 frames")));
}

TEST(ExtractFramesTest, SubRangeProgressStartsAtItsPlaceInTheVideo) {
    TempDir dir;
    testing::write_numbered_clip(dir / "walk.avi", 300, 30);
    ConvertConfig config(dir / "walk.avi", dir.path());
    config.trim_start = 5.0;
    config.trim_end = 6.0;
    config.sample_fps = 12;
    const Extraction run = extract(config, dir / "frames");

    EXPECT_EQ(testing::read_frame_numbers(run.files),
              (std::vector<int>{150, 153, 155, 158, 160, 163, 165, 168, 170, 173, 175, 178}));
    ASSERT_EQ(run.progress.size(), 2u);
    EXPECT_DOUBLE_EQ(run.progress[0].first, 151.0 / 300);
    EXPECT_DOUBLE_EQ(run.progress[1].first, 174.0 / 300);
    EXPECT_EQ(run.log[1], "Usable range: 5.00s - 6.00s, source FPS: 30.00, sample FPS: 12");
}

TEST(ExtractFramesTest, RangeEdges) {
    TempDir dir;
    testing::write_numbered_clip(dir / "ten.avi", 300, 30);
    testing::write_numbered_clip(dir / "odd.avi", 123, 30);
    struct Case {
        const char* name;
        const char* clip;
        double trim_start, trim_end;
        int sample_fps;
        const char* range_line;
        std::vector<int> taken;  // empty: no frame is taken
    };
    const Case cases[] = {
        {"empty range",
         "ten.avi",
         2,
         2,
         12,
         "Usable range: 2.00s - 2.00s, source FPS: 30.00, sample FPS: 12",
         {}},
        {"end before start",
         "ten.avi",
         3,
         1,
         12,
         "Usable range: 3.00s - 3.00s, source FPS: 30.00, sample FPS: 12",
         {}},
        {"start beyond the end",
         "ten.avi",
         12,
         0,
         12,
         "Usable range: 12.00s - 10.00s, source FPS: 30.00, sample FPS: 12",
         {}},
        {"end beyond the video", "ten.avi", 9.5, 40, 0,
         "Usable range: 9.50s - 10.00s, source FPS: 30.00, sample FPS: all", range(285, 300)},
        {"123 frames never reach the last", "odd.avi", 3.9, 0, 0,
         "Usable range: 3.90s - 4.10s, source FPS: 30.00, sample FPS: all", range(117, 122)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertConfig config(dir / c.clip, dir.path());
        config.trim_start = c.trim_start;
        config.trim_end = c.trim_end;
        config.sample_fps = c.sample_fps;
        std::vector<std::string> log;
        const auto collect = [&](const std::string& line) { log.push_back(line); };
        const std::vector<long long> planned =
            sampled_frames(plan_sampling(c.clip == std::string("ten.avi") ? 300 : 123, 30,
                                         c.trim_start, c.trim_end, c.sample_fps));
        EXPECT_EQ(std::vector<int>(planned.begin(), planned.end()), c.taken);
        if (c.taken.empty()) {
            EXPECT_THROW_MSG(extract_frames(config, dir / "frames", {}, collect), RuntimeFailure,
                             "No frames were extracted. Check the usable time range.");
            EXPECT_EQ(log.back(), "Frame extraction complete: 0 PNG files");
            EXPECT_TRUE(testing::png_names(dir / "frames").empty());
        } else {
            const FrameList files = extract_frames(
                config, dir / "frames", [](double, auto&) {}, collect);
            EXPECT_EQ(testing::read_frame_numbers(files), c.taken);
        }
        EXPECT_EQ(log.at(1), c.range_line);
    }
}

TEST(ExtractFramesTest, FailuresInTheirOrderAndWhatTheyLeave) {
    TempDir dir;
    const fs::path frames = dir / "frames";
    testing::write_numbered_clip(dir / "CLIP.MOV", 5, 30);
    testing::write_text(dir / "clip.mkv", "x");
    testing::write_text(dir / "clip", "x");
    testing::write_text(dir / "broken.mp4", "this is not a video");
    const auto leave_old_frames = [&] {
        fs::create_directories(frames);
        testing::write_text(frames / "frame0001.png", "old");
        testing::write_text(frames / "notes.txt", "kept");
    };
    const auto run = [&](const fs::path& video) {
        extract_frames(
            ConvertConfig(video, dir.path()), frames, [](double, auto&) {}, [](auto&) {});
    };

    const std::string missing = (dir / "missing.mp4").string();
    const std::string broken = "Video cannot be opened. Please check the file and codec.";
    leave_old_frames();
    EXPECT_THROW_MSG(run(dir / "clip.mkv"), BadValueError, "Unsupported video format: .mkv");
    EXPECT_THROW_MSG(run(dir / "clip"), BadValueError, "Unsupported video format: ");
    EXPECT_THROW_MSG(run(dir / "missing.webm.mkv"), BadValueError,
                     "Unsupported video format: .mkv");
    EXPECT_THROW_MSG(run(missing), MissingFileError, "Video does not exist: " + missing);
    EXPECT_TRUE(fs::exists(frames / "frame0001.png")) << "checks before the folder is touched";

    EXPECT_THROW_MSG(run(dir / "broken.mp4"), RuntimeFailure, broken);
    EXPECT_FALSE(fs::exists(frames / "frame0001.png")) << "cleared before opening";
    EXPECT_TRUE(fs::exists(frames / "notes.txt"));

    EXPECT_NO_THROW(run(dir / "CLIP.MOV"));
}

TEST(ExtractFramesTest, AFileOfWhichNoFrameDecodesIsNoVideo) {
    TempDir dir;
    // A clip whose container is intact and whose image data is all zeros: it opens, and not one
    // of its frames decodes.
    const fs::path blank = dir / "blank.mp4";
    testing::write_numbered_clip(blank, 5, 30);
    std::string bytes = testing::read_text(blank);
    const std::size_t type = bytes.find("mdat");
    ASSERT_NE(type, std::string::npos);
    ASSERT_GE(type, 4u);
    std::size_t size = 0;  // of the box, counted from its 4-byte size before the type
    for (std::size_t i = type - 4; i < type; ++i) {
        size = size << 8 | static_cast<unsigned char>(bytes[i]);
    }
    ASSERT_LE(type - 4 + size, bytes.size());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(type + 4), size - 8, '\0');
    testing::write_text(blank, bytes);

    ConvertConfig config(blank, dir.path());
    const auto run = [&] {
        extract_frames(
            config, dir / "frames", [](double, auto&) {}, [](auto&) {});
    };
    EXPECT_THROW_MSG(run(), RuntimeFailure,
                     "Video cannot be opened. Please check the file and codec.");
    // With a range given, the range may be what is wrong.
    config.trim_end = 0.1;
    EXPECT_THROW_MSG(run(), RuntimeFailure,
                     "No frames were extracted. Check the usable time range.");
}

}  // namespace
}  // namespace cliptile
