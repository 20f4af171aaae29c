// The fine keyer: the screen colour it finds, the alpha of known mixtures of a foreground colour
// and the screen, an edge through half-resolution chroma, and the stage's use of it.
#include "cliptile/fine_matte.h"

#include <cmath>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/chroma.h"
#include "cliptile/image.h"
#include "cliptile/standard_key.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

using testing::TempDir;

cv::Scalar bgra(RgbColor colour) {
    return {double(colour.blue), double(colour.green), double(colour.red), 255};
}

constexpr RgbColor SCREEN_GREEN{60, 190, 70};
constexpr RgbColor SCREEN_BLUE{40, 70, 190};
constexpr RgbColor SHIRT{190, 50, 45};

// A 160x90 frame of `screen`, lit `corner` times as bright in the corners as in the middle, with a
// red figure covering the given share of its width in the middle.
cv::Mat screen_frame(RgbColor screen, double corner, double figure_share) {
    cv::Mat frame(90, 160, CV_8UC4);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const double dx = (x - 79.5) / 80.0;
            const double dy = (y - 44.5) / 45.0;
            const double light = 1.0 - (1.0 - corner) * (dx * dx + dy * dy) / 2.0;
            frame.at<cv::Vec4b>(y, x) = {cv::saturate_cast<uchar>(screen.blue * light),
                                         cv::saturate_cast<uchar>(screen.green * light),
                                         cv::saturate_cast<uchar>(screen.red * light), 255};
        }
    }
    const int width = static_cast<int>(160 * figure_share);
    frame(cv::Rect(80 - width / 2, 0, width, 90)).setTo(bgra(SHIRT));
    return frame;
}

int channel_gap(RgbColor a, RgbColor b) {
    return std::max(
        {std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

TEST(FineMatteTest, FindsTheScreenColour) {
    struct Case {
        const char* name;
        RgbColor screen;
        BackgroundMode mode;
        double corner;
        double figure_share;
        int within;  // of the screen's colour in the middle, per channel
    };
    const Case cases[] = {
        {"even green", SCREEN_GREEN, BackgroundMode::green, 1.0, 0.3, 1},
        {"even blue", SCREEN_BLUE, BackgroundMode::blue, 1.0, 0.3, 1},
        {"figure over most of the frame", SCREEN_GREEN, BackgroundMode::green, 1.0, 0.85, 1},
        // Lit 0.7 in the corners: the found colour lies within the screen's own range.
        {"uneven green", SCREEN_GREEN, BackgroundMode::green, 0.7, 0.3, 30},
        {"uneven blue", SCREEN_BLUE, BackgroundMode::blue, 0.7, 0.3, 30},
    };
    for (const Case& c : cases) {
        const cv::Mat frame = screen_frame(c.screen, c.corner, c.figure_share);
        const RgbColor found = find_screen_colour({frame, frame}, c.mode);
        EXPECT_LE(channel_gap(found, c.screen), c.within) << c.name;
    }
    // Nothing of the key's hue: the pure key colour.
    const cv::Mat red(20, 20, CV_8UC4, bgra(SHIRT));
    EXPECT_EQ(find_screen_colour({red}, BackgroundMode::green), (RgbColor{0, 255, 0}));
    EXPECT_EQ(find_screen_colour({red}, BackgroundMode::blue), (RgbColor{0, 0, 255}));
    EXPECT_EQ(find_screen_colour({}, BackgroundMode::green), (RgbColor{0, 255, 0}));
}

// A 64x48 frame of `screen` with a block of `foreground` on its left, and right of it a strip
// 4 pixels wide of the mixture `alpha` * foreground + (1 - alpha) * screen.
cv::Mat mixture_frame(RgbColor screen, RgbColor foreground, double alpha) {
    cv::Mat frame(48, 64, CV_8UC4, bgra(screen));
    frame(cv::Rect(8, 8, 20, 32)).setTo(bgra(foreground));
    const cv::Scalar mixed = bgra(foreground) * alpha + bgra(screen) * (1 - alpha);
    frame(cv::Rect(28, 8, 4, 32)).setTo(mixed);
    return frame;
}

TEST(FineMatteTest, MixturesOfForegroundAndScreenGetTheirShareAsAlpha) {
    // A dark foreground is barely darker than a blue screen and differs from it mostly by its
    // lack of blue, which leaves its faint mixtures a little too opaque.
    const std::pair<RgbColor, double> foregrounds[] = {
        {SHIRT, 0.08}, {{225, 170, 140}, 0.08}, {{60, 60, 70}, 0.16}, {{240, 240, 235}, 0.08}};
    for (const RgbColor screen : {SCREEN_GREEN, SCREEN_BLUE}) {
        for (const auto& [foreground, within] : foregrounds) {
            for (const double alpha : {0.25, 0.5, 0.75}) {
                const cv::Mat keyed =
                    _apply_fine_key(mixture_frame(screen, foreground, alpha), screen, 75, 0, 0);
                const std::string name = "foreground " + std::to_string(foreground.red) + "," +
                                         std::to_string(foreground.green) + " on " +
                                         std::to_string(screen.green) + ", alpha " +
                                         std::to_string(alpha);
                EXPECT_NEAR(keyed.at<cv::Vec4b>(24, 30)[3], 255 * alpha, 255 * within) << name;
                EXPECT_EQ(keyed.at<cv::Vec4b>(24, 15)[3], 255) << name;
                EXPECT_EQ(keyed.at<cv::Vec4b>(24, 50)[3], 0) << name;
                EXPECT_EQ(keyed.at<cv::Vec4b>(2, 2)[3], 0) << name;
            }
        }
    }
}

TEST(FineMatteTest, EdgeFollowsTheBrightnessThroughHalfResolutionChroma) {
    // A light figure whose edge falls inside a 2x2 chroma block, as 4:2:0 video stores it.
    cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(70, 190, 60));
    frame(cv::Rect(0, 0, 33, 48)).setTo(cv::Scalar(200, 215, 230));
    cv::Mat yuv;
    cv::cvtColor(frame, yuv, cv::COLOR_BGR2YUV_I420);
    cv::cvtColor(yuv, frame, cv::COLOR_YUV2BGR_I420);
    cv::Mat input;
    cv::cvtColor(frame, input, cv::COLOR_BGR2BGRA);

    const cv::Mat fine = _apply_fine_key(input, {60, 190, 70}, 75, 2, 1);
    const cv::Mat standard = _apply_chroma_key(input, {0, 255, 0}, 75, 2, 1);
    // The figure ends after column 32; summed over a row, the fine edge misses by less than half
    // of what the standard keyer's blur spreads, and keeps the figure's last columns whole.
    const auto row_error = [](const cv::Mat& keyed, int y) {
        int error = 0;
        for (int x = 24; x < 44; ++x) {
            error += std::abs(keyed.at<cv::Vec4b>(y, x)[3] - (x <= 32 ? 255 : 0));
        }
        return error;
    };
    for (int y = 4; y < 44; y += 13) {
        EXPECT_GE(fine.at<cv::Vec4b>(y, 32)[3], 245) << y;
        EXPECT_LE(fine.at<cv::Vec4b>(y, 35)[3], 20) << y;
        EXPECT_LT(2 * row_error(fine, y), row_error(standard, y)) << y;
    }
}

TEST(FineMatteTest, KeepsTheFramesOwnAlphaAndTakesTheScreenOutOfMixedColours) {
    cv::Mat frame = mixture_frame(SCREEN_GREEN, SHIRT, 0.5);
    frame(cv::Rect(10, 10, 4, 4)).setTo(cv::Scalar(45, 50, 190, 100));
    const cv::Mat keyed = _apply_fine_key(frame, SCREEN_GREEN, 75, 2, 1);
    EXPECT_EQ(keyed.at<cv::Vec4b>(12, 12)[3], 100);
    // Opaque and transparent pixels keep their colour; the half-screen strip gets the shirt's.
    for (const cv::Point at : {cv::Point(15, 24), cv::Point(50, 24), cv::Point(2, 2)}) {
        const cv::Vec4b before = frame.at<cv::Vec4b>(at);
        const cv::Vec4b after = keyed.at<cv::Vec4b>(at);
        EXPECT_EQ(cv::Vec3b(after[0], after[1], after[2]),
                  cv::Vec3b(before[0], before[1], before[2]))
            << at;
    }
    const cv::Vec4b mixed = keyed.at<cv::Vec4b>(24, 30);
    ASSERT_GT(mixed[3], 0);
    ASSERT_LT(mixed[3], 255);
    EXPECT_NEAR(mixed[0], SHIRT.blue, 12);
    EXPECT_NEAR(mixed[1], SHIRT.green, 12);
    EXPECT_NEAR(mixed[2], SHIRT.red, 12);
}

TEST(FineMatteTest, EdgeRepairRemovesSpecksAndHolesButKeepsThinStrands) {
    // A shirt with a 2 x 2 hole of screen in it, a 1 pixel wide light strand 40 pixels long, and a
    // 2 x 2 light speck on its own.
    cv::Mat frame(64, 96, CV_8UC4, bgra(SCREEN_GREEN));
    frame(cv::Rect(8, 8, 24, 48)).setTo(bgra(SHIRT));
    frame(cv::Rect(18, 30, 2, 2)).setTo(bgra(SCREEN_GREEN));
    frame(cv::Rect(44, 12, 1, 40)).setTo(bgra({235, 225, 200}));
    frame(cv::Rect(76, 30, 2, 2)).setTo(bgra({235, 225, 200}));
    const cv::Mat plain = _apply_fine_key(frame, SCREEN_GREEN, 75, 0, 0);
    const cv::Mat repaired = _apply_fine_key(frame, SCREEN_GREEN, 75, 0, 1);
    const auto alpha = [](const cv::Mat& keyed, int x, int y) {
        return keyed.at<cv::Vec4b>(y, x)[3];
    };
    ASSERT_LT(alpha(plain, 18, 30), 255) << "the hole is there without repair";
    ASSERT_GT(alpha(plain, 76, 30), 0) << "the speck is there without repair";
    EXPECT_EQ(alpha(repaired, 18, 30), 255);
    EXPECT_EQ(alpha(repaired, 76, 30), 0);
    for (int y = 14; y < 50; y += 7) {
        EXPECT_GT(alpha(repaired, 44, y), 200) << y;
    }
}

TEST(FineMatteTest, AScreenWithoutAStrongestChannelIsKeyedAsTheStandardKeyerKeysIt) {
    // Nothing tells a grey screen from a grey foreground by colour difference.
    const cv::Mat frame = mixture_frame({128, 128, 128}, SHIRT, 0.5);
    const cv::Mat fine = _apply_fine_key(frame, {128, 128, 128}, 40, 2, 1);
    const cv::Mat standard = _apply_chroma_key(frame, {128, 128, 128}, 40, 2, 1);
    EXPECT_EQ(cv::norm(fine, standard, cv::NORM_INF), 0);
}

class FineStageTest : public ::testing::Test {
  protected:
    FrameList write_frames() {
        FrameList frames;
        for (int i = 1; i <= 3; ++i) {
            cv::Mat frame = mixture_frame(SCREEN_GREEN, SHIRT, 0.5);
            cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
            frames.push_back(dir_ / numbered_png_name(i));
            write_png(frames.back(), frame);
        }
        return frames;
    }

    TempDir dir_;
    testing::Reports reports_;
};

TEST_F(FineStageTest, LogsTheScreenColourFoundOrGiven) {
    const FrameList frames = write_frames();
    ConvertConfig config("a.mp4", "out");
    config.matte = MatteMethod::fine;
    const FrameList written = chroma_key_frames(frames, dir_ / "alpha", config,
                                                reports_.on_progress(), reports_.on_log());
    EXPECT_EQ(reports_.log, (std::vector<std::string>{
                                "开始抠图", "精细抠像，幕布颜色 RGB(60, 190, 70)（从视频中识别）",
                                "抠图完成：3 张透明 PNG"}));
    EXPECT_NEAR(read_image(written[0]).at<cv::Vec4b>(24, 30)[3], 128, 20);

    reports_.log.clear();
    config.background_mode = BackgroundMode::custom;
    config.custom_color = {50, 200, 50};
    chroma_key_frames(frames, dir_ / "alpha", config, reports_.on_progress(), reports_.on_log());
    EXPECT_EQ(reports_.log[1], "精细抠像，幕布颜色 RGB(50, 200, 50)（自定义颜色）");

    // The AI remover takes no screen colour.
    reports_.log.clear();
    config.background_mode = BackgroundMode::rembg;
    const testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir_ / "none.onnx").string());
    EXPECT_ANY_THROW(chroma_key_frames(frames, dir_ / "alpha", config, reports_.on_progress(),
                                       reports_.on_log()));
    EXPECT_EQ(reports_.log, (std::vector<std::string>{"开始抠图"}));
}

}  // namespace
}  // namespace cliptile
