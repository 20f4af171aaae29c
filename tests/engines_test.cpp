// The JSON hash export loaded by the engines themselves: Phaser 3 and PixiJS 8 in headless
// Chromium read a three-frame atlas with a Chinese name, a packed atlas on one page and on three,
// and a character's atlas of two animations, grid and packed, and what they read, play and draw
// is checked here. Skipped, with the reason, when Chromium or
// the engines (npm ci in build/engines) are missing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/exports.h"
#include "cliptile/image.h"
#include "cliptile/packing.h"
#include "cliptile/sheet.h"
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

// What read_with_engines.py prints for the atlas `base` in `folder` (with `options`); null after
// a failure, or with the reason to skip in `skip` when Chromium or the engines are missing.
Json read_with_engines(const fs::path& folder, const std::string& base, const std::string& options,
                       std::string& skip) {
    const fs::path errors_file = folder.parent_path() / "stderr.txt";
    const std::string command = "python3 '" CLIPTILE_ENGINES_SOURCE "/read_with_engines.py' '" +
                                folder.string() + "' '" + base +
                                "' '" CLIPTILE_ENGINES_DIR "/node_modules' " + options + " 2>'" +
                                errors_file.string() + "'";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    char buffer[65536];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    const std::vector<std::string> errors = testing::read_lines(errors_file);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        skip = errors.empty() ? std::string("engines missing") : errors.front();
        return {};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << output << (errors.empty() ? "" : errors.back());
        return {};
    }
    return Json::parse(output);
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

    std::string skip;
    const Json found = read_with_engines(sprite, base, "", skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_FALSE(found.is_null());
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

// Eight frames of 64 x 50 (the foot, 50 % across and 88 % down, lies on a whole pixel): bodies of
// distinct saturated colours, of different sizes and places, with soft edges and a
// half-transparent shadow; the sixth is blank and the seventh is the second moved, so its trimmed
// pixels are the same.
std::vector<cv::Mat> coloured_frames() {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 8; ++i) {
        cv::Mat frame(50, 64, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        if (i != 5) {
            cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(i * 22, 255, 255));
            cv::Mat bgr;
            cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
            const cv::Vec3b colour = bgr.at<cv::Vec3b>(0, 0);
            const cv::Scalar body(colour[0], colour[1], colour[2], 255);
            cv::ellipse(frame, {20 + 4 * i, 22 + i}, {8 + 2 * i, 12 + i}, 0, 0, 360, body,
                        cv::FILLED, cv::LINE_AA);
            frame(cv::Rect(12 + 3 * i, 40, 20, 4)).setTo(cv::Scalar(20, 20, 20, 100));
        }
        frames.push_back(frame);
    }
    cv::Mat moved(50, 64, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    frames[1](cv::Rect(0, 3, 59, 47)).copyTo(moved(cv::Rect(5, 0, 59, 47)));
    frames[6] = moved;
    return frames;
}

cv::Vec3b hsv_of(const cv::Vec3b& bgr) {
    cv::Mat hsv;
    cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), hsv,
                 cv::COLOR_BGR2HSV);
    return hsv.at<cv::Vec3b>(0, 0);
}

// The hue of the body of `frame`, one of coloured_frames (its middle row's most opaque pixel).
int body_hue(const cv::Mat& frame) {
    const cv::Vec4b* row = frame.ptr<cv::Vec4b>(frame.rows / 2 - 3);
    const cv::Vec4b* most = std::max_element(
        row, row + frame.cols, [](const cv::Vec4b& a, const cv::Vec4b& b) { return a[3] < b[3]; });
    return hsv_of({(*most)[0], (*most)[1], (*most)[2]})[0];
}

// Whether `bgr`, a colour drawn from a frame whose body has the hue `hue`, is of that frame: of
// the body's hue where the colour is saturated, a hue the other frames' bodies would shift.
bool of_body(const cv::Vec3b& bgr, int hue) {
    const cv::Vec3b colour = hsv_of(bgr);
    if (colour[1] < 128 || colour[2] < 64) {
        return true;  // the shadow, or the body's edge over it: no hue to tell
    }
    const int apart = std::abs(colour[0] - hue);
    return std::min(apart, 180 - apart) <= 6;
}

// Each engine draws every frame of a packed atlas as a sprite whose origin is the foot, at a whole
// pixel: Phaser from the multi-atlas, PixiJS from the first page's JSON hash and the pages it
// links. What they draw is the frames themselves, with their feet where the sprites stand. PixiJS
// then draws each frame alone, linearly filtered, scaled by 0.6 and 1.5 at a fraction of a pixel:
// no drawn pixel takes colour from a neighbour on the page.
TEST(EnginesTest, PhaserAndPixiDrawThePackedAtlasWithTheFeetInPlace) {
    const std::string base = "跑步 #1";
    const std::vector<cv::Mat> frames = coloured_frames();
    const cv::Size cell = frames.front().size();
    const cv::Point foot(cell.width / 2, cvRound(cell.height * 0.88));
    ASSERT_EQ(foot.y, cell.height * 0.88);
    // One page, then pages too small for more than a frame or two each.
    for (const int side : {4096, 64}) {
        SCOPED_TRACE("pages of at most " + std::to_string(side));
        TempDir dir;
        FrameList paths;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            paths.push_back(dir / numbered_png_name(static_cast<long long>(i + 1)));
            write_png(paths.back(), frames[i]);
        }
        ConvertConfig config("a.mp4", "out");
        config.sprite_size = {cell.width, cell.height};
        config.layout = SheetLayout::packed;
        config.max_size = side;
        config.make_gif = false;
        config.exports = {ExportFormat::frames_json};
        const fs::path sprite = dir / "sprite";
        const SpriteSheetFiles files =
            build_sprite_sheet(paths, sprite, base, config, {}, [](const std::string&) {});
        ASSERT_TRUE(files.packed.has_value());
        const PackedLayout& layout = *files.packed;
        ASSERT_EQ(layout.pages.size() >= 3, side < 4096) << layout.pages.size();
        ASSERT_EQ(layout.frames[6].rect, layout.frames[1].rect);  // the moved frame shares
        ASSERT_EQ(layout.frames[5].rect.area(), 1);               // the blank one

        std::string skip;
        const Json found = read_with_engines(sprite, base, "--packed", skip);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        ASSERT_FALSE(found.is_null());
        for (const char* engine : {"phaser", "pixi"}) {
            SCOPED_TRACE(engine);
            const Json& read = found[engine];
            ASSERT_FALSE(read.contains("error")) << read["error"];
            EXPECT_EQ(read["names"], Json::parse(R"(["0001.png", "0002.png", "0003.png",
                "0004.png", "0005.png", "0006.png", "0007.png", "0008.png"])"));
            EXPECT_EQ(read["pages"], layout.pages.size());
            EXPECT_EQ(read["animation"], frames.size());
            // The canvas the engine drew on, and the frames placed by hand with their feet where
            // the engine's sprites stand.
            const Json& pixels = read["pixels"];
            ASSERT_EQ(pixels.size(), 320u * 320u * 4u);
            cv::Mat expected(320, 320, CV_8UC4, cv::Scalar(0, 0, 0, 0));
            ASSERT_EQ(read["feet"].size(), frames.size());
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const cv::Point at(read["feet"][i][0].get<int>() - foot.x,
                                   read["feet"][i][1].get<int>() - foot.y);
                frames[i].copyTo(expected(cv::Rect(at, cell)));
            }
            int wrong = 0;
            for (int y = 0; y < expected.rows; ++y) {
                for (int x = 0; x < expected.cols; ++x) {
                    const auto offset = static_cast<std::size_t>((y * expected.cols + x) * 4);
                    wrong += same_pixel(pixels, offset, expected.at<cv::Vec4b>(y, x)) ? 0 : 1;
                }
            }
            EXPECT_EQ(wrong, 0) << "pixels drawn that differ from the frames placed at their feet";
        }
        const Json& filtered = found["pixi"]["filtered"];
        ASSERT_EQ(filtered.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const int hue = body_hue(frames[i]);
            for (const auto& [scale, drawn] : filtered[i].items()) {
                int foreign = 0;
                for (const Json& rgba : drawn) {
                    const cv::Vec3b bgr(rgba[2].get<uchar>(), rgba[1].get<uchar>(),
                                        rgba[0].get<uchar>());
                    foreign += of_body(bgr, hue) ? 0 : 1;
                }
                EXPECT_EQ(foreign, 0) << "pixels of frame " << i + 1 << " drawn at scale " << scale
                                      << " with another frame's colour, of " << drawn.size();
                EXPECT_EQ(drawn.empty(), i == 5) << "frame " << i + 1 << " at scale " << scale;
            }
        }
    }
}

// Whether each pixel of the engine's canvas `pixels` (RGBA, SIDE x SIDE) shows `frames[i]` with
// its foot at `feet[i]`, and nothing elsewhere; the count of those that do not.
int wrong_pixels(const Json& pixels, const Json& feet, const std::vector<cv::Mat>& frames,
                 const cv::Point& foot) {
    cv::Mat expected(320, 320, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const cv::Point at(feet[i][0].get<int>() - foot.x, feet[i][1].get<int>() - foot.y);
        frames[i].copyTo(expected(cv::Rect(at, frames[i].size())));
    }
    int wrong = 0;
    for (int y = 0; y < expected.rows; ++y) {
        for (int x = 0; x < expected.cols; ++x) {
            const auto offset = static_cast<std::size_t>((y * expected.cols + x) * 4);
            wrong += same_pixel(pixels, offset, expected.at<cv::Vec4b>(y, x)) ? 0 : 1;
        }
    }
    return wrong;
}

// A character's atlas of two animations at different rates, made by the sheet stage as a grid, a
// packed atlas on one page and one on several. Each engine makes each animation by its name from
// the description's frame names and rate (Phaser from the JSON hash or the multi-atlas, PixiJS
// from the sheets' animations), and draws each of its frames by an animated sprite stopped on it:
// the animations hold their own frames in order, play at their own rates, and show the frames'
// pixels with their feet where the sprites stand.
TEST(EnginesTest, PhaserAndPixiPlayACharactersAnimationsByName) {
    const std::string base = "角色 #1";
    const std::vector<cv::Mat> frames = coloured_frames();
    const std::vector<SheetAnimation> animations = {
        {.name = "walk", .frame_count = 5, .fps = 12},
        {.name = "跳 \"高\" #2%", .frame_count = 3, .fps = 5},
    };
    const cv::Size cell = frames.front().size();
    const cv::Point foot(cell.width / 2, cvRound(cell.height * 0.88));
    struct Case {
        SheetLayout layout;
        int side;
        const char* options;
    };
    const Case cases[] = {
        {SheetLayout::grid, 4096, "--character"},
        {SheetLayout::packed, 4096, "--character --packed"},
        {SheetLayout::packed, 64, "--character --packed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sheet_layout_name(c.layout)) + ", pages of at most " +
                     std::to_string(c.side));
        TempDir dir;
        FrameList paths;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            paths.push_back(dir / numbered_png_name(static_cast<long long>(i + 1)));
            write_png(paths.back(), frames[i]);
        }
        ConvertConfig config("a.mp4", "out");
        config.sprite_size = {cell.width, cell.height};
        config.columns = 3;
        config.layout = c.layout;
        config.max_size = c.side;
        config.make_gif = false;
        config.exports = {ExportFormat::frames_json};
        const fs::path sprite = dir / "sprite";
        const SpriteSheetFiles files = build_sprite_sheet(
            paths, sprite, base, config, {}, [](const std::string&) {}, {}, animations);
        ASSERT_EQ(files.pages.size() > 1, c.side < 4096) << files.pages.size();

        std::string skip;
        const Json found = read_with_engines(sprite, base, c.options, skip);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        ASSERT_FALSE(found.is_null());
        for (const char* engine : {"phaser", "pixi"}) {
            SCOPED_TRACE(engine);
            const Json& read = found[engine];
            ASSERT_FALSE(read.contains("error")) << read["error"];
            ASSERT_EQ(read["animations"].size(), animations.size());
            std::vector<cv::Mat> drawn;  // the frames the sprites show, in the page's order
            std::size_t first = 0;
            for (std::size_t a = 0; a < animations.size(); ++a) {
                const SheetAnimation& animation = animations[a];
                SCOPED_TRACE(animation.name);
                const Json& played = read["animations"][a];
                Json names = Json::array();
                for (std::size_t i = 0; i < animation.frame_count; ++i) {
                    names.push_back(
                        numbered_png_name(static_cast<long long>(i + 1), animation.name + "/"));
                    drawn.push_back(frames[first + i]);
                }
                first += animation.frame_count;
                EXPECT_EQ(played["name"], animation.name);
                EXPECT_EQ(played["frames"], names);
                EXPECT_EQ(played["durations"],
                          Json(std::vector<int>(animation.frame_count,
                                                frame_milliseconds(animation.fps))));
                EXPECT_EQ(played["advanced"], names[1]) << "after 1.5 frame times";
                if (std::string(engine) == "phaser") {
                    EXPECT_EQ(played["generated"], names);
                    EXPECT_EQ(played["fps"], animation.fps);
                    EXPECT_NEAR(played["msPerFrame"].get<double>(), 1000.0 / animation.fps, 1e-9);
                } else {
                    EXPECT_NEAR(played["animationSpeed"].get<double>(), animation.fps / 60.0, 1e-9);
                }
            }
            ASSERT_EQ(read["feet"].size(), drawn.size());
            ASSERT_EQ(read["pixels"].size(), 320u * 320u * 4u);
            EXPECT_EQ(wrong_pixels(read["pixels"], read["feet"], drawn, foot), 0)
                << "pixels drawn that differ from the animations' frames placed at their feet";
        }
    }
}

}  // namespace
}  // namespace cliptile
