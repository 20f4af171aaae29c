// The packed layout: trimming, shared rectangles, the packer's rules and limits, and the pixels
// of a drawn page.
#include "cliptile/packing.h"

#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "cliptile/errors.h"

#include "test_support.h"

namespace cliptile {
namespace {

ConvertConfig packing(int max_size, int extrude, int padding, bool power_of_two = false) {
    ConvertConfig config("walk.mp4", "out");
    config.layout = SheetLayout::packed;
    config.max_size = max_size;
    config.extrude = extrude;
    config.padding = padding;
    config.power_of_two = power_of_two;
    return config;
}

// A transparent cell with `body` drawn in shades of `colour`, with a transparent hole and a faint
// pixel in it when it is large enough, the way the normalized frames hold their bodies: every
// pixel with alpha 0 is (0, 0, 0, 0).
cv::Mat body_frame(cv::Size cell, cv::Rect body, cv::Vec3b colour) {
    cv::Mat frame(cell, CV_8UC4, cv::Scalar::all(0));
    for (int y = body.y; y < body.br().y; ++y) {
        for (int x = body.x; x < body.br().x; ++x) {
            frame.at<cv::Vec4b>(y, x) = {static_cast<uchar>(colour[0] + 3 * (x - body.x)),
                                         static_cast<uchar>(colour[1] + 5 * (y - body.y)),
                                         colour[2], static_cast<uchar>(200 + x - body.x)};
        }
    }
    if (body.width >= 4 && body.height >= 4) {
        frame.at<cv::Vec4b>(body.y + 1, body.x + 2) = {0, 0, 0, 0};
        frame.at<cv::Vec4b>(body.br().y - 1, body.x)[3] = 1;
    }
    return frame;
}

std::vector<TrimmedFrame> trimmed(const std::vector<cv::Mat>& frames) {
    std::vector<TrimmedFrame> cut;
    for (const cv::Mat& frame : frames) {
        cut.push_back(trim_frame(frame));
    }
    return cut;
}

TEST(TrimTest, CutsToTheVisibleBoxAndKeepsItsOffset) {
    struct Case {
        std::vector<std::pair<cv::Point, uchar>> visible;  // pixels and their alpha
        cv::Point offset;
        cv::Size size;
    };
    const Case cases[] = {
        {{{{2, 1}, 255}, {{5, 3}, 1}}, {2, 1}, {4, 3}},  // a faint pixel counts
        {{{{0, 0}, 255}}, {0, 0}, {1, 1}},
        {{{{7, 5}, 9}}, {7, 5}, {1, 1}},
        {{{{0, 5}, 30}, {{7, 0}, 30}}, {0, 0}, {8, 6}},
        {{}, {0, 0}, {1, 1}},  // blank: one transparent pixel
    };
    for (const Case& c : cases) {
        cv::Mat frame(6, 8, CV_8UC4, cv::Scalar::all(0));
        for (const auto& [at, alpha] : c.visible) {
            frame.at<cv::Vec4b>(at) = {10, 20, 30, alpha};
        }
        const TrimmedFrame cut = trim_frame(frame);
        EXPECT_EQ(cut.offset, c.offset) << c.visible.size();
        ASSERT_EQ(cut.pixels.size(), c.size) << c.visible.size();
        ASSERT_EQ(cut.pixels.type(), CV_8UC4);
        EXPECT_EQ(cv::norm(cut.pixels, frame(cv::Rect(c.offset, c.size)), cv::NORM_INF), 0);
    }
}

TEST(PackTest, IdenticalTrimmedPixelsShareOneRectangle) {
    const cv::Size cell(16, 12);
    const cv::Mat a = body_frame(cell, {1, 1, 4, 6}, {200, 10, 10});
    cv::Mat one_off = a.clone();
    one_off.at<cv::Vec4b>(3, 3)[2] += 1;
    // The same body elsewhere in its cell, and the same bytes in another shape.
    const cv::Mat moved = body_frame(cell, {9, 4, 4, 6}, {200, 10, 10});
    cv::Mat reshaped(cell, CV_8UC4, cv::Scalar::all(0));
    trim_frame(a).pixels.clone().reshape(4, 4).copyTo(reshaped(cv::Rect(2, 2, 6, 4)));
    const cv::Mat blank(cell, CV_8UC4, cv::Scalar::all(0));
    const std::vector<TrimmedFrame> frames = trimmed({a, one_off, moved, reshaped, blank, blank});

    std::vector<cv::Mat> pixels;
    for (const TrimmedFrame& frame : frames) {
        pixels.push_back(frame.pixels);
    }
    EXPECT_EQ(first_identical(pixels), (std::vector<std::size_t>{0, 1, 0, 3, 4, 4}));

    const PackedLayout layout = pack_frames(frames, cell, packing(64, 1, 2));
    ASSERT_EQ(layout.frames.size(), 6u);
    EXPECT_EQ(layout.cell, cell);
    EXPECT_EQ(layout.frames[2].rect, layout.frames[0].rect);
    EXPECT_EQ(layout.frames[2].page, layout.frames[0].page);
    EXPECT_EQ(layout.frames[0].offset, cv::Point(1, 1));
    EXPECT_EQ(layout.frames[2].offset, cv::Point(9, 4)) << "a shared rectangle keeps its offset";
    EXPECT_EQ(layout.frames[5].rect, layout.frames[4].rect);
    EXPECT_EQ(layout.frames[4].rect.size(), cv::Size(1, 1));
    EXPECT_EQ(layout.frames[4].offset, cv::Point(0, 0));
    for (const std::size_t distinct : {1, 3, 4}) {
        EXPECT_NE(layout.frames[distinct].rect, layout.frames[0].rect) << distinct;
    }
}

TEST(PackTest, PlacesEveryRectangleInsideItsPageAndApart) {
    struct Case {
        ConvertConfig config;
        int largest;  // the largest side drawn
    };
    const Case cases[] = {
        {packing(4096, 1, 2), 300}, {packing(200, 0, 0), 120}, {packing(300, 3, 5, true), 90},
        {packing(64, 16, 0), 32},   {packing(100, 0, 16), 68}, {packing(64, 2, 3, true), 50},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        const ConvertConfig& config = c.config;
        const std::string label =
            std::to_string(config.max_size) + " e" + std::to_string(config.extrude) + " p" +
            std::to_string(config.padding) + (config.power_of_two ? " pot" : "");
        std::uniform_int_distribution<int> side(1, c.largest);
        std::vector<cv::Size> sizes;
        for (int i = 0; i < 80; ++i) {
            sizes.emplace_back(side(random), side(random));
        }
        const RectPacking packed = pack_rects(sizes, config);
        ASSERT_EQ(packed.page.size(), sizes.size()) << label;
        ASSERT_EQ(packed.position.size(), sizes.size()) << label;
        EXPECT_TRUE(std::is_sorted(packed.page.begin(), packed.page.end())) << label;
        EXPECT_EQ(packed.page.front(), 0) << label;
        EXPECT_EQ(packed.page.back() + 1, static_cast<int>(packed.pages.size())) << label;
        for (const cv::Size& page : packed.pages) {
            EXPECT_LE(std::max(page.width, page.height), page_side_limit(config)) << label;
            if (config.power_of_two) {
                EXPECT_TRUE(std::has_single_bit(static_cast<unsigned>(page.width)) &&
                            std::has_single_bit(static_cast<unsigned>(page.height)))
                    << label << ": " << page;
            }
        }
        const int e = config.extrude;
        const int p = config.padding;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const cv::Rect extruded =
                cv::Rect(packed.position[i], sizes[i]) + cv::Point(-e, -e) + cv::Size(2 * e, 2 * e);
            const cv::Rect page({0, 0}, packed.pages[packed.page[i]]);
            const cv::Rect inner = page + cv::Point(p, p) - cv::Size(2 * p, 2 * p);
            EXPECT_EQ(extruded & inner, extruded) << label << ": " << i << " within the border";
            for (std::size_t j = 0; j < i; ++j) {
                if (packed.page[j] != packed.page[i]) {
                    continue;
                }
                const cv::Rect other = cv::Rect(packed.position[j], sizes[j]) +
                                       cv::Point(-e - p, -e - p) +
                                       cv::Size(2 * (e + p), 2 * (e + p));
                EXPECT_TRUE((extruded & other).empty())
                    << label << ": " << i << " and " << j << " closer than 2 x extrude + padding";
            }
        }
    }
}

TEST(PackTest, PagesTakeRunsInFrameOrderAndHugTheirFrames) {
    struct Case {
        const char* what;
        ConvertConfig config;
        std::vector<cv::Size> sizes;
        std::vector<int> page;
        std::vector<cv::Size> pages;
    };
    const std::vector<cv::Size> nine(9, cv::Size(26, 26));  // 30 x 30 with extrusion and padding
    const Case cases[] = {
        {"four a page",
         packing(64, 1, 2),
         nine,
         {0, 0, 0, 0, 1, 1, 1, 1, 2},
         {{62, 62}, {62, 62}, {32, 32}}},
        {"four a page, power of two",
         packing(64, 1, 2, true),
         nine,
         {0, 0, 0, 0, 1, 1, 1, 1, 2},
         {{64, 64}, {64, 64}, {32, 32}}},
        {"a small frame stays with its run",
         packing(64, 0, 0),
         {{64, 40}, {64, 40}, {10, 10}},
         {0, 1, 1},
         {{64, 40}, {64, 50}}},
        {"four squares fill the page",
         packing(100, 0, 0),
         std::vector<cv::Size>(4, {50, 50}),
         {0, 0, 0, 0},
         {{100, 100}}},
        {"a blank frame", packing(4096, 1, 2), {{1, 1}}, {0}, {{7, 7}}},
        {"a blank frame, power of two", packing(4096, 1, 2, true), {{1, 1}}, {0}, {{8, 8}}},
        {"a limit not a power of two",
         packing(100, 0, 2, true),
         {{60, 60}, {60, 60}},
         {0, 1},
         {{64, 64}, {64, 64}}},
    };
    for (const Case& c : cases) {
        const RectPacking packed = pack_rects(c.sizes, c.config);
        EXPECT_EQ(packed.page, c.page) << c.what;
        EXPECT_EQ(packed.pages, c.pages) << c.what;
    }
}

TEST(PackTest, AFrameTooLargeForAPageIsRefused) {
    struct Case {
        ConvertConfig config;
        cv::Size trimmed;
        std::string message;  // empty: it fits
    };
    const std::string advice =
        ". Use a larger page size, a smaller sprite size or scale, or less extrusion or padding.";
    const Case cases[] = {
        {packing(64, 1, 2),
         {59, 10},
         "Frame 0002.png is 59 x 10 pixels once trimmed and needs 65 x 16 with its extrusion and "
         "padding, more than a page of at most 64 x 64 holds" +
             advice},
        {packing(64, 1, 2), {58, 58}, ""},
        {packing(100, 0, 0, true),
         {10, 65},
         "Frame 0002.png is 10 x 65 pixels once trimmed and needs 10 x 65 with its extrusion and "
         "padding, more than a page of at most 64 x 64 holds (power-of-two sides within 100)" +
             advice},
        {packing(100, 0, 0, true), {64, 64}, ""},
        {packing(16384, 16, 16),
         {16321, 1},
         "Frame 0002.png is 16321 x 1 pixels once trimmed and needs 16385 x 65 with its extrusion "
         "and padding, more than a page of at most 16384 x 16384 holds" +
             advice},
    };
    for (const Case& c : cases) {
        const std::vector<TrimmedFrame> frames = {
            {cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 255)), {0, 0}},
            {cv::Mat(c.trimmed, CV_8UC4, cv::Scalar(4, 5, 6, 255)), {0, 0}},
        };
        if (c.message.empty()) {
            const PackedLayout layout = pack_frames(frames, c.trimmed, c.config);
            EXPECT_EQ(layout.frames[1].rect.size(), c.trimmed);
            EXPECT_EQ(layout.pages.back(),
                      cv::Size(page_side_limit(c.config), page_side_limit(c.config)));
        } else {
            EXPECT_THROW_MSG(pack_frames(frames, c.trimmed, c.config), BadValueError, c.message);
        }
    }
}

// The least squared distance from (x, y) to a visible texel of `page`, and whether one at that
// distance has `colour`.
bool nearest_visible_has_colour(const cv::Mat& page, int x, int y, cv::Vec3b colour) {
    long long least = -1;
    bool found = false;
    for (int v = 0; v < page.rows; ++v) {
        for (int u = 0; u < page.cols; ++u) {
            const cv::Vec4b texel = page.at<cv::Vec4b>(v, u);
            if (texel[3] == 0) {
                continue;
            }
            const long long distance =
                static_cast<long long>(u - x) * (u - x) + static_cast<long long>(v - y) * (v - y);
            const bool same = cv::Vec3b(texel[0], texel[1], texel[2]) == colour;
            if (least < 0 || distance < least) {
                least = distance;
                found = same;
            } else if (distance == least) {
                found = found || same;
            }
        }
    }
    return found;
}

TEST(PageTest, FramesExtrusionPaddingAndBledColours) {
    const cv::Size cell(40, 36);
    const std::vector<cv::Mat> frames = {
        body_frame(cell, {2, 3, 20, 22}, {200, 0, 0}),
        body_frame(cell, {0, 0, 40, 36}, {0, 80, 0}),
        body_frame(cell, {33, 30, 6, 5}, {0, 0, 220}),
        cv::Mat(cell, CV_8UC4, cv::Scalar::all(0)),
        body_frame(cell, {5, 1, 30, 33}, {90, 90, 0}),
        body_frame(cell, {2, 3, 20, 22}, {200, 0, 0}),
        body_frame(cell, {7, 9, 1, 1}, {0, 120, 120}),
        body_frame(cell, {11, 2, 12, 30}, {40, 0, 140}),
    };
    const std::vector<TrimmedFrame> cut = trimmed(frames);
    const ConvertConfig config = packing(64, 2, 3);
    const int e = config.extrude;
    const PackedLayout layout = pack_frames(cut, cell, config);
    ASSERT_GE(layout.pages.size(), 3u);

    for (int p = 0; p < static_cast<int>(layout.pages.size()); ++p) {
        const cv::Mat page = draw_page(layout, p, cut, e);
        ASSERT_EQ(page.type(), CV_8UC4);
        ASSERT_EQ(page.size(), layout.pages[p]);
        cv::Mat covered(page.size(), CV_8U, cv::Scalar(0));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const PackedFrame& frame = layout.frames[i];
            if (frame.page != p) {
                continue;
            }
            // The frame drawn from its rectangle at its offset is the normalized frame.
            cv::Mat rebuilt(cell, CV_8UC4, cv::Scalar::all(0));
            page(frame.rect).copyTo(rebuilt(cv::Rect(frame.offset, frame.rect.size())));
            EXPECT_TRUE(testing::same_visible_pixels(rebuilt, frames[i])) << "frame " << i;
            // Each texel of the ring repeats the rectangle's edge texel nearest it.
            const cv::Rect ring = frame.rect + cv::Point(-e, -e) + cv::Size(2 * e, 2 * e);
            covered(ring).setTo(1);
            for (int y = ring.y; y < ring.br().y; ++y) {
                for (int x = ring.x; x < ring.br().x; ++x) {
                    const cv::Point edge(std::clamp(x, frame.rect.x, frame.rect.br().x - 1),
                                         std::clamp(y, frame.rect.y, frame.rect.br().y - 1));
                    const cv::Vec4b texel = page.at<cv::Vec4b>(y, x);
                    const cv::Vec4b source = page.at<cv::Vec4b>(edge);
                    EXPECT_EQ(texel[3], source[3]) << "frame " << i << " at " << x << "," << y;
                    if (source[3] != 0) {
                        EXPECT_EQ(texel, source) << "frame " << i << " at " << x << "," << y;
                    }
                }
            }
        }
        for (int y = 0; y < page.rows; ++y) {
            for (int x = 0; x < page.cols; ++x) {
                const cv::Vec4b texel = page.at<cv::Vec4b>(y, x);
                if (covered.at<uchar>(y, x) == 0) {
                    ASSERT_EQ(texel[3], 0) << "padding at " << x << "," << y << " on page " << p;
                }
                if (texel[3] == 0) {
                    ASSERT_TRUE(
                        nearest_visible_has_colour(page, x, y, {texel[0], texel[1], texel[2]}))
                        << "bled colour at " << x << "," << y << " on page " << p;
                }
            }
        }
    }

    // A page of blank frames has nothing to bleed.
    const std::vector<TrimmedFrame> blank = trimmed({frames[3]});
    const cv::Mat empty = draw_page(pack_frames(blank, cell, config), 0, blank, e);
    EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);
}

}  // namespace
}  // namespace cliptile
