// Normalization: where bodies land on the canvas and at what size, blank frames, the stage's
// files, progress and log, and suspect marking.
#include "cliptile/normalize.h"

#include <gtest/gtest.h>

#include "cliptile/errors.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the normalization stage on small PNG frames written to a temporary folder, then compares
// the returned records, the canvases read back from disk and the reported progress and log with
// values worked out by hand. The fixture writes the input frames, calls the stage with one output
// folder and collects its reports; a test that checks the reports makes a single call, because
// they add up. The tests at the end skip the files: they build size records directly and pass them
// to the marking step, which changes them in place.
class NormalizeTest : public ::testing::Test {
  protected:
    // Writes a transparent frame of `frame` size holding an opaque body of `body` size at `at`,
    // or nothing when `body` is empty.
    fs::path write_frame(cv::Size frame, cv::Size body, cv::Point at = {3, 2}) {
        // The background is green with alpha 0, so a stage that looked at colour instead of alpha
        // would take the whole frame for the body.
        cv::Mat image(frame, CV_8UC4, cv::Scalar(0, 255, 0, 0));
        // The body must lie inside the frame at its offset, or OpenCV refuses the region; a body
        // as large as the frame therefore needs the offset (0, 0). An empty body selects no pixels
        // and leaves the frame blank.
        image(cv::Rect(at, body)).setTo(cv::Scalar(40, 60, 220, 255));
        // Counting up before use gives each frame of a test its own name, starting at 1.
        const fs::path path = dir_ / numbered_png_name(++written_, "alpha");
        write_png(path, image);
        return path;
    }

    NormalizedFrames normalize(const FrameList& frames, const ConvertConfig& config) {
        return normalize_frames(frames, dir_ / "normalized", config, reports_.on_progress(),
                                reports_.on_log());
    }

    ConvertConfig config(int canvas, int scale_percent = 100) const {
        ConvertConfig config("walk.mp4", "out");
        config.sprite_size = {canvas, canvas};
        config.scale_percent = scale_percent;
        return config;
    }

    TempDir dir_;
    int written_ = 0;
    testing::Reports reports_;
};

TEST_F(NormalizeTest, PlacesTheBodyOnTheFootLineAndTheMiddleColumn) {
    struct Case {
        const char* what;
        int canvas;
        int scale_percent;
        cv::Size body;
        BBox placed;  // the scaled body on the canvas, before cutting off what lies outside
    };
    // The factor is the smallest of 1, 90 % of the canvas over the body's width and the same over
    // its height, times the scale. For the 500 x 100 body that is 345.6 / 500 = 0.6912, giving 346
    // x 69. The body is centred on column 192, so it starts at 192 - 173 = 19, and its bottom is
    // at 88 % of 384, 337.92 cut to 337. Sizes and left edges that end in .5 go to the even
    // neighbour, and no side falls below 1.
    const Case cases[] = {
        {"115 wide at fit 0.5 gives 58 (57.5)", 256, 50, {115, 10}, {99, 220, 157, 225}},
        {"117 wide at fit 0.5 gives 58 (58.5)", 256, 50, {117, 10}, {99, 220, 157, 225}},
        {"51 wide is placed at 102 (102.5)", 256, 100, {51, 20}, {102, 205, 153, 225}},
        {"53 wide is placed at 102 (101.5)", 256, 100, {53, 20}, {102, 205, 155, 225}},
        {"the tallest body is cut 5 rows", 256, 100, {100, 512}, {106, -5, 151, 225}},
        {"1 x 1 at fit 0.5 stays 1 x 1", 256, 50, {1, 1}, {128, 224, 129, 225}},
        {"scale 0 acts as 1 %", 256, 0, {200, 200}, {127, 223, 129, 225}},
        {"small bodies keep their size", 128, 100, {50, 80}, {39, 32, 89, 112}},
        {"the widest body fills 90 %", 384, 100, {500, 100}, {19, 268, 365, 337}},
        {"scale above 100 % enlarges", 128, 200, {20, 10}, {44, 92, 84, 112}},
    };
    for (const Case& c : cases) {
        // With the body at (3, 2), this leaves 6 empty columns on its right and 5 empty rows
        // below, so the box found differs from the frame on each side.
        const fs::path frame = write_frame(c.body + cv::Size(9, 7), c.body);
        const NormalizedFrames result = normalize({frame}, config(c.canvas, c.scale_percent));
        ASSERT_EQ(result.frames.size(), 1u);
        const FrameMetrics& record = result.metrics[0];
        EXPECT_EQ(record.path, frame);
        EXPECT_EQ(record.bbox, (BBox{3, 2, 3 + c.body.width, 2 + c.body.height})) << c.what;
        EXPECT_EQ(record.width, c.placed.width()) << c.what;
        // The record keeps the full scaled height: the tallest body counts 230 rows although only
        // 225 fit on the canvas.
        EXPECT_EQ(record.height, c.placed.height()) << c.what;
        // This is the column the body is anchored to, not the midpoint of its box: 51 columns from
        // 102 to 153 have their midpoint at 127.5, but the record says 128.
        EXPECT_EQ(record.center_x, c.canvas / 2) << c.what;
        EXPECT_EQ(record.foot_y, c.placed.bottom) << c.what;
        EXPECT_FALSE(record.is_blank || record.is_suspect) << c.what;

        const cv::Mat canvas = read_image(result.frames[0]);
        ASSERT_EQ(canvas.type(), CV_8UC4);
        ASSERT_EQ(canvas.size(), cv::Size(c.canvas, c.canvas));
        const BBox visible{c.placed.left, std::max(c.placed.top, 0), c.placed.right,
                           c.placed.bottom};
        EXPECT_EQ(find_alpha_bbox(canvas), visible) << c.what;
        // The bottom is exclusive, so the body's last row is one above it. The colour must come
        // through the scaling unchanged.
        EXPECT_EQ(canvas.at<cv::Vec4b>(c.placed.bottom - 1, c.canvas / 2),
                  (cv::Vec4b{40, 60, 220, 255}))
            << c.what;
        // The source's hidden green must not be carried over to the canvas.
        EXPECT_EQ(canvas.at<cv::Vec4b>(0, 0), (cv::Vec4b{0, 0, 0, 0})) << c.what;
    }
}

TEST_F(NormalizeTest, OneFactorForAllFramesAndExactPixelsAtFullSize) {
    cv::Mat detailed(30, 20, CV_8UC4);
    cv::RNG(7).fill(detailed, cv::RNG::UNIFORM, 1, 256);  // every alpha above 0
    cv::Mat frame(40, 30, CV_8UC4, cv::Scalar(0, 255, 0, 0));
    detailed.copyTo(frame(cv::Rect(5, 4, 20, 30)));
    const fs::path first = dir_ / "detailed.png";
    write_png(first, frame);
    const fs::path second = write_frame({300, 300}, {40, 60});

    // The 60 rows of the second body fit a 64 canvas at 57.6 / 60 = 0.96; both share that factor.
    NormalizedFrames result = normalize({first, second}, config(64));
    // Alone, the first body would fit at factor 1 and stay 30 rows high. With the shared factor it
    // gets 30 * 0.96 = 28.8, so 29, and the second gets 57.6, so 58.
    EXPECT_EQ(result.metrics[0].height, 29);
    EXPECT_EQ(result.metrics[1].height, 58);

    // On a large canvas the factor is 1 and the body's pixels are placed unchanged.
    result = normalize({first, second}, config(512));
    const cv::Mat canvas = read_image(result.frames[0]);
    // The 20 x 30 body is centred on column 256 and stands on row 450, which is 88 % of 512 cut to
    // a whole number.
    const cv::Rect placed(256 - 10, 450 - 30, 20, 30);
    EXPECT_EQ(cv::norm(canvas(placed), detailed, cv::NORM_INF), 0);
}

TEST_F(NormalizeTest, BlankFramesGiveEmptyCanvasesAndFlaggedRecords) {
    const FrameList frames = {write_frame({20, 20}, {}), write_frame({20, 20}, {5, 8}),
                              write_frame({20, 20}, {})};
    const NormalizedFrames result = normalize(frames, config(64));
    ASSERT_EQ(result.frames.size(), 3u);
    // Blank frames keep their place in both lists, so index i still means the same input frame in
    // each.
    for (std::size_t i : {0u, 2u}) {
        const FrameMetrics& record = result.metrics[i];
        EXPECT_EQ(record.path, frames[i]);
        EXPECT_EQ(record.bbox, std::nullopt);
        EXPECT_EQ(record.center_x, 0.0);
        EXPECT_EQ(record.foot_y, 0);
        EXPECT_EQ(record.width, 0);
        EXPECT_EQ(record.height, 0);
        EXPECT_TRUE(record.is_blank);
        EXPECT_TRUE(record.is_suspect);
        EXPECT_EQ(record.reason, "空白帧");
        EXPECT_EQ(find_alpha_bbox(read_image(result.frames[i])), std::nullopt);
    }
    EXPECT_FALSE(result.metrics[1].is_suspect);

    // With no body at all there is nothing to take a scale factor from, yet each frame must still
    // get its canvas and record.
    const NormalizedFrames all_blank = normalize({frames[0], frames[2]}, config(64));
    EXPECT_EQ(all_blank.frames.size(), 2u);
    EXPECT_TRUE(all_blank.metrics[0].is_blank && all_blank.metrics[1].is_blank);
}

TEST_F(NormalizeTest, FilesProgressAndLog) {
    FrameList frames;
    for (int i = 0; i < 25; ++i) {
        frames.push_back(write_frame({16, 16}, {4 + i % 3, 6}));
    }
    fs::create_directories(dir_ / "normalized");
    // This name is outside the 25 that the run writes, so the count below is right only if the
    // stage clears old PNG files first.
    testing::write_text(dir_ / "normalized/0099.png", "left from an earlier run");
    ConvertConfig settings = config(0, 75);
    settings.sprite_size = {48, 32};

    const NormalizedFrames result = normalize(frames, settings);

    EXPECT_EQ(result.frames.front(), dir_ / "normalized/0001.png");
    EXPECT_EQ(testing::png_names(dir_ / "normalized").size(), 25u);
    EXPECT_EQ(read_image(result.frames.back()).size(), cv::Size(48, 32));
    // Progress comes with the first frame and then each tenth, as the share done: 1 / 25 = 0.04.
    // Frame 25 gets no report of its own; the last log line marks the end.
    const std::vector<std::pair<double, std::string>> expected_progress = {
        {0.04, "归一化 1/25"}, {0.4, "归一化 10/25"}, {0.8, "归一化 20/25"}};
    EXPECT_EQ(reports_.progress, expected_progress);
    EXPECT_EQ(reports_.log, (std::vector<std::string>{"开始裁剪和锚点归一：画布 48x32，缩放 75%",
                                                      "归一化完成：25 张"}));
}

TEST_F(NormalizeTest, Failures) {
    ConvertConfig no_canvas = config(0);
    // The canvas size is checked even when there are no frames to place.
    EXPECT_THROW_MSG(normalize({}, no_canvas), BadValueError, "Sprite size must be positive: 0x0");

    // The good frame comes first on purpose. The shared factor needs the size of each body, so the
    // missing file has to show up before the first canvas is written.
    const FrameList frames = {write_frame({8, 8}, {2, 2}), dir_ / "missing.png"};
    EXPECT_THROW(normalize(frames, config(64)), MissingFileError);
    EXPECT_TRUE(testing::png_names(dir_ / "normalized").empty()) << "nothing is placed yet";

    // Four threads placing bodies scaled to 14746 x 14746 pixels would need 3.5 GiB.
    const FrameList large = {write_frame({4000, 4000}, {4000, 4000}, {0, 0})};
    StageAids four_threads;
    four_threads.threads = 4;
    EXPECT_THROW_MSG(
        normalize_frames(large, dir_ / "normalized", config(4096, 400), reports_.on_progress(),
                         reports_.on_log(), four_threads),
        BadValueError,
        "Placing the frames would need 3574 MiB (4 frames at once, each a 4096 x 4096 canvas "
        "with a body of up to 14746 x 14746), more than the 2048 MiB allowed. Use a smaller "
        "sprite size or scale.");
    EXPECT_TRUE(testing::png_names(dir_ / "normalized").empty());
}

// Builds records of valid frames: each has a box of the given size, starts unflagged and has no
// file behind it.
std::vector<FrameMetrics> records(const std::vector<std::pair<int, int>>& sizes) {
    std::vector<FrameMetrics> metrics;
    for (const auto& [width, height] : sizes) {
        FrameMetrics& record = metrics.emplace_back();
        record.width = width;
        record.height = height;
        record.bbox = BBox{0, 0, width, height};
    }
    return metrics;
}

std::vector<std::string> reasons(const std::vector<FrameMetrics>& metrics) {
    std::vector<std::string> found;
    for (const FrameMetrics& record : metrics) {
        // Checked for each record on the way: a frame is flagged exactly when it has a reason.
        EXPECT_EQ(record.is_suspect, !record.reason.empty());
        found.push_back(record.reason);
    }
    return found;
}

TEST(SuspectTest, SizeJumpsAgainstTheMedian) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> sizes;  // width, height
        std::vector<std::string> reasons;
    };
    const std::string H = "高度突变";
    const std::string W = "宽度突变";
    // A height is flagged when its ratio to the median is above 1.35 or below 0.65, a width above
    // 1.45 or below 0.55; the bounds themselves pass. With heights 60, 100, 139 and 200 the median
    // is 139: 100 / 139 = 0.72 passes, while 60 / 139 = 0.43 and 200 / 139 = 1.44 do not. A frame
    // gets one reason, so 200 x 200 reports its height only.
    const Case cases[] = {
        {"heights 100, 100, 140, 60: median 100",
         {{50, 100}, {50, 100}, {50, 140}, {50, 60}},
         {"", "", H, H}},
        {"ratios at the bounds",
         {{100, 135}, {100, 100}, {145, 100}, {55, 65}, {100, 100}},
         {"", "", "", "", ""}},
        {"width jumps", {{100, 100}, {146, 100}, {54, 100}, {100, 100}}, {"", W, W, ""}},
        {"height is tested first", {{100, 100}, {200, 200}, {100, 100}}, {"", H, ""}},
        // Against the lower middle, 100, the height 139 would be flagged as well.
        {"an even count takes the upper middle",
         {{10, 60}, {10, 100}, {10, 139}, {10, 200}},
         {H, "", "", H}},
        {"two frames are never compared", {{10, 10}, {500, 500}}, {"", ""}},
    };
    for (const Case& c : cases) {
        std::vector<FrameMetrics> metrics = records(c.sizes);
        _mark_suspects(metrics, true);
        EXPECT_EQ(reasons(metrics), c.reasons) << c.what;
    }
}

TEST(SuspectTest, BlankFramesDoNotCountAndMarkingOffFlagsNothingMore) {
    std::vector<FrameMetrics> metrics = records({{50, 100}, {50, 100}, {50, 300}});
    FrameMetrics blank;
    blank.is_blank = true;
    blank.is_suspect = true;
    blank.reason = "空白帧";
    metrics.insert(metrics.begin() + 1, blank);

    // Marking changes the records in place, so the run with marking off works on a copy and leaves
    // the originals for the next call.
    std::vector<FrameMetrics> unmarked = metrics;
    _mark_suspects(unmarked, false);
    EXPECT_EQ(reasons(unmarked), (std::vector<std::string>{"", "空白帧", "", ""}));

    _mark_suspects(metrics, true);
    EXPECT_EQ(reasons(metrics), (std::vector<std::string>{"", "空白帧", "", "高度突变"}));

    // Three records, but only two with a body, which is too few to compare. If the blank one
    // counted, the median height would be 100 and the 300 would be flagged.
    std::vector<FrameMetrics> two_valid = records({{50, 100}, {50, 300}});
    two_valid.push_back(blank);
    _mark_suspects(two_valid, true);
    EXPECT_EQ(reasons(two_valid), (std::vector<std::string>{"", "", "空白帧"}));
}

}  // namespace
}  // namespace cliptile
