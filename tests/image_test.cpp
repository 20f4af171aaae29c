// The image helpers that the stages share: the body box, compositing and the Lanczos resample.
#include "cliptile/image.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/standard_key.h"

namespace cliptile {
namespace {

// Checks the helpers that find a body's box, lay one BGRA image over another and resize, on small
// images built in memory, with no files read or written. Expected values come from three places:
// numbers worked out by hand, a pixel-by-pixel rule restated in the test, or a second resize
// function that has to agree exactly. Pixels are in B, G, R, A order with straight alpha, so a
// transparent pixel can still hold a colour, and several tests depend on that. No test relies on
// another having run.
cv::Mat transparent(int width, int height) {
    return cv::Mat(height, width, CV_8UC4, cv::Scalar::all(0));
}

// The fixed seed gives the same pixels on each run, so a failure can be repeated. The upper bound
// is exclusive, so values run from 0 to 255, and alpha is as random as the colours.
cv::Mat random_bgra(int width, int height, int seed) {
    cv::Mat image(height, width, CV_8UC4);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

TEST(ImageTest, AlphaBoxHoldsEveryPixelAboveZero) {
    cv::Mat image = transparent(20, 10);
    image.setTo(cv::Scalar(0, 255, 0, 0));  // colour alone never counts
    EXPECT_EQ(find_alpha_bbox(image), std::nullopt);

    // Alpha 1 is already enough. The right and bottom of the box are exclusive: the single pixel
    // at column 5, row 3 gives 5, 3, 6, 4.
    image.at<cv::Vec4b>(3, 5)[3] = 1;
    EXPECT_EQ(find_alpha_bbox(image), (BBox{5, 3, 6, 4}));
    image.at<cv::Vec4b>(9, 0)[3] = 255;
    EXPECT_EQ(find_alpha_bbox(image), (BBox{0, 3, 6, 10}));
    image.at<cv::Vec4b>(0, 19)[3] = 7;
    EXPECT_EQ(find_alpha_bbox(image), (BBox{0, 0, 20, 10}));
}

TEST(ImageTest, CompositingCopiesOntoEmptyCanvasAndCutsTheOutside) {
    const cv::Mat source = random_bgra(6, 5, 1);
    struct Case {
        cv::Point offset;
        cv::Rect visible;  // the part of the source that lands on the 10 x 8 canvas
    };
    // The second case puts the source's corner 2 columns left of and 3 rows above the canvas,
    // leaving 6 - 2 = 4 columns and 5 - 3 = 2 rows from (2, 3). The third leaves 10 - 7 = 3
    // columns and 8 - 6 = 2 rows. The last two miss the canvas by touching its edge only, and must
    // neither write nor fail.
    const Case cases[] = {
        {{2, 1}, {0, 0, 6, 5}},  {{-2, -3}, {2, 3, 4, 2}}, {{7, 6}, {0, 0, 3, 2}},
        {{-6, 0}, {0, 0, 0, 0}}, {{10, 8}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        cv::Mat canvas = transparent(10, 8);
        composite_over(canvas, source, c.offset);
        for (int y = 0; y < canvas.rows; ++y) {
            for (int x = 0; x < canvas.cols; ++x) {
                const cv::Point from(x - c.offset.x, y - c.offset.y);
                cv::Vec4b expected{0, 0, 0, 0};
                // A source pixel with alpha 0 has a random colour here, which must not reach the
                // canvas: the expected value stays all zero.
                if (c.visible.contains(from) && source.at<cv::Vec4b>(from)[3] > 0) {
                    expected = source.at<cv::Vec4b>(from);
                }
                ASSERT_EQ(canvas.at<cv::Vec4b>(y, x), expected)
                    << "offset " << c.offset << " at " << x << "," << y;
            }
        }
    }
}

TEST(ImageTest, CompositingBlendsStraightAlpha) {
    cv::Mat canvas(1, 3, CV_8UC4, cv::Scalar(200, 0, 0, 255));
    canvas.at<cv::Vec4b>(0, 2) = {200, 0, 0, 102};
    cv::Mat source(1, 3, CV_8UC4, cv::Scalar(0, 0, 255, 51));
    source.at<cv::Vec4b>(0, 1) = {0, 0, 255, 0};
    composite_over(canvas, source, {0, 0});
    // 20 % red over opaque blue; nothing over opaque blue; 20 % red over 40 % blue gives alpha
    // 0.2 + 0.4 * 0.8 = 0.52 with colour (0.2 red + 0.32 blue) / 0.52.
    EXPECT_EQ(canvas.at<cv::Vec4b>(0, 0), (cv::Vec4b{160, 0, 51, 255}));
    EXPECT_EQ(canvas.at<cv::Vec4b>(0, 1), (cv::Vec4b{200, 0, 0, 255}));
    EXPECT_EQ(canvas.at<cv::Vec4b>(0, 2), (cv::Vec4b{123, 0, 98, 133}));
}

TEST(ImageTest, ResampleToTheSameSizeKeepsEveryPixel) {
    const cv::Mat image = random_bgra(37, 23, 2);
    // Exact equality also covers pixels with low alpha, whose colours would not survive being
    // multiplied by alpha and divided again in 8 bits.
    const cv::Mat same = resize_lanczos(image, image.size());
    EXPECT_EQ(cv::norm(image, same, cv::NORM_INF), 0);
}

TEST(ImageTest, GreyResampleGivesTheOpaqueColourResampleValueForValue) {
    cv::Mat grey(57, 83, CV_8UC1);
    cv::randu(grey, 0, 256);
    grey.colRange(30, 40).setTo(0);  // a black band, whose edges ring below 0
    cv::Mat opaque;
    cv::cvtColor(grey, opaque, cv::COLOR_GRAY2BGRA);
    // In order: unchanged, both sides larger, both smaller, one larger with one smaller, height
    // only, width only. Each axis is thus tried growing, shrinking and untouched.
    const cv::Size sizes[] = {{83, 57}, {160, 90}, {31, 19}, {120, 40}, {83, 200}, {40, 57}};
    for (const cv::Size size : sizes) {
        cv::Mat expected;
        // Channel 0 can stand for the whole picture, since the conversion from grey made blue,
        // green and red equal.
        cv::extractChannel(resize_lanczos(opaque, size), expected, 0);
        const cv::Mat resized = resize_lanczos_grey(grey, size);
        ASSERT_EQ(resized.size(), size);
        EXPECT_EQ(cv::norm(resized, expected, cv::NORM_INF), 0) << size;
    }
}

TEST(ImageTest, OpaqueResampleGivesTheOpaqueCopysResampleValueForValue) {
    const cv::Mat image = random_bgra(83, 57, 3);  // its alpha is not 255, and is not used
    cv::Mat opaque = image.clone();
    opaque.forEach<cv::Vec4b>([](cv::Vec4b& pixel, const int*) { pixel[3] = 255; });
    const cv::Size sizes[] = {{83, 57}, {160, 90}, {31, 19}, {120, 40}, {83, 200}, {40, 57}};
    for (const cv::Size size : sizes) {
        cv::Mat expected;
        cv::cvtColor(resize_lanczos(opaque, size), expected, cv::COLOR_BGRA2BGR);
        const cv::Mat resized = resize_lanczos_opaque(image, size);
        // The norm below needs equal types, so the three-channel result is asserted before it.
        ASSERT_EQ(resized.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(resized, expected, cv::NORM_INF), 0) << size;
    }
}

TEST(ImageTest, ResampleAveragesAwayDetailFinerThanTheNewPixels) {
    cv::Mat board(64, 64, CV_8UC4);
    for (int y = 0; y < board.rows; ++y) {
        for (int x = 0; x < board.cols; ++x) {
            board.at<cv::Vec4b>(y, x) =
                (x + y) % 2 ? cv::Vec4b{255, 255, 255, 255} : cv::Vec4b{0, 0, 0, 255};
        }
    }
    // The last size keeps all 64 rows, so the averaging there has to come from the width alone.
    for (const cv::Size size : {cv::Size(16, 16), cv::Size(13, 21), cv::Size(5, 64)}) {
        const cv::Mat small = resize_lanczos(board, size);
        ASSERT_EQ(small.size(), size);
        cv::Mat colour;
        cv::Mat alpha;
        cv::cvtColor(small, colour, cv::COLOR_BGRA2BGR);
        cv::extractChannel(small, alpha, 3);
        double low = 0;
        double high = 0;
        // Seen as one channel, the minimum and maximum span all three colours. The board's mean is
        // 127.5, so 122 to 133 allows about 5 levels of ripple; picking single pixels instead of
        // averaging would give 0 or 255.
        cv::minMaxLoc(colour.reshape(1), &low, &high);
        EXPECT_GE(low, 122) << size << ": flat grey";
        EXPECT_LE(high, 133) << size << ": flat grey";
        cv::minMaxLoc(alpha, &low, &high);
        EXPECT_EQ(low, 255) << size;
    }
}

TEST(ImageTest, ResampleNeverBleedsTheKeyColourIntoTheBody) {
    // A red disc keyed out of green with a hard edge: the transparent pixels keep pure green.
    cv::Mat frame(300, 240, CV_8UC4, cv::Scalar(0, 255, 0, 255));
    cv::circle(frame, {120, 150}, 90, cv::Scalar(30, 20, 200, 255), cv::FILLED, cv::LINE_8);
    const cv::Mat keyed = _apply_chroma_key(frame, {0, 255, 0}, 75, 0, 0);
    // The rest of the test means something only if the hidden colour really is green, so this is
    // asserted first.
    ASSERT_EQ(keyed.at<cv::Vec4b>(0, 0), (cv::Vec4b{0, 255, 0, 0}));

    for (const cv::Size size : {cv::Size(60, 75), cv::Size(47, 61), cv::Size(300, 380)}) {
        const cv::Mat resized = resize_lanczos(keyed, size);
        int edge_pixels = 0;
        for (int y = 0; y < resized.rows; ++y) {
            for (int x = 0; x < resized.cols; ++x) {
                const cv::Vec4b pixel = resized.at<cv::Vec4b>(y, x);
                if (pixel[3] == 0) {
                    ASSERT_EQ(pixel, (cv::Vec4b{0, 0, 0, 0})) << size << " at " << x << "," << y;
                    continue;
                }
                edge_pixels += pixel[3] < 255;
                // The disc has green 20 and red 200. An edge pixel mixed half and half with the
                // hidden green would have green 137 and red 100, and fail here.
                ASSERT_LE(pixel[1], pixel[2]) << size << " at " << x << "," << y;
            }
        }
        EXPECT_GT(edge_pixels, 0) << size << ": the edge is antialiased";
    }
}

}  // namespace
}  // namespace cliptile
