// The fine keyer: the screen colour it finds, the alpha of known mixtures of a foreground colour
// and the screen, a table of crafted frames whose alpha is known from how they were made, an edge
// through half-resolution chroma, frames steadied against their neighbours in time, and the
// stage's use of it.
#include "cliptile/fine_matte.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/chroma.h"
#include "cliptile/fine_refine.h"
#include "cliptile/fine_steady.h"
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

TEST(FineMatteTest, TheScreenColourIsFoundFromFewShrunkenFramesSpreadOverTheClip) {
    // Up to 8 frames, the i-th of n taken from a list of count at i * count / n.
    EXPECT_EQ(screen_sample_positions(0), std::vector<std::size_t>{});
    EXPECT_EQ(screen_sample_positions(3), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(screen_sample_positions(8), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(screen_sample_positions(20), (std::vector<std::size_t>{0, 2, 5, 7, 10, 12, 15, 17}));
    // Shrunk to 320 pixels across, the height rounded down but at least 1; narrower frames as
    // they are.
    EXPECT_EQ(screen_sample(cv::Mat(360, 640, CV_8UC4)).size(), cv::Size(320, 180));
    EXPECT_EQ(screen_sample(cv::Mat(1, 1000, CV_8UC3)).size(), cv::Size(320, 1));
    const cv::Mat narrow(90, 160, CV_8UC4);
    EXPECT_EQ(screen_sample(narrow).data, narrow.data);
    // Found in the samples for the mode's key; a custom colour is taken as given.
    const cv::Mat frame = screen_frame(SCREEN_BLUE, 1.0, 0.3);
    EXPECT_EQ(screen_colour_for({.mode = BackgroundMode::blue}, {frame}),
              find_screen_colour({frame}, BackgroundMode::blue));
    EXPECT_EQ(screen_colour_for({.mode = BackgroundMode::custom, .custom_color = {1, 2, 3}}, {}),
              (RgbColor{1, 2, 3}));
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

// One colour painted over part of a frame, mixed over what lies below at `share` (1 covers it), so
// that where it lies over the screen the frame's true alpha there is `share`.
struct Paint {
    cv::Rect where;
    RgbColor colour;
    double share = 1.0;
};

// A frame made of known parts: a screen lit `corner_light` times as bright in the bottom right
// corner as along the top and left edges (the light falls with x * y), and up to three paints over
// it in order (an empty rectangle paints nothing).
struct Scene {
    RgbColor screen;
    std::array<Paint, 3> paints{};
    double corner_light = 1.0;
    cv::Size size{64, 48};
};

Scene scene(RgbColor screen, std::initializer_list<Paint> paints, double corner_light = 1.0,
            cv::Size size = {64, 48}) {
    CV_Assert(paints.size() <= 3);
    Scene made{screen, {}, corner_light, size};
    std::copy(paints.begin(), paints.end(), made.paints.begin());
    return made;
}

cv::Mat draw(const Scene& scene) {
    cv::Mat frame(scene.size, CV_8UC4);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const double light =
                1.0 - (1.0 - scene.corner_light) * x / (frame.cols - 1.0) * y / (frame.rows - 1.0);
            cv::Vec3d bgr(scene.screen.blue, scene.screen.green, scene.screen.red);
            bgr *= light;
            for (const Paint& paint : scene.paints) {
                if (paint.where.contains({x, y})) {
                    const cv::Vec3d colour(paint.colour.blue, paint.colour.green, paint.colour.red);
                    bgr = paint.share * colour + (1 - paint.share) * bgr;
                }
            }
            frame.at<cv::Vec4b>(y, x) = {cv::saturate_cast<uchar>(bgr[0]),
                                         cv::saturate_cast<uchar>(bgr[1]),
                                         cv::saturate_cast<uchar>(bgr[2]), 255};
        }
    }
    return frame;
}

// The alpha (0..255) a pixel should key to.
struct Probe {
    cv::Point at;
    double alpha;
};

// Probes along row 24 from column `first`, one per value.
std::vector<Probe> along_row(int first, std::initializer_list<double> alphas) {
    std::vector<Probe> probes;
    for (const double alpha : alphas) {
        probes.push_back({{first++, 24}, alpha});
    }
    return probes;
}

// The alpha (0..255) that `fraction` of a feathered edge shows: with feather, alpha is steepened
// so that up to the edge's floor shows as 0, from 1 - fine::FEATHER_SHOULDER as 1, linearly
// between. The floor is fine::FEATHER_FLOOR where the foreground nearby differs from the screen
// clearly in brightness, fine::FEATHER_FLOOR_CHROMA where it does not.
double feathered(double fraction, double low = fine::FEATHER_FLOOR) {
    const double high = 1.0 - fine::FEATHER_SHOULDER;
    return 255 * std::clamp((fraction - low) / (high - low), 0.0, 1.0);
}

// Each frame below keys, with edge repair off, to the alpha it was made with: the share of its
// paint, or for a feathered hard edge the box filter twice over. Each case says why it keys so,
// and why its tolerance is what it is.
TEST(FineMatteTest, CraftedFramesKeyToTheAlphaTheyWereMadeWith) {
    // Grey as bright as the screen (Rec. 601 luma 137.4 against 137.45).
    constexpr RgbColor SCREEN_BRIGHT_GREY{137, 137, 137};
    // A dark red, and beside it a strand off the line from the screen to it by a fifth of the
    // line's length, but further out than the red on it.
    constexpr RgbColor DARK_RED{150, 30, 30};
    constexpr RgbColor STRAND{195, 34, 26};
    constexpr RgbColor GREY{150, 150, 150};
    // Two parts of a figure on one line from the screen, the outer one 1.8 times as far out.
    constexpr RgbColor INNER{150, 120, 110};
    constexpr RgbColor OUTER{222, 64, 142};
    // A pale foreground with a tinge of the screen (share 0.1), 58 brighter than the screen.
    constexpr RgbColor PALE{188, 201, 188};
    // A white body, and a grey that lies near the line from the screen to it (a third of the
    // line's length off it, at a quarter of the way) but in another direction from the screen.
    constexpr RgbColor WHITE{245, 245, 240};
    constexpr RgbColor MID_GREY{120, 120, 120};
    // A bright screen (luma 195) and a near-black outline (luma 22); skin; dark brown hair.
    constexpr RgbColor BRIGHT_SCREEN{120, 240, 130};
    constexpr RgbColor OUTLINE{20, 22, 28};
    constexpr RgbColor SKIN{225, 170, 140};
    constexpr RgbColor HAIR{70, 45, 30};
    // Box filtered twice: a 3 x 3 box (feather 2) makes a step 1, 1, 1 | 0, 0 into 8/9, 2/3 | 1/3,
    // 1/9 around it; a 5 x 5 one (feather 3) into 24/25, 22/25, 19/25, 15/25 | 10/25, 6/25, 3/25,
    // 1/25; each then shows steepened (feathered).
    const Scene hard_edge = scene(SCREEN_GREEN, {{{0, 0, 32, 48}, SCREEN_BRIGHT_GREY}});
    // The grey is as bright as the screen, so its edge shows with the floor of an edge that only
    // the chroma carries.
    const auto chroma_edge = [](double fraction) {
        return feathered(fraction, fine::FEATHER_FLOOR_CHROMA);
    };
    const Scene half_strip =
        scene(SCREEN_GREEN, {{{8, 0, 20, 48}, SHIRT}, {{28, 0, 4, 48}, SHIRT, 0.5}});
    struct Case {
        const char* name;
        Scene scene;
        int tolerance;
        int feather;
        std::vector<Probe> probes;
        double within;  // of 255
    };
    const std::vector<Case> cases{
        // An even screen and a foreground of one colour beside the strip: the mix is exact but for
        // its rounding to 8 bits, 4 (the mixtures above allow more for faint, dark mixtures).
        {"a strip of shirt half over the screen",
         half_strip,
         75,
         0,
         {{{15, 24}, 255}, {{29, 24}, 127.5}, {{40, 24}, 0}},
         4},
        // The brightness is flat across the edge, so the guided filter fits each window's mean:
        // it is the box filter twice (feather up to 2: 3 x 3, beyond: 5 x 5), steepened. 2 for
        // rounding, which the steepening enlarges to 3.
        {"a hard edge, feather 0", hard_edge, 75, 0,
         along_row(28, {255, 255, 255, 255, 0, 0, 0, 0}), 2},
        {"a hard edge, feather 2", hard_edge, 75, 2,
         along_row(28, {255, 255, chroma_edge(8 / 9.0), chroma_edge(2 / 3.0), chroma_edge(1 / 3.0),
                        chroma_edge(1 / 9.0), 0, 0}),
         3},
        {"a hard edge, feather 3", hard_edge, 75, 3,
         along_row(28, {chroma_edge(24 / 25.0), chroma_edge(22 / 25.0), chroma_edge(19 / 25.0),
                        chroma_edge(15 / 25.0), chroma_edge(10 / 25.0), chroma_edge(6 / 25.0),
                        chroma_edge(3 / 25.0), chroma_edge(1 / 25.0)}),
         3},
        // A screen lit 0.65 in its corner holds 0.65 of the screen's differences there: keyed
        // against the screen's overall colour it would keep 29 % of its alpha. The model is
        // smoothed, so the very corner comes out a little brighter than it is: 8.
        {"a screen lit 0.65 in its corner",
         scene(SCREEN_GREEN, {}, 0.65, {128, 96}),
         75,
         0,
         {{{64, 48}, 0}, {{100, 70}, 0}, {{120, 90}, 0}, {{127, 95}, 0}},
         8},
        // The strip lies on the line from the screen as lit there, which the model has a few
        // levels brighter: 8.
        {"a strip of shirt half over the dark corner",
         scene(SCREEN_GREEN, {{{96, 64, 16, 32}, SHIRT}, {{112, 64, 4, 32}, SHIRT, 0.5}}, 0.65,
               {128, 96}),
         75,
         0,
         {{{100, 85}, 255}, {{113, 85}, 127.5}, {{122, 85}, 0}},
         8},
        // The strand is no mixture of the screen and the red, though it lies near their line; the
        // frame's main colour (the red) places it beyond the red, so it stays opaque.
        {"a strand a pixel wide beside the body",
         scene(SCREEN_GREEN, {{{0, 0, 16, 48}, DARK_RED}, {{18, 4, 1, 40}, STRAND}}), 75, 0,
         along_row(14, {255, 255, 0, 0, 255, 0, 0}), 2},
        // The grey holds no screen (its green stands below its blue), so it stays opaque: it is
        // no faint mixture of the screen and the white, which is the frame's main colour and,
        // the grey strip being too narrow for a colour of its own, also the foreground nearby.
        {"a grey strip between a white body and the screen",
         scene(SCREEN_GREEN, {{{0, 0, 24, 48}, WHITE}, {{24, 0, 4, 48}, MID_GREY}}), 75, 0,
         along_row(22, {255, 255, 255, 255, 255, 255, 0, 0}), 2},
        // Lines two pixels wide are the frame's only foreground, as in a thin ring of light: no
        // block is opaque, so the frame has no main colours to place a pixel against, and the
        // lines stay opaque by their share of screen. 2 for rounding.
        {"lines two pixels wide, and nothing else in front of the screen",
         scene(SCREEN_GREEN, {{{20, 0, 2, 48}, WHITE}, {{0, 20, 64, 2}, WHITE}}),
         75,
         2,
         {{{20, 10}, 255}, {{21, 40}, 255}, {{40, 21}, 255}, {{16, 10}, 0}, {{40, 26}, 0}},
         2},
        // 8 % of screen lies below the opaque clip point (15 % at tolerance 75).
        {"a patch tinted 8 % with the screen inside the body",
         scene(SCREEN_GREEN, {{{8, 4, 48, 40}, GREY}, {{28, 20, 8, 8}, SCREEN_GREEN, 0.08}}),
         75,
         0,
         {{{28, 20}, 255}, {{31, 23}, 255}, {{35, 27}, 255}},
         2},
        // The outer part lies 4 blocks away from the strip, out of reach of the foreground colour
        // nearby, which is the inner part alone; a little of it reaches the inner part's edge: 8.
        {"a strip half over the screen beside a body of two colours",
         scene(SCREEN_GREEN,
               {{{0, 0, 16, 48}, OUTER}, {{16, 0, 16, 48}, INNER}, {{32, 0, 4, 48}, INNER, 0.5}}),
         75, 0, along_row(27, {255, 255, 255, 255, 255, 127.5, 127.5, 127.5, 127.5, 0}), 8},
        // Its share of screen alone would clip the strip to 42 %; its brightness between the
        // screen's and the foreground's says 50 %. 4 as for the shirt's strip.
        {"a strip of a pale foreground with a tinge of the screen",
         scene(SCREEN_GREEN, {{{8, 0, 20, 48}, PALE}, {{28, 0, 4, 48}, PALE, 0.5}}),
         75,
         0,
         {{{20, 24}, 255}, {{29, 24}, 127.5}, {{40, 24}, 0}},
         4},
        // At the default feather, an outline far darker than the screen, two pixels of it half
        // and two a quarter over the screen: in every window of the guided filter the pixels are
        // mixtures of the two, so alpha is a linear function of the brightness and the fit keeps
        // it but for its regularisation, which leans a little to each window's mean: 10 of the
        // steepened values (feathered).
        {"a dark outline over a bright screen",
         scene(BRIGHT_SCREEN, {{{8, 0, 20, 48}, OUTLINE},
                               {{28, 0, 2, 48}, OUTLINE, 0.5},
                               {{30, 0, 2, 48}, OUTLINE, 0.25}}),
         75, 2,
         along_row(26, {255, 255, feathered(0.5), feathered(0.5), feathered(0.25), feathered(0.25),
                        0, 0}),
         10},
        // Skin fading out in two steps of two pixels, three quarters and a quarter over the
        // screen; the skin is 46 brighter than the screen, so its brightness decides: 4 as for
        // the shirt's strip.
        {"a skin-toned edge",
         scene(
             SCREEN_GREEN,
             {{{8, 0, 20, 48}, SKIN}, {{28, 0, 2, 48}, SKIN, 0.75}, {{30, 0, 2, 48}, SKIN, 0.25}}),
         75, 0, along_row(26, {255, 255, 191.25, 191.25, 63.75, 63.75, 0, 0}), 4},
        // A white haze three quarters over the screen, 24 pixels wide beside a white body, at the
        // default feather: alpha stays partial much further than steepening reaches, so the haze
        // keeps the alpha it was made with, where an edge's steepening would show it as 225. 4 as
        // for the shirt's strip.
        {"a wide even haze",
         scene(SCREEN_GREEN, {{{0, 0, 16, 48}, WHITE}, {{16, 0, 24, 48}, WHITE, 0.75}}),
         75,
         2,
         {{{8, 24}, 255},
          {{24, 24}, 191.25},
          {{28, 24}, 191.25},
          {{32, 24}, 191.25},
          {{48, 24}, 0}},
         4},
        // A strand of hair a pixel wide, 0.6 of it over the screen where the screen is lit about
        // 0.75, far from the head (the frame's main colour, against which the strand is placed).
        // The screen model there is smoothed, a few levels off: 10.
        {"a hair strand over an uneven corner",
         scene(SCREEN_GREEN, {{{0, 0, 24, 96}, HAIR}, {{104, 48, 1, 48}, HAIR, 0.6}}, 0.7,
               {128, 96}),
         75,
         0,
         {{{103, 80}, 0},
          {{104, 60}, 153},
          {{104, 80}, 153},
          {{104, 94}, 153},
          {{105, 80}, 0},
          {{12, 80}, 255}},
         10},
    };
    for (const Case& c : cases) {
        const cv::Mat keyed =
            _apply_fine_key(draw(c.scene), c.scene.screen, c.tolerance, c.feather, 0);
        for (const Probe& probe : c.probes) {
            EXPECT_NEAR(keyed.at<cv::Vec4b>(probe.at)[3], probe.alpha, c.within)
                << c.name << " at " << probe.at;
        }
    }
}

TEST(FineMatteTest, ClipPointsThatMeetKeyTheStepTheyTendTo) {
    // From tolerance 250 on the clip points meet at a share of 0.5: below it a pixel is opaque, at
    // or above it transparent. A strip of grey exactly half over the screen holds a share of 0.5
    // to the last bit (the screen's differences are 128, a power of two, and the strip's 64): it
    // keys transparent and the grey beside it opaque, for a grey as bright as the screen and one
    // brighter alike. With feather, the guided filter reads both; it leaves the grey no less
    // opaque than a box filter twice would (15/25 of 255 at its last column, 19/25 and 22/25
    // before it), which is what it does where the grey is as bright as the screen.
    constexpr RgbColor SCREEN{0, 128, 0};
    for (const int grey : {76, 128}) {
        const RgbColor colour{grey, grey, grey};
        const cv::Mat frame =
            draw(scene(SCREEN, {{{0, 0, 16, 48}, colour}, {{16, 0, 4, 48}, colour, 0.5}}));
        for (const int tolerance : {250, 1000}) {
            const std::string name = std::to_string(grey) + " at " + std::to_string(tolerance);
            const cv::Mat hard = _apply_fine_key(frame, SCREEN, tolerance, 0, 0);
            for (int x = 8; x < 24; ++x) {
                EXPECT_EQ(hard.at<cv::Vec4b>(24, x)[3], x < 16 ? 255 : 0) << name << ", " << x;
            }
            const cv::Mat soft = _apply_fine_key(frame, SCREEN, tolerance, 3, 0);
            for (const auto& [x, box] :
                 {std::pair{13, 22 / 25.0}, std::pair{14, 19 / 25.0}, std::pair{15, 15 / 25.0}}) {
                EXPECT_GE(soft.at<cv::Vec4b>(24, x)[3], 255 * box - 2) << name << ", " << x;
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

TEST(FineMatteTest, AMixtureDriftingOffTheLineToTheForegroundChangesItsAlphaStepByStep) {
    // The video's noise moves a soft edge's pixels about the line from the screen to the
    // foreground nearby from frame to frame. A strip half over the screen beside a near-white
    // body is made darker in steps of 2 % of that line's length, away from the line; its alpha
    // must follow step by step, so that noise moves it little, never by a jump where the pixel
    // stops counting as a mixture of the two.
    constexpr RgbColor NEAR_WHITE{225, 235, 240};
    const cv::Vec3d screen(SCREEN_GREEN.blue, SCREEN_GREEN.green, SCREEN_GREEN.red);
    const cv::Vec3d white(NEAR_WHITE.blue, NEAR_WHITE.green, NEAR_WHITE.red);
    const cv::Vec3d span = white - screen;
    // Towards black, with the part along the line taken out.
    cv::Vec3d away = -(cv::Vec3d(1, 1, 1) - span * (cv::Vec3d(1, 1, 1).dot(span) / span.dot(span)));
    away *= cv::norm(span) / cv::norm(away);
    int previous = -1;
    for (int step = 0; step <= 16; ++step) {
        cv::Mat frame(48, 64, CV_8UC4, bgra(SCREEN_GREEN));
        frame(cv::Rect(8, 0, 20, 48)).setTo(bgra(NEAR_WHITE));
        const cv::Vec3d strip = screen + 0.5 * span + 0.02 * step * away;
        frame(cv::Rect(28, 0, 4, 48)).setTo(cv::Scalar(strip[0], strip[1], strip[2], 255));
        const int alpha = _apply_fine_key(frame, SCREEN_GREEN, 75, 0, 0).at<cv::Vec4b>(24, 29)[3];
        if (step == 0) {
            EXPECT_NEAR(alpha, 127.5, 4);
        } else {
            EXPECT_LE(std::abs(alpha - previous), 15) << "at " << 2 * step << " % off the line";
        }
        previous = alpha;
    }
}

TEST(FineMatteTest, NoiseAlongAStraightSoftEdgeIsAveragedOutAndTheEdgeKeepsItsPlace) {
    // A soft edge from a white body to the screen, 9 pixels wide, whose rows alternate 6 % more
    // and less opaque: noise that the brightness carries, so the guided filter alone keeps it.
    // Along the edge each pixel takes the mean of itself and its neighbours above and below,
    // which leaves a third of the alternation; across it, each column keeps the alpha the edge
    // has without the noise.
    constexpr RgbColor WHITE{235, 240, 245};
    const auto edge = [](double step) {
        cv::Mat frame(48, 64, CV_8UC4, bgra(SCREEN_GREEN));
        frame(cv::Rect(0, 0, 24, 48)).setTo(bgra(WHITE));
        for (int y = 0; y < frame.rows; ++y) {
            for (int x = 24; x < 32; ++x) {
                const double alpha = (32 - x) / 9.0 + (y % 2 ? step : -step);
                frame.at<cv::Vec4b>(y, x) =
                    cv::Vec4b(bgra(WHITE) * alpha + bgra(SCREEN_GREEN) * (1 - alpha));
            }
        }
        return _apply_fine_key(frame, SCREEN_GREEN, 75, 2, 0);
    };
    constexpr double STEP = 0.06;
    const cv::Mat noisy = edge(STEP);
    const cv::Mat clean = edge(0);
    // The middle of the edge, where steepening is a straight line that keeps means and steps.
    const double unsmoothed = 255 * 2 * STEP / (1.0 - fine::FEATHER_FLOOR - fine::FEATHER_SHOULDER);
    for (int x = 26; x <= 29; ++x) {
        double mean = 0;
        double clean_mean = 0;
        double alternation = 0;
        for (int y = 8; y < 40; ++y) {
            mean += noisy.at<cv::Vec4b>(y, x)[3] / 32.0;
            clean_mean += clean.at<cv::Vec4b>(y, x)[3] / 32.0;
            alternation +=
                std::abs(noisy.at<cv::Vec4b>(y, x)[3] - noisy.at<cv::Vec4b>(y + 1, x)[3]) / 32.0;
        }
        EXPECT_NEAR(mean, clean_mean, 3) << x;
        EXPECT_LT(alternation, unsmoothed / 2) << x << ": the noise alone makes " << unsmoothed;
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

TEST(FineMatteTest, EdgeRepairRemovesSpecksSmallerThanItsSquareCountingDiagonalNeighbours) {
    // Light specks alone on the screen, each of rectangles that touch at most at a corner: a
    // speck goes with edge repair e when it holds fewer pixels than a square of side 2 e + 1, the
    // pixels that touch at a corner counting as one speck.
    struct Case {
        const char* what;
        int edge_fix;
        std::vector<cv::Rect> speck;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"8 pixels, repair 1", 1, {{40, 20, 2, 4}}, true},
        {"9 pixels, repair 1", 1, {{40, 20, 3, 3}}, false},
        {"6 and 4 pixels touching at a corner, repair 1",
         1,
         {{40, 20, 2, 3}, {42, 23, 2, 2}},
         false},
        {"24 pixels, repair 2", 2, {{40, 20, 4, 6}}, true},
        {"25 pixels, repair 2", 2, {{40, 20, 5, 5}}, false},
        {"20 and 4 pixels touching at a corner, repair 2",
         2,
         {{40, 20, 4, 5}, {44, 25, 2, 2}},
         true},
    };
    for (const Case& c : cases) {
        cv::Mat frame(64, 96, CV_8UC4, bgra(SCREEN_GREEN));
        frame(cv::Rect(4, 4, 16, 56)).setTo(bgra(SHIRT));  // a body, so that a foreground is known
        for (const cv::Rect& part : c.speck) {
            frame(part).setTo(bgra({235, 225, 200}));
        }
        const cv::Mat keyed = _apply_fine_key(frame, SCREEN_GREEN, 75, 0, c.edge_fix);
        for (const cv::Rect& part : c.speck) {
            EXPECT_EQ(keyed.at<cv::Vec4b>(part.y, part.x)[3], c.removed ? 0 : 255) << c.what;
        }
    }
}

TEST(FineMatteTest, AScreenWithoutAStrongestChannelIsKeyedAsTheStandardKeyerKeysIt) {
    // Nothing tells a grey screen from a grey foreground by colour difference.
    const cv::Mat frame = mixture_frame({128, 128, 128}, SHIRT, 0.5);
    const cv::Mat fine = _apply_fine_key(frame, {128, 128, 128}, 40, 2, 1);
    const cv::Mat standard = _apply_chroma_key(frame, {128, 128, 128}, 40, 2, 1);
    EXPECT_EQ(cv::norm(fine, standard, cv::NORM_INF), 0);
}

TEST(FineSteadyTest, StillPixelsTakeTheMeanOfTheirNeighboursAndMovingOnesKeepTheirOwn) {
    // Grey frames equal but for the columns below, so the typical difference is the least there
    // is: neighbours up to 2 * STILL_MIN_NOISE levels apart weigh as much as the frame itself,
    // from twice that nothing. Each case stands in a column of the first 16 pixels and again in
    // the last few, which a row's vector steps do not reach.
    ASSERT_EQ(fine::STILL_NOISE_FACTOR * fine::STILL_MIN_NOISE, 4);
    struct Case {
        int before;  // the neighbours' step from the frame's 100 levels
        int after;
        int expected;  // the steadied level, or -1 for strictly between 100 and the mean
    };
    const Case cases[] = {
        {0, 0, 100},     // unchanged
        {3, 3, 102},     // still: the mean of 100, 103 and 103
        {3, -3, 100},    // still, noise either way
        {8, 8, 100},     // moving: the frame's own
        {-30, 30, 100},  // moving either way
        {2, 20, 101},    // one still, one moving: the mean of the frame and the still one
        {6, 6, -1},      // between still and moving: part of the way to the mean
    };
    constexpr int width = 40;
    constexpr int tail = 32;  // the first column past the vector steps of 16
    // Tall enough for a row of the sparse grid that the typical difference is measured on.
    cv::Mat frame(fine::STILL_SAMPLE_STEP, width, CV_8UC4, cv::Scalar(100, 100, 100, 255));
    for (int x = 0; x < width; ++x) {
        frame.at<cv::Vec4b>(1, x)[3] = static_cast<uchar>(x * 6);
    }
    cv::Mat before = frame.clone();
    cv::Mat after = frame.clone();
    const auto set_column = [](cv::Mat& image, int x, int level) {
        for (int y = 0; y < image.rows; ++y) {
            cv::Vec4b& pixel = image.at<cv::Vec4b>(y, x);
            pixel[0] = pixel[1] = pixel[2] = static_cast<uchar>(level);
        }
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        for (const int x : {i, tail + i}) {
            set_column(before, x, 100 + cases[i].before);
            set_column(after, x, 100 + cases[i].after);
        }
    }
    const cv::Mat steadied = fine::steadied_frame(frame, {before, after});
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        for (const int x : {i, tail + i}) {
            for (int y = 0; y < frame.rows; ++y) {
                const cv::Vec4b pixel = steadied.at<cv::Vec4b>(y, x);
                EXPECT_EQ(pixel[0], pixel[2]) << i;
                if (cases[i].expected >= 0) {
                    EXPECT_EQ(pixel[1], cases[i].expected) << "case " << i << ", column " << x;
                } else {
                    EXPECT_GT(pixel[1], 100) << i;
                    EXPECT_LT(pixel[1], 104) << i;
                }
            }
        }
    }
    // The pixels past the cases, and every pixel's alpha, are the frame's own.
    EXPECT_EQ(cv::norm(steadied.colRange(8, tail), frame.colRange(8, tail), cv::NORM_INF), 0);
    std::vector<cv::Mat> alphas(2);
    cv::extractChannel(steadied, alphas[0], 3);
    cv::extractChannel(frame, alphas[1], 3);
    EXPECT_EQ(cv::norm(alphas[0], alphas[1], cv::NORM_INF), 0);
    // A neighbour of another size takes no part.
    EXPECT_EQ(cv::norm(fine::steadied_frame(frame, {cv::Mat(3, 41, CV_8UC4, cv::Scalar::all(0))}),
                       frame, cv::NORM_INF),
              0);
}

// `count` frames of a red figure whose soft edge (8 pixels wide from column `edge`) stands on the
// screen, each with fresh noise of up to `noise` levels in every channel.
std::vector<cv::Mat> edge_frames(const std::vector<int>& edges, int noise) {
    cv::RNG random(7);
    std::vector<cv::Mat> frames;
    for (const int edge : edges) {
        cv::Mat frame(48, 96, CV_8UC4);
        for (int y = 0; y < frame.rows; ++y) {
            for (int x = 0; x < frame.cols; ++x) {
                const double alpha = std::clamp((edge + 8 - x) / 8.0, 0.0, 1.0);
                const RgbColor mixed{
                    static_cast<int>(SHIRT.red * alpha + SCREEN_GREEN.red * (1 - alpha)),
                    static_cast<int>(SHIRT.green * alpha + SCREEN_GREEN.green * (1 - alpha)),
                    static_cast<int>(SHIRT.blue * alpha + SCREEN_GREEN.blue * (1 - alpha))};
                const auto noisy = [&](int level) {
                    return cv::saturate_cast<uchar>(level + random.uniform(-noise, noise + 1));
                };
                frame.at<cv::Vec4b>(y, x) = {noisy(mixed.blue), noisy(mixed.green),
                                             noisy(mixed.red), 255};
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

TEST(FineSteadyTest, NeighboursSteadyAStillEdgeAndLeaveAMovingOneAlone) {
    // Still and noisy: the mean change of alpha from frame to frame on the edge's columns.
    const std::vector<cv::Mat> still = edge_frames({40, 40, 40, 40, 40}, 6);
    const auto flicker = [&](bool steadied) {
        std::vector<cv::Mat> alphas;
        for (std::size_t i = 1; i + 1 < still.size(); ++i) {
            const std::vector<cv::Mat> neighbours{still[i - 1], still[i + 1]};
            const cv::Mat keyed = _apply_fine_key(still[i], SCREEN_GREEN, 75, 2, 1,
                                                  steadied ? neighbours : std::vector<cv::Mat>{});
            alphas.emplace_back();
            cv::extractChannel(keyed(cv::Rect(36, 0, 16, 48)), alphas.back(), 3);
        }
        double change = 0;
        for (std::size_t i = 1; i < alphas.size(); ++i) {
            change += cv::norm(alphas[i], alphas[i - 1], cv::NORM_L1) / double(alphas[i].total());
        }
        return change / double(alphas.size() - 1);
    };
    const double alone = flicker(false);
    EXPECT_GT(alone, 1.0);  // the noise moves the edge's alpha at all
    EXPECT_LT(flicker(true), 0.75 * alone);

    // Moving and clean: every pixel either stands still or moves far, so the frame keys exactly
    // as it does alone, with no trace of where the edge was or will be.
    const std::vector<cv::Mat> moving = edge_frames({30, 40, 50}, 0);
    const cv::Mat alone_keyed = _apply_fine_key(moving[1], SCREEN_GREEN, 75, 2, 1);
    const cv::Mat steadied_keyed =
        _apply_fine_key(moving[1], SCREEN_GREEN, 75, 2, 1, {moving[0], moving[2]});
    EXPECT_EQ(cv::norm(steadied_keyed, alone_keyed, cv::NORM_INF), 0);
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

TEST_F(FineStageTest, SteadiesEachFrameAgainstTheFramesBeforeAndAfterIt) {
    // Up to two frames each way, within the clip.
    const std::vector<cv::Mat> frames = edge_frames({40, 40, 40, 40, 40, 40, 40, 40}, 6);
    FrameList paths;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        paths.push_back(dir_ / numbered_png_name(static_cast<long long>(i) + 1));
        write_png(paths.back(), frames[i]);
    }
    ConvertConfig config("a.mp4", "out");
    config.matte = MatteMethod::fine;
    config.background_mode = BackgroundMode::custom;
    config.custom_color = SCREEN_GREEN;
    const FrameList written =
        chroma_key_frames(paths, dir_ / "alpha", config, reports_.on_progress(), reports_.on_log());
    KeySettings settings = key_settings_of(config);
    settings.screen = SCREEN_GREEN;
    const std::vector<std::vector<std::size_t>> neighbours = {
        {1, 2},       {0, 2, 3},    {1, 3, 0, 4}, {2, 4, 1, 5},
        {3, 5, 2, 6}, {4, 6, 3, 7}, {5, 7, 4},    {6, 5},
    };
    ASSERT_EQ(written.size(), frames.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::vector<cv::Mat> around;
        for (const std::size_t other : neighbours[i]) {
            around.push_back(frames[other]);
        }
        EXPECT_EQ(cv::norm(read_image(written[i]), remove_background(frames[i], settings, around),
                           cv::NORM_INF),
                  0)
            << i;
    }
    // Alone, or with only the frames just before and after it, a frame keys otherwise: each
    // further neighbour made a difference.
    const cv::Mat middle = read_image(written[3]);
    EXPECT_GT(cv::norm(remove_background(frames[3], settings), middle, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(remove_background(frames[3], settings, {frames[2], frames[4]}), middle,
                       cv::NORM_INF),
              0);
}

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
