// Sprite sheet assembly: the atlas layout, the JSON texts of the grid and the packed atlas and of
// a character's atlas of several animations, the memory budget, the GIF read back, and the files.
#include "cliptile/sheet.h"

#include <cstring>
#include <sys/stat.h>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cliptile/errors.h"
#include "cliptile/gif.h"
#include "cliptile/image.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds a record that differs from a default one only in the suspect flag and its reason, the two
// values the description copies into each frame.
FrameMetrics flagged(const std::string& reason) {
    FrameMetrics record;
    record.is_suspect = true;
    record.reason = reason;
    return record;
}

TEST(SheetJsonTest, WholeText) {
    // Three frames in two columns take two rows, so the third frame wraps to x 0, y 32 and the
    // last cell stays empty.
    const AtlasLayout layout = atlas_layout(3, 2, {64, 32});
    // Two records for three frames: a frame past the end of the metrics is described like a
    // default record, not suspect and with an empty reason, as "0003.png" shows.
    const std::vector<FrameMetrics> metrics = {FrameMetrics{}, flagged("高度突变")};
    // The text is compared byte for byte, so key order, two-space indentation, the unescaped
    // Chinese and the missing final newline are all part of the format. A change to any of them
    // has to be made here too.
    const std::string expected = R"({
  "image": "跑步.png",
  "frameCount": 3,
  "fps": 12,
  "columns": 2,
  "rows": 2,
  "frameWidth": 64,
  "frameHeight": 32,
  "frames": [
    {
      "name": "0001.png",
      "x": 0,
      "y": 0,
      "w": 64,
      "h": 32,
      "duration": 0.0833,
      "suspect": false,
      "reason": ""
    },
    {
      "name": "0002.png",
      "x": 64,
      "y": 0,
      "w": 64,
      "h": 32,
      "duration": 0.0833,
      "suspect": true,
      "reason": "高度突变"
    },
    {
      "name": "0003.png",
      "x": 0,
      "y": 32,
      "w": 64,
      "h": 32,
      "duration": 0.0833,
      "suspect": false,
      "reason": ""
    }
  ],
  "cocosCreator": {
    "type": "sprite-sheet",
    "pivot": {
      "x": 0.5,
      "y": 0.12
    },
    "anchor": "bottom-center"
  }
})";
    EXPECT_EQ(sprite_sheet_json("跑步", 3, layout, 12, metrics), expected);
}

TEST(SheetJsonTest, WholeTextOfAPackedAtlas) {
    // Frames 0 and 2 share one rectangle of page 0 and differ only in their offset, 27 against 30:
    // a picture that repeats at another place in the cell is stored once. The offset is where the
    // trimmed rectangle goes back into the 64 x 32 cell; frame 1, 6 high at y 26, ends exactly at
    // the cell's bottom edge.
    const PackedLayout layout{
        .cell = {64, 32},
        .pages = {{40, 30}, {20, 12}},
        .frames = {{.page = 0, .rect = {3, 3, 10, 20}, .offset = {27, 4}},
                   {.page = 1, .rect = {3, 3, 14, 6}, .offset = {0, 26}},
                   {.page = 0, .rect = {3, 3, 10, 20}, .offset = {30, 4}}},
    };
    const std::vector<FrameMetrics> metrics = {FrameMetrics{}, flagged("高度突变")};
    // Compared with the grid's text, "layout" and "pages" replace "columns" and "rows", and each
    // frame gains "page" and "offset" after the keys it already had. The top-level "image" repeats
    // page 0, whose name carries no number; page 1 is the first with a suffix, "-1".
    const std::string expected = R"({
  "image": "跑步.png",
  "frameCount": 3,
  "fps": 12,
  "layout": "packed",
  "pages": [
    {
      "image": "跑步.png",
      "w": 40,
      "h": 30
    },
    {
      "image": "跑步-1.png",
      "w": 20,
      "h": 12
    }
  ],
  "frameWidth": 64,
  "frameHeight": 32,
  "frames": [
    {
      "name": "0001.png",
      "x": 3,
      "y": 3,
      "w": 10,
      "h": 20,
      "duration": 0.0833,
      "suspect": false,
      "reason": "",
      "page": 0,
      "offset": {
        "x": 27,
        "y": 4
      }
    },
    {
      "name": "0002.png",
      "x": 3,
      "y": 3,
      "w": 14,
      "h": 6,
      "duration": 0.0833,
      "suspect": true,
      "reason": "高度突变",
      "page": 1,
      "offset": {
        "x": 0,
        "y": 26
      }
    },
    {
      "name": "0003.png",
      "x": 3,
      "y": 3,
      "w": 10,
      "h": 20,
      "duration": 0.0833,
      "suspect": false,
      "reason": "",
      "page": 0,
      "offset": {
        "x": 30,
        "y": 4
      }
    }
  ],
  "cocosCreator": {
    "type": "sprite-sheet",
    "pivot": {
      "x": 0.5,
      "y": 0.12
    },
    "anchor": "bottom-center"
  }
})";
    EXPECT_EQ(sprite_sheet_json("跑步", layout, 12, metrics), expected);
}

// The two forms of a frame's time round differently: the JSON rounds seconds to four decimals,
// while the milliseconds are cut off. At 15 fps, 1/15 s is written as 0.0667 but gives 66 ms, not
// 67.
TEST(SheetJsonTest, FrameTimes) {
    struct Case {
        int fps;
        const char* duration;  // as the JSON writes it
        int milliseconds;
    };
    // 1/32 is exactly 0.03125, a tie that goes down to 0.0312. Rates of zero or less are timed
    // like 1 fps, which avoids a division by zero, and a whole second is written "1.0", not "1".
    const Case cases[] = {
        {8, "0.125", 125},  {10, "0.1", 100},   {12, "0.0833", 83}, {15, "0.0667", 66},
        {24, "0.0417", 41}, {30, "0.0333", 33}, {32, "0.0312", 31}, {0, "1.0", 1000},
        {-4, "1.0", 1000},  {1, "1.0", 1000},
    };
    for (const Case& c : cases) {
        const std::string json = sprite_sheet_json("a", 1, atlas_layout(1, 1, {8, 8}), c.fps, {});
        // The comma and line break end the searched text, so that "0.1" cannot match the beginning
        // of "0.125".
        EXPECT_NE(json.find("\"duration\": " + std::string(c.duration) + ",\n"), std::string::npos)
            << c.fps;
        // Only the time falls back to 1 fps; a rate of 0 or -4 still appears unchanged under
        // "fps".
        EXPECT_NE(json.find("\"fps\": " + std::to_string(c.fps) + ",\n"), std::string::npos)
            << "fps as given";
        EXPECT_EQ(frame_milliseconds(c.fps), c.milliseconds) << c.fps;
    }
}

TEST(SheetJsonTest, OnlyRequiredEscapes) {
    const std::string json =
        sprite_sheet_json("a\"b\\c\td", 1, atlas_layout(1, 1, {8, 8}), 12, {flagged("宽度突变")});
    EXPECT_NE(json.find(R"("image": "a\"b\\c\td.png")"), std::string::npos);
    EXPECT_NE(json.find(R"("reason": "宽度突变")"), std::string::npos);
    // The text ends with the closing brace, without a line break after it.
    EXPECT_EQ(json.back(), '}');
}

// A character's animations with the frame counts `counts`, named "a0", "a1", ... at 12 fps.
std::vector<SheetAnimation> animations_of(const std::vector<std::size_t>& counts) {
    std::vector<SheetAnimation> animations;
    for (const std::size_t count : counts) {
        // The list's size before the push numbers the animation, so an animation without frames
        // still uses up a number and no two names are the same. The rate is left at the type's
        // default.
        animations.push_back({.name = std::string("a").append(std::to_string(animations.size())),
                              .frame_count = count});
    }
    return animations;
}

TEST(AtlasLayoutTest, EachAnimationStartsOnANewRow) {
    struct Case {
        std::vector<std::size_t> counts;
        int columns;
        std::vector<cv::Point> cells;  // each frame's column and row
        int rows;
    };
    // In the first case, 3 frames in 2 columns fill row 0 and half of row 1. The next animation
    // skips the free cell and takes row 2, the empty one takes no row, and the last takes rows 3
    // and 4, which makes 5 rows.
    const Case cases[] = {
        {{3, 2, 0, 4},
         2,
         {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 4}, {1, 4}},
         5},
        {{2, 2}, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 2},  // full rows leave no gap
        {{0, 2}, 3, {{0, 0}, {1, 0}}, 1},                  // an empty first animation
        {{1, 4, 0}, 8, {{0, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}, 2},
        {{1, 1, 1}, 0, {{0, 0}, {0, 1}, {0, 2}}, 3},
        {{5}, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}}, 3},  // as atlas_layout(5, 2, ...)
        {{}, 4, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.counts) + " in " + std::to_string(c.columns));
        const AtlasLayout layout = atlas_layout(animations_of(c.counts), c.columns, {16, 8});
        // Zero or negative columns count as one, so the layout holds the corrected number and not
        // the one passed in.
        EXPECT_EQ(layout.columns, std::max(1, c.columns));
        EXPECT_EQ(layout.rows, c.rows);
        EXPECT_EQ(layout.cell, cv::Size(16, 8));
        // Frames are numbered through all the animations together, and their origins are in
        // pixels. In the first case frame 5 is the first of the last animation: column 0, row 3,
        // so (0, 24) with cells of 16 x 8.
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            EXPECT_EQ(layout.origin(i), cv::Point(16 * c.cells[i].x, 8 * c.cells[i].y)) << i;
        }
    }
}

TEST(CharacterJsonTest, WholeTextOfAGrid) {
    // Two frames in three columns leave a free cell in row 0, yet the second animation starts at y
    // 32. The rates differ so that the durations show whose rate was used: 0.0833 at 12 fps and
    // 0.125 at 8 fps.
    const std::vector<SheetAnimation> animations = {
        {.name = "走", .frame_count = 2, .fps = 12},
        {.name = "jump #2", .frame_count = 1, .fps = 8}};
    // The metrics follow the frames of the whole atlas and do not start again with each animation;
    // the third frame, the only one of the second animation, has no record and counts as not
    // suspect.
    const std::vector<FrameMetrics> metrics = {FrameMetrics{}, flagged("高度突变")};
    // There is no top-level "fps", because each entry of "animations" has its own. Frame names get
    // the animation's name and a slash in front, which keeps the two "0001.png" apart, and
    // "animations" refers to frames by these full names.
    const std::string expected = R"({
  "image": "角色.png",
  "frameCount": 3,
  "columns": 3,
  "rows": 2,
  "frameWidth": 64,
  "frameHeight": 32,
  "frames": [
    {
      "name": "走/0001.png",
      "x": 0,
      "y": 0,
      "w": 64,
      "h": 32,
      "duration": 0.0833,
      "suspect": false,
      "reason": ""
    },
    {
      "name": "走/0002.png",
      "x": 64,
      "y": 0,
      "w": 64,
      "h": 32,
      "duration": 0.0833,
      "suspect": true,
      "reason": "高度突变"
    },
    {
      "name": "jump #2/0001.png",
      "x": 0,
      "y": 32,
      "w": 64,
      "h": 32,
      "duration": 0.125,
      "suspect": false,
      "reason": ""
    }
  ],
  "animations": [
    {
      "name": "走",
      "fps": 12,
      "frames": [
        "走/0001.png",
        "走/0002.png"
      ]
    },
    {
      "name": "jump #2",
      "fps": 8,
      "frames": [
        "jump #2/0001.png"
      ]
    }
  ],
  "cocosCreator": {
    "type": "sprite-sheet",
    "pivot": {
      "x": 0.5,
      "y": 0.12
    },
    "anchor": "bottom-center"
  }
})";
    EXPECT_EQ(character_sheet_json("角色", animations, atlas_layout(animations, 3, {64, 32}),
                                   std::nullopt, metrics),
              expected);
}

// A packed character's description is the packed atlas's, frame for frame, but for the names, the
// times, the animations and the missing "fps"; names that JSON escapes come back as they were.
TEST(CharacterJsonTest, PackedAtlasKeepsThePackedKeys) {
    using Json = nlohmann::ordered_json;
    const PackedLayout packed{
        .cell = {64, 32},
        .pages = {{40, 30}, {20, 12}},
        .frames = {{.page = 0, .rect = {3, 3, 10, 20}, .offset = {27, 4}},
                   {.page = 1, .rect = {3, 3, 14, 6}, .offset = {0, 26}},
                   {.page = 0, .rect = {3, 3, 10, 20}, .offset = {30, 4}}},
    };
    const std::vector<SheetAnimation> animations = {
        {.name = "say \"hi\" 跑", .frame_count = 1, .fps = 30},
        {.name = "idle", .frame_count = 0, .fps = 6},
        {.name = "jump", .frame_count = 2, .fps = 10},
    };
    const std::vector<FrameMetrics> metrics = {FrameMetrics{}, flagged("高度突变")};
    // The grid layout is passed empty: once a packed layout is given, the cell size and every
    // position must come from that alone, or the comparison with the single atlas below would
    // fail.
    const Json character =
        Json::parse(character_sheet_json("角色", animations, AtlasLayout{}, packed, metrics));
    const Json single = Json::parse(sprite_sheet_json("角色", packed, 12, metrics));

    // The ordered JSON type keeps keys in the order of the text, so comparing these lists checks
    // the order as well as the presence of each key.
    std::vector<std::string> keys, expected_keys;
    for (const auto& [key, value] : character.items()) {
        keys.push_back(key);
    }
    // The expected keys are derived from the single atlas: "fps" is dropped and "animations" is
    // put right after "frames". Every other value must be equal, except the frames, which are
    // compared one by one further down.
    for (const auto& [key, value] : single.items()) {
        if (key != "fps") {
            expected_keys.push_back(key);
        }
        if (key == "frames") {
            expected_keys.push_back("animations");
        }
        if (key != "fps" && key != "frames") {
            EXPECT_EQ(character[key], value) << key;
        }
    }
    EXPECT_EQ(keys, expected_keys);

    // Numbering starts again at 0001 in each animation, and the animation without frames adds no
    // label, so frame 1 of the atlas is already the first of "jump".
    const std::vector<std::pair<std::string, double>> labels = {
        {"say \"hi\" 跑/0001.png", 0.0333}, {"jump/0001.png", 0.1}, {"jump/0002.png", 0.1}};
    ASSERT_EQ(character["frames"].size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // This is a copy, so its name and time can be checked and then overwritten with the single
        // atlas's. Comparing the whole frame afterwards covers the keys that remain: position,
        // size, suspect, reason, page and offset.
        Json frame = character["frames"][i];
        EXPECT_EQ(frame["name"], labels[i].first) << i;
        EXPECT_EQ(frame["duration"], labels[i].second) << i;
        frame["name"] = single["frames"][i]["name"];
        frame["duration"] = single["frames"][i]["duration"];
        EXPECT_EQ(frame, single["frames"][i]) << i;
    }
    // An animation without frames is still listed, with its rate and an empty list, so that a
    // reader of the file can tell that it exists.
    EXPECT_EQ(character["animations"], Json::parse(R"([
        {"name": "say \"hi\" 跑", "fps": 30, "frames": ["say \"hi\" 跑/0001.png"]},
        {"name": "idle", "fps": 6, "frames": []},
        {"name": "jump", "fps": 10, "frames": ["jump/0001.png", "jump/0002.png"]}])"));
}

// Animation names come cleaned from the actions and their frames from the sheet: anything else is
// the program's mistake.
TEST(CharacterJsonTest, AnimationsThatCannotBeDescribedAreRefused) {
    // The layout holds two frames, so two one-frame animations match it exactly. A name case can
    // then be refused only for its name, not for its frame count.
    const PackedLayout packed{.cell = {8, 8},
                              .pages = {{8, 8}},
                              .frames = {{.page = 0, .rect = {0, 0, 4, 4}, .offset = {0, 0}},
                                         {.page = 0, .rect = {4, 4, 4, 4}, .offset = {0, 0}}}};
    const auto two = [](const std::string& first, const std::string& second) {
        return std::vector<SheetAnimation>{{.name = first, .frame_count = 1},
                                           {.name = second, .frame_count = 1}};
    };
    // The slash matters because it separates animation and frame in the labels. The control
    // characters cover three ranges: a line break below 0x20, 0x7f, and U+0085, which is the two
    // bytes c2 85 in UTF-8. The byte ff cannot occur in valid UTF-8. The last two cases hold one
    // and three frames for a layout of two.
    const std::vector<std::pair<std::string, std::vector<SheetAnimation>>> refused = {
        {"empty name", two("", "b")},
        {"same name", two("walk", "walk")},
        {"slash", two("a/b", "c")},
        {"backslash", two("a\\b", "c")},
        {"line break", two("a\nb", "c")},
        {"delete", two("a\x7f", "c")},
        {"C1 control", two("a\xc2\x85", "c")},
        {"not UTF-8", two("a\xff", "c")},
        {"too few frames", {{.name = "a", .frame_count = 1}}},
        {"too many frames", {{.name = "a", .frame_count = 1}, {.name = "b", .frame_count = 2}}},
    };
    for (const auto& [what, animations] : refused) {
        SCOPED_TRACE(what);
        // The description has to refuse these by itself as well, since it can be called without
        // check_animations. The type is OpenCV's exception and not the BadValueError that other
        // tests here expect for bad settings.
        EXPECT_THROW(character_sheet_json("hero", animations, {}, packed, {}), cv::Exception);
        EXPECT_THROW(check_animations(animations, 2), cv::Exception);
    }
    // Spaces, markup characters, quotes and a percent sign are allowed in a name; the quote only
    // needs escaping in the JSON.
    EXPECT_NO_THROW(character_sheet_json("hero", two("跑 #1 <&>'\"%?", "b"), {}, packed, {}));
}

// Frames of `size` with a different opaque colour each and a transparent border.
FrameList write_frames(const fs::path& folder, int count, cv::Size size) {
    fs::create_directories(folder);
    FrameList frames;
    for (int i = 0; i < count; ++i) {
        // The transparent border keeps a green colour under its zero alpha. Code that copied it
        // unmasked would leave green in the atlas, which the comparisons with an all-zero
        // background would catch.
        cv::Mat frame(size, CV_8UC4, cv::Scalar(0, 255, 0, 0));
        // The body is inset by one pixel on each side, so a 24 x 24 frame trims to 22 x 22. Frame
        // i is coloured (10 * i, 255 - 10 * i, 100) in BGR, which stays within a byte up to i =
        // 25.
        frame(cv::Rect(1, 1, size.width - 2, size.height - 2))
            .setTo(cv::Scalar(10 * i, 255 - 10 * i, 100, 255));
        // The files are numbered from 1 although the list counts from 0, so list entry 0 is
        // "0001.png", the name that error messages show.
        frames.push_back(folder / numbered_png_name(i + 1));
        write_png(frames.back(), frame);
    }
    return frames;
}

class SheetTest : public ::testing::Test {
  protected:
    // Only the columns and the cell size are set; the rest keeps its defaults, under which the
    // grid layout, the JSON and the GIF are all produced. Tests switch off or change what they
    // need afterwards.
    ConvertConfig config(int columns, cv::Size cell) const {
        ConvertConfig config("walk.mp4", "out");
        config.columns = columns;
        config.sprite_size = {cell.width, cell.height};
        return config;
    }

    TempDir dir_;
    // Collects the lines passed to the log callback. GoogleTest builds a new fixture for each
    // test, so a test sees only the lines of its own builds.
    testing::Reports reports_;
};

TEST_F(SheetTest, AtlasGeometry) {
    struct Case {
        int frames;
        int columns;
        cv::Size cell;
        cv::Size atlas;
    };
    // The width is always that of the full columns: one frame in 8 columns of 256 still gives
    // 2048. The height follows the rows in use, so a 17th frame in 8 columns opens a third row and
    // makes it 24 high.
    const Case cases[] = {
        {1, 8, {256, 256}, {2048, 256}}, {16, 8, {16, 8}, {128, 16}}, {17, 8, {16, 8}, {128, 24}},
        {3, 0, {16, 8}, {16, 24}},       {3, -2, {16, 8}, {16, 24}},  {5, 5, {10, 20}, {50, 20}},
    };
    for (const Case& c : cases) {
        // Each case gets a folder of its own, since the frames of a previous case have the same
        // numbered names.
        const fs::path folder =
            dir_ / ("case" + std::to_string(c.frames) + "_" + std::to_string(c.columns));
        const FrameList frames = write_frames(folder / "normalized", c.frames, c.cell);
        ConvertConfig settings = config(c.columns, c.cell);
        settings.make_gif = false;
        const SpriteSheetFiles files =
            build_sprite_sheet(frames, folder / "sprite", "walk", settings, {}, reports_.on_log());
        const cv::Mat atlas = read_image(files.atlas);
        ASSERT_EQ(atlas.type(), CV_8UC4);
        ASSERT_EQ(atlas.size(), c.atlas) << c.frames << " frames, " << c.columns << " columns";

        const AtlasLayout layout = atlas_layout(c.frames, c.columns, settings.sprite_size);
        // Each frame's visible pixels in its cell; everything else stays (0, 0, 0, 0).
        cv::Mat expected(c.atlas, CV_8UC4, cv::Scalar::all(0));
        // The expected picture is built without the atlas writer. The mask copies pixels with some
        // alpha only, so the green under the transparent border must be missing from the atlas
        // too.
        for (int i = 0; i < c.frames; ++i) {
            const cv::Mat frame = read_image(frames[i]);
            cv::Mat alpha;
            cv::extractChannel(frame, alpha, 3);
            frame.copyTo(expected(cv::Rect(layout.origin(i), c.cell)), alpha > 0);
        }
        // The largest difference over every channel must be zero, so a single wrong byte, alpha
        // included, fails the case.
        EXPECT_EQ(cv::norm(atlas, expected, cv::NORM_INF), 0) << c.frames << " frames";
    }
    // Index 16 is the 17th frame: column 0, row 2, hence y 16 with cells 8 high.
    EXPECT_EQ(atlas_layout(17, 8, {16, 8}).origin(16), cv::Point(0, 16));
}

TEST(SheetBudgetTest, APackedAtlasCountsEveryCellAndOnePage) {
    struct Case {
        std::size_t frames;
        int max_size;
        bool power_of_two;
        std::string message;  // empty: within the budget
    };
    // A 1024 x 1024 frame takes 4 MiB at 4 bytes a pixel, so 300 frames take 1200 MiB, and a page
    // of 16384 squared adds 1024: 2224 is over 2048. A page of 8192 adds only 256, and with powers
    // of two a limit of 16383 comes down to that size. 256 frames beside the large page make
    // exactly 2048, which is still allowed.
    const Case cases[] = {
        {300, 16384, false,
         "The packed atlas would hold 300 frames of 1024 x 1024 pixels (1200 MiB) beside a page "
         "of up to 16384 x 16384 pixels (1024 MiB), more than the 2048 MiB allowed. Use a smaller "
         "page size, a smaller sprite size, fewer frames per second or a shorter range."},
        {300, 8192, false, ""},
        {300, 16383, true, ""},  // pages of at most 8192
        {256, 16384, false, ""},
    };
    for (const Case& c : cases) {
        ConvertConfig config("walk.mp4", "out");
        config.layout = SheetLayout::packed;
        config.sprite_size = {1024, 1024};
        config.max_size = c.max_size;
        config.power_of_two = c.power_of_two;
        if (c.message.empty()) {
            EXPECT_NO_THROW(check_atlas_budget(c.frames, config)) << c.max_size;
        } else {
            EXPECT_THROW_MSG(check_atlas_budget(c.frames, config), BadValueError, c.message);
        }
    }
}

// A decoded GIF, freed with the object.
struct GifFile {
    explicit GifFile(const fs::path& path) {
        int error = 0;
        gif = DGifOpenFileName(path.c_str(), &error);
        // DGifSlurp decodes all images and extensions into SavedImages, which the methods below
        // index directly. A file that cannot be read throws here, so no test goes on with a
        // half-read one.
        if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
            throw std::runtime_error("cannot read " + path.string());
        }
    }
    ~GifFile() {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
    // The destructor closes the handle, so a copy would close it a second time.
    GifFile(const GifFile&) = delete;
    GifFile& operator=(const GifFile&) = delete;

    GraphicsControlBlock control(int frame) const {
        GraphicsControlBlock block{};
        // A frame without a control block is reported as a test failure and the zeroed block is
        // returned. The fatal ASSERT form cannot be used here, because it returns without a value.
        EXPECT_EQ(DGifSavedExtensionToGCB(gif, frame, &block), GIF_OK);
        return block;
    }
    bool loops_forever() const {
        const SavedImage& first = gif->SavedImages[0];
        // The loop setting is an application block of 11 bytes followed by a data block, so
        // neighbours are examined in pairs and the loop ends one block early. giflib keeps
        // extensions that precede the first image with that image.
        for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i) {
            const ExtensionBlock& block = first.ExtensionBlocks[i];
            const ExtensionBlock& data = first.ExtensionBlocks[i + 1];
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && data.ByteCount == 3) {
                // The data is the byte 1 and then the repeat count, low byte first; a count of
                // zero means repeating without end.
                return data.Bytes[0] == 1 && data.Bytes[1] == 0 && data.Bytes[2] == 0;
            }
        }
        return false;
    }

    GifFileType* gif = nullptr;
};

TEST_F(SheetTest, GifPreviewReadsBack) {
    // Two frames: a soft-edged body with a gradient, then a frame with no transparent pixel.
    cv::Mat body(40, 48, CV_8UC4, cv::Scalar(0, 255, 0, 0));
    for (int y = 0; y < body.rows; ++y) {
        for (int x = 0; x < body.cols; ++x) {
            // Alpha stays at 255 up to a distance of 12 from the centre, counted as |dx| + |dy|,
            // and then falls by 12 a step. At 22 it is 136 and at 23 it is 124, so the edge
            // crosses the GIF's limit of 128 between those two.
            const int alpha =
                std::clamp(400 - 12 * std::abs(x - 24) - 12 * std::abs(y - 20), 0, 255);
            // The gradients stay within a byte: 5 * 47 is 235 and 6 * 39 is 234. Each pixel has a
            // colour of its own, far more colours than a GIF palette can hold.
            body.at<cv::Vec4b>(y, x) = {static_cast<uchar>(5 * x), 40, static_cast<uchar>(6 * y),
                                        static_cast<uchar>(alpha)};
        }
    }
    const cv::Mat opaque(40, 48, CV_8UC4, cv::Scalar(200, 100, 50, 255));
    const fs::path path = dir_ / "preview.gif";
    write_gif(path, {body, opaque, body}, 83);

    std::string header(6, '\0');
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fread(header.data(), 1, 6, file), 6u);
    std::fclose(file);
    EXPECT_EQ(header, "GIF89a");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask can only be read by setting it, so it is set to zero and put back at once. With a
    // mask of 022 the file must have mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "the usual permissions";

    const GifFile gif(path);
    ASSERT_EQ(gif.gif->ImageCount, 3);
    EXPECT_EQ(gif.gif->SWidth, 48);
    EXPECT_EQ(gif.gif->SHeight, 40);
    EXPECT_TRUE(gif.loops_forever());
    // 83 ms is 8.3 hundredths. The frames end at 8.3, 16.6 and 24.9, rounded to 8, 17 and 25, and
    // the delays are the steps between these.
    const int delays[] = {8, 9, 8};
    for (int f = 0; f < 3; ++f) {
        const GraphicsControlBlock control = gif.control(f);
        // Each frame is cleared before the next is drawn; otherwise the transparent parts of the
        // third frame would still show the opaque second one.
        EXPECT_EQ(control.DisposalMode, DISPOSE_BACKGROUND) << f;
        EXPECT_EQ(control.DelayTime, delays[f]) << f;
    }
    // A frame without transparent pixels must not reserve a palette entry for them.
    EXPECT_EQ(gif.control(1).TransparentColor, NO_TRANSPARENT_COLOR);

    const SavedImage& image = gif.gif->SavedImages[0];
    const int transparent = gif.control(0).TransparentColor;
    ASSERT_NE(transparent, NO_TRANSPARENT_COLOR);
    const ColorMapObject* map = image.ImageDesc.ColorMap;
    ASSERT_NE(map, nullptr);
    int worst = 0;
    for (int y = 0; y < body.rows; ++y) {
        for (int x = 0; x < body.cols; ++x) {
            const cv::Vec4b pixel = body.at<cv::Vec4b>(y, x);
            // Indexing by the body's width works only because the image covers the whole 48 x 40
            // canvas.
            const int index = image.RasterBits[y * body.cols + x];
            // Holds in both directions: a pixel with alpha below 128 must be transparent, and any
            // other must not be given the transparent index.
            ASSERT_EQ(index == transparent, pixel[3] < 128) << x << "," << y;
            if (index != transparent) {
                const GifColorType colour = map->Colors[index];
                // OpenCV stores blue first, so pixel[0] belongs to Blue and pixel[2] to Red. The
                // largest error of any channel is kept.
                worst =
                    std::max({worst, std::abs(colour.Blue - pixel[0]),
                              std::abs(colour.Green - pixel[1]), std::abs(colour.Red - pixel[2])});
            }
        }
    }
    // About a thousand visible pixels with different colours share at most 256 palette entries, so
    // an exact match is impossible and only the worst channel error is limited.
    EXPECT_LE(worst, 24) << "colours stay close to the frame's";
}

TEST(GifDelayTest, KeepsTheRateInHundredths) {
    struct Case {
        std::size_t count;
        int frame_ms;
        std::vector<int> delays;
    };
    // Rounding is applied to the running total, so the error does not add up: 125 ms ends at 12.5,
    // 25, 37.5 and 50, rounded to 13, 25, 38 and 50, which gives 13, 12, 13, 12. At 16 ms the same
    // steps would be 2, 1, 2, but no delay goes below 2. No frames give an empty list.
    const Case cases[] = {
        {3, 83, {8, 9, 8}},    {4, 125, {13, 12, 13, 12}}, {3, 100, {10, 10, 10}},
        {2, 1000, {100, 100}}, {3, 33, {3, 4, 3}},         {3, 16, {2, 2, 2}},
        {0, 83, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gif_delays(c.count, c.frame_ms), c.delays) << c.frame_ms;
    }
}

TEST_F(SheetTest, FilesAndLog) {
    const FrameList frames = write_frames(dir_ / "normalized", 3, {16, 16});
    const fs::path sprite = dir_ / "sprite";
    fs::create_directories(sprite);
    // A file of another name in the output folder must survive the build, so the folder may not be
    // emptied first.
    testing::write_text(sprite / "older.png", "another name's atlas");

    const SpriteSheetFiles files =
        build_sprite_sheet(frames, sprite, "行走", config(8, {16, 16}), {}, reports_.on_log());
    EXPECT_EQ(files.atlas, sprite / "行走.png");
    // A grid fills the page list as well, with the atlas as its only entry, so callers can go
    // through the pages whatever the layout.
    EXPECT_EQ(files.pages, std::vector<fs::path>{files.atlas});
    EXPECT_FALSE(files.packed);
    EXPECT_EQ(files.json, sprite / "行走.json");
    EXPECT_EQ(files.gif, sprite / "preview.gif");
    EXPECT_TRUE(fs::exists(sprite / "older.png"));
    EXPECT_EQ(reports_.log, std::vector<std::string>{"Sprite Sheet 输出完成：行走.png"});

    ConvertConfig atlas_only = config(8, {16, 16});
    atlas_only.make_json = false;
    atlas_only.make_gif = false;
    // With the GIF switched off, a preview from an earlier build is neither rewritten nor removed,
    // and the result does not report it.
    testing::write_text(sprite / "preview.gif", "an earlier preview");
    const SpriteSheetFiles only =
        build_sprite_sheet(frames, sprite, "行走", atlas_only, {}, reports_.on_log());
    EXPECT_EQ(only.json, std::nullopt);
    EXPECT_EQ(only.gif, std::nullopt);
    EXPECT_EQ(testing::read_lines(sprite / "preview.gif"),
              std::vector<std::string>{"an earlier preview"});
}

TEST_F(SheetTest, PackedAtlasPagesJsonAndLog) {
    // Bodies of 22 x 22: four fit a page of 64 with the default extrusion and padding.
    const FrameList frames = write_frames(dir_ / "normalized", 10, {24, 24});
    const fs::path sprite = dir_ / "sprite";
    ConvertConfig packed = config(8, {24, 24});
    packed.layout = SheetLayout::packed;
    // Three bodies side by side need 66 pixels, so a page of 64 holds two rows of two. The ten
    // frames differ in colour and cannot share a rectangle, so they need pages of 4, 4 and 2.
    packed.max_size = 64;
    packed.exports = {ExportFormat::webp};
    const SpriteSheetFiles files =
        build_sprite_sheet(frames, sprite, "walk", packed, {}, reports_.on_log());

    EXPECT_EQ(files.pages, (std::vector<fs::path>{sprite / "walk.png", sprite / "walk-1.png",
                                                  sprite / "walk-2.png"}));
    EXPECT_EQ(files.atlas, sprite / "walk.png");
    ASSERT_TRUE(files.packed);
    const PackedLayout& layout = *files.packed;
    ASSERT_EQ(layout.pages.size(), 3u);
    ASSERT_EQ(layout.frames.size(), frames.size());
    EXPECT_EQ(layout.cell, cv::Size(24, 24));
    std::vector<cv::Mat> pages;
    for (std::size_t page = 0; page < files.pages.size(); ++page) {
        pages.push_back(read_image(files.pages[page]));
        ASSERT_EQ(pages.back().type(), CV_8UC4);
        EXPECT_EQ(pages.back().size(), layout.pages[page]) << page;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const PackedFrame& frame = layout.frames[i];
        cv::Mat rebuilt(layout.cell, CV_8UC4, cv::Scalar::all(0));
        // Putting the page's rectangle back at its offset in an empty cell must give the
        // normalized frame again. This checks page, rectangle and offset together, without fixing
        // where the packer places a frame.
        pages.at(frame.page)(frame.rect).copyTo(rebuilt(cv::Rect(frame.offset, frame.rect.size())));
        EXPECT_TRUE(testing::same_visible_pixels(rebuilt, read_image(frames[i]))) << "frame " << i;
    }
    // The file must equal the text made from the returned layout, so the result and the JSON
    // cannot describe different packings.
    EXPECT_EQ(testing::read_text(sprite / "walk.json"),
              sprite_sheet_json("walk", layout, packed.fps, {}));
    EXPECT_TRUE(fs::exists(sprite / "preview.gif"));
    ASSERT_EQ(files.exports.size(), 1u);
    EXPECT_TRUE(fs::exists(files.exports[0].path)) << "the WebP preview";
    // One line is logged for the whole build, naming the first page only, although three were
    // written.
    EXPECT_EQ(reports_.log, std::vector<std::string>{"Sprite Sheet 输出完成：walk.png"});

    // A frame that cannot fit a page alone is refused before anything is written.
    const FrameList large = write_frames(dir_ / "large", 2, {80, 80});
    EXPECT_THROW_MSG(
        build_sprite_sheet(large, dir_ / "refused", "walk", packed, {}, reports_.on_log()),
        BadValueError,
        "Frame 0001.png is 78 x 78 pixels once trimmed and needs 84 x 84 with its extrusion and "
        "padding, more than a page of at most 64 x 64 holds. Use a larger page size, a smaller "
        "sprite size or scale, or less extrusion or padding.");
    // is_empty throws for a path that does not exist, so this also shows that the folder had been
    // created when the frame was refused.
    EXPECT_TRUE(fs::is_empty(dir_ / "refused"));
}

// The colour (BGR) of pixel (`x`, `y`) of frame `frame` of `gif`.
cv::Vec3b gif_colour(const GifFile& gif, int frame, int x, int y) {
    const SavedImage& image = gif.gif->SavedImages[frame];
    const ColorMapObject* map =
        image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif.gif->SColorMap;
    // The raster covers only the image's own rectangle, so canvas coordinates are shifted by its
    // corner; the pixel must lie inside it. The palette colour is returned even for a transparent
    // index.
    const GifColorType colour =
        map->Colors[image.RasterBits[(y - image.ImageDesc.Top) * image.ImageDesc.Width +
                                     (x - image.ImageDesc.Left)]];
    return {colour.Blue, colour.Green, colour.Red};
}

// A character's atlas of three animations, one of them empty, in both layouts: the grid starts
// each animation on a new row, the description names every animation, and each animation with
// frames gets its own GIF and WebP at its own rate.
TEST_F(SheetTest, CharacterAtlasAnimationsAndPreviews) {
    const FrameList frames = write_frames(dir_ / "normalized", 5, {16, 16});
    const std::vector<SheetAnimation> animations = {
        {.name = "walk", .frame_count = 3, .fps = 12},
        {.name = "idle", .frame_count = 0, .fps = 30},
        {.name = "跳 #1", .frame_count = 2, .fps = 5},
    };
    const std::vector<FrameMetrics> metrics = {FrameMetrics{}, FrameMetrics{}, FrameMetrics{},
                                               flagged("高度突变")};
    for (const SheetLayout layout : {SheetLayout::grid, SheetLayout::packed}) {
        SCOPED_TRACE(sheet_layout_name(layout));
        const fs::path sprite = dir_ / std::string(sheet_layout_name(layout));
        ConvertConfig settings = config(2, {16, 16});
        settings.layout = layout;
        // If this rate were used by mistake, the GIF delays would be 100 hundredths instead of
        // those expected below.
        settings.fps = 1;  // each animation has its own
        settings.exports = {ExportFormat::webp, ExportFormat::frames_json};
        const SpriteSheetFiles files = build_sprite_sheet(frames, sprite, "hero", settings, metrics,
                                                          reports_.on_log(), {}, animations);

        // The grid layout is passed in both rounds; in the packed round files.packed is set and
        // takes its place.
        EXPECT_EQ(testing::read_text(sprite / "hero.json"),
                  character_sheet_json("hero", animations, atlas_layout(animations, 2, {16, 16}),
                                       files.packed, metrics));
        EXPECT_EQ(files.gif, std::nullopt);
        EXPECT_FALSE(fs::exists(sprite / "preview.gif"));
        EXPECT_FALSE(fs::exists(sprite / "preview.webp"));
        // The list follows the order of writing, not of the settings: the atlas-wide JSON exports
        // come before the previews, although WebP was requested first. The packed layout adds a
        // second JSON file for the same format.
        std::vector<ExportFile> exports = {
            {ExportFormat::frames_json, sprite / "hero.frames.json"}};
        if (layout == SheetLayout::packed) {
            exports.push_back({ExportFormat::frames_json, sprite / "hero.multiatlas.json"});
        }
        exports.push_back({ExportFormat::webp, sprite / "walk.webp"});
        exports.push_back({ExportFormat::webp, sprite / "跳 #1.webp"});
        EXPECT_EQ(files.exports, exports);
        for (const ExportFile& file : files.exports) {
            EXPECT_TRUE(fs::exists(file.path)) << file.path;
        }

        // Each GIF shows its animation's frames, at its rate (83 ms, then 200 ms).
        ASSERT_EQ(files.gifs, (std::vector<fs::path>{sprite / "walk.gif", sprite / "跳 #1.gif"}));
        // Positions in the frame list for each GIF. The animation without frames has no GIF, so
        // the second one starts at frame 3.
        const std::vector<std::vector<int>> shown = {{0, 1, 2}, {3, 4}};
        const std::vector<std::vector<int>> delays = {{8, 9, 8}, {20, 20}};
        for (std::size_t a = 0; a < files.gifs.size(); ++a) {
            SCOPED_TRACE(files.gifs[a].filename().string());
            const GifFile gif(files.gifs[a]);
            ASSERT_EQ(gif.gif->ImageCount, static_cast<int>(shown[a].size()));
            EXPECT_TRUE(gif.loops_forever());
            for (std::size_t f = 0; f < shown[a].size(); ++f) {
                EXPECT_EQ(gif.control(static_cast<int>(f)).DelayTime, delays[a][f]) << f;
                // Pixel (8, 8) lies in the opaque body. Neighbouring frames differ by 10 in blue
                // and green, so a tolerance of 4 allows for the palette but not for the wrong
                // frame.
                const cv::Vec4b source = read_image(frames[shown[a][f]]).at<cv::Vec4b>(8, 8);
                const cv::Vec3b drawn = gif_colour(gif, static_cast<int>(f), 8, 8);
                EXPECT_LE(cv::norm(drawn, cv::Vec3b(source[0], source[1], source[2]), cv::NORM_INF),
                          4)
                    << "frame " << f;
            }
        }

        if (layout == SheetLayout::grid) {
            // Three frames of "walk" on two rows, then "跳 #1" on a row of its own.
            const cv::Point cells[] = {{0, 0}, {16, 0}, {0, 16}, {0, 32}, {16, 32}};
            const cv::Mat atlas = read_image(files.atlas);
            ASSERT_EQ(atlas.size(), cv::Size(32, 48));
            cv::Mat expected(atlas.size(), CV_8UC4, cv::Scalar::all(0));
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const cv::Mat frame = read_image(frames[i]);
                cv::Mat alpha;
                cv::extractChannel(frame, alpha, 3);
                frame.copyTo(expected(cv::Rect(cells[i], cv::Size(16, 16))), alpha > 0);
            }
            EXPECT_EQ(cv::norm(atlas, expected, cv::NORM_INF), 0);
        } else {
            ASSERT_TRUE(files.packed);
            EXPECT_EQ(files.packed->frames.size(), frames.size());
        }
    }

    // Without the GIF, no animation gets one.
    ConvertConfig quiet = config(2, {16, 16});
    // Only the GIF is switched off; the animations are the same, so an empty list can only come
    // from this setting.
    quiet.make_gif = false;
    const SpriteSheetFiles files = build_sprite_sheet(frames, dir_ / "quiet", "hero", quiet, {},
                                                      reports_.on_log(), {}, animations);
    EXPECT_TRUE(files.gifs.empty());
    EXPECT_FALSE(fs::exists(dir_ / "quiet" / "walk.gif"));
}

// Animations that do not hold the frames are refused before anything is written; a grid whose
// animations each start a row is held to the memory budget by its rows, not by its frames.
TEST_F(SheetTest, CharacterAtlasRefusedBeforeWriting) {
    const FrameList frames = write_frames(dir_ / "normalized", 3, {16, 16});
    const fs::path sprite = dir_ / "sprite";
    // A wrong total is reported as a BadValueError with both numbers, unlike the repeated name
    // below, which raises OpenCV's exception.
    EXPECT_THROW_MSG(
        build_sprite_sheet(frames, sprite, "hero", config(2, {16, 16}), {}, reports_.on_log(), {},
                           {{.name = "walk", .frame_count = 2}}),
        BadValueError, "The animations hold 2 frames, but the sprite sheet has 3.");
    // Here 2 + 1 matches the three frames, so only the repeated name can cause the refusal.
    EXPECT_THROW(build_sprite_sheet(
                     frames, sprite, "hero", config(2, {16, 16}), {}, reports_.on_log(), {},
                     {{.name = "walk", .frame_count = 2}, {.name = "walk", .frame_count = 1}}),
                 cv::Exception);
    EXPECT_FALSE(fs::exists(sprite));

    // 65 frames of 1024 x 1024 in 8 columns take 9 rows alone, but 65 as one-frame animations.
    FrameList many(65, dir_ / "missing.png");
    std::vector<SheetAnimation> singles;
    for (int i = 0; i < 65; ++i) {
        singles.push_back({.name = std::string("a").append(std::to_string(i)), .frame_count = 1});
    }
    // A row of 8 cells takes 32 MiB, so 65 rows need 2080 while the 9 rows of a plain grid would
    // need 288. All the frames name a file that does not exist, so getting this message also
    // proves that the budget is checked before any frame is read.
    EXPECT_THROW_MSG(
        build_sprite_sheet(many, sprite, "hero", config(8, {1024, 1024}), {}, reports_.on_log(), {},
                           singles),
        BadValueError,
        "The atlas would be 8192 x 66560 pixels (2080 MiB), more than the 2048 MiB allowed. Use "
        "fewer columns, a smaller sprite size, fewer frames per second or a shorter range.");
    EXPECT_FALSE(fs::exists(sprite));
    EXPECT_TRUE(reports_.log.empty());
}

TEST_F(SheetTest, AFailedGifLeavesTheAtlasAndJson) {
    const FrameList frames = write_frames(dir_ / "normalized", 2, {16, 16});
    const fs::path sprite = dir_ / "sprite";
    fs::create_directories(sprite / "preview.gif");  // a folder in the GIF's way
    EXPECT_THROW(
        build_sprite_sheet(frames, sprite, "walk", config(8, {16, 16}), {}, reports_.on_log()),
        fs::filesystem_error);
    // The atlas and the JSON are written before the GIF and stay when it fails. The completion
    // line comes last, so the log remains empty.
    EXPECT_TRUE(fs::exists(sprite / "walk.png"));
    EXPECT_TRUE(fs::exists(sprite / "walk.json"));
    EXPECT_TRUE(reports_.log.empty());
}

}  // namespace
}  // namespace cliptile
