// Near-duplicate removal: who survives against the last survivor, the numbering, the thresholds,
// the off mode, the log lines, the progress and the empty input.
#include "cliptile/dedupe.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A grey frame with a light bar whose left edge is at `x`; moving the bar by a pixel or two
// changes a few bits of the perceptual hash.
cv::Mat bar_frame(int x) {
    // The bar spans columns x to x + 11 and rows 16 to 47, so it stays whole for x from 0 to 52.
    // All bar frames share one size and type, which lets their pixels be compared directly.
    cv::Mat frame(64, 64, CV_8UC3, cv::Scalar::all(40));
    cv::rectangle(frame, cv::Rect(x, 16, 12, 32), cv::Scalar::all(220), cv::FILLED);
    return frame;
}

// A frame of colour noise, unlike any other such frame.
cv::Mat noise_frame(int seed) {
    // The same seed gives the same pixels, so repeating a seed makes an exact duplicate. The upper
    // bound 256 is exclusive, giving byte values 0 to 255.
    cv::Mat frame(48, 64, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// Number of differing hash bits, 0 to 64. The tests assert it on their fixtures first, so a change
// in the hash shows up there and not as a puzzling list of survivors.
int distance(const cv::Mat& a, const cv::Mat& b) {
    return static_cast<int>(cv::norm(perceptual_hash(a), perceptual_hash(b), cv::NORM_HAMMING));
}

// The outcome of one run: the returned paths, plus the log and progress gathered through the
// callbacks of the base.
struct Dedupe : testing::Reports {
    FrameList kept;
};

class DedupeTest : public ::testing::Test {
  protected:
    // Writes `frames` as the sampled frames frame0001.png, ... and returns their paths.
    FrameList sampled(const std::vector<cv::Mat>& frames) {
        fs::create_directories(dir_ / "frames");
        FrameList paths;
        for (const cv::Mat& frame : frames) {
            // The size is read before the push, so the first file is frame1.png. The order of the
            // frames is carried by the returned list, not by the names.
            paths.push_back(dir_ / "frames" /
                            ("frame" + std::to_string(paths.size() + 1) + ".png"));
            write_png(paths.back(), frame);
        }
        return paths;
    }

    // Runs within one test share the clean directory, so the files of a result must be read before
    // the next run. If the stage throws, the result and its log are lost with it.
    Dedupe dedupe(const FrameList& input, bool enabled, double threshold) {
        Dedupe result;
        result.kept = remove_duplicate_frames(input, clean(), enabled, threshold,
                                              result.on_progress(), result.on_log());
        return result;
    }

    // Which of `input` the files of `kept` hold, by their pixels, 1-based.
    std::vector<int> kept_positions(const FrameList& input, const FrameList& kept) {
        std::vector<int> positions;
        for (const fs::path& file : kept) {
            const cv::Mat pixels = read_image(file);
            for (std::size_t i = 0; i < input.size(); ++i) {
                const cv::Mat candidate = read_image(input[i]);
                // The type is compared first because cv::norm fails on matrices of different
                // types.
                if (candidate.type() == pixels.type() &&
                    cv::norm(pixels, candidate, cv::NORM_INF) == 0) {
                    positions.push_back(static_cast<int>(i) + 1);
                    // Stopping at the first match reports identical inputs under the earliest
                    // position. A kept file that matches no input adds nothing, leaving the list
                    // too short for the expected one.
                    break;
                }
            }
        }
        return positions;
    }

    fs::path clean() const { return dir_ / "clean"; }

    TempDir dir_;
};

// At 0.95, 3 differing bits (1 - 3/64 = 0.953) drop a frame and 4 bits (0.9375) keep it. So b
// falls to a, c survives because it is measured against a and not the dropped b, and the second c
// falls to the first.
TEST_F(DedupeTest, EachFrameIsMeasuredAgainstTheLastSurvivor) {
    const cv::Mat a = bar_frame(16), b = bar_frame(17), c = bar_frame(18);
    // The fixture: b is near a and c is near b, but c is not near a (at threshold 0.95).
    ASSERT_LE(distance(a, b), 3);
    ASSERT_LE(distance(b, c), 3);
    ASSERT_GE(distance(a, c), 4);

    const FrameList input = sampled({a, b, c, c});
    const Dedupe run = dedupe(input, true, 0.95);
    EXPECT_EQ(run.kept, (FrameList{clean() / "0001.png", clean() / "0002.png"}));
    EXPECT_EQ(kept_positions(input, run.kept), (std::vector<int>{1, 3}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"Removing near-duplicate frames: threshold 95%",
                                                 "Dedupe complete: 4 -> 2"}));
    EXPECT_EQ(testing::png_names(clean()), (std::vector<std::string>{"0001.png", "0002.png"}));
}

TEST_F(DedupeTest, SurvivorsAreNumberedWithoutGaps) {
    const cv::Mat a = noise_frame(1), b = noise_frame(2), c = noise_frame(3);
    const FrameList input = sampled({a, a, b, b, b, b, c});
    const Dedupe run = dedupe(input, true, 0.98);
    EXPECT_EQ(kept_positions(input, run.kept), (std::vector<int>{1, 3, 7}));
    EXPECT_EQ(testing::png_names(clean()),
              (std::vector<std::string>{"0001.png", "0002.png", "0003.png"}));
    EXPECT_EQ(run.log.back(), "Dedupe complete: 7 -> 3");
}

TEST_F(DedupeTest, Thresholds) {
    const cv::Mat same_hash_a = bar_frame(14), same_hash_b = bar_frame(15);
    const cv::Mat one_bit_a = bar_frame(18), one_bit_b = bar_frame(19);
    ASSERT_EQ(distance(same_hash_a, same_hash_b), 0);
    ASSERT_EQ(distance(one_bit_a, one_bit_b), 1);
    // With frame 2 dropped, frame 3 is measured against frame 1. At least 2 bits apart means a
    // similarity of at most 0.969, so it survives at 0.98.
    ASSERT_GT(distance(same_hash_a, one_bit_a), 1);
    const FrameList input = sampled({same_hash_a, same_hash_b, one_bit_a, one_bit_b, one_bit_b});

    struct Case {
        double threshold;
        const char* shown;
        std::vector<int> kept;
    };
    // At 1.0, frame 2 falls to frame 1 and frame 5 to frame 4, while the single bit between 3 and
    // 4 keeps both. At 1.01 even equal hashes fall short, and the fifth file is reported as 4
    // because its pixels equal those of frame 4.
    const Case cases[] = {
        {1.0, "100%", {1, 3, 4}},  // dropped only when the hashes are equal
        {0.98, "98%", {1, 3}},     // one bit in 64 is a similarity of 0.984
        {0.0, "0%", {1}},          // no similarity is below 0
        {-0.5, "-50%", {1}},      {1.01, "101%", {1, 2, 3, 4, 4}},  // every frame, equal ones too
        {0.125, "12%", {1}},                                        // shown rounded half to even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        const Dedupe run = dedupe(input, true, c.threshold);
        EXPECT_EQ(kept_positions(input, run.kept), c.kept);
        EXPECT_EQ(run.log.front(),
                  std::string("Removing near-duplicate frames: threshold ") + c.shown);
    }
}

TEST_F(DedupeTest, OffModeRewritesEveryFrame) {
    std::vector<cv::Mat> frames(12, noise_frame(7));
    // Assigning a Mat replaces only this element's header; the other elements go on sharing the
    // pixels of seed 7.
    frames[3] = noise_frame(8);
    cv::Mat with_alpha;
    cv::cvtColor(noise_frame(9), with_alpha, cv::COLOR_BGR2BGRA);
    with_alpha.at<cv::Vec4b>(0, 0)[3] = 10;
    frames[5] = with_alpha;
    const FrameList input = sampled(frames);
    // This leftover must be gone after the run, or the directory would hold 13 files and not 12.
    testing::write_text(clean().string() + "/0099.png", "an earlier run's frame");

    const Dedupe run = dedupe(input, false, 0.98);
    // An assertion that stops the test, since kept[5] is indexed below.
    ASSERT_EQ(run.kept.size(), 12u);
    EXPECT_EQ(kept_positions(input, run.kept),
              (std::vector<int>{1, 1, 1, 4, 1, 6, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(read_image(run.kept[5]).type(), CV_8UC4) << "the input's own format";
    EXPECT_EQ(testing::png_names(clean()).size(), 12u);
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"Duplicate removal disabled; keeping sampled frames"}));
    EXPECT_EQ(run.progress, (std::vector<std::pair<double, std::string>>{
                                {1.0 / 12, "Copying 1/12"}, {10.0 / 12, "Copying 10/12"}}));
}

// Progress comes at the first frame and at every tenth, so 25 inputs report 1, 10 and 20, with no
// closing report for 25.
TEST_F(DedupeTest, ProgressCountsInputFramesWhetherKeptOrNot) {
    const FrameList input = sampled(std::vector<cv::Mat>(25, noise_frame(3)));
    const Dedupe run = dedupe(input, true, 0.98);
    EXPECT_EQ(run.kept.size(), 1u);
    EXPECT_EQ(run.log.back(), "Dedupe complete: 25 -> 1");
    EXPECT_EQ(
        run.progress,
        (std::vector<std::pair<double, std::string>>{
            {1.0 / 25, "Dedupe 1/25"}, {10.0 / 25, "Dedupe 10/25"}, {20.0 / 25, "Dedupe 20/25"}}));
}

TEST_F(DedupeTest, EmptyInput) {
    EXPECT_TRUE(dedupe({}, false, 0.98).kept.empty());

    // The stage is called directly here because the log has to outlive the exception: the summary
    // line is written before the throw.
    std::vector<std::string> log;
    EXPECT_THROW_MSG(remove_duplicate_frames(
                         {}, clean(), true, 0.98, [](double, auto&) {},
                         [&](const std::string& line) { log.push_back(line); }),
                     RuntimeFailure,
                     "No frames remained after dedupe. Disable dedupe or use a lighter threshold.");
    EXPECT_EQ(log.back(), "Dedupe complete: 0 -> 0");
}

TEST_F(DedupeTest, UnreadableFrameEndsTheStage) {
    FrameList input = sampled({noise_frame(1)});
    input.push_back(dir_ / "frames/missing.png");
    EXPECT_THROW(dedupe(input, true, 0.98), MissingFileError);
    // Survivors are written as they are found, so the first frame stays on disk when the second
    // cannot be read.
    EXPECT_EQ(testing::png_names(clean()), (std::vector<std::string>{"0001.png"}));
}

TEST(SimilarityTest, CountsDifferingBitsOfTheWholeHash) {
    const cv::Mat zero = cv::Mat::zeros(1, 8, CV_8U);
    cv::Mat three_bits = zero.clone();
    // 0b1011 has three bits set, placed in the third byte so that a count over only the first
    // bytes would miss them. The expected 1 - 3/64 = 0.953125 is exact in binary, which allows
    // plain equality.
    three_bits.at<uchar>(0, 2) = 0b1011;
    EXPECT_EQ(_similarity(zero, zero), 1.0);
    EXPECT_EQ(_similarity(three_bits, zero), 1.0 - 3.0 / 64.0);
    EXPECT_EQ(_similarity(zero, cv::Mat(1, 8, CV_8U, cv::Scalar(255))), 0.0);
    EXPECT_EQ(perceptual_hash(noise_frame(1)).total(), 8u) << "64 bits";
}

}  // namespace
}  // namespace cliptile
