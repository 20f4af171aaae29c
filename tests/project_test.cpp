// A character's project file: the records it gives, and the faults it is refused for.
#include "cliptile/project.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cliptile/pipeline.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::TempDir;

// Expects every setting of `actual` to equal that of `expected`.
void expect_same_settings(const ConvertConfig& actual, const ConvertConfig& expected) {
    // EXPECT rather than ASSERT, so one run reports all the settings that differ. The list is kept
    // by hand: a setting added to ConvertConfig needs a line here, or the tests that compare
    // records will not notice when it is lost or misread. Paths compare element by element, which
    // makes "build" and "build/" unequal.
    EXPECT_EQ(actual.video_path, expected.video_path);
    EXPECT_EQ(actual.output_dir, expected.output_dir);
    EXPECT_EQ(actual.output_name, expected.output_name);
    EXPECT_EQ(actual.background_mode, expected.background_mode);
    EXPECT_EQ(actual.custom_color, expected.custom_color);
    EXPECT_EQ(actual.tolerance, expected.tolerance);
    EXPECT_EQ(actual.feather, expected.feather);
    EXPECT_EQ(actual.edge_fix, expected.edge_fix);
    // Times and the similarity threshold are compared exactly, with no tolerance. The callers rely
    // on this: a decimal in a project file must give the very double that the same C++ literal
    // gives, and must still do so after being written and read again.
    EXPECT_EQ(actual.trim_start, expected.trim_start);
    EXPECT_EQ(actual.trim_end, expected.trim_end);
    EXPECT_EQ(actual.sample_fps, expected.sample_fps);
    EXPECT_EQ(actual.dedupe_enabled, expected.dedupe_enabled);
    EXPECT_EQ(actual.duplicate_threshold, expected.duplicate_threshold);
    EXPECT_EQ(actual.columns, expected.columns);
    EXPECT_EQ(actual.sprite_size, expected.sprite_size);
    EXPECT_EQ(actual.fps, expected.fps);
    EXPECT_EQ(actual.scale_percent, expected.scale_percent);
    EXPECT_EQ(actual.make_json, expected.make_json);
    EXPECT_EQ(actual.make_gif, expected.make_gif);
    EXPECT_EQ(actual.mark_bad_frames, expected.mark_bad_frames);
    EXPECT_EQ(actual.despill, expected.despill);
    EXPECT_EQ(actual.matte, expected.matte);
    EXPECT_EQ(actual.exports, expected.exports);
    EXPECT_EQ(actual.layout, expected.layout);
    EXPECT_EQ(actual.max_size, expected.max_size);
    EXPECT_EQ(actual.power_of_two, expected.power_of_two);
    EXPECT_EQ(actual.extrude, expected.extrude);
    EXPECT_EQ(actual.padding, expected.padding);
}

// The names of the entries in `folder` and below it, relative to it, sorted.
std::vector<std::string> entries_in(const fs::path& folder) {
    // The list holds names, not contents. It shows whether a save left an extra file behind or
    // removed one; the callers check the contents separately.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    // A directory iterator gives its entries in no specified order, so without the sort two
    // listings of the same folder could compare unequal.
    std::sort(names.begin(), names.end());
    return names;
}

// A project folder with clips/walk.mp4 and clips/jump.MOV. The videos are placeholders: the file
// is checked for its suffix and for being there, and never opened.
class ProjectFileTest : public ::testing::Test {
  protected:
    // Runs before each test on that test's own fixture object, so whatever files one test adds or
    // locks are not seen by the next.
    void SetUp() override {
        fs::create_directories(dir / "clips");
        for (const char* clip : {"clips/walk.mp4", "clips/jump.MOV"}) {
            // The stream is a temporary: it is flushed and closed at the end of this statement, so
            // the file is complete before a test reads the folder.
            std::ofstream(dir / clip) << "placeholder";
        }
    }

    // The project of `text`, read as hero.cliptile.json in the folder.
    CharacterProject read(const std::string& text) const { return parse_project(text, file); }

    // What reading `text` fails with, or "accepted".
    std::string fault_of(const std::string& text) const {
        // Only ProjectError is turned into text. An exception of another type leaves this method
        // and fails the calling test, which keeps a foreign error from passing as a described
        // fault.
        try {
            read(text);
        } catch (const ProjectError& failure) {
            return failure.what();
        }
        // A text that is taken by mistake gives this word instead of a message, so the caller's
        // comparison fails and shows what happened.
        return "accepted";
    }

    // The smallest project: the format, the character and one action with its video.
    static Json minimal() {
        // A new document per call, so an edit in one case cannot reach the next. Json is the
        // ordered kind: keys stay in the order they were added, and the cases about which of two
        // faults is told first depend on that.
        return Json::parse(R"({"cliptile_project": 1, "character": "hero",
                               "actions": [{"name": "walk", "video_path": "clips/walk.mp4"}]})");
    }

    // Must stay declared before `file`: members are initialised in declaration order, and the
    // initialiser of `file` uses this folder.
    TempDir dir;
    const fs::path file = dir / "hero.cliptile.json";
};

// Gives every sheet and action setting a value, then builds the expected records by hand. The
// expected action records start as copies of the sheet's record, since an action's config carries
// the sheet's settings along with its own.
TEST_F(ProjectFileTest, FullFileGivesEverySetting) {
    const std::string text = R"({
      "cliptile_project": 1,
      "character": "hero",
      "output_dir": "output/hero",
      "sheet": {"sprite_size": [128, 96], "scale_percent": 90, "columns": 6, "layout": "packed",
                "max_size": 2048, "padding": 3, "extrude": 0, "pot": true,
                "mark_bad_frames": false, "make_json": false, "make_gif": false,
                "exports": ["webp", "frames-json", "plist"]},
      "actions": [
        {"name": "walk", "video_path": "clips/walk.mp4", "trim_start": 0.5, "trim_end": 2.4,
         "sample_fps": 10, "fps": 8, "dedupe_enabled": false, "duplicate_threshold": 0.9,
         "background_mode": "custom", "custom_color": [10, 200, 30], "tolerance": 60,
         "feather": 3, "edge_fix": 2, "despill": true, "matte": "fine"},
        {"name": "Jump 跳", "video_path": "clips/jump.MOV"}
      ]
    })";
    // The temporary stream closes at the semicolon, so load_project on the next line finds the
    // whole text on disk. This test goes through the file; most others hand their text straight to
    // parse_project.
    std::ofstream(file) << text;
    const CharacterProject project = load_project(file);

    EXPECT_EQ(project.file, file);
    EXPECT_EQ(project.character, "hero");
    EXPECT_EQ(project.output_dir, dir / "output/hero");

    // The sheet's record has no video of its own, so its path is empty. Its output name is the
    // character's, while the actions below use their own names.
    ConvertConfig sheet("", dir / "output/hero");
    sheet.output_name = "hero";
    sheet.sprite_size = {128, 96};
    sheet.scale_percent = 90;
    sheet.columns = 6;
    sheet.layout = SheetLayout::packed;
    sheet.max_size = 2048;
    sheet.padding = 3;
    sheet.extrude = 0;
    sheet.power_of_two = true;
    sheet.mark_bad_frames = false;
    sheet.make_json = false;
    sheet.make_gif = false;
    // In the order the exports are written, whatever the file's order.
    sheet.exports = {ExportFormat::frames_json, ExportFormat::plist, ExportFormat::webp};
    expect_same_settings(project.sheet, sheet);

    // ASSERT, because the lines below index the first two actions; with fewer of them, going on
    // would read past the end of the vector.
    ASSERT_EQ(project.actions.size(), 2u);
    ConvertConfig walk = sheet;
    walk.video_path = dir / "clips/walk.mp4";
    // An action's folder is the project's output folder, then "actions", then the action's name:
    // output/hero/actions/walk. The name becomes a folder name unchanged, which is why names that
    // cannot name files are refused in the fault cases further down.
    walk.output_dir = dir / "output/hero/actions/walk";
    walk.output_name = "walk";
    walk.trim_start = 0.5;
    walk.trim_end = 2.4;
    walk.sample_fps = 10;
    walk.fps = 8;
    walk.dedupe_enabled = false;
    walk.duplicate_threshold = 0.9;
    walk.background_mode = BackgroundMode::custom;
    walk.custom_color = {10, 200, 30};
    walk.tolerance = 60;
    walk.feather = 3;
    walk.edge_fix = 2;
    walk.despill = true;
    walk.matte = MatteMethod::fine;
    EXPECT_EQ(project.actions[0].name, "walk");
    expect_same_settings(project.actions[0].config, walk);

    // An action that gives only its name and video has the sheet's settings and the defaults.
    ConvertConfig jump = sheet;
    // The upper-case suffix .MOV is taken like .mov, and the path keeps the case it was written
    // in. The name with a space and a Chinese character reaches the folder and the output name
    // unaltered.
    jump.video_path = dir / "clips/jump.MOV";
    jump.output_dir = dir / "output/hero/actions/Jump 跳";
    jump.output_name = "Jump 跳";
    EXPECT_EQ(project.actions[1].name, "Jump 跳");
    expect_same_settings(project.actions[1].config, jump);

    // A run takes every record as it is.
    check_settings(project.sheet);
    // Nothing is compared here: a record that check_settings throws on ends the test as failed.
    for (const ProjectAction& action : project.actions) {
        check_settings(action.config);
    }
}

// The expected records are built from ConvertConfig's own defaults, so this test follows when a
// default changes. The literal text in WrittenTextKeepsTheFilesOrderAndPaths does not and has to
// be edited with it.
TEST_F(ProjectFileTest, MinimalFileTakesTheDefaults) {
    const CharacterProject project = read(minimal().dump());
    // With no output_dir in the file, the folder is "output" plus the character's name, beside the
    // project file.
    EXPECT_EQ(project.output_dir, dir / "output/hero");
    ConvertConfig sheet("", dir / "output/hero");
    sheet.output_name = "hero";
    expect_same_settings(project.sheet, sheet);
    ASSERT_EQ(project.actions.size(), 1u);
    ConvertConfig walk(dir / "clips/walk.mp4", dir / "output/hero/actions/walk");
    walk.output_name = "walk";
    expect_same_settings(project.actions[0].config, walk);
}

TEST_F(ProjectFileTest, PathsResolveAgainstTheFilesFolder) {
    // An absolute output folder and video stay as they are, made lexically normal.
    const fs::path elsewhere = dir / "elsewhere";
    Json doc = minimal();
    // Neither "a" nor "elsewhere" exists. The path is worked out on its text alone,
    // a/../elsewhere/./out becoming elsewhere/out, and reading a project does not need its output
    // folder to be there.
    doc["output_dir"] = (dir / "a/../elsewhere/./out").string();
    doc["actions"][0]["video_path"] = (dir / "clips/./walk.mp4").string();
    CharacterProject project = read(doc.dump());
    EXPECT_EQ(project.output_dir, elsewhere / "out");
    EXPECT_EQ(project.sheet.output_dir, elsewhere / "out");
    EXPECT_EQ(project.actions[0].config.output_dir, elsewhere / "out/actions/walk");
    EXPECT_EQ(project.actions[0].config.video_path, dir / "clips/walk.mp4");

    // A relative one is joined to the file's folder, which may itself be relative.
    doc = minimal();
    // The file's folder here is dir/projects, so "../build/" becomes dir/projects/../build/ and
    // then dir/build/. The trailing separator survives, and the comparison below would fail
    // without it.
    doc["output_dir"] = "../build/";
    // No folder dir/projects exists in this test. The system could not walk through it to reach
    // dir/projects/../clips/walk.mp4, so the video is found only if its existence is checked on
    // the normalised path, dir/clips/walk.mp4.
    doc["actions"][0]["video_path"] = "../clips/walk.mp4";
    project = parse_project(doc.dump(), dir / "projects/hero.cliptile.json");
    EXPECT_EQ(project.output_dir, dir / "build/");
    EXPECT_EQ(project.actions[0].config.video_path, dir / "clips/walk.mp4");

    doc = minimal();
    // The project file's path is relative in this part, so a relative video would be looked up
    // under the current folder, where the fixture puts none. The absolute path keeps the existence
    // check satisfied.
    doc["actions"][0]["video_path"] = (dir / "clips/walk.mp4").string();
    project = parse_project(doc.dump(), "projects/hero.cliptile.json");
    EXPECT_EQ(project.file, "projects/hero.cliptile.json");
    // A relative project path gives relative results: the output folder is joined to "projects"
    // and is not made absolute.
    EXPECT_EQ(project.output_dir, "projects/output/hero");
    EXPECT_EQ(project.actions[0].config.output_dir, "projects/output/hero/actions/walk");
}

TEST_F(ProjectFileTest, PotAndPowerOfTwoNameTheSameSetting) {
    // One key at a time, since giving both in the same sheet is a fault of its own. The setting
    // has to arrive in the action's record as well as the sheet's.
    for (const char* key : {"pot", "power_of_two"}) {
        Json doc = minimal();
        doc["sheet"][key] = true;
        const CharacterProject project = read(doc.dump());
        EXPECT_TRUE(project.sheet.power_of_two) << key;
        EXPECT_TRUE(project.actions[0].config.power_of_two) << key;
    }
}

TEST_F(ProjectFileTest, ValuesTheConverterTakesAreTakenAsWritten) {
    // Below their floors the stages read these as the settings record says; the converter takes
    // them, and so does the file. A whole number may be written with a fraction of 0.
    Json doc = minimal();
    doc["sheet"] = Json::parse(R"({"columns": 0, "scale_percent": -5, "sprite_size": [8.0, 1]})");
    // trim_start 3 with trim_end 0 is a valid pair although 0 is less than 3, because an end of 0
    // stands for the end of the video. The threshold of 1 is the top of its range, which is
    // included.
    doc["actions"][0].update(Json::parse(
        R"({"sample_fps": -1, "fps": 0, "tolerance": 0, "trim_start": 3, "trim_end": 0,
            "duplicate_threshold": 1, "custom_color": [0, 255.0, 0]})"));
    const CharacterProject project = read(doc.dump());
    EXPECT_EQ(project.sheet.columns, 0);
    EXPECT_EQ(project.sheet.scale_percent, -5);
    // The parentheses are needed: the preprocessor does not treat braces as grouping, so the comma
    // in {8, 1} would otherwise split the macro's arguments. The same holds for the colour below.
    EXPECT_EQ(project.sheet.sprite_size, (PixelSize{8, 1}));
    const ConvertConfig& walk = project.actions[0].config;
    EXPECT_EQ(walk.sample_fps, -1);
    EXPECT_EQ(walk.fps, 0);
    EXPECT_EQ(walk.tolerance, 0);
    EXPECT_EQ(walk.trim_start, 3.0);
    EXPECT_EQ(walk.trim_end, 0.0);
    EXPECT_EQ(walk.duplicate_threshold, 1.0);
    EXPECT_EQ(walk.custom_color, (RgbColor{0, 255, 0}));
}

TEST_F(ProjectFileTest, FilesThatCannotBeReadOrParsed) {
    // An empty text is refused by the JSON parser itself, so the middle of this message is the
    // library's wording. A newer nlohmann/json that phrases its errors differently would change
    // the expected strings here.
    EXPECT_EQ(fault_of(""), file.string() +
                                ": not valid JSON at line 1, column 1: syntax error while parsing "
                                "value - unexpected end of input; expected '[', '{', or a literal");
    // Column 16 is the h of hero: two spaces, eleven characters of "character" with its quotes,
    // the colon at 14 and a space at 15. The parser stops there because no JSON literal begins
    // with h.
    EXPECT_EQ(fault_of("{\n  \"character\": hero\n}"),
              file.string() +
                  ": not valid JSON at line 2, column 16: syntax error while parsing "
                  "value - invalid literal; last read: '\"character\": h'");
    // 1e400 is well-formed JSON but beyond the largest double, about 1.8e308. The fault is one of
    // range rather than syntax, and its message carries no line or column.
    EXPECT_EQ(fault_of(R"({"cliptile_project": 1e400})"),
              file.string() + ": not valid JSON: number overflow parsing '1e400'");
    EXPECT_EQ(fault_of("[1]"), file.string() + ": expected a JSON object, got an array of 1 value");
    // A key written twice would otherwise quietly take its last value.
    EXPECT_EQ(fault_of(R"({"cliptile_project": 1, "character": "a", "character": "b"})"),
              file.string() +
                  ": character: the key \"character\" is written twice in the same "
                  "object");
    // The second "tolerance" comes after a nested array and object, so the search for repeats must
    // return to the outer object's keys once the inner ones close. The repeat is told ahead of the
    // other faults in this text, such as the array given for sample_fps and the missing video
    // paths.
    EXPECT_EQ(fault_of(R"({"cliptile_project": 1, "character": "hero", "actions": [{"name": "a"},
            {"name": "b", "tolerance": 60, "sample_fps": [1, {"x": 1}], "tolerance": 90}]})"),
              file.string() +
                  ": actions[1].tolerance: the key \"tolerance\" is written twice in the "
                  "same object");

    const fs::path missing = dir / "villain.cliptile.json";
    EXPECT_THROW_MSG(load_project(missing), ProjectError,
                     missing.string() + ": cannot read the file: No such file or directory");
    // On Linux a folder can be opened for reading and the error comes with the first read. A
    // loader that looked only at the opening would take the folder for an empty file and report
    // bad JSON instead.
    EXPECT_THROW_MSG(load_project(dir / "clips"), ProjectError,
                     (dir / "clips").string() + ": cannot read the file: Is a directory");
}

TEST_F(ProjectFileTest, FaultsAreRefusedWithTheirPlace) {
    // An edit of the minimal project, and its message after "{file}: ".
    using Edit = std::function<void(Json&)>;
    // Assigning through a JSON pointer creates what is missing on the way, so "/sheet/columns"
    // adds a "sheet" object to the minimal project, which has none. The captures are by value
    // because the returned edit runs long after this lambda's own parameters are gone.
    const auto set = [](const char* pointer, Json value) {
        return Edit([=](Json& doc) { doc[Json::json_pointer(pointer)] = value; });
    };
    // `in` points to the object that loses the key; the empty pointer means the whole document.
    const auto erase = [](const char* key, const char* in = "") {
        return Edit([=](Json& doc) { doc[Json::json_pointer(in)].erase(key); });
    };
    const auto also = [](std::string text) {
        return Edit([=](Json& doc) { doc["actions"].push_back(Json::parse(text)); });
    };
    // How messages refer to the first action once its name is known: index, then quoted name.
    // Faults met without a usable name, such as a missing or non-string one, give the index alone.
    const std::string walk = "actions[0] \"walk\"";
    // The edits are applied to a fresh minimal project one case at a time, so a case holds just
    // the faults its own edit makes. Where an edit makes more than one, the message expected is
    // that of the fault that must be told first.
    const std::pair<Edit, std::string> cases[] = {
        // The format, read before anything else.
        {erase("cliptile_project"), "missing key \"cliptile_project\""},
        {set("/cliptile_project", 2),
         "cliptile_project: format 2 needs a newer version of this program, which reads formats "
         "up to 1"},
        {[](Json& doc) {
             // "palette" is an unknown key and stands before the format, yet the format is what
             // gets reported. The version is therefore looked up before the keys are walked in
             // order.
             doc = Json{{"palette", "warm"}, {"cliptile_project", 2}};
         },
         "cliptile_project: format 2 needs a newer version of this program, which reads formats "
         "up to 1"},
        {set("/cliptile_project", 0),
         "cliptile_project: format 0 does not exist; formats start at 1"},
        {set("/cliptile_project", 1.5), "cliptile_project: expected a whole number, got 1.5"},
        {set("/cliptile_project", "1"), "cliptile_project: expected a whole number, got \"1\""},

        // The top level.
        {erase("character"), "missing key \"character\""},
        {erase("actions"), "missing key \"actions\""},
        {set("/sheets", Json::object()), "unknown key \"sheets\""},
        {set("/columns", 4), "unknown key \"columns\" (a setting of \"sheet\")"},
        {set("/character", 7), "character: expected a string, got 7"},
        {set("/output_dir", true), "output_dir: expected a string, got true"},
        {set("/sheet", Json::array()), "sheet: expected an object, got an array of 0 values"},
        {set("/actions", Json::object()), "actions: expected an array of actions, got an object"},
        {set("/actions", Json::array()), "actions: expected at least one action"},
        {set("/actions/0", "walk"), "actions[0]: expected an object, got \"walk\""},

        // The sheet: its keys, types and ranges.
        {set("/sheet/colums", 4), "sheet: unknown key \"colums\""},
        {set("/sheet/fps", 12), "sheet: unknown key \"fps\" (a setting of each action)"},
        {set("/sheet/columns", "8"), "sheet.columns: expected a whole number, got \"8\""},
        {set("/sheet/columns", 1.5), "sheet.columns: expected a whole number, got 1.5"},
        {set("/sheet/columns", 5000000000),
         "sheet.columns: expected a whole number, got 5000000000"},
        {set("/sheet/columns", 300), "sheet.columns: Columns must be at most 256: 300"},
        {set("/sheet/pot", "yes"), "sheet.pot: expected true or false, got \"yes\""},
        {set("/sheet/make_gif", 1), "sheet.make_gif: expected true or false, got 1"},
        {[](Json& doc) {
             // The fault is placed at whichever of the two keys comes second, here "pot".
             doc["sheet"] = {{"power_of_two", false}, {"pot", true}};
         },
         "sheet.pot: \"pot\" and \"power_of_two\" are the same setting; give one of them"},
        {set("/sheet/sprite_size", 256), "sheet.sprite_size: expected [width, height], got 256"},
        {set("/sheet/sprite_size", {256}),
         "sheet.sprite_size: expected [width, height], got an array of 1 value"},
        {set("/sheet/sprite_size", {256, 0}),
         "sheet.sprite_size[1]: expected a whole number above 0, got 0"},
        {set("/sheet/sprite_size", {256, 5000}),
         "sheet.sprite_size: Sprite size must be at most 4096 x 4096: 256x5000"},
        {set("/sheet/scale_percent", 500), "sheet.scale_percent: Scale must be at most 400%: 500%"},
        {set("/sheet/layout", "tiles"), "sheet.layout: expected grid or packed, got \"tiles\""},
        {set("/sheet/max_size", 20), "sheet.max_size: Max size must be between 64 and 16384: 20"},
        {set("/sheet/extrude", 17), "sheet.extrude: Extrude must be between 0 and 16: 17"},
        {set("/sheet/padding", -1), "sheet.padding: Padding must be between 0 and 16: -1"},
        {set("/sheet/exports", "plist"),
         "sheet.exports: expected an array of export names, got \"plist\""},
        {set("/sheet/exports", {"plist", "gif"}),
         "sheet.exports[1]: expected frames-json, plist, godot or webp, got \"gif\""},
        {set("/sheet/exports", {"plist", "godot", "plist"}),
         "sheet.exports[2]: \"plist\" is listed twice"},
        // The atlas's memory is held against the settings read so far, at the key that tips it.
        {[](Json& doc) {
             // Both values are within their own limits, 4096 and 256; only the product is too
             // large. 256 columns of 4096 pixels make a row 1048576 wide and 4096 high, and at 4
             // bytes a pixel that is 16384 MiB. The size alone passes, so the fault falls on
             // "columns", the later key.
             doc["sheet"] = {{"sprite_size", {4096, 4096}}, {"columns", 256}};
         },
         "sheet.columns: The atlas would be 1048576 x 4096 pixels (16384 MiB), more than the 2048 "
         "MiB allowed. Use fewer columns, a smaller sprite size, fewer frames per second or a "
         "shorter range."},

        // An action: its keys, types and ranges.
        {erase("name", "/actions/0"), "actions[0]: missing key \"name\""},
        {erase("video_path", "/actions/0"), walk + ": missing key \"video_path\""},
        {set("/actions/0/tolerence", 75), walk + ": unknown key \"tolerence\""},
        {set("/actions/0/columns", 4), walk + ": unknown key \"columns\" (a setting of \"sheet\")"},
        {set("/actions/0/name", 5), "actions[0].name: expected a string, got 5"},
        {set("/actions/0/tolerance", "75"),
         walk + ".tolerance: expected a whole number, got \"75\""},
        {set("/actions/0/tolerance", 500), walk + ".tolerance: Tolerance must be at most 442: 500"},
        {set("/actions/0/fps", 241), walk + ".fps: FPS must be at most 240: 241"},
        {set("/actions/0/sample_fps", 1000),
         walk + ".sample_fps: Sample FPS must be at most 240: 1000"},
        {set("/actions/0/feather", 51), walk + ".feather: Feather must be at most 50: 51"},
        {set("/actions/0/edge_fix", 51), walk + ".edge_fix: Edge fix must be at most 50: 51"},
        {set("/actions/0/despill", 0), walk + ".despill: expected true or false, got 0"},
        {set("/actions/0/dedupe_enabled", "true"),
         walk + ".dedupe_enabled: expected true or false, got \"true\""},
        {set("/actions/0/duplicate_threshold", "0.9"),
         walk + ".duplicate_threshold: expected a number, got \"0.9\""},
        {set("/actions/0/duplicate_threshold", 1.5),
         walk + ".duplicate_threshold: expected a similarity from 0 to 1, got 1.5"},
        {set("/actions/0/duplicate_threshold", -0.1),
         walk + ".duplicate_threshold: expected a similarity from 0 to 1, got -0.1"},
        {set("/actions/0/trim_start", -1),
         walk + ".trim_start: expected seconds from 0 on, got -1"},
        {set("/actions/0/trim_start", "0:01"),
         walk + ".trim_start: expected a number, got \"0:01\""},
        {[](Json& doc) {
             // An end equal to the start is refused, since the range would be empty. The pair is
             // checked as soon as its second key is read, so the fault is placed at trim_end here.
             doc["actions"][0].update({{"trim_start", 2}, {"trim_end", 2}});
         },
         walk + ".trim_end: trim_end (2) must be 0, the end of the video, or after trim_start (2)"},
        {[](Json& doc) {
             // The same rule with the keys the other way round: an end of 1 is fine against the
             // default start of 0, and it is the start of 2.5, read afterwards, that breaks the
             // pair and is named.
             doc["actions"][0].update({{"trim_end", 1}, {"trim_start", 2.5}});
         },
         walk + ".trim_start: trim_end (1) must be 0, the end of the video, or after trim_start "
                "(2.5)"},
        {set("/actions/0/trim_end", -1),
         walk +
             ".trim_end: trim_end (-1) must be 0, the end of the video, or after trim_start (0)"},
        {set("/actions/0/background_mode", "red"),
         walk + ".background_mode: expected green, blue, custom or rembg, got \"red\""},
        {set("/actions/0/matte", "Fine"), walk + ".matte: expected standard or fine, got \"Fine\""},
        {set("/actions/0/custom_color", {0, 255}),
         walk + ".custom_color: expected [red, green, blue], got an array of 2 values"},
        {set("/actions/0/custom_color", {0, 256, 0}),
         walk + ".custom_color[1]: expected a whole number from 0 to 255, got 256"},
        {set("/actions/0/custom_color", {0, 25.5, 0}),
         walk + ".custom_color[1]: expected a whole number from 0 to 255, got 25.5"},

        // Names that cannot name files, and names that two actions share.
        {set("/character", "hero?"),
         "character: \"hero?\" cannot name files; cleaned, it would be \"hero\""},
        {set("/actions/0/name", "run/fast"),
         "actions[0] \"run/fast\".name: \"run/fast\" cannot name files; cleaned, it would be "
         "\"run_fast\""},
        {set("/actions/0/name", " walk "),
         "actions[0] \" walk \".name: \" walk \" cannot name files; cleaned, it would be \"walk\""},
        {set("/actions/0/name", "..."),
         "actions[0] \"...\".name: \"...\" cannot name files; cleaned, nothing of it would be "
         "left"},
        {set("/actions/0/name", "a\nb"),
         "actions[0] \"a\\nb\".name: 动作名称不能包含控制字符（如换行、制表符）。"},
        {set("/actions/0/name", std::string(244, 'a')),
         "actions[0] \"" + std::string(244, 'a') +
             "\".name: 动作名称太长：最多 243 个字节（约 81 个汉字），现在是 244 个字节。"},
        {also(R"({"name": "WALK", "video_path": "clips/jump.MOV"})"),
         "actions[1] \"WALK\".name: the same name as actions[0] \"walk\" (names are compared "
         "without letter case)"},
        {[](Json& doc) {
             // The names differ only in the case of Cyrillic letters and of Ä, so a comparison
             // that folds just the ASCII letters would let both through.
             doc["actions"][0]["name"] = "Прыжок Ä";
             doc["actions"].push_back({{"name", "прыжок ä"}, {"video_path", "clips/jump.MOV"}});
         },
         "actions[1] \"прыжок ä\".name: the same name as actions[0] \"Прыжок Ä\" (names are "
         "compared without letter case)"},

        // Videos: the suffix, then the file, at the path resolved against the file's folder.
        {set("/actions/0/video_path", "clips/walk.gif"),
         walk + ".video_path: Unsupported video format: .gif (" +
             (dir / "clips/walk.gif").string() + ")"},
        {set("/actions/0/video_path", "../elsewhere/./run.mp4"),
         walk + ".video_path: Video does not exist: " +
             (dir.path().parent_path() / "elsewhere/run.mp4").string()},
        {set("/actions/0/video_path", 3), walk + ".video_path: expected a string, got 3"},

        // The first fault in the file's order is the one told; an action is called by its name
        // wherever the name stands.
        {[](Json& doc) {
             // The name stands last, yet the message for "tolerance" already uses it, so it must
             // be looked up before the other keys are checked. The misspelled "tolerence" is a
             // second fault, later in the order, and stays untold.
             doc["actions"][0] = {{"video_path", "clips/walk.mp4"},
                                  {"tolerance", 500},
                                  {"tolerence", 1},
                                  {"name", "walk"}};
         },
         walk + ".tolerance: Tolerance must be at most 442: 500"},
        {[](Json& doc) {
             // The minimal project has no sheet, so assigning one appends it after "actions". Both
             // values are faulty, and the action's is told because it stands earlier in the file.
             doc["actions"][0]["fps"] = 0.5;
             doc["sheet"]["columns"] = 0.5;
         },
         walk + ".fps: expected a whole number, got 0.5"},
    };
    for (const auto& [edit, message] : cases) {
        Json doc = minimal();
        edit(doc);
        // The whole message is compared, file prefix included, so a change of wording or of place
        // has to be made in the table too. The edited document is printed with a failure to tell
        // the cases apart.
        EXPECT_EQ(fault_of(doc.dump()), file.string() + ": " + message) << doc.dump();
    }
}

TEST_F(ProjectFileTest, WrittenProjectReadsBackAsItWas) {
    fs::create_directories(dir / "projects/clips");
    // Reading checks that a video is there, so this one must exist before the first parse_project
    // below. With the project file in dir/projects, clips/run.webm lies inside its folder and
    // ../clips/jump.MOV outside it.
    std::ofstream(dir / "projects/clips/run.webm") << "placeholder";
    const fs::path in_folder = dir / "projects/hero.cliptile.json";
    // Every setting differs from its default; one video lies inside the file's folder, one beside
    // it.
    const Json full = Json::parse(R"({
      "cliptile_project": 1,
      "character": "hero",
      "sheet": {"sprite_size": [128, 96], "scale_percent": 90, "columns": 6, "layout": "packed",
                "max_size": 2048, "padding": 3, "extrude": 0, "power_of_two": true,
                "mark_bad_frames": false, "make_json": false, "make_gif": false,
                "exports": ["webp", "godot", "frames-json"]},
      "actions": [
        {"name": "跑 Run", "video_path": "clips/run.webm", "trim_start": 0.1, "trim_end": 2.4,
         "sample_fps": 10, "fps": 8, "dedupe_enabled": false, "duplicate_threshold": 0.9,
         "background_mode": "custom", "custom_color": [10, 200, 30], "tolerance": 60,
         "feather": 3, "edge_fix": 2, "despill": true, "matte": "fine"},
        {"name": "jump", "video_path": "../clips/jump.MOV", "trim_start": 1e-7, "trim_end": 3,
         "sample_fps": 0, "fps": 30, "duplicate_threshold": 0.30000000000000004,
         "background_mode": "rembg", "tolerance": 0, "feather": 0, "edge_fix": 0}
      ]
    })");
    // The output folder, as written in the file read first.
    const std::optional<std::string> output_dirs[] = {
        std::nullopt,                 // the default
        "build/sheets/",              // inside the folder, with a trailing separator
        "../elsewhere/out",           // beside it
        ".",                          // the folder itself, with a trailing separator
        (dir / "projects").string(),  // the folder itself, without
    };
    for (const auto& output_dir : output_dirs) {
        // A copy per round; without an entry the key stays out of the document and the default
        // folder applies.
        Json doc = full;
        if (output_dir) {
            doc["output_dir"] = *output_dir;
        }
        const CharacterProject project = parse_project(doc.dump(), in_folder);
        // The path given here is the place the text is meant for, against which a reader will
        // resolve its relative paths. Using the same path for both parses makes the two records
        // comparable.
        const std::string text = project_text(project, in_folder);
        const CharacterProject again = parse_project(text, in_folder);
        SCOPED_TRACE(text);

        EXPECT_EQ(again.file, project.file);
        EXPECT_EQ(again.character, project.character);
        // Path equality tells "projects/" from "projects", so the last two entries of the list are
        // different folders here. The writer has to keep the trailing separator, or its absence,
        // for both to come back equal.
        EXPECT_EQ(again.output_dir, project.output_dir);
        expect_same_settings(again.sheet, project.sheet);
        // ASSERT, because the loop indexes both vectors by the first one's size.
        ASSERT_EQ(again.actions.size(), project.actions.size());
        for (std::size_t i = 0; i < project.actions.size(); ++i) {
            EXPECT_EQ(again.actions[i].name, project.actions[i].name);
            // The thresholds and times must come back as the same doubles. 0.30000000000000004 is
            // the neighbour of 0.3, so a writer that rounded to a few digits would return a
            // different number and fail here.
            expect_same_settings(again.actions[i].config, project.actions[i].config);
        }
        // Writing what was read back gives the same text again, so repeated loading and saving
        // does not make a file drift.
        EXPECT_EQ(project_text(again, in_folder), text);
        // The key is written exactly when the first file had it: none of the folders listed equals
        // the default, projects/output/hero, and the default itself is left out.
        EXPECT_EQ(text.find("output_dir") != std::string::npos, output_dir.has_value());
        // The same file named relative to the current folder gives the same text.
        EXPECT_EQ(project_text(project, in_folder.lexically_relative(fs::current_path())), text);
    }
}

TEST_F(ProjectFileTest, WrittenTextKeepsTheFilesOrderAndPaths) {
    // A project as the window builds it: each action's record starts as a copy of the sheet's
    // settings, whose columns then change (an action's copy of a sheet setting is not written),
    // and the exports come in any order.
    CharacterProject project{.file = file,
                             .character = "hero",
                             .output_dir = dir / "output/hero",
                             .sheet = ConvertConfig("", dir / "output/hero"),
                             .actions = {}};
    // Written, not read: the video need not be there.
    const fs::path elsewhere = "/srv/clips/jump.mov";
    for (const auto& [name, video] :
         {std::pair<std::string, fs::path>{"walk", dir / "clips/walk.mp4"}, {"跳", elsewhere}}) {
        // Copied before the sheet's columns and exports are changed below, so the actions keep the
        // old values. The expected text has "columns" once, as 4 under "sheet", which shows that
        // the actions' stale copies are ignored.
        ConvertConfig config = project.sheet;
        config.video_path = video;
        config.output_dir = project.output_dir / "actions" / name;
        config.output_name = name;
        project.actions.push_back({.name = name, .config = config});
    }
    project.sheet.columns = 4;
    project.sheet.exports = {ExportFormat::webp, ExportFormat::frames_json};
    project.actions[0].config.trim_start = 0.5;
    // A whole number loses its fraction in the file: 2.0 is written as 2, while 0.95 below keeps
    // its two digits.
    project.actions[0].config.trim_end = 2.0;
    project.actions[0].config.duplicate_threshold = 0.95;

    // Fixes the layout to the byte, final newline included. The output folder is the default and
    // so is absent, "pot" is the spelling used, the exports are sorted although webp was given
    // first, and short arrays stay on one line. The video under the file's folder is written
    // relative to it, the one under /srv as an absolute path.
    EXPECT_EQ(project_text(project, file), R"({
  "cliptile_project": 1,
  "character": "hero",
  "sheet": {
    "sprite_size": [256, 256],
    "scale_percent": 100,
    "columns": 4,
    "layout": "grid",
    "max_size": 4096,
    "padding": 2,
    "extrude": 1,
    "pot": false,
    "mark_bad_frames": true,
    "make_json": true,
    "make_gif": true,
    "exports": ["frames-json", "webp"]
  },
  "actions": [
    {
      "name": "walk",
      "video_path": "clips/walk.mp4",
      "trim_start": 0.5,
      "trim_end": 2,
      "sample_fps": 12,
      "fps": 12,
      "dedupe_enabled": true,
      "duplicate_threshold": 0.95,
      "background_mode": "green",
      "custom_color": [0, 255, 0],
      "tolerance": 75,
      "feather": 2,
      "edge_fix": 1,
      "despill": false,
      "matte": "standard"
    },
    {
      "name": "跳",
      "video_path": "/srv/clips/jump.mov",
      "trim_start": 0,
      "trim_end": 0,
      "sample_fps": 12,
      "fps": 12,
      "dedupe_enabled": true,
      "duplicate_threshold": 0.98,
      "background_mode": "green",
      "custom_color": [0, 255, 0],
      "tolerance": 75,
      "feather": 2,
      "edge_fix": 1,
      "despill": false,
      "matte": "standard"
    }
  ]
}
)");
}

TEST_F(ProjectFileTest, SaveReplacesTheFileWhole) {
    // The padding makes the old file much longer than the new text. A save that wrote over it
    // without cutting it to length would leave a tail of spaces, which the comparison below would
    // catch.
    std::ofstream(file) << "an older project, longer than the new one " << std::string(4000, ' ');
    CharacterProject project = read(minimal().dump());
    // Different from the default of 75, so the value loaded at the end can only come from the
    // saved file.
    project.actions[0].config.tolerance = 90;
    save_project(project, file);
    EXPECT_EQ(testing::read_text(file), project_text(project, file));
    EXPECT_EQ(load_project(file).actions[0].config.tolerance, 90);
    // The listing is the same as before the save, so any helper file used for writing must be gone
    // by the time save_project returns.
    EXPECT_EQ(entries_in(dir.path()),
              (std::vector<std::string>{"clips", "clips/jump.MOV", "clips/walk.mp4",
                                        "hero.cliptile.json"}));
}

TEST_F(ProjectFileTest, FailedSaveLeavesEverythingAsItWas) {
    const std::string before = "the project as it was\n";
    testing::write_text(file, before);
    // A folder bearing the name of a project file, with something in it: the save must neither
    // replace it nor empty it, and the listing compared below would show either.
    fs::create_directories(dir / "folder.cliptile.json/inside");
    const fs::path in_the_way = dir / "folder.cliptile.json";
    // The parent folder does not exist, and a save is expected to fail rather than create it.
    const fs::path no_folder = dir / "missing/hero.cliptile.json";

    // An edit of the minimal project, the file saved to, and what the save fails with.
    struct Case {
        std::function<void(CharacterProject&)> edit;
        fs::path target;
        std::string message;
    };
    // For the cases where the project is sound and the target is what makes the save fail.
    const auto keep = [](CharacterProject&) {};
    // The first three fail on the project's contents with a ProjectError that names the place, the
    // last two on the target with a filesystem_error. In the second, the byte 0xFF is not UTF-8;
    // the message shows U+FFFD, the bytes EF BF BD, in its stead, so the message itself stays
    // valid text.
    const Case cases[] = {
        {[](CharacterProject& p) { p.actions.clear(); }, file,
         file.string() + ": actions: expected at least one action; nothing was written"},
        {[&](CharacterProject& p) { p.actions[0].config.video_path = dir / "clips/walk\xff.mp4"; },
         file,
         file.string() +
             ": actions[0] \"walk\".video_path: \"clips/walk\xEF\xBF\xBD.mp4\" is not valid "
             "UTF-8, which a project file cannot hold"},
        {[](CharacterProject& p) {
             // JSON has no notation for infinity, so the value must be refused before any text
             // reaches the file.
             p.actions[0].config.trim_end = std::numeric_limits<double>::infinity();
         },
         file,
         file.string() +
             ": actions[0] \"walk\".trim_end: cannot write inf: a project file holds finite "
             "numbers only"},
        {keep, in_the_way,
         "filesystem error: cannot write the project file: Is a directory [" + in_the_way.string() +
             "]"},
        {keep, no_folder,
         "filesystem error: cannot write the project file: No such file or directory [" +
             no_folder.string() + "]"},
    };
    // Taken once, after the obstacles are in place and before the first attempt, so a leftover
    // from any case also shows in the cases after it.
    const std::vector<std::string> entries = entries_in(dir.path());
    for (const Case& c : cases) {
        CharacterProject project = read(minimal().dump());
        c.edit(project);
        // Stays in place if the save goes through, so an unexpected success appears as a mismatch
        // with the message.
        std::string failure = "saved";
        try {
            save_project(project, c.target);
        } catch (const ProjectError& error) {
            failure = error.what();
        } catch (const fs::filesystem_error& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, c.message);
        // Checked in every round, also when the target is another path: a failed save must not
        // touch the existing project.
        EXPECT_EQ(testing::read_text(file), before);
        EXPECT_EQ(entries_in(dir.path()), entries) << c.message;
    }
}

TEST_F(ProjectFileTest, SaveIntoAFolderThatCannotBeWrittenFails) {
    // Permission bits do not hold the superuser back, so the save would succeed and the
    // expectation below could not be met.
    if (geteuid() == 0) {
        GTEST_SKIP() << "the superuser writes into any folder";
    }
    const fs::path locked = dir / "locked";
    const fs::path target = locked / "hero.cliptile.json";
    fs::create_directories(locked);
    testing::write_text(target, "the project as it was\n");
    // Reading and entering stay allowed; creating, renaming and removing entries do not. The
    // target keeps its own permissions, so writing straight into it could still work. The failure
    // expected next therefore shows that a save needs to make entries in the folder and does not
    // fall back to overwriting in place.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // The minimal project is valid and is read from the fixture's own folder, so the
    // filesystem_error can only come from the save. It names the target the caller asked for.
    EXPECT_THROW_MSG(save_project(read(minimal().dump()), target), fs::filesystem_error,
                     "filesystem error: cannot write the project file: Permission denied [" +
                         target.string() + "]");
    // Restored before the test ends, because removing the file inside the folder needs write
    // permission on the folder.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(testing::read_text(target), "the project as it was\n");
    EXPECT_EQ(entries_in(locked), std::vector<std::string>{"hero.cliptile.json"});
}

}  // namespace
}  // namespace cliptile
