// Colour keying: the alpha rules pixel by pixel, whole frames against a plain re-computation of
// the same rules, and the stage's files, progress, log and AI-mode failure.
#include "cliptile/chroma.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/standard_key.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr RgbColor GREEN{0, 255, 0};
constexpr RgbColor BLUE{0, 0, 255};
constexpr RgbColor RED{255, 0, 0};
constexpr RgbColor GREY{128, 128, 128};

cv::Mat uniform_frame(RgbColor colour, int alpha, cv::Size size = {9, 7}) {
    return cv::Mat(size, CV_8UC4, cv::Scalar(colour.blue, colour.green, colour.red, alpha));
}

TEST(ChromaKeyTest, TargetColourOfEachMode) {
    ConvertConfig config("walk.mp4", "out");
    config.custom_color = {12, 34, 56};
    const std::pair<BackgroundMode, RgbColor> cases[] = {
        {BackgroundMode::green, GREEN},
        {BackgroundMode::blue, BLUE},
        {BackgroundMode::custom, {12, 34, 56}},
    };
    for (const auto& [mode, colour] : cases) {
        config.background_mode = mode;
        EXPECT_EQ(_target_color(config), colour) << background_mode_name(mode);
    }
}

// A uniform frame keeps its alpha through the blur and the morphology, so its alpha is the one
// that the hard mask and the soft band give a single pixel of that colour.
TEST(ChromaKeyTest, AlphaOfSinglePixels) {
    struct Case {
        const char* what;
        RgbColor key;
        int tolerance;
        int feather;
        RgbColor pixel;
        int alpha_in;
        int alpha_out;
    };
    const Case cases[] = {
        {"exact key, tolerance 0", GREEN, 0, 0, GREEN, 255, 0},
        {"exact key, custom", {10, 20, 30}, 0, 2, {10, 20, 30}, 255, 0},
        // Against grey the hue test never fires for a green pixel (hue 60 against 0).
        {"distance t", GREY, 75, 2, {128, 203, 128}, 255, 0},
        {"distance t + 1, in the band", GREY, 75, 2, {128, 204, 128}, 255, 10},
        {"distance 87 at t 75, f 2", GREY, 75, 2, {128, 215, 128}, 255, 127},
        {"distance t + w, outside the band", GREY, 75, 2, {128, 227, 128}, 255, 255},
        {"distance 87, no feather", GREY, 75, 0, {128, 215, 128}, 255, 255},
        {"band at f 1 is 12 wide", GREY, 75, 1, {128, 215, 128}, 255, 255},
        {"band with own alpha below s", GREY, 75, 2, {128, 215, 128}, 100, 100},
        {"band with own alpha above s", GREY, 75, 2, {128, 215, 128}, 200, 127},
        {"own alpha kept outside the mask", GREY, 75, 2, {128, 227, 128}, 77, 77},
        // Green key, tolerance 75: hue tolerance 15 around 60, all far from green by distance.
        {"hue 45", GREEN, 75, 2, {119, 200, 43}, 255, 0},
        {"hue 44", GREEN, 75, 2, {125, 200, 43}, 255, 255},
        {"hue 75", GREEN, 75, 2, {43, 200, 119}, 255, 0},
        {"hue 76", GREEN, 75, 2, {43, 200, 124}, 255, 255},
        {"saturation 45", GREEN, 75, 2, {33, 40, 33}, 255, 0},
        {"saturation 44", GREEN, 75, 2, {29, 35, 29}, 255, 255},
        {"value 35", GREEN, 75, 2, {0, 35, 0}, 255, 0},
        {"value 34", GREEN, 75, 2, {0, 34, 0}, 255, 255},
        // Hue tolerance max(8, t / 5): 8 up to 44, 9 at 45, 15 at 75.
        {"hue 44 within 16 at t 80", GREEN, 80, 0, {125, 200, 43}, 255, 0},
        {"hue 45 at t 44: difference 15", GREEN, 44, 0, {119, 200, 43}, 255, 255},
        // The hue circle wraps: hue 175 lies 5 from red's 0, hue 171 lies 9.
        {"hue 175 against red", RED, 0, 0, {200, 43, 67}, 255, 0},
        {"hue 171 against red, th 8", RED, 0, 0, {200, 43, 88}, 255, 255},
        {"hue 171 against red, th 9", RED, 45, 0, {200, 43, 88}, 255, 0},
        // A key without saturation has hue 0, so saturated reds go too.
        {"red against a grey key", GREY, 75, 2, {255, 0, 0}, 255, 0},
        {"red against a white key", {255, 255, 255}, 0, 0, {200, 43, 67}, 255, 0},
    };
    for (const Case& c : cases) {
        const cv::Mat keyed =
            _apply_chroma_key(uniform_frame(c.pixel, c.alpha_in), c.key, c.tolerance, c.feather, 1);
        cv::Mat alpha;
        cv::extractChannel(keyed, alpha, 3);
        double low = 0;
        double high = 0;
        cv::minMaxLoc(alpha, &low, &high);
        EXPECT_EQ(low, c.alpha_out) << c.what;
        EXPECT_EQ(high, c.alpha_out) << c.what;
    }
}

// The keying rules written out plainly, pixel by pixel, with the blur taken in floating point and
// the opening and closing as minimum and maximum filters that ignore the outside of the frame.
cv::Mat reference_alpha(const cv::Mat& bgra, RgbColor key, int tolerance, int feather,
                        int edge_fix) {
    cv::Mat bgr;
    cv::Mat hsv;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    const cv::Mat key_pixel(1, 1, CV_8UC3, cv::Scalar(key.blue, key.green, key.red));
    cv::Mat key_hsv;
    cv::cvtColor(key_pixel, key_hsv, cv::COLOR_BGR2HSV);
    const int key_hue = key_hsv.at<cv::Vec3b>(0, 0)[0];

    cv::Mat alpha(bgra.size(), CV_8UC1);
    for (int y = 0; y < bgra.rows; ++y) {
        for (int x = 0; x < bgra.cols; ++x) {
            const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
            const cv::Vec3b h = hsv.at<cv::Vec3b>(y, x);
            const double d =
                std::hypot(std::hypot(p[2] - key.red, p[1] - key.green), p[0] - key.blue);
            int dh = std::abs(h[0] - key_hue);
            dh = std::min(dh, 180 - dh);
            const int th = std::max(8, static_cast<int>(std::trunc(tolerance / 5.0)));
            int a = (d <= tolerance || (dh <= th && h[1] >= 45 && h[2] >= 35)) ? 0 : p[3];
            const double w = std::max(12.0 * feather, 1.0);
            if (feather > 0 && tolerance < d && d < tolerance + w) {
                a = std::min(a,
                             static_cast<int>(std::clamp((d - tolerance) / w * 255, 0.0, 255.0)));
            }
            alpha.at<uchar>(y, x) = static_cast<uchar>(a);
        }
    }
    if (feather > 0) {
        const cv::Mat kernel = cv::getGaussianKernel(2 * feather + 1, 0, CV_64F);
        cv::Mat blurred;
        cv::sepFilter2D(alpha, blurred, CV_64F, kernel, kernel, {-1, -1}, 0,
                        cv::BORDER_REFLECT_101);
        blurred.convertTo(alpha, CV_8U);  // rounds to nearest
    }
    const auto rank_filter = [&](const cv::Mat& plane, bool take_max) {
        cv::Mat out = plane.clone();
        for (int y = 0; y < plane.rows; ++y) {
            for (int x = 0; x < plane.cols; ++x) {
                int best = take_max ? 0 : 255;
                for (int v = std::max(0, y - edge_fix); v <= std::min(plane.rows - 1, y + edge_fix);
                     ++v) {
                    for (int u = std::max(0, x - edge_fix);
                         u <= std::min(plane.cols - 1, x + edge_fix); ++u) {
                        const int value = plane.at<uchar>(v, u);
                        best = take_max ? std::max(best, value) : std::min(best, value);
                    }
                }
                out.at<uchar>(y, x) = static_cast<uchar>(best);
            }
        }
        return out;
    };
    if (edge_fix > 0) {
        alpha = rank_filter(rank_filter(alpha, false), true);  // opening
        alpha = rank_filter(rank_filter(alpha, true), false);  // closing
    }
    return alpha;
}

// A frame of patches near the key colour, patches far from it and noise, with partial alpha.
cv::Mat mixed_frame(RgbColor key) {
    cv::RNG rng(20261215);
    cv::Mat frame(48, 64, CV_8UC4);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const bool near_key = ((x / 8) + (y / 6)) % 2 == 0;
            const int spread = near_key ? 70 : 255;
            const auto channel = [&](int centre) {
                return cv::saturate_cast<uchar>(near_key ? centre + rng.uniform(-spread, spread)
                                                         : rng.uniform(0, 256));
            };
            const uchar alpha = rng.uniform(0, 4) == 0 ? rng.uniform(0, 256) : 255;
            frame.at<cv::Vec4b>(y, x) = {channel(key.blue), channel(key.green), channel(key.red),
                                         alpha};
        }
    }
    return frame;
}

TEST(ChromaKeyTest, WholeFramesFollowThePlainComputation) {
    struct Case {
        RgbColor key;
        int tolerance;
        int feather;
        int edge_fix;
    };
    const Case cases[] = {
        {GREEN, 75, 2, 1}, {GREEN, 0, 0, 0}, {BLUE, 160, 12, 0},
        {BLUE, 30, 1, 3},  {GREY, 60, 0, 2}, {RED, 75, 5, 8},
    };
    for (const Case& c : cases) {
        const cv::Mat frame = mixed_frame(c.key);
        const cv::Mat keyed = _apply_chroma_key(frame, c.key, c.tolerance, c.feather, c.edge_fix);
        ASSERT_EQ(keyed.type(), CV_8UC4);
        ASSERT_EQ(keyed.size(), frame.size());

        cv::Mat colour_in;
        cv::Mat colour_out;
        cv::cvtColor(frame, colour_in, cv::COLOR_BGRA2BGR);
        cv::cvtColor(keyed, colour_out, cv::COLOR_BGRA2BGR);
        EXPECT_EQ(cv::norm(colour_in, colour_out, cv::NORM_INF), 0) << "colour is untouched";

        cv::Mat alpha;
        cv::extractChannel(keyed, alpha, 3);
        const cv::Mat expected = reference_alpha(frame, c.key, c.tolerance, c.feather, c.edge_fix);
        // OpenCV blurs 8-bit planes in fixed point, so after a blur a value may differ by one.
        const double allowed = c.feather > 0 ? 1 : 0;
        EXPECT_LE(cv::norm(alpha, expected, cv::NORM_INF), allowed)
            << "t " << c.tolerance << " f " << c.feather << " e " << c.edge_fix;
        double low = 0;
        double high = 0;
        cv::minMaxLoc(alpha, &low, &high);
        EXPECT_LT(low, high) << "the frame is partly keyed";
    }
}

TEST(ChromaKeyTest, WithoutFeatherEveryAlphaIsZeroOrTheFramesOwn) {
    const cv::Mat frame = mixed_frame(GREEN);
    const cv::Mat keyed = _apply_chroma_key(frame, GREEN, 75, 0, 0);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const int alpha = keyed.at<cv::Vec4b>(y, x)[3];
            EXPECT_TRUE(alpha == 0 || alpha == frame.at<cv::Vec4b>(y, x)[3]) << x << "," << y;
        }
    }
}

TEST(ChromaKeyTest, EdgeRepairRemovesSpecksAndFillsHoles) {
    cv::Mat frame = uniform_frame(GREEN, 255, {40, 40});
    frame(cv::Rect(10, 10, 20, 20)).setTo(cv::Scalar(0, 0, 200, 255));  // a red body
    frame.at<cv::Vec4b>(15, 15) = {0, 255, 0, 255};                     // a hole in it
    frame.at<cv::Vec4b>(3, 3) = {0, 0, 200, 255};                       // a speck beside it
    const cv::Mat keyed = _apply_chroma_key(frame, GREEN, 75, 0, 1);
    EXPECT_EQ(keyed.at<cv::Vec4b>(15, 15)[3], 255);
    EXPECT_EQ(keyed.at<cv::Vec4b>(3, 3)[3], 0);
    EXPECT_EQ(find_alpha_bbox(keyed), (BBox{10, 10, 30, 30}));
}

// Spill suppression: the key channel of a pixel where it dominates is lowered to the mean of the
// other two; every other pixel, and alpha, stay as they were.
TEST(SpillSuppressionTest, SinglePixels) {
    struct Case {
        const char* what;
        RgbColor key;
        RgbColor pixel;
        RgbColor expected;
    };
    const Case cases[] = {
        {"green spill", GREEN, {120, 200, 60}, {120, 90, 60}},
        {"green spill on a dark edge", GREEN, {17, 137, 10}, {17, 13, 10}},
        {"the screen itself", GREEN, {15, 254, 0}, {15, 7, 0}},
        {"green one above red", GREEN, {150, 151, 40}, {150, 95, 40}},
        {"red kept", GREEN, {200, 30, 30}, {200, 30, 30}},
        {"skin kept", GREEN, {224, 172, 140}, {224, 172, 140}},
        {"yellow kept, green above the mean", GREEN, {200, 180, 50}, {200, 180, 50}},
        {"grey kept", GREEN, {128, 128, 128}, {128, 128, 128}},
        {"green level with red kept", GREEN, {90, 90, 20}, {90, 90, 20}},
        {"blue spill", BLUE, {60, 90, 220}, {60, 90, 75}},
        {"green kept by the blue key", BLUE, {60, 200, 90}, {60, 200, 90}},
        {"custom green screen", {30, 219, 0}, {70, 180, 90}, {70, 80, 90}},
        {"custom red key", {230, 40, 40}, {200, 100, 90}, {95, 100, 90}},
        {"custom red key keeps green", {230, 40, 40}, {40, 200, 90}, {40, 200, 90}},
        {"white key: no strongest channel", {255, 255, 255}, {40, 200, 90}, {40, 200, 90}},
        {"yellow key: no strongest channel", {255, 255, 0}, {200, 250, 90}, {200, 250, 90}},
    };
    for (const Case& c : cases) {
        cv::Mat image = uniform_frame(c.pixel, 77, {3, 2});
        _suppress_spill(image, c.key);
        const cv::Vec4b expected(c.expected.blue, c.expected.green, c.expected.red, 77);
        EXPECT_EQ(image.at<cv::Vec4b>(1, 2), expected) << c.what;
    }
}

// With spill suppression on, alpha is exactly the plain keyer's, pixels whose key channel does
// not dominate keep their colour bit for bit, and no pixel is left with the key channel on top.
TEST(SpillSuppressionTest, KeepsAlphaAndEveryPixelTheKeyDoesNotDominate) {
    struct Case {
        BackgroundMode mode;
        RgbColor custom;
        int key_channel;  // BGRA index
    };
    const Case cases[] = {
        {BackgroundMode::green, GREEN, 1},
        {BackgroundMode::blue, GREEN, 0},
        {BackgroundMode::custom, {250, 60, 20}, 2},
    };
    for (const Case& c : cases) {
        KeySettings settings{.mode = c.mode, .custom_color = c.custom};
        const cv::Mat frame = mixed_frame(c.custom);
        const cv::Mat plain = remove_background(frame, settings);
        settings.despill = true;
        const cv::Mat despilled = remove_background(frame, settings);

        cv::Mat alpha_plain;
        cv::Mat alpha_despilled;
        cv::extractChannel(plain, alpha_plain, 3);
        cv::extractChannel(despilled, alpha_despilled, 3);
        EXPECT_EQ(cv::norm(alpha_plain, alpha_despilled, cv::NORM_INF), 0);

        int changed = 0;
        for (int y = 0; y < frame.rows; ++y) {
            for (int x = 0; x < frame.cols; ++x) {
                const cv::Vec4b before = plain.at<cv::Vec4b>(y, x);
                const cv::Vec4b after = despilled.at<cv::Vec4b>(y, x);
                const int k = c.key_channel;
                const int others = std::max(before[(k + 1) % 3], before[(k + 2) % 3]);
                if (before[k] <= others) {
                    EXPECT_EQ(after, before) << x << "," << y;
                } else {
                    ++changed;
                    cv::Vec4b expected = before;
                    expected[k] =
                        static_cast<uchar>((before[(k + 1) % 3] + before[(k + 2) % 3]) / 2);
                    EXPECT_EQ(after, expected) << x << "," << y;
                }
            }
        }
        EXPECT_GT(changed, 0) << background_mode_name(c.mode);
    }
}

// The share of the visible pixels within 3 pixels of a fully transparent one whose key channel
// lies more than 12 above both others: what shows as a coloured fringe round a cut-out.
double fringe_share(const cv::Mat& bgra, int key_channel) {
    cv::Mat alpha;
    cv::extractChannel(bgra, alpha, 3);
    cv::Mat near_transparent;
    cv::dilate(alpha == 0, near_transparent, cv::Mat::ones(7, 7, CV_8U));
    int edge = 0;
    int fringe = 0;
    for (int y = 0; y < bgra.rows; ++y) {
        for (int x = 0; x < bgra.cols; ++x) {
            const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
            if (p[3] == 0 || near_transparent.at<uchar>(y, x) == 0) {
                continue;
            }
            ++edge;
            const int k = key_channel;
            fringe += p[k] > std::max(p[(k + 1) % 3], p[(k + 2) % 3]) + 12 ? 1 : 0;
        }
    }
    return edge == 0 ? 0.0 : static_cast<double>(fringe) / edge;
}

// A red disc and a dark, motion-blurred bar on a screen of `screen` (BGR), drawn large and
// reduced, so their edges mix with the screen as a camera's do.
cv::Mat soft_edged_frame(const cv::Scalar& screen) {
    cv::Mat large(480, 640, CV_8UC3, screen);
    cv::circle(large, {240, 240}, 150, cv::Scalar(40, 40, 190), cv::FILLED, cv::LINE_AA);
    cv::rectangle(large, cv::Rect(430, 80, 60, 320), cv::Scalar(30, 25, 20), cv::FILLED);
    cv::blur(large(cv::Rect(380, 0, 160, 480)), large(cv::Rect(380, 0, 160, 480)), {41, 1});
    cv::Mat small;
    cv::resize(large, small, {160, 120}, 0, 0, cv::INTER_AREA);
    cv::Mat bgra;
    cv::cvtColor(small, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

TEST(SpillSuppressionTest, TakesTheFringeOffSoftEdges) {
    struct Case {
        BackgroundMode mode;
        cv::Scalar screen;
        int key_channel;
    };
    const Case cases[] = {
        {BackgroundMode::green, cv::Scalar(0, 254, 15), 1},
        {BackgroundMode::blue, cv::Scalar(255, 25, 0), 0},
    };
    for (const Case& c : cases) {
        const cv::Mat frame = soft_edged_frame(c.screen);
        KeySettings settings{.mode = c.mode};
        const double before = fringe_share(remove_background(frame, settings), c.key_channel);
        settings.despill = true;
        const double after = fringe_share(remove_background(frame, settings), c.key_channel);
        EXPECT_GT(before, 0.3) << background_mode_name(c.mode);
        EXPECT_LE(after, 0.02) << background_mode_name(c.mode);
    }
}

TEST(SpillSuppressionTest, LeavesTheAiRemoverAlone) {
    const testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL", "/nonexistent/model.onnx");
    const KeySettings settings{.mode = BackgroundMode::rembg, .despill = true};
    EXPECT_THROW_MSG(remove_background(uniform_frame(GREEN, 255), settings), RuntimeFailure,
                     testing::REMOVER_NOT_INSTALLED);
}

class ChromaStageTest : public ::testing::Test {
  protected:
    // Writes `count` RGB frames: a red square on green.
    FrameList write_frames(int count) {
        FrameList frames;
        for (int i = 1; i <= count; ++i) {
            cv::Mat frame(24, 32, CV_8UC3, cv::Scalar(0, 255, 0));
            frame(cv::Rect(8, 4, 12, 16)).setTo(cv::Scalar(0, 0, 220));
            frames.push_back(dir_ / numbered_png_name(i));
            write_png(frames.back(), frame);
        }
        return frames;
    }

    TempDir dir_;
    testing::Reports reports_;
};

TEST_F(ChromaStageTest, WritesOneTransparentFramePerInput) {
    const FrameList frames = write_frames(25);
    const fs::path alpha_dir = dir_ / "out/alpha";
    fs::create_directories(alpha_dir);
    testing::write_text(alpha_dir / "9999.png", "left from an earlier run");
    testing::write_text(alpha_dir / "notes.txt", "kept");

    const FrameList written = chroma_key_frames(frames, alpha_dir, ConvertConfig("a.mp4", "out"),
                                                reports_.on_progress(), reports_.on_log());

    ASSERT_EQ(written.size(), 25u);
    EXPECT_EQ(written.front(), alpha_dir / "0001.png");
    EXPECT_EQ(written.back(), alpha_dir / "0025.png");
    EXPECT_EQ(testing::png_names(alpha_dir).size(), 25u);
    EXPECT_TRUE(fs::exists(alpha_dir / "notes.txt"));

    const cv::Mat first = read_image(written.front());
    ASSERT_EQ(first.type(), CV_8UC4);
    // The red square, widened by the soft fringe that the blur of side 5 spreads around it.
    EXPECT_EQ(find_alpha_bbox(first), (BBox{6, 2, 22, 22}));
    EXPECT_EQ(first.at<cv::Vec4b>(10, 14), (cv::Vec4b{0, 0, 220, 255}));
    EXPECT_EQ(first.at<cv::Vec4b>(0, 0), (cv::Vec4b{0, 255, 0, 0})) << "the key colour stays";

    const std::vector<std::pair<double, std::string>> expected_progress = {
        {0.04, "抠图中 1/25"}, {0.4, "抠图中 10/25"}, {0.8, "抠图中 20/25"}};
    EXPECT_EQ(reports_.progress, expected_progress);
    EXPECT_EQ(reports_.log, (std::vector<std::string>{"开始抠图", "抠图完成：25 张透明 PNG"}));
}

TEST_F(ChromaStageTest, DespillOnlyWhenAsked) {
    const FrameList frames = write_frames(1);
    // A pixel of the square's edge, half screen: its green dominates.
    cv::Mat frame = read_image(frames[0]);
    frame.at<cv::Vec3b>(10, 8) = {0, 140, 110};
    write_png(frames[0], frame);
    ConvertConfig config("a.mp4", "out");
    config.feather = 0;
    config.edge_fix = 0;
    const auto edge_pixel = [&] {
        const FrameList written = chroma_key_frames(frames, dir_ / "alpha", config,
                                                    reports_.on_progress(), reports_.on_log());
        return read_image(written[0]).at<cv::Vec4b>(10, 8);
    };
    EXPECT_EQ(edge_pixel(), (cv::Vec4b{0, 140, 110, 255}));
    config.despill = true;
    EXPECT_EQ(edge_pixel(), (cv::Vec4b{0, 55, 110, 255}));
}

TEST_F(ChromaStageTest, EmptyInputWritesNothing) {
    const FrameList written = chroma_key_frames({}, dir_ / "alpha", ConvertConfig("a.mp4", "out"),
                                                reports_.on_progress(), reports_.on_log());
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(reports_.progress.empty());
    EXPECT_EQ(reports_.log, (std::vector<std::string>{"开始抠图", "抠图完成：0 张透明 PNG"}));
}

TEST_F(ChromaStageTest, AiModeWithoutTheRemoverFailsOnTheFirstFrame) {
    const FrameList frames = write_frames(3);
    const fs::path alpha_dir = dir_ / "alpha";
    fs::create_directories(alpha_dir);
    testing::write_text(alpha_dir / "0001.png", "left from an earlier run");
    ConvertConfig config("a.mp4", "out");
    config.background_mode = BackgroundMode::rembg;
    // A model named but missing counts as no model, wherever else one may be installed.
    const testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir_ / "none.onnx").string());

    EXPECT_THROW_MSG(
        chroma_key_frames(frames, alpha_dir, config, reports_.on_progress(), reports_.on_log()),
        RuntimeFailure, testing::REMOVER_NOT_INSTALLED);
    EXPECT_TRUE(testing::png_names(alpha_dir).empty());
    EXPECT_TRUE(reports_.progress.empty());
    EXPECT_EQ(reports_.log, std::vector<std::string>{"开始抠图"});
}

TEST_F(ChromaStageTest, UnreadableFrameEndsTheStage) {
    FrameList frames = write_frames(2);
    frames.insert(frames.begin() + 1, dir_ / "missing.png");
    EXPECT_THROW(chroma_key_frames(frames, dir_ / "alpha", ConvertConfig("a.mp4", "out"),
                                   reports_.on_progress(), reports_.on_log()),
                 MissingFileError);
    EXPECT_EQ(testing::png_names(dir_ / "alpha"), std::vector<std::string>{"0001.png"});
}

}  // namespace
}  // namespace cliptile
