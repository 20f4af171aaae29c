// Tests of the frame reader: whatever the order in which frames are asked for, each is the frame a
// seek to its time gives, on generated clips in two containers.
#include "cliptile/frame_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 120 frames at 30 fps: a second is 30 frames.
constexpr int CLIP_FRAMES = 120;
constexpr double CLIP_FPS = 30.0;

// The frame a fresh decoder gives after a seek to the time of frame `position`; empty past the
// end.
cv::Mat sought_frame(const fs::path& clip, long long position) {
    cv::VideoCapture seeker(clip.string(), cv::CAP_FFMPEG);
    seeker.set(cv::CAP_PROP_POS_MSEC, static_cast<double>(position) * 1000.0 / CLIP_FPS);
    cv::Mat frame;
    return seeker.read(frame) ? frame : cv::Mat();
}

struct Sequence {
    const char* name;
    std::vector<long long> positions;
};

const Sequence SEQUENCES[] = {
    {"frame by frame", {0, 1, 2, 3, 4}},
    {"playback steps across key frames", {5, 7, 10, 12, 15, 17, 20, 22, 25, 27}},
    {"a second ahead", {10, 40, 41}},
    {"the same frame again", {7, 7, 8, 8}},
    {"a step back", {60, 59, 60}},
    {"a jump back", {90, 30, 31}},
    {"a jump far ahead", {10, 100, 101}},
    {"the start again", {0, 50, 0, 1}},
    {"to the last frame and past the end", {115, 119, 120, 121, 30, 31}},
    {"past the end first", {200, 119}},
};

class FrameReaderTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FrameReaderTest, every_frame_is_the_one_a_seek_gives) {
    TempDir folder;
    const fs::path clip = folder / GetParam();
    testing::write_numbered_clip(clip, CLIP_FRAMES, CLIP_FPS);
    for (const Sequence& sequence : SEQUENCES) {
        SCOPED_TRACE(sequence.name);
        FrameReader reader(clip);
        ASSERT_TRUE(reader.isOpened());
        for (const long long position : sequence.positions) {
            SCOPED_TRACE("frame " + std::to_string(position));
            const cv::Mat frame = reader.read_frame(position);
            const cv::Mat sought = sought_frame(clip, position);
            if (position >= CLIP_FRAMES) {
                EXPECT_TRUE(sought.empty());
                EXPECT_TRUE(frame.empty());
                EXPECT_EQ(reader.last_read(), -1);
                continue;
            }
            ASSERT_FALSE(frame.empty());
            ASSERT_EQ(frame.type(), CV_8UC3);
            EXPECT_EQ(testing::read_frame_number(frame), position);
            EXPECT_EQ(cv::norm(frame, sought, cv::NORM_INF), 0.0);
            EXPECT_EQ(reader.last_read(), position);
        }
    }
}

// MPEG-4 Part 2, which decodes from key frames, and Motion JPEG, whose every frame is one.
INSTANTIATE_TEST_SUITE_P(Containers, FrameReaderTest, ::testing::Values("walk.mp4", "walk.avi"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return fs::path(info.param).extension().string().substr(1);
                         });

TEST(FrameReader, reports_the_facts_and_forgets_a_released_video) {
    TempDir folder;
    const fs::path clip = folder / "walk.mp4";
    testing::write_numbered_clip(clip, 50, 25.0, {320, 240});
    FrameReader reader(clip);
    ASSERT_TRUE(reader.isOpened());
    EXPECT_EQ(reader.fps(), 25.0);
    EXPECT_EQ(reader.frame_count(), 50.0);
    EXPECT_EQ(reader.width(), 320.0);
    EXPECT_EQ(reader.height(), 240.0);
    EXPECT_EQ(testing::read_frame_number(reader.read_frame(30)), 30);
    EXPECT_EQ(reader.last_read(), 30);

    reader.release();
    EXPECT_FALSE(reader.isOpened());
    EXPECT_EQ(reader.last_read(), -1);
    EXPECT_TRUE(reader.read_frame(30).empty());
    EXPECT_EQ(reader.fps(), 0.0);

    // Opened again, it starts afresh.
    ASSERT_TRUE(reader.open(clip));
    EXPECT_EQ(testing::read_frame_number(reader.read_frame(31)), 31);
    EXPECT_TRUE(reader.read_frame(-1).empty());
}

TEST(FrameReader, a_file_that_is_no_video_reads_nothing) {
    TempDir folder;
    const fs::path broken = folder / "broken.mp4";
    testing::write_text(broken, "not a video");
    FrameReader reader(broken);
    EXPECT_FALSE(reader.isOpened());
    EXPECT_TRUE(reader.read_frame(0).empty());
    EXPECT_EQ(reader.last_read(), -1);
    EXPECT_FALSE(FrameReader().isOpened());
}

}  // namespace
}  // namespace cliptile
