// The JSON hash export loaded by the engines themselves: Phaser 3 and PixiJS 8 in headless
// Chromium read a three-frame atlas with a Chinese name, and what they read is checked here.
// Skipped, with the reason, when Chromium or the engines (npm ci in build/engines) are missing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/exports.h"
#include "cliptile/image.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;

// Three frames of 64 x 48, each a different shape and colour with soft edges and half-transparent
// parts, so that a wrong rectangle or a wrong frame shows in the pixels.
std::vector<cv::Mat> three_frames() {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i) {
        cv::Mat frame(48, 64, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        cv::circle(frame, {20 + 12 * i, 24}, 12 + 2 * i, cv::Scalar(200 - 60 * i, 80 * i, 220, 255),
                   cv::FILLED, cv::LINE_AA);
        frame(cv::Rect(4 + 20 * i, 38, 16, 6)).setTo(cv::Scalar(30, 180, 90, 128));
        frames.push_back(frame);
    }
    return frames;
}

// Whether an engine's canvas pixel (RGBA) shows the atlas pixel (BGRA). A canvas keeps colour
// premultiplied by alpha, so a half-transparent colour comes back within 255 / alpha.
bool same_pixel(const Json& rgba, std::size_t offset, const cv::Vec4b& bgra) {
    const int alpha = bgra[3];
    if (rgba[offset + 3].get<int>() != alpha) {
        return false;
    }
    if (alpha == 0) {
        return true;
    }
    const int allowed = alpha == 255 ? 0 : 255 / alpha + 1;
    for (int c = 0; c < 3; ++c) {
        if (std::abs(rgba[offset + static_cast<std::size_t>(c)].get<int>() - bgra[2 - c]) >
            allowed) {
            return false;
        }
    }
    return true;
}

TEST(EnginesTest, PhaserAndPixiLoadTheJsonHashAtlas) {
    TempDir dir;
    const std::string base = "跑步 #1";
    FrameList paths;
    const std::vector<cv::Mat> frames = three_frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        paths.push_back(dir / numbered_png_name(static_cast<long long>(i + 1)));
        write_png(paths.back(), frames[i]);
    }
    ConvertConfig config("a.mp4", "out");
    config.sprite_size = {64, 48};
    config.columns = 2;
    config.make_gif = false;
    config.exports = {ExportFormat::frames_json};
    const fs::path sprite = dir / "sprite";
    build_sprite_sheet(paths, sprite, base, config, {}, [](const std::string&) {});

    const std::string command = "python3 '" CLIPTILE_ENGINES_SOURCE "/read_with_engines.py' '" +
                                sprite.string() + "' '" + base +
                                "' '" CLIPTILE_ENGINES_DIR "/node_modules' 2>'" +
                                (dir / "stderr.txt").string() + "'";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[65536];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    const std::vector<std::string> errors = testing::read_lines(dir / "stderr.txt");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << (errors.empty() ? std::string("engines missing") : errors.front());
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << output << (errors.empty() ? "" : errors.back());

    const Json found = Json::parse(output);
    const cv::Mat atlas = read_image(sprite / (base + ".png"));
    const cv::Mat cell = atlas(cv::Rect(64, 0, 64, 48));
    for (const char* engine : {"phaser", "pixi"}) {
        SCOPED_TRACE(engine);
        const Json& read = found[engine];
        ASSERT_FALSE(read.contains("error")) << read["error"];
        EXPECT_EQ(read["names"], Json::parse(R"(["0001.png", "0002.png", "0003.png"])"));
        EXPECT_EQ(read["rects"], Json::parse("[[0, 0, 64, 48], [64, 0, 64, 48], [0, 48, 64, 48]]"));
        EXPECT_EQ(read["anchor"], Json::parse("[0.5, 0.88]"));
        EXPECT_EQ(read["animation"], 3);
        const Json& pixels = read["pixels"];
        ASSERT_EQ(pixels.size(), 64u * 48u * 4u);
        int wrong = 0;
        for (int y = 0; y < cell.rows; ++y) {
            for (int x = 0; x < cell.cols; ++x) {
                const auto offset = static_cast<std::size_t>((y * cell.cols + x) * 4);
                wrong += same_pixel(pixels, offset, cell.at<cv::Vec4b>(y, x)) ? 0 : 1;
            }
        }
        EXPECT_EQ(wrong, 0) << "pixels of frame 0002.png that differ from its atlas cell";
    }
}

}  // namespace
}  // namespace cliptile
