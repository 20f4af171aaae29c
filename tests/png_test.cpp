// The fast PNG codec: its files are ordinary PNG files, it reads what other encoders write, and
// it hands every file it does not handle back to the general decoder.
#include "cliptile/png.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"

#include "test_support.h"

namespace cliptile {
namespace {

cv::Mat random_image(int width, int height, int type, int seed) {
    cv::Mat image(height, width, type);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    // Smooth stretches as well as noise, so that every filter has something to predict.
    image(cv::Rect(0, 0, width / 2, height)).setTo(cv::Scalar(10, 200, 30, 128));
    return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(PngTest, RoundTripsAndReadsLikeOpenCv) {
    const struct {
        int width;
        int height;
        int type;
    } cases[] = {{1, 1, CV_8UC1}, {37, 5, CV_8UC1},  {1, 9, CV_8UC3},    {64, 48, CV_8UC3},
                 {3, 1, CV_8UC4}, {65, 33, CV_8UC4}, {640, 360, CV_8UC3}};
    int seed = 0;
    for (const auto& c : cases) {
        const cv::Mat image = random_image(c.width, c.height, c.type, ++seed);
        const std::vector<std::uint8_t> ours = encode_png(image);
        const std::optional<cv::Mat> back = decode_png(ours);
        ASSERT_TRUE(back) << c.width << "x" << c.height;
        EXPECT_TRUE(same_pixels(*back, image)) << c.width << "x" << c.height;
        EXPECT_TRUE(same_pixels(cv::imdecode(ours, cv::IMREAD_UNCHANGED), image))
            << "an ordinary PNG file";

        // OpenCV's encoder at its strongest setting picks its filters row by row.
        std::vector<std::uint8_t> theirs;
        ASSERT_TRUE(cv::imencode(".png", image, theirs, {cv::IMWRITE_PNG_COMPRESSION, 9}));
        const std::optional<cv::Mat> read = decode_png(theirs);
        ASSERT_TRUE(read);
        EXPECT_TRUE(same_pixels(*read, image)) << c.width << "x" << c.height;
    }

    // Noise does not compress: the file holds it stored, over several blocks.
    cv::Mat noise(300, 300, CV_8UC4);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const std::vector<std::uint8_t> stored = encode_png(noise);
    EXPECT_LT(stored.size(), noise.total() * 4 + 1000);
    const std::optional<cv::Mat> back = decode_png(stored);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_pixels(*back, noise));
    EXPECT_TRUE(same_pixels(cv::imdecode(stored, cv::IMREAD_UNCHANGED), noise));
}

TEST(PngTest, LeavesOtherFilesToTheGeneralDecoder) {
    testing::TempDir dir;
    const cv::Mat deep = cv::Mat(6, 5, CV_16UC3, cv::Scalar(1000, 20000, 65535));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(cv::imencode(".png", deep, bytes));
    EXPECT_FALSE(decode_png(bytes)) << "16 bits";
    write_png(dir / "deep.png", deep);
    EXPECT_TRUE(same_pixels(read_image(dir / "deep.png"), deep));

    const cv::Mat bgra = random_image(20, 10, CV_8UC4, 7);
    const std::vector<std::uint8_t> good = encode_png(bgra);
    std::vector<std::uint8_t> bad_crc = good;
    bad_crc[bad_crc.size() / 2] ^= 0x40;  // inside the compressed data
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<std::uint8_t> not_png(good.begin() + 1, good.end());
    for (const auto* broken : {&bad_crc, &truncated, &not_png}) {
        EXPECT_FALSE(decode_png(*broken));
    }
    testing::write_text(dir / "broken.png", std::string(truncated.begin(), truncated.end()));
    EXPECT_THROW(read_image(dir / "broken.png"), RuntimeFailure);
}

}  // namespace
}  // namespace cliptile
