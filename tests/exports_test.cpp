// Exports for engines and viewers: the JSON hash atlas, the property list read by Python's
// plistlib, the Godot resource's text, the animated WebP read by webpmux and libwebpdemux, and
// the files that the sheet stage writes.
#include "cliptile/exports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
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
    // Three cells in two columns take two rows, so the sheet is 128 x 64 and the third frame lies
    // at (0, 32). No packed layout and no animations are set, so the writers take the plain grid
    // path with a single animation named after the sheet.
    return {.base_name = base_name,
            .layout = atlas_layout(3, 2, {64, 32}),
            .frame_count = 3,
            .fps = 12};
}

// The standard output of `command`; empty when it could not run.
std::string output_of(const std::string& command) {
    // The command goes through the shell, so callers put paths in single quotes. Its standard
    // error is not captured, and text printed before a failure is still returned, so callers check
    // what they get back.
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        // fread gives 0 at the end of the output or on an error, which ends the loop. The bytes
        // are appended by count because the buffer has no terminating zero.
        while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        // Closing waits for the child to end. Its exit status is dropped, so a failure shows to
        // callers through empty or unexpected output.
        pclose(pipe);
    }
    return output;
}

TEST(FramesJsonTest, FramesAnimationAndMeta) {
    // The name mixes Chinese, a space and characters with a meaning in URLs. It must come back
    // unchanged as the animation's key but percent-encoded in the image link.
    const Json json = Json::parse(frames_json_text(three_frames("跑 步#1?%")));
    ASSERT_EQ(json["frames"].size(), 3u);
    const Json& third = json["frames"]["0003.png"];
    // Index 2 in two columns is column 2 % 2 = 0 and row 2 / 2 = 1, hence x = 0 and y = 1 * 32.
    EXPECT_EQ(third["frame"], Json::parse(R"({"x":0,"y":32,"w":64,"h":32})"));
    EXPECT_EQ(third["rotated"], false);
    EXPECT_EQ(third["trimmed"], false);
    EXPECT_EQ(third["spriteSourceSize"], Json::parse(R"({"x":0,"y":0,"w":64,"h":32})"));
    EXPECT_EQ(third["sourceSize"], Json::parse(R"({"w":64,"h":32})"));
    // 1000 / 12 is 83.33 milliseconds, written as the whole number 83.
    EXPECT_EQ(third["duration"], 83);
    EXPECT_EQ(third["pivot"], Json::parse(R"({"x":0.5,"y":0.88})"));
    EXPECT_EQ(third["anchor"], Json::parse(R"({"x":0.5,"y":0.88})"));
    EXPECT_EQ(json["frames"]["0002.png"]["frame"]["x"], 64);
    EXPECT_EQ(json["animations"]["跑 步#1?%"],
              Json::parse(R"(["0001.png","0002.png","0003.png"])"));
    // Each UTF-8 byte of the Chinese characters is encoded, and so are the space, #, ? and %. A
    // bare # or ? would end the path when the link is resolved, and a bare % would be read as the
    // start of an escape.
    EXPECT_EQ(json["meta"]["image"], "%E8%B7%91%20%E6%AD%A5%231%3F%25.png");
    EXPECT_EQ(json["meta"]["size"], Json::parse(R"({"w":128,"h":64})"));
    EXPECT_EQ(json["meta"]["format"], "RGBA8888");
    EXPECT_EQ(json["meta"]["scale"], "1");
    // The frames keep their order in the text.
    const std::string text = frames_json_text(three_frames("walk"));
    // The order is looked for in the text itself, because nlohmann::json keeps object keys sorted
    // and a parsed copy would look ordered whatever the writer did.
    EXPECT_LT(text.find("0001.png"), text.find("0002.png"));
    EXPECT_LT(text.find("0002.png"), text.find("0003.png"));
}

TEST(ExportTextTest, NameThatIsNotUtf8IsRefused) {
    // The byte 0xFF cannot occur anywhere in UTF-8, so this name is invalid whatever surrounds it.
    const AtlasDescription atlas = three_frames("bad\xff");
    // The list deduces one function pointer type, so the three writers must keep the same
    // signature for this loop to compile. Each one has to check the name itself and give the same
    // message.
    for (auto text : {frames_json_text, plist_text, godot_text}) {
        EXPECT_THROW_MSG(text(atlas), BadValueError,
                         "The sprite sheet's name is not valid UTF-8: bad\xff");
    }
}

// The property list `text` as Python's plistlib reads it, as JSON; null when it could not.
Json plist_as_json(const TempDir& dir, const std::string& text) {
    // The file names are fixed, so a second call with the same directory overwrites the first
    // call's files. That is fine for tests that read page after page, since each result is parsed
    // before the next call.
    const fs::path file = dir / "sheet.plist";
    write_file(file, text);
    const std::string script =
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f: print(json.dumps(plistlib.load(f)))\n";
    write_file(dir / "read.py", script);
    const std::string output =
        output_of("python3 '" + (dir / "read.py").string() + "' '" + file.string() + "'");
    // When Python fails, its message goes to standard error and the output is empty. Json::parse
    // would throw on that, so the caller gets null and can report the cause in its own words.
    return output.empty() ? Json() : Json::parse(output);
}

// Python's plistlib reads the property list; its keys and values are those cocos2d-x reads.
TEST(PlistTest, PythonsPlistlibReadsIt) {
    TempDir dir;
    // The characters <, & and > must be escaped in XML, and plistlib must give them back as they
    // were.
    const Json plist = plist_as_json(dir, plist_text(three_frames("跑步 <a&b>")));
    ASSERT_FALSE(plist.is_null()) << "python3 could not read the property list";
    // The second cell starts at x = 64. The anchor's height is counted from the bottom here, so
    // the foot at 0.88 from the top becomes 1 - 0.88 = 0.12. A grid frame fills its cell, so both
    // sizes are equal and the offset is zero.
    const Json expected_frame = Json::parse(R"({
        "aliases": [], "anchor": "{0.5,0.12}", "spriteOffset": "{0,0}",
        "spriteSize": "{64,32}", "spriteSourceSize": "{64,32}",
        "textureRect": "{{64,0},{64,32}}", "textureRotated": false})");
    EXPECT_EQ(plist["frames"].size(), 3u);
    EXPECT_EQ(plist["frames"]["0002.png"], expected_frame);
    EXPECT_EQ(plist["frames"]["0003.png"]["textureRect"], "{{0,32},{64,32}}");
    // The texture's file name stands here as it is, without the percent-encoding that the JSON
    // hash uses for its image link.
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
    // The layout still has room for three cells, but just the first two are written. That makes
    // load_steps 4: one texture, two atlas regions and the resource itself.
    atlas.frame_count = 2;
    // A rate of 0 must come out as a speed of 1.0 in the expected text.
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
    // The disc's centre stands at x = 14, 20, 20 and 32 in the four frames. With a radius of 10 it
    // stays inside the 48 pixel width throughout.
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
    // The loop drew the third disc at the second's place but in its own green (160, not 110), so
    // the copy is what makes the two frames equal pixel for pixel. The clone has its own memory,
    // so changing one would not change the other.
    frames[2] = frames[1].clone();
    return frames;
}

TEST(WebpTest, WebpmuxReportsTheAnimation) {
    TempDir dir;
    const fs::path file = dir / "preview.webp";
    write_webp(file, moving_frames(), 83);
    const std::string info = output_of("webpmux -info '" + file.string() + "'");
    // This check has to stop the test. If webpmux could not run, the output is empty, the search
    // for the table further down finds nothing, and substr would throw on that position.
    ASSERT_NE(info.find("Canvas size: 48 x 40"), std::string::npos) << info;
    EXPECT_NE(info.find("animation"), std::string::npos) << info;
    EXPECT_NE(info.find("transparency"), std::string::npos) << info;
    // In WebP a loop count of 0 means that the animation repeats without end.
    EXPECT_NE(info.find("Loop Count : 0"), std::string::npos) << info;
    // Four frames of 83 ms, or three where the repeated one was merged into the one before.
    const bool merged = info.find("Number of frames: 3") != std::string::npos;
    EXPECT_TRUE(merged || info.find("Number of frames: 4") != std::string::npos) << info;
    // The table of frames starts at its heading "No.:". Everything before it is cut off and the
    // heading line is read and dropped, so the loop below sees one line for each frame.
    std::istringstream lines(info.substr(info.find("No.:")));
    std::string line;
    std::getline(lines, line);
    std::vector<std::string> durations;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, width, height, alpha, x, y, duration;
        // The columns are read by position. Just alpha and duration are used, but the ones before
        // them must be read to reach them.
        fields >> number >> width >> height >> alpha >> x >> y >> duration;
        EXPECT_EQ(alpha, "yes") << line;
        durations.push_back(duration);
    }
    // A merged repeat adds its time to the frame before it: 83 + 83 = 166 for the second, with
    // three frames left. Either way the total is 332 ms.
    const std::vector<std::string> expected =
        merged ? std::vector<std::string>{"83", "166", "83"}
               : std::vector<std::string>{"83", "83", "83", "83"};
    EXPECT_EQ(durations, expected) << info;
}

// Checks that the animated WebP at `file` shows `frames` in turn, `frame_ms` each, exactly. Each
// canvas stands from the end of the one before to its own time stamp, and shows the frame due at
// its start; a repeat merged into the frame before only lengthens that one.
void expect_webp_shows(const fs::path& file, const std::vector<cv::Mat>& frames, int frame_ms) {
    // The ASSERT macros below return from this function alone, so after a fatal failure here the
    // calling test goes on with its next statement. They also require that the function returns
    // void.
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // WebPData points into `bytes` without copying, and the decoder reads from it while it runs.
    // The string must therefore stay alive and unchanged until the decoder is gone, which the
    // order of declaration ensures.
    const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    WebPAnimDecoderOptions options;
    // The defaults must be filled in before the colour mode is set, or they would overwrite it.
    // The call fails when the header and the library do not agree on their interface version.
    ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
    // Plain RGBA, not premultiplied: premultiplying rounds the colours of half-transparent pixels
    // and would make an exact comparison impossible.
    options.color_mode = MODE_RGBA;
    // The owner frees the decoder on every way out, including the early returns of the assertions
    // below.
    const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
        WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
    ASSERT_NE(decoder, nullptr);
    const cv::Size size = frames.front().size();
    int start = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
        uint8_t* pixels = nullptr;
        int end = 0;
        ASSERT_TRUE(WebPAnimDecoderGetNext(decoder.get(), &pixels, &end));
        // This wraps the decoder's own buffer, which stays valid until the next frame is asked
        // for. The conversion below writes to a separate image, so the comparison does not depend
        // on that buffer.
        const cv::Mat rgba(size, CV_8UC4, pixels);
        cv::Mat bgra;
        cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
        // The start time picks the source frame. With 100 ms frames and the third merged into the
        // second, the canvases end at 100, 300 and 400, so they start at 0, 100 and 300 and are
        // compared with frames 0, 1 and 3.
        const auto index = static_cast<std::size_t>(start / frame_ms);
        ASSERT_LT(index, frames.size());
        // The infinity norm is the largest difference in any channel, so 0 means that every byte
        // matches, the colour stored under alpha 0 included.
        EXPECT_EQ(cv::norm(bgra, frames[index], cv::NORM_INF), 0) << "frame " << index;
        start = end;
    }
    // After the loop, `start` is the last time stamp. Comparing it with the full length catches
    // frames missing at the end and a merged repeat whose time was lost, which the loop alone
    // would not notice.
    EXPECT_EQ(start, frame_ms * static_cast<int>(frames.size()));
}

TEST(WebpTest, DecodesToTheFramesExactly) {
    TempDir dir;
    const fs::path file = dir / "preview.webp";
    const std::vector<cv::Mat> frames = moving_frames();
    write_webp(file, frames, 100);
    expect_webp_shows(file, frames, 100);
}

// Gives the tests of the whole sheet stage their source frames as PNG files on disk, since
// build_sprite_sheet takes paths and not images.
class ExportFilesTest : public ::testing::Test {
  protected:
    FrameList write_frames() {
        FrameList paths;
        const std::vector<cv::Mat> frames = moving_frames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Names count from 1, so index 0 becomes 0001.png and the paths stand in frame order.
            paths.push_back(dir_ / numbered_png_name(static_cast<long long>(i + 1)));
            write_png(paths.back(), frames[i]);
        }
        return paths;
    }

    // GoogleTest makes a new fixture for each test, so tests do not see each other's files. Source
    // frames lie directly in this directory and the sheet goes to "sprite" below it, so listing
    // "sprite" shows the stage's output alone.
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
    // A directory iterator gives entries in no set order, so they are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    // The GIF preview is here because make_gif is left at its default. It does not count as an
    // export, so `files.exports` stays empty beside it.
    EXPECT_EQ(names, (std::vector<std::string>{"preview.gif", "walk.json", "walk.png"}));
}

TEST_F(ExportFilesTest, EveryExportOnceInItsOrder) {
    ConvertConfig config("a.mp4", "out");
    config.sprite_size = {48, 40};
    // The formats are out of order and WebP is asked for twice. The result must have each format
    // once, in the fixed order JSON hash, property list, Godot, WebP.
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
    // The config above sets neither columns nor rate, so the 8 and 12 here repeat its defaults.
    // The rate is written into the Godot text as the speed, so a changed default rate would fail
    // this comparison.
    const AtlasDescription atlas{
        .base_name = "walk", .layout = atlas_layout(4, 8, {48, 40}), .frame_count = 4, .fps = 12};
    std::ifstream in(sprite / "walk.tres");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), godot_text(atlas));
    // The exports add no messages of their own: the sheet's single line is the whole log.
    EXPECT_EQ(log, std::vector<std::string>{"Sprite Sheet 输出完成：walk.png"});
}

// A packed atlas made by hand, with the pages painted from it and the frames they give back.
struct PackedSheet {
    AtlasDescription atlas;
    // Indexed by a PackedFrame's `page`.
    std::vector<cv::Mat> pages;   // 8-bit BGRA
    // In atlas order: frames[i] is what the file numbered i + 1 must give back, also where two
    // frames share a rectangle.
    std::vector<cv::Mat> frames;  // 8-bit BGRA, each a whole cell
};

// Paints every rectangle of `layout` on its pages with a pattern of its own (a 1 x 1 rectangle
// stays transparent, as a blank frame's does) on opaque grey, so that a rectangle read a pixel off
// pulls grey in; each frame is its rectangle's pixels placed at its offset in a transparent cell.
PackedSheet packed_sheet(const std::string& base_name, const PackedLayout& layout) {
    PackedSheet sheet{.atlas = {.base_name = base_name,
                                .layout = atlas_layout(layout.frames.size(), 8,
                                                       {layout.cell.width, layout.cell.height}),
                                .frame_count = layout.frames.size(),
                                .fps = 12,
                                .packed = layout},
                      .pages = {},
                      .frames = {}};
    // The pages are filled first, so every pixel outside the rectangles stays opaque grey and
    // differs from a transparent cell.
    for (const cv::Size size : layout.pages) {
        sheet.pages.emplace_back(size, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    }
    for (std::size_t i = 0; i < layout.frames.size(); ++i) {
        const PackedFrame& frame = layout.frames[i];
        // This is a view into the page, not a copy, so writing to it paints the page. Where two
        // frames share a rectangle, the later one paints over the earlier.
        cv::Mat piece = sheet.pages[static_cast<std::size_t>(frame.page)](frame.rect);
        const auto seed = static_cast<int>(i);
        for (int y = 0; y < piece.rows; ++y) {
            for (int x = 0; x < piece.cols; ++x) {
                // For frame index 2 at x = 1, y = 1 this gives blue 30 + 80 + 13 = 123, green 49,
                // red 233 and alpha 255. Large sums wrap at 256, as 307 becomes 51, which still
                // leaves a fixed pattern. Alpha alternates between 255 and 128 like a chessboard,
                // so a shift by one pixel changes it.
                piece.at<cv::Vec4b>(y, x) =
                    frame.rect.area() == 1
                        ? cv::Vec4b(0, 0, 0, 0)
                        : cv::Vec4b(static_cast<uchar>(30 + 40 * seed + 13 * x),
                                    static_cast<uchar>(20 + 29 * y),
                                    static_cast<uchar>(250 - 17 * x), (x + y) % 2 == 0 ? 255 : 128);
            }
        }
    }
    // Frames are cut in a second loop, after all painting is done. Cut in the first loop, a frame
    // would keep the pixels that a later frame with the same rectangle then paints over, and it
    // would no longer match its page.
    for (const PackedFrame& frame : layout.frames) {
        cv::Mat cell(layout.cell, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        // The target rectangle has the size of the source and must lie inside the cell, or OpenCV
        // throws. Layouts passed in must therefore be valid; tests of broken layouts damage the
        // finished atlas instead.
        sheet.pages[static_cast<std::size_t>(frame.page)](frame.rect)
            .copyTo(cell(cv::Rect(frame.offset, frame.rect.size())));
        sheet.frames.push_back(cell);
    }
    return sheet;
}

// Five frames of 10 x 8 on two pages: 0001.png and 0003.png share one rectangle at different
// offsets, 0002.png lies alone on the second page, 0004.png is blank and 0005.png fills its cell.
// The trimmed sizes leave odd margins, so a half pixel lost in an offset shows.
PackedSheet two_page_sheet(const std::string& base_name = "walk") {
    // The tests below spell out positions, offsets and page sizes taken from these numbers, so a
    // change here has to be carried into their expected values. Each page keeps at least one pixel
    // of grey around and between its rectangles.
    return packed_sheet(base_name, {.cell = {10, 8},
                                    .pages = {{20, 10}, {8, 7}},
                                    .frames = {
                                        {.page = 0, .rect = {1, 1, 5, 4}, .offset = {2, 3}},
                                        {.page = 1, .rect = {1, 1, 6, 5}, .offset = {3, 1}},
                                        {.page = 0, .rect = {1, 1, 5, 4}, .offset = {4, 2}},
                                        {.page = 0, .rect = {7, 1, 1, 1}, .offset = {0, 0}},
                                        {.page = 0, .rect = {9, 1, 10, 8}, .offset = {0, 0}},
                                    }});
}

// `rect` of `page` placed at `at` in a transparent cell; empty when it does not lie within both.
cv::Mat rebuilt_frame(const cv::Mat& page, const cv::Rect& rect, const cv::Point& at,
                      const cv::Size& cell) {
    // Intersecting a rectangle with the image's bounds leaves it unchanged when it lies wholly
    // inside. A misplaced one yields an empty image, which same_image then reports as different,
    // where copying it would have thrown and ended the test.
    const cv::Rect target(at, rect.size());
    if ((rect & cv::Rect({0, 0}, page.size())) != rect ||
        (target & cv::Rect({0, 0}, cell)) != target) {
        return {};
    }
    cv::Mat frame(cell, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    page(rect).copyTo(frame(target));
    return frame;
}

bool same_image(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are compared first, since cv::norm throws on images that do not agree in them.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

std::string frame_name(std::size_t index) {
    return numbered_png_name(static_cast<long long>(index + 1));
}

TEST(PackedFramesJsonTest, EachPageListsItsFramesTrimmedAndLinksTheOthers) {
    const AtlasDescription atlas = two_page_sheet("跑 步#1").atlas;
    const Json first = Json::parse(frames_json_page_text(atlas, 0));
    const Json second = Json::parse(frames_json_page_text(atlas, 1));
    // 0003.png shares its rectangle with 0001.png, so "frame" is the same for both and the offset
    // in spriteSourceSize, (4, 2) against (2, 3), is what tells them apart.
    const Json& shared = first["frames"]["0003.png"];
    EXPECT_EQ(shared["frame"], Json::parse(R"({"x":1,"y":1,"w":5,"h":4})"));
    EXPECT_EQ(shared["rotated"], false);
    EXPECT_EQ(shared["trimmed"], true);
    EXPECT_EQ(shared["spriteSourceSize"], Json::parse(R"({"x":4,"y":2,"w":5,"h":4})"));
    EXPECT_EQ(shared["sourceSize"], Json::parse(R"({"w":10,"h":8})"));
    EXPECT_EQ(shared["duration"], 83);
    EXPECT_EQ(shared["pivot"], Json::parse(R"({"x":0.5,"y":0.88})"));
    EXPECT_EQ(shared["anchor"], Json::parse(R"({"x":0.5,"y":0.88})"));
    // The blank frame is listed like the others, with one transparent pixel at the corner of its
    // cell, so the animation keeps its length and timing.
    EXPECT_EQ(first["frames"]["0004.png"]["spriteSourceSize"],
              Json::parse(R"({"x":0,"y":0,"w":1,"h":1})"));
    // This frame fills its cell and nothing was cut from it, yet it is marked as trimmed: a packed
    // atlas sets the flag for every frame.
    EXPECT_EQ(first["frames"]["0005.png"]["trimmed"], true);

    // Each page's frames and animation in frame order; PixiJS finds an animation's frames in
    // the sheet that lists it only.
    const std::string first_text = frames_json_page_text(atlas, 0);
    EXPECT_LT(first_text.find("0001.png"), first_text.find("0003.png"));
    // 0002.png is left out here because it lies on the second page. The animation's key is the
    // same on both pages, each listing its own part.
    EXPECT_EQ(first["animations"],
              Json::parse(R"({"跑 步#1": ["0001.png", "0003.png", "0004.png", "0005.png"]})"));
    EXPECT_EQ(second["frames"].size(), 1u);
    EXPECT_EQ(second["animations"], Json::parse(R"({"跑 步#1": ["0002.png"]})"));

    // A page links the others and not itself. The links are percent-encoded like the image, and
    // the second page's files carry the suffix -1 before the extension.
    const Json expected_first_meta = Json::parse(R"({
        "image": "%E8%B7%91%20%E6%AD%A5%231.png", "size": {"w": 20, "h": 10},
        "format": "RGBA8888", "scale": "1",
        "related_multi_packs": ["%E8%B7%91%20%E6%AD%A5%231-1.frames.json"]})");
    EXPECT_EQ(first["meta"], expected_first_meta);
    EXPECT_EQ(second["meta"]["image"], "%E8%B7%91%20%E6%AD%A5%231-1.png");
    EXPECT_EQ(second["meta"]["size"], Json::parse(R"({"w": 8, "h": 7})"));
    EXPECT_EQ(second["meta"]["related_multi_packs"],
              Json::parse(R"(["%E8%B7%91%20%E6%AD%A5%231.frames.json"])"));

    // One page links nothing.
    PackedSheet single =
        packed_sheet("walk", {.cell = {10, 8},
                              .pages = {{12, 6}},
                              .frames = {{.page = 0, .rect = {0, 0, 5, 4}, .offset = {2, 3}}}});
    // With one page the key is left out altogether, not written as an empty list.
    EXPECT_FALSE(
        Json::parse(frames_json_text(single.atlas))["meta"].contains("related_multi_packs"));
}

// Every frame drawn from its page as a JSON hash places it, the rectangle at spriteSourceSize in
// a cell of sourceSize, is the frame it was cut from, both in the pages' own files and in
// Phaser's multi-atlas.
TEST(PackedFramesJsonTest, EveryFrameRebuiltFromThePagesFilesAndTheMultiAtlas) {
    const PackedSheet sheet = two_page_sheet();
    // Finding the page through the image name also checks that name: an unknown one makes at()
    // throw.
    const std::map<std::string, int> pages = {{"walk.png", 0}, {"walk-1.png", 1}};
    // Used for both formats, since they place a frame by the same keys. The size in
    // spriteSourceSize must repeat the rectangle's, because trimmed pixels are moved and not
    // scaled.
    const auto rebuilt = [&](const Json& image, const Json& frame) {
        const Json& rect = frame["frame"];
        const Json& at = frame["spriteSourceSize"];
        EXPECT_EQ(at["w"], rect["w"]);
        EXPECT_EQ(at["h"], rect["h"]);
        return rebuilt_frame(sheet.pages.at(static_cast<std::size_t>(pages.at(image))),
                             {rect["x"], rect["y"], rect["w"], rect["h"]}, {at["x"], at["y"]},
                             {frame["sourceSize"]["w"], frame["sourceSize"]["h"]});
    };

    std::vector<std::string> names;
    for (int page = 0; page < 2; ++page) {
        const Json json = Json::parse(frames_json_page_text(sheet.atlas, page));
        for (const auto& [name, frame] : json["frames"].items()) {
            // stoul stops at the dot, so "0003.png" gives 3 and index 2. A number 0 would wrap
            // round to a huge index, which the next check stops.
            const std::size_t index = std::stoul(name) - 1;
            ASSERT_LT(index, sheet.frames.size()) << name;
            EXPECT_TRUE(same_image(rebuilt(json["meta"]["image"], frame), sheet.frames[index]))
                << name << " from page " << page;
            names.push_back(name);
        }
    }
    // The pages give 1, 3, 4, 5 and then 2, so the names are sorted before they are compared. The
    // comparison shows that each frame is on exactly one page.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0001.png", "0002.png", "0003.png", "0004.png",
                                               "0005.png"}));

    const Json multi = Json::parse(multiatlas_text(sheet.atlas));
    ASSERT_EQ(multi["textures"].size(), 2u);
    names.clear();
    for (const Json& texture : multi["textures"]) {
        EXPECT_EQ(texture["format"], "RGBA8888");
        // The scale is a number in the multi-atlas but the string "1" in the JSON hash's meta.
        EXPECT_EQ(texture["scale"], 1);
        const cv::Mat& page = sheet.pages.at(static_cast<std::size_t>(pages.at(texture["image"])));
        EXPECT_EQ(texture["size"], (Json{{"w", page.cols}, {"h", page.rows}}));
        for (const Json& frame : texture["frames"]) {
            const std::string name = frame["filename"];
            EXPECT_EQ(frame["rotated"], false);
            EXPECT_EQ(frame["trimmed"], true);
            EXPECT_EQ(frame["pivot"], Json::parse(R"({"x":0.5,"y":0.88})"));
            EXPECT_TRUE(
                same_image(rebuilt(texture["image"], frame), sheet.frames.at(std::stoul(name) - 1)))
                << name;
            names.push_back(name);
        }
    }
    // Frames are array elements here and not object keys, so the order is the writer's own: page
    // by page, and in frame order within a page. No sorting is needed.
    EXPECT_EQ(names, (std::vector<std::string>{"0001.png", "0003.png", "0004.png", "0005.png",
                                               "0002.png"}));
}

// Python's plistlib reads each page's property list; every frame placed by cocos2d-x's rule (the
// rectangle's bottom left at spriteOffset + (spriteSourceSize - spriteSize) / 2 from the cell's
// bottom left, y up) is the frame it was cut from.
TEST(PackedPlistTest, EveryFrameRebuiltByTheCocosOffsetRule) {
    TempDir dir;
    const PackedSheet sheet = two_page_sheet("跑步 <a&b>");
    const std::vector<std::string> images = {"跑步 <a&b>.png", "跑步 <a&b>-1.png"};
    // Half pixels stay exact where the margin around a rectangle is odd.
    const std::map<std::string, std::string> offsets = {{"0001.png", "{-0.5,-1}"},
                                                        {"0002.png", "{1,0.5}"},
                                                        {"0003.png", "{1.5,0}"},
                                                        {"0004.png", "{-4.5,3.5}"},
                                                        {"0005.png", "{0,0}"}};
    std::vector<std::string> names;
    for (int page = 0; page < 2; ++page) {
        const Json plist = plist_as_json(dir, plist_page_text(sheet.atlas, page));
        ASSERT_FALSE(plist.is_null()) << "python3 could not read the property list";
        const cv::Mat& image = sheet.pages[static_cast<std::size_t>(page)];
        const std::string size =
            "{" + std::to_string(image.cols) + "," + std::to_string(image.rows) + "}";
        const Json expected_metadata = {
            {"format", 3},
            {"pixelFormat", "RGBA8888"},
            {"premultiplyAlpha", false},
            {"realTextureFileName", images[static_cast<std::size_t>(page)]},
            {"size", size},
            {"textureFileName", images[static_cast<std::size_t>(page)]},
        };
        EXPECT_EQ(plist["metadata"], expected_metadata);
        for (const auto& [name, frame] : plist["frames"].items()) {
            SCOPED_TRACE(name);
            // The offset runs from the cell's centre to the rectangle's centre, y up. For
            // 0001.png, 5 x 4 at (2, 3) in a 10 x 8 cell, x is 2 + 2.5 - 5 = -0.5 and y is 4 - (3
            // + 2) = -1.
            EXPECT_EQ(frame["spriteOffset"], offsets.at(name));
            EXPECT_EQ(frame["textureRotated"], false);
            EXPECT_EQ(frame["anchor"], "{0.5,0.12}");
            double x = 0, y = 0, w = 0, h = 0, offset_x = 0, offset_y = 0, cell_w = 0, cell_h = 0;
            // sscanf returns how many numbers it read, so anything below 4 means that the text
            // does not have this form. Stopping there keeps zeros from being used as a rectangle.
            ASSERT_EQ(std::sscanf(frame["textureRect"].get<std::string>().c_str(),
                                  "{{%lf,%lf},{%lf,%lf}}", &x, &y, &w, &h),
                      4);
            double size_w = 0, size_h = 0;
            ASSERT_EQ(std::sscanf(frame["spriteSize"].get<std::string>().c_str(), "{%lf,%lf}",
                                  &size_w, &size_h),
                      2);
            EXPECT_EQ(size_w, w);
            EXPECT_EQ(size_h, h);
            ASSERT_EQ(std::sscanf(frame["spriteOffset"].get<std::string>().c_str(), "{%lf,%lf}",
                                  &offset_x, &offset_y),
                      2);
            ASSERT_EQ(std::sscanf(frame["spriteSourceSize"].get<std::string>().c_str(), "{%lf,%lf}",
                                  &cell_w, &cell_h),
                      2);
            // For 0001.png: left = -0.5 + (10 - 5) / 2 = 2, bottom = -1 + (8 - 4) / 2 = 1, and top
            // = 8 - 1 - 4 = 3, which is the offset (2, 3) that the sheet was made with.
            const double left = offset_x + (cell_w - size_w) / 2;
            const double bottom = offset_y + (cell_h - size_h) / 2;
            const double top = cell_h - bottom - size_h;
            // The placement must come out on whole pixels. The conversion below cuts off
            // fractions, so without this check a position of 2.5 would pass as 2.
            ASSERT_EQ(left, std::round(left));
            ASSERT_EQ(top, std::round(top));
            const auto pixels = [](double value) { return static_cast<int>(value); };
            EXPECT_TRUE(same_image(
                rebuilt_frame(image, {pixels(x), pixels(y), pixels(w), pixels(h)},
                              {pixels(left), pixels(top)}, {pixels(cell_w), pixels(cell_h)}),
                sheet.frames.at(std::stoul(name) - 1)));
            names.push_back(name);
        }
    }
    // Within a page the parsed names come sorted, and the second page's frame follows them. Each
    // frame occurs once over both pages.
    EXPECT_EQ(names, (std::vector<std::string>{"0001.png", "0003.png", "0004.png", "0005.png",
                                               "0002.png"}));
}

TEST(PackedGodotTest, WholeText) {
    AtlasDescription atlas = two_page_sheet("跑\"步").atlas;
    atlas.fps = 0;
    // The count and the packed list are shortened together, as the writers refuse an atlas where
    // the two differ. 0002.png stays, so the second page is still in use and load_steps is 2
    // textures + 3 regions + 1 resource = 6.
    atlas.frame_count = 3;
    atlas.packed->frames.resize(3);
    const std::string expected = R"([gd_resource type="SpriteFrames" load_steps=6 format=3]

[ext_resource type="Texture2D" path="跑\"步.png" id="1_atlas"]
[ext_resource type="Texture2D" path="跑\"步-1.png" id="2_atlas"]

[sub_resource type="AtlasTexture" id="AtlasTexture_1"]
atlas = ExtResource("1_atlas")
region = Rect2(1, 1, 5, 4)
margin = Rect2(2, 3, 5, 4)

[sub_resource type="AtlasTexture" id="AtlasTexture_2"]
atlas = ExtResource("2_atlas")
region = Rect2(1, 1, 6, 5)
margin = Rect2(3, 1, 4, 3)

[sub_resource type="AtlasTexture" id="AtlasTexture_3"]
atlas = ExtResource("1_atlas")
region = Rect2(1, 1, 5, 4)
margin = Rect2(4, 2, 5, 4)

[resource]
animations = [{
"frames": [{
"duration": 1.0,
"texture": SubResource("AtlasTexture_1")
}, {
"duration": 1.0,
"texture": SubResource("AtlasTexture_2")
}, {
"duration": 1.0,
"texture": SubResource("AtlasTexture_3")
}],
"loop": true,
"name": &"跑\"步",
"speed": 1.0
}]
)";
    // The margin's last two numbers are the cell's size less the region's: 10 - 5 and 8 - 4 for
    // the first frame, 10 - 6 and 8 - 5 for the second.
    EXPECT_EQ(godot_text(atlas), expected);
}

// Read as Godot reads it: an AtlasTexture is as large as its region and its margin's size
// together, and draws the region at the margin's position. Every frame of the animation is then
// as large as the cell and is the frame it was cut from.
TEST(PackedGodotTest, EveryFrameRebuiltByRegionAndMargin) {
    const PackedSheet sheet = two_page_sheet();
    const std::string text = godot_text(sheet.atlas);
    // The raw strings carry the delimiter `re` because some patterns hold a closing bracket
    // followed by a quote, which would end a plain raw string.
    const std::regex ext_resource(
        R"re(\[ext_resource type="Texture2D" path="([^"]*)" id="([^"]*)"\])re");
    const std::regex sub_resource(R"re(\[sub_resource type="AtlasTexture" id="([^"]*)"\])re");
    const std::regex atlas_line(R"re(atlas = ExtResource\("([^"]*)"\))re");
    const std::regex rect_line(R"re((region|margin) = Rect2\((\d+), (\d+), (\d+), (\d+)\))re");
    const std::regex texture_line(R"re("texture": SubResource\("([^"]*)"\))re");
    struct Texture {
        std::string atlas;
        cv::Rect region;
        cv::Rect margin;
    };
    std::map<std::string, std::string> paths;
    std::map<std::string, Texture> textures;
    std::vector<std::string> animation;
    std::istringstream lines(text);
    // `current` is the region whose header was read last. The lines that follow a header do not
    // name it, so they are filed under this id until the next header.
    std::string line, current;
    std::smatch match;
    while (std::getline(lines, line)) {
        // regex_match must cover the whole line, so lines of other kinds fall through all the
        // branches and are ignored.
        if (std::regex_match(line, match, ext_resource)) {
            paths[match[2]] = match[1];
        } else if (std::regex_match(line, match, sub_resource)) {
            current = match[1];
        } else if (std::regex_match(line, match, atlas_line)) {
            textures[current].atlas = match[1];
        } else if (std::regex_match(line, match, rect_line)) {
            // The pattern takes digits alone. A negative or fractional value would not match, the
            // rectangle would stay empty, and the size check below would fail.
            const cv::Rect rect(std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]),
                                std::stoi(match[5]));
            (match[1] == "region" ? textures[current].region : textures[current].margin) = rect;
        } else if (std::regex_match(line, match, texture_line)) {
            // These lines come in playing order, so position i here is frame i of the sheet.
            animation.push_back(match[1]);
        }
    }
    EXPECT_EQ(paths, (std::map<std::string, std::string>{{"1_atlas", "walk.png"},
                                                         {"2_atlas", "walk-1.png"}}));
    EXPECT_NE(text.find("load_steps=8 "), std::string::npos);  // 2 pages, 5 frames, the resource
    ASSERT_EQ(animation.size(), sheet.frames.size());
    const std::map<std::string, int> pages = {{"walk.png", 0}, {"walk-1.png", 1}};
    for (std::size_t i = 0; i < animation.size(); ++i) {
        SCOPED_TRACE(frame_name(i));
        const Texture& texture = textures.at(animation[i]);
        // For the first frame, 5 + 5 = 10 wide and 4 + 4 = 8 high. A texture without a margin line
        // keeps an empty margin, so its size is the region's alone, which is right for a frame
        // that fills its cell.
        const cv::Size size = texture.region.size() + texture.margin.size();
        EXPECT_EQ(size, cv::Size(10, 8));
        const cv::Mat& page =
            sheet.pages.at(static_cast<std::size_t>(pages.at(paths.at(texture.atlas))));
        EXPECT_TRUE(same_image(rebuilt_frame(page, texture.region, texture.margin.tl(), size),
                               sheet.frames[i]));
    }
}

TEST(PackedExportFilesTest, EveryPageItsFilesInOrder) {
    struct Case {
        PackedSheet sheet;
        std::vector<std::pair<ExportFormat, std::string>> files;
    };
    // Both frames fit on one page, which shows what is left out then: no file with the suffix -1,
    // while the multi-atlas is still written.
    const PackedLayout one_page{.cell = {10, 8},
                                .pages = {{12, 6}},
                                .frames = {{.page = 0, .rect = {0, 0, 5, 4}, .offset = {2, 3}},
                                           {.page = 0, .rect = {6, 0, 6, 5}, .offset = {3, 1}}}};
    const std::vector<Case> cases = {
        {two_page_sheet(),
         {{ExportFormat::frames_json, "walk.frames.json"},
          {ExportFormat::frames_json, "walk-1.frames.json"},
          {ExportFormat::frames_json, "walk.multiatlas.json"},
          {ExportFormat::plist, "walk.plist"},
          {ExportFormat::plist, "walk-1.plist"},
          {ExportFormat::godot, "walk.tres"},
          {ExportFormat::webp, "preview.webp"}}},
        {packed_sheet("walk", one_page),
         {{ExportFormat::frames_json, "walk.frames.json"},
          {ExportFormat::frames_json, "walk.multiatlas.json"},
          {ExportFormat::plist, "walk.plist"},
          {ExportFormat::godot, "walk.tres"},
          {ExportFormat::webp, "preview.webp"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet.atlas.packed->pages.size());
        TempDir dir;
        // The formats are asked for in the reverse of the order in which they must be written. The
        // page files of one format stay together, with the multi-atlas after the last JSON hash.
        const std::vector<ExportFile> written =
            write_exports({ExportFormat::webp, ExportFormat::godot, ExportFormat::plist,
                           ExportFormat::frames_json},
                          dir.path(), c.sheet.atlas, c.sheet.frames);
        std::vector<ExportFile> expected;
        for (const auto& [format, name] : c.files) {
            expected.push_back({format, dir / name});
        }
        // ExportFile is compared whole, so the format, the path and the position in the list must
        // all match. Godot and WebP have one entry even with two pages, since one file covers them
        // all.
        EXPECT_EQ(written, expected);
        const auto text_of = [](const fs::path& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        };
        const AtlasDescription& atlas = c.sheet.atlas;
        // Each file must hold exactly what the matching text function returns, so the tests of
        // those functions cover the files too. A file that could not be opened reads as empty and
        // fails here.
        EXPECT_EQ(text_of(dir / "walk.frames.json"), frames_json_page_text(atlas, 0));
        EXPECT_EQ(text_of(dir / "walk.multiatlas.json"), multiatlas_text(atlas));
        EXPECT_EQ(text_of(dir / "walk.plist"), plist_page_text(atlas, 0));
        EXPECT_EQ(text_of(dir / "walk.tres"), godot_text(atlas));
        if (atlas.packed->pages.size() > 1) {
            EXPECT_EQ(text_of(dir / "walk-1.frames.json"), frames_json_page_text(atlas, 1));
            EXPECT_EQ(text_of(dir / "walk-1.plist"), plist_page_text(atlas, 1));
        }
    }
}

// A packed layout that does not hold what it describes is refused before any text is made.
TEST(PackedExportFilesTest, LayoutThatDoesNotFitIsRefused) {
    // Each change breaks one rule: 4 frames counted against 5 packed, page 2 where 0 and 1 exist,
    // 3 + 6 = 9 on a page 8 wide, a width of 0, and 6 + 5 = 11 in a cell 10 wide. The lambdas
    // capture nothing, so they convert to plain function pointers.
    const std::vector<std::pair<std::string, void (*)(AtlasDescription&)>> damages = {
        {"frame count", [](AtlasDescription& a) { a.frame_count = 4; }},
        {"page", [](AtlasDescription& a) { a.packed->frames[1].page = 2; }},
        {"rectangle past the page", [](AtlasDescription& a) { a.packed->frames[1].rect.x = 3; }},
        {"empty rectangle", [](AtlasDescription& a) { a.packed->frames[3].rect.width = 0; }},
        {"offset past the cell", [](AtlasDescription& a) { a.packed->frames[0].offset.x = 6; }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        // A new atlas for each case, so that one damage cannot hide or cause the failure of the
        // next.
        AtlasDescription atlas = two_page_sheet().atlas;
        damage(atlas);
        // A broken layout raises OpenCV's exception, unlike a name that is not UTF-8, which raises
        // BadValueError. All four writers have to check, since each can be called by itself.
        EXPECT_THROW(frames_json_text(atlas), cv::Exception);
        EXPECT_THROW(multiatlas_text(atlas), cv::Exception);
        EXPECT_THROW(plist_text(atlas), cv::Exception);
        EXPECT_THROW(godot_text(atlas), cv::Exception);
    }
}

// A character's atlas: frames named in their animations, each lasting as its animation's rate
// says, and the animations listed where the format has them.

// Two animations with names that JSON, XML and Godot escape and a URL would encode, and an empty
// one between them.
const std::string ODD = "跑 <&>'\" #1%";

// Five frames of 64 x 32 in two columns: "walk" (3 at 12 fps) on two rows, then ODD (2 at 5 fps)
// on a row of its own.
AtlasDescription character_grid() {
    // Every animation starts on a new row: "walk" takes two rows and leaves the cell at (64, 32)
    // unused, "idle" takes none, and ODD starts at y = 64. The counts must add up to the atlas's
    // five frames, 3 + 0 + 2.
    const std::vector<SheetAnimation> animations = {
        {.name = "walk", .frame_count = 3, .fps = 12},
        {.name = "idle", .frame_count = 0, .fps = 30},
        {.name = ODD, .frame_count = 2, .fps = 5},
    };
    // The atlas's own rate of 1 would make each frame last 1000 ms, so a writer that used it in
    // place of the animation's rate would show at once.
    return {.base_name = "hero",
            .layout = atlas_layout(animations, 2, {64, 32}),
            .frame_count = 5,
            .fps = 1,
            .animations = animations};
}

// two_page_sheet's frames as "a" (0001.png and 0002.png, at 12 fps) and ODD (the other three, at
// 30 fps): "a" has a frame on each page, ODD only on the first.
PackedSheet character_pages() {
    PackedSheet sheet = two_page_sheet("hero");
    sheet.atlas.fps = 1;
    // The split follows frame order, and numbering starts again in each animation: the sheet's
    // third frame, 0003.png above, is now ODD's 0001.png. The counts 2 + 3 cover the five frames.
    sheet.atlas.animations = {{.name = "a", .frame_count = 2, .fps = 12},
                              {.name = ODD, .frame_count = 3, .fps = 30}};
    return sheet;
}

TEST(CharacterFramesJsonTest, GridNamesTimesCellsAndAnimations) {
    const Json json = Json::parse(frames_json_text(character_grid()));
    const std::vector<std::tuple<std::string, int, int, int>> frames = {
        // name, x, y, duration
        {"walk/0001.png", 0, 0, 83},      {"walk/0002.png", 64, 0, 83},
        {"walk/0003.png", 0, 32, 83},     {ODD + "/0001.png", 0, 64, 200},
        {ODD + "/0002.png", 64, 64, 200},
    };
    std::vector<std::string> names;
    // Parsed keys come in byte order. "walk" starts with 0x77 and ODD with 0xE8, so that order is
    // the same as the atlas's and the list can be compared by position.
    for (const auto& [name, frame] : json["frames"].items()) {
        names.push_back(name);
    }
    ASSERT_EQ(names.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& [name, x, y, duration] = frames[i];
        EXPECT_EQ(names[i], name);
        const Json& frame = json["frames"][name];
        // The size is the cell's for every frame, and ODD's frames start on the third row, at y =
        // 2 * 32 = 64.
        EXPECT_EQ(frame["frame"], (Json{{"x", x}, {"y", y}, {"w", 64}, {"h", 32}})) << name;
        EXPECT_EQ(frame["duration"], duration) << name;
    }
    // "idle" has no frame to list.
    EXPECT_EQ(json["animations"],
              (Json{{"walk", {"walk/0001.png", "walk/0002.png", "walk/0003.png"}},
                    {ODD, {ODD + "/0001.png", ODD + "/0002.png"}}}));
    // The image is named after the sheet, not after an animation, because all the animations share
    // it.
    EXPECT_EQ(json["meta"]["image"], "hero.png");
    EXPECT_EQ(json["meta"]["size"], Json::parse(R"({"w":128,"h":96})"));
}

// Each page lists its own frames under their names and the animations that have frames on it;
// the pages and the multi-atlas place every frame as the atlas of one animation does.
TEST(CharacterFramesJsonTest, PackedPagesAndMultiAtlas) {
    const PackedSheet sheet = character_pages();
    // The same pages without animations serve as the reference. With these cleared, the frames go
    // back to plain numbered names and the atlas's own rate counts again.
    AtlasDescription single = sheet.atlas;
    single.animations.clear();
    single.fps = 12;  // 83 ms, as "a"
    const std::vector<std::vector<std::pair<std::string, int>>> pages = {
        {{"a/0001.png", 83},
         {ODD + "/0001.png", 33},
         {ODD + "/0002.png", 33},
         {ODD + "/0003.png", 33}},
        {{"a/0002.png", 83}},
    };
    const std::vector<Json> animations = {
        {{"a", {"a/0001.png"}}, {ODD, {ODD + "/0001.png", ODD + "/0002.png", ODD + "/0003.png"}}},
        {{"a", {"a/0002.png"}}},
    };
    const Json multi = Json::parse(multiatlas_text(sheet.atlas));
    const Json single_multi = Json::parse(multiatlas_text(single));
    ASSERT_EQ(multi["textures"].size(), pages.size());
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        const auto& expected = pages[static_cast<std::size_t>(page)];
        const Json json = Json::parse(frames_json_page_text(sheet.atlas, page));
        const Json plain = Json::parse(frames_json_page_text(single, page));
        EXPECT_EQ(json["meta"], plain["meta"]);
        EXPECT_EQ(json["animations"], animations[static_cast<std::size_t>(page)]);
        ASSERT_EQ(json["frames"].size(), expected.size());
        // The two iterators step together although their keys differ. Both objects sort into atlas
        // order on each page: "a" before ODD here, and 0001, 0003, 0004, 0005 there.
        auto frame = json["frames"].begin();
        auto plain_frame = plain["frames"].begin();
        const Json& listed = multi["textures"][page]["frames"];
        const Json& plain_listed = single_multi["textures"][page]["frames"];
        for (std::size_t i = 0; i < expected.size(); ++i, ++frame, ++plain_frame) {
            const auto& [name, duration] = expected[i];
            // The name is checked in both forms: as the key in the page's file and as "filename"
            // in the multi-atlas.
            EXPECT_EQ(frame.key(), name);
            EXPECT_EQ(listed[i]["filename"], name);
            EXPECT_EQ(frame.value()["duration"], duration) << name;
            EXPECT_EQ(listed[i]["duration"], duration) << name;
            // All else as the atlas of one animation has it.
            Json same = frame.value();
            // The duration was checked above and may differ, 33 ms for ODD against 83. Setting it
            // to the reference's value lets the comparison cover all the remaining fields,
            // including any added later.
            same["duration"] = 83;
            EXPECT_EQ(same, plain_frame.value()) << name;
            Json same_listed = listed[i];
            // In the multi-atlas the name is a field and not the key, so it has to be evened out
            // as well before the comparison.
            same_listed["filename"] = plain_listed[i]["filename"];
            same_listed["duration"] = 83;
            EXPECT_EQ(same_listed, plain_listed[i]) << name;
        }
    }
}

// Python's plistlib reads every frame under its name, XML-special characters and all.
TEST(CharacterPlistTest, EveryFrameUnderItsName) {
    TempDir dir;
    const AtlasDescription grid = character_grid();
    const Json plist = plist_as_json(dir, plist_text(grid));
    ASSERT_FALSE(plist.is_null()) << "python3 could not read the property list";
    std::vector<std::string> names;
    for (const auto& [name, frame] : plist["frames"].items()) {
        names.push_back(name);
    }
    // Both lists are sorted the same way, so the check is about which names exist and not about
    // their order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"walk/0001.png", "walk/0002.png", "walk/0003.png",
                                         ODD + "/0001.png", ODD + "/0002.png"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // ODD's second frame is in the second column of the third row. Looking it up by name also
    // shows that its quotes, brackets and ampersand came through XML unchanged.
    EXPECT_EQ(plist["frames"][ODD + "/0002.png"]["textureRect"], "{{64,64},{64,32}}");

    const PackedSheet sheet = character_pages();
    // This overwrites the first property list, which has already been parsed. The second page must
    // hold the one frame of "a" that lies on it and nothing of ODD.
    const Json second = plist_as_json(dir, plist_page_text(sheet.atlas, 1));
    ASSERT_FALSE(second.is_null());
    EXPECT_EQ(second["frames"].size(), 1u);
    EXPECT_TRUE(second["frames"].contains("a/0002.png"));
}

TEST(CharacterGodotTest, OneAnimationPerActionAtItsOwnSpeed) {
    AtlasDescription atlas = character_grid();
    atlas.frame_count = 3;
    atlas.animations = {{.name = "walk", .frame_count = 2, .fps = 10},
                        {.name = "idle", .frame_count = 0, .fps = 4},
                        {.name = "跳 \"高\"", .frame_count = 1, .fps = 0}};
    // The layout depends on how the frames are divided, so it is made again after the animations
    // change. "walk" now fills the first row, and the third frame moves to (0, 32).
    atlas.layout = atlas_layout(atlas.animations, 2, {64, 32});
    const std::string expected = R"([gd_resource type="SpriteFrames" load_steps=5 format=3]

[ext_resource type="Texture2D" path="hero.png" id="1_atlas"]

[sub_resource type="AtlasTexture" id="AtlasTexture_1"]
atlas = ExtResource("1_atlas")
region = Rect2(0, 0, 64, 32)

[sub_resource type="AtlasTexture" id="AtlasTexture_2"]
atlas = ExtResource("1_atlas")
region = Rect2(64, 0, 64, 32)

[sub_resource type="AtlasTexture" id="AtlasTexture_3"]
atlas = ExtResource("1_atlas")
region = Rect2(0, 32, 64, 32)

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
"name": &"walk",
"speed": 10.0
}, {
"frames": [],
"loop": true,
"name": &"idle",
"speed": 4.0
}, {
"frames": [{
"duration": 1.0,
"texture": SubResource("AtlasTexture_3")
}],
"loop": true,
"name": &"跳 \"高\"",
"speed": 1.0
}]
)";
    // An empty animation stays in the Godot resource with no frames, while the JSON hash leaves it
    // out. Each has its own speed, and a rate of 0 again becomes 1.0. load_steps is 1 texture + 3
    // regions + 1 resource = 5.
    EXPECT_EQ(godot_text(atlas), expected);
}

// Each animation with frames gets its own WebP of its frames at its own rate, after the other
// exports, and an empty one gets none.
TEST(CharacterExportFilesTest, OneWebpPerAnimation) {
    TempDir dir;
    const std::vector<cv::Mat> frames = moving_frames();
    AtlasDescription atlas = character_grid();
    // The atlas is fitted to moving_frames: four images of 48 x 40, divided as 2 + 0 + 2. The
    // count, the animations and the layout have to change together.
    atlas.frame_count = 4;
    atlas.animations = {{.name = "walk", .frame_count = 2, .fps = 10},
                        {.name = "idle", .frame_count = 0, .fps = 30},
                        {.name = ODD, .frame_count = 2, .fps = 4}};
    atlas.layout = atlas_layout(atlas.animations, 2, {48, 40});
    const std::vector<ExportFile> written =
        write_exports({ExportFormat::webp, ExportFormat::godot}, dir.path(), atlas, frames);
    // Godot comes first although WebP was asked for first. The WebP files follow in the order of
    // the animations, each named after its own.
    EXPECT_EQ(written, (std::vector<ExportFile>{{ExportFormat::godot, dir / "hero.tres"},
                                                {ExportFormat::webp, dir / "walk.webp"},
                                                {ExportFormat::webp, dir / (ODD + ".webp")}}));
    // The durations are 1000 / 10 = 100 ms and 1000 / 4 = 250 ms. Each file must start at its own
    // animation's first frame, so ODD's begins with the atlas's third.
    expect_webp_shows(dir / "walk.webp", {frames[0], frames[1]}, 100);
    expect_webp_shows(dir / (ODD + ".webp"), {frames[2], frames[3]}, 250);
    EXPECT_FALSE(fs::exists(dir / "idle.webp"));
    // With named animations, the files named after them take the place of the single preview.
    EXPECT_FALSE(fs::exists(dir / "preview.webp"));
}

// Animations that do not hold the atlas's frames, or whose names cannot be told apart or named,
// are refused before any text is made.
TEST(CharacterExportFilesTest, AnimationsThatDoNotFitAreRefused) {
    // Against five frames, the first change gives 2 + 0 + 2 = 4 and the second 3 + 1 + 2 = 6.
    // Equal names would give two frames the same key, and a slash would blur where the animation's
    // name ends in "walk/0001.png" and add a folder to its WebP path.
    const std::vector<std::pair<std::string, void (*)(AtlasDescription&)>> damages = {
        {"too few frames", [](AtlasDescription& a) { a.animations[0].frame_count = 2; }},
        {"too many frames", [](AtlasDescription& a) { a.animations[1].frame_count = 1; }},
        {"same name", [](AtlasDescription& a) { a.animations[2].name = "walk"; }},
        {"empty name", [](AtlasDescription& a) { a.animations[0].name.clear(); }},
        {"slash", [](AtlasDescription& a) { a.animations[0].name = "walk/left"; }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        AtlasDescription atlas = character_grid();
        damage(atlas);
        EXPECT_THROW(frames_json_text(atlas), cv::Exception);
        EXPECT_THROW(multiatlas_text(atlas), cv::Exception);
        EXPECT_THROW(plist_text(atlas), cv::Exception);
        EXPECT_THROW(godot_text(atlas), cv::Exception);
        TempDir dir;
        // Asking for WebP alone makes none of the texts above, so write_exports has to refuse the
        // atlas by itself.
        EXPECT_THROW(write_exports({ExportFormat::webp}, dir.path(), atlas, moving_frames()),
                     cv::Exception);
    }
}

}  // namespace
}  // namespace cliptile
