// Exports for engines and viewers: the JSON hash atlas, the property list read by Python's
// plistlib, the Godot resource's text, the animated WebP read by webpmux and libwebpdemux, and
// the files that the sheet stage writes.
#include "cliptile/exports.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <webp/demux.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;

// Three frames of 64 x 32 in two columns.
AtlasDescription three_frames(const std::string& base_name) {
    return {.base_name = base_name,
            .layout = atlas_layout(3, 2, {64, 32}),
            .frame_count = 3,
            .fps = 12};
}

// The standard output of `command`; empty when it could not run.
std::string output_of(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        pclose(pipe);
    }
    return output;
}

TEST(FramesJsonTest, FramesAnimationAndMeta) {
    const Json json = Json::parse(frames_json_text(three_frames("跑 步#1?%")));
    ASSERT_EQ(json["frames"].size(), 3u);
    const Json& third = json["frames"]["0003.png"];
    EXPECT_EQ(third["frame"], Json::parse(R"({"x":0,"y":32,"w":64,"h":32})"));
    EXPECT_EQ(third["rotated"], false);
    EXPECT_EQ(third["trimmed"], false);
    EXPECT_EQ(third["spriteSourceSize"], Json::parse(R"({"x":0,"y":0,"w":64,"h":32})"));
    EXPECT_EQ(third["sourceSize"], Json::parse(R"({"w":64,"h":32})"));
    EXPECT_EQ(third["duration"], 83);
    EXPECT_EQ(third["pivot"], Json::parse(R"({"x":0.5,"y":0.88})"));
    EXPECT_EQ(third["anchor"], Json::parse(R"({"x":0.5,"y":0.88})"));
    EXPECT_EQ(json["frames"]["0002.png"]["frame"]["x"], 64);
    EXPECT_EQ(json["animations"]["跑 步#1?%"],
              Json::parse(R"(["0001.png","0002.png","0003.png"])"));
    EXPECT_EQ(json["meta"]["image"], "%E8%B7%91%20%E6%AD%A5%231%3F%25.png");
    EXPECT_EQ(json["meta"]["size"], Json::parse(R"({"w":128,"h":64})"));
    EXPECT_EQ(json["meta"]["format"], "RGBA8888");
    EXPECT_EQ(json["meta"]["scale"], "1");
    // The frames keep their order in the text.
    const std::string text = frames_json_text(three_frames("walk"));
    EXPECT_LT(text.find("0001.png"), text.find("0002.png"));
    EXPECT_LT(text.find("0002.png"), text.find("0003.png"));
}

TEST(ExportTextTest, NameThatIsNotUtf8IsRefused) {
    const AtlasDescription atlas = three_frames("bad\xff");
    for (auto text : {frames_json_text, plist_text, godot_text}) {
        EXPECT_THROW_MSG(text(atlas), BadValueError,
                         "The sprite sheet's name is not valid UTF-8: bad\xff");
    }
}

// Python's plistlib reads the property list; its keys and values are those cocos2d-x reads.
TEST(PlistTest, PythonsPlistlibReadsIt) {
    TempDir dir;
    const fs::path file = dir / "sheet.plist";
    write_file(file, plist_text(three_frames("跑步 <a&b>")));
    const std::string script =
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f: print(json.dumps(plistlib.load(f)))\n";
    write_file(dir / "read.py", script);
    const std::string output =
        output_of("python3 '" + (dir / "read.py").string() + "' '" + file.string() + "'");
    ASSERT_FALSE(output.empty()) << "python3 could not read the property list";
    const Json plist = Json::parse(output);
    const Json expected_frame = Json::parse(R"({
        "aliases": [], "anchor": "{0.5,0.12}", "spriteOffset": "{0,0}",
        "spriteSize": "{64,32}", "spriteSourceSize": "{64,32}",
        "textureRect": "{{64,0},{64,32}}", "textureRotated": false})");
    EXPECT_EQ(plist["frames"].size(), 3u);
    EXPECT_EQ(plist["frames"]["0002.png"], expected_frame);
    EXPECT_EQ(plist["frames"]["0003.png"]["textureRect"], "{{0,32},{64,32}}");
    const Json expected_metadata = {
        {"format", 3},
        {"pixelFormat", "RGBA8888"},
        {"premultiplyAlpha", false},
        {"realTextureFileName", "跑步 <a&b>.png"},
        {"size", "{128,64}"},
        {"textureFileName", "跑步 <a&b>.png"},
    };
    EXPECT_EQ(plist["metadata"], expected_metadata);
}

TEST(GodotTest, WholeText) {
    AtlasDescription atlas = three_frames("跑\"步");
    atlas.frame_count = 2;
    atlas.fps = 0;
    const std::string expected = R"([gd_resource type="SpriteFrames" load_steps=4 format=3]

[ext_resource type="Texture2D" path="跑\"步.png" id="1_atlas"]

[sub_resource type="AtlasTexture" id="AtlasTexture_1"]
atlas = ExtResource("1_atlas")
region = Rect2(0, 0, 64, 32)

[sub_resource type="AtlasTexture" id="AtlasTexture_2"]
atlas = ExtResource("1_atlas")
region = Rect2(64, 0, 64, 32)

[resource]
animations = [{
"frames": [{
"duration": 1.0,
"texture": SubResource("AtlasTexture_1")
}, {
"duration": 1.0,
"texture": SubResource("AtlasTexture_2")
}],
"loop": true,
"name": &"跑\"步",
"speed": 1.0
}]
)";
    EXPECT_EQ(godot_text(atlas), expected);
}

// Frames of a disc moving right, with soft edges, partial alpha and colour under alpha 0; the
// third repeats the second.
std::vector<cv::Mat> moving_frames() {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 4; ++i) {
        cv::Mat frame(40, 48, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        const int x = 14 + 6 * (i == 2 ? 1 : i);
        cv::circle(frame, {x, 20}, 10, cv::Scalar(40, 60 + 50 * i, 200, 255), cv::FILLED,
                   cv::LINE_AA);
        frame(cv::Rect(0, 0, 6, 6)).setTo(cv::Scalar(10, 200, 30, 90));
        frame(cv::Rect(40, 30, 4, 4)).setTo(cv::Scalar(5, 6, 7, 0));  // kept by an exact encoder
        frames.push_back(frame);
    }
    frames[2] = frames[1].clone();
    return frames;
}

TEST(WebpTest, WebpmuxReportsTheAnimation) {
    TempDir dir;
    const fs::path file = dir / "preview.webp";
    write_webp(file, moving_frames(), 83);
    const std::string info = output_of("webpmux -info '" + file.string() + "'");
    ASSERT_NE(info.find("Canvas size: 48 x 40"), std::string::npos) << info;
    EXPECT_NE(info.find("animation"), std::string::npos) << info;
    EXPECT_NE(info.find("transparency"), std::string::npos) << info;
    EXPECT_NE(info.find("Loop Count : 0"), std::string::npos) << info;
    // Four frames of 83 ms, or three where the repeated one was merged into the one before.
    const bool merged = info.find("Number of frames: 3") != std::string::npos;
    EXPECT_TRUE(merged || info.find("Number of frames: 4") != std::string::npos) << info;
    std::istringstream lines(info.substr(info.find("No.:")));
    std::string line;
    std::getline(lines, line);
    std::vector<std::string> durations;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, width, height, alpha, x, y, duration;
        fields >> number >> width >> height >> alpha >> x >> y >> duration;
        EXPECT_EQ(alpha, "yes") << line;
        durations.push_back(duration);
    }
    const std::vector<std::string> expected =
        merged ? std::vector<std::string>{"83", "166", "83"}
               : std::vector<std::string>{"83", "83", "83", "83"};
    EXPECT_EQ(durations, expected) << info;
}

TEST(WebpTest, DecodesToTheFramesExactly) {
    TempDir dir;
    const fs::path file = dir / "preview.webp";
    const std::vector<cv::Mat> frames = moving_frames();
    write_webp(file, frames, 100);

    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    WebPAnimDecoderOptions options;
    ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    ASSERT_NE(decoder, nullptr);
    // Each canvas stands from the end of the one before to its own time stamp, and shows the
    // frame due at its start; a repeat merged into the frame before only lengthens that one.
    int start = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t* pixels = nullptr;
        int end = 0;
        ASSERT_TRUE(WebPAnimDecoderGetNext(decoder, &pixels, &end));
        const cv::Mat rgba(40, 48, CV_8UC4, pixels);
        cv::Mat bgra;
        cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
        const auto index = static_cast<std::size_t>(start / 100);
        ASSERT_LT(index, frames.size());
        EXPECT_EQ(cv::norm(bgra, frames[index], cv::NORM_INF), 0) << "frame " << index;
        start = end;
    }
    WebPAnimDecoderDelete(decoder);
    EXPECT_EQ(start, 400);
}

class ExportFilesTest : public ::testing::Test {
  protected:
    FrameList write_frames() {
        FrameList paths;
        const std::vector<cv::Mat> frames = moving_frames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            paths.push_back(dir_ / numbered_png_name(static_cast<long long>(i + 1)));
            write_png(paths.back(), frames[i]);
        }
        return paths;
    }

    TempDir dir_;
};

TEST_F(ExportFilesTest, NothingNewWithoutExports) {
    ConvertConfig config("a.mp4", "out");
    config.sprite_size = {48, 40};
    const SpriteSheetFiles files =
        build_sprite_sheet(write_frames(), dir_ / "sprite", "walk", config, {}, [](auto&) {});
    EXPECT_TRUE(files.exports.empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "sprite")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"preview.gif", "walk.json", "walk.png"}));
}

TEST_F(ExportFilesTest, EveryExportOnceInItsOrder) {
    ConvertConfig config("a.mp4", "out");
    config.sprite_size = {48, 40};
    config.exports = {ExportFormat::webp, ExportFormat::godot, ExportFormat::frames_json,
                      ExportFormat::plist, ExportFormat::webp};
    std::vector<std::string> log;
    const FrameList frames = write_frames();
    const SpriteSheetFiles files =
        build_sprite_sheet(frames, dir_ / "sprite", "walk", config, {},
                           [&log](const std::string& message) { log.push_back(message); });
    const fs::path sprite = dir_ / "sprite";
    EXPECT_EQ(files.exports,
              (std::vector<ExportFile>{{ExportFormat::frames_json, sprite / "walk.frames.json"},
                                       {ExportFormat::plist, sprite / "walk.plist"},
                                       {ExportFormat::godot, sprite / "walk.tres"},
                                       {ExportFormat::webp, sprite / "preview.webp"}}));
    const AtlasDescription atlas{
        .base_name = "walk", .layout = atlas_layout(4, 8, {48, 40}), .frame_count = 4, .fps = 12};
    std::ifstream in(sprite / "walk.tres");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), godot_text(atlas));
    EXPECT_EQ(log, std::vector<std::string>{"Sprite Sheet 输出完成：walk.png"});
}

}  // namespace
}  // namespace cliptile
