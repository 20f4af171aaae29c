// Tests of the character panel: gathering the window's clips as actions, loading one back,
// ordering them, the project file it saves and opens, its questions, and builds of a character
// that finish or are stopped. The window runs on Qt's offscreen platform.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>

#include "cliptile/project.h"
#include "cliptile/utils.h"

#include "app/drop_panel.h"
#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"
#include "test_support.h"
#include "window_support.h"

using cliptile::CharacterProject;
using cliptile::ConvertConfig;
using cliptile::SpriteSheetQtApp;
using cliptile::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Three minutes, given to each wait for a conversion or build. The waits return as soon as the
// start button is enabled again, so a generous limit costs a passing test nothing and is used up
// only by a run that never ends.
constexpr int RUN_LIMIT_MS = 180000;

// A green-screen clip of `frames` numbered frames at 12 frames per second.
fs::path green_clip(const fs::path& path, int frames = 24) {
    // At 12 frames per second the default 24 frames last 2 s, and tests rely on that: a start of
    // 0.5 s is a quarter of the clip, and a clip of 12 frames ends at 1.0 s. Changing the rate or
    // the default moves those expected values.
    cliptile::testing::write_numbered_clip(path, frames, 12.0, {160, 120}, cv::Scalar(0, 255, 0));
    return path;
}

// The questions a window asked, and the answers it gets, in order (Cancel once they run out).
struct Questions {
    std::vector<QString> asked;
    std::vector<QMessageBox::StandardButton> answers;
};

// Installs a callback in place of the window's question box, so no modal dialog waits for a click.
// The record is shared between the callback and the caller, so it stays alive even when a test
// drops the returned pointer. Calling this again for the same window starts a new record with its
// own answers; what was left of the former queue is no longer used.
std::shared_ptr<Questions> record_questions(SpriteSheetQtApp& window,
                                            std::vector<QMessageBox::StandardButton> answers = {}) {
    auto questions = std::make_shared<Questions>();
    questions->answers = std::move(answers);
    window.ask_question = [questions](const QString& title, const QString& text,
                                      QMessageBox::StandardButtons) {
        // Title and text are joined by a full-width colon, which is why the expected strings in
        // the tests read like “替换动作：角色里…”.
        questions->asked.push_back(title + "：" + text);
        if (questions->answers.empty()) {
            return QMessageBox::Cancel;
        }
        // The answer is copied out before the erase, because a reference to the front element
        // would no longer be valid after it.
        const QMessageBox::StandardButton answer = questions->answers.front();
        questions->answers.erase(questions->answers.begin());
        return answer;
    };
    return questions;
}

// Makes the panel's file dialogs answer `file`, and counts how often they were opened.
std::shared_ptr<int> answer_files_with(SpriteSheetQtApp& window, const fs::path& file) {
    // The save and the open dialog share one counter, so a test sees the total of both and can
    // tell that a step asked for no file at all.
    auto opened = std::make_shared<int>(0);
    const QString answer = cliptile::path_text(file);
    window.character_part.ask_save_file = [opened, answer](const QString&, const QString&) {
        ++*opened;
        return answer;
    };
    window.character_part.ask_open_file = [opened, answer] {
        ++*opened;
        return answer;
    };
    return opened;
}

// Loads `clip` into the window with the range `start` to `end` (the end of the clip when empty)
// and `name` in the action box.
void load_clip(SpriteSheetQtApp& window, const fs::path& clip, const QString& name,
               const QString& start = "0", const QString& end = {}) {
    // The clip goes in before the range. With an empty `end` the end box keeps what this call left
    // in it, which must be the clip's own end for the default to hold.
    window._set_video(cliptile::path_text(clip));
    window.trim_start_edit->setText(start);
    if (!end.isEmpty()) {
        window.trim_end_edit->setText(end);
    }
    // Setting the text of the boxes is not enough for callers that go on to use the range, so it
    // is applied here before the test continues.
    window._apply_trim_edits(false);
    window.action_edit->setText(name);
}

// Gives the names in the character's own order, which is what the ordering tests compare. A
// character must be open: the pointer is followed without a check.
QStringList action_names(const SpriteSheetQtApp& window) {
    QStringList names;
    for (const cliptile::ProjectAction& action : window.character_part.character->actions) {
        names << QString::fromStdString(action.name);
    }
    return names;
}

// Waits until the queued signals of every run have reached their slots.
void settle_runs() {
    // The order matters. First the workers finish, so no new signal can be posted by them; then
    // the queued signals are delivered to their slots; last come the deferred deletions, which
    // processEvents leaves alone when no event loop is running and which therefore have to be sent
    // by name.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

using Change = std::function<void(SpriteSheetQtApp&)>;
using Check = std::function<bool(const ConvertConfig&)>;

}  // namespace

// Registers the two function types with Qt's meta-type system, so that they can be columns of a
// data table and be read back with QFETCH. The macro has to stand at global scope, hence after the
// unnamed namespace is closed.
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Check)

class CharacterPanelTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test runs the private slots as test functions in this order. A slot whose name ends in
    // _data is not a test: it fills the table for the slot of the same name without the ending,
    // which then runs once per row. Renaming one of such a pair means renaming both.
    void header_button_shows_and_hides_the_panel();
    void adding_carries_the_range_and_every_setting_data();
    void adding_carries_the_range_and_every_setting();
    void same_name_asks_before_replacing();
    void loading_back_puts_the_action_into_the_window();
    void reorder_and_delete();
    void dropped_clips_become_actions();
    void save_and_reopen_give_the_same_project();
    void unsaved_changes_are_asked_about_data();
    void unsaved_changes_are_asked_about();
    void closing_the_window_asks_too();
    void build_plays_each_action_at_its_rate();
    void stop_during_a_build();
};

void CharacterPanelTest::header_button_shows_and_hides_the_panel() {
    SpriteSheetQtApp window;
    // The window is never shown here, so isVisible would be false throughout. isHidden tells
    // whether the panel itself was hidden, which works without showing its parent.
    QVERIFY(window.character_part.panel->isHidden());
    QVERIFY(!window.character_part.character);
    cliptile::testing::button_of(window, "角色图集")->click();
    QVERIFY(!window.character_part.panel->isHidden());
    cliptile::testing::button_of(window, "角色图集")->click();
    QVERIFY(window.character_part.panel->isHidden());
}

void CharacterPanelTest::adding_carries_the_range_and_every_setting_data() {
    QTest::addColumn<Change>("change");
    QTest::addColumn<Check>("check");
    // Taking the lambdas as Change and Check converts them to the exact types of the columns.
    // Streamed directly they would each have a type of their own, which a test table does not
    // accept.
    const auto row = [](const char* name, Change change, Check check) {
        QTest::newRow(name) << change << check;
    };
    row(
        "range",
        [](auto& w) {
            // These texts are set without applying them as load_clip does, so the row also
            // requires that adding an action takes up what is typed in the boxes. Both times lie
            // within the 2 s clip and are exact in binary, so comparing them with == is sound.
            w.trim_start_edit->setText("0.5");
            w.trim_end_edit->setText("1.25");
        },
        [](const ConvertConfig& c) { return c.trim_start == 0.5 && c.trim_end == 1.25; });
    row(
        "sampling rate", [](auto& w) { w.sample_combo->setCurrentText("8"); },
        [](const ConvertConfig& c) { return c.sample_fps == 8; });
    row(
        "every frame", [](auto& w) { w.sample_combo->setCurrentText("0"); },
        [](const ConvertConfig& c) { return c.sample_fps == 0; });
    row(
        "playback rate", [](auto& w) { w.fps_combo->setCurrentText("24"); },
        [](const ConvertConfig& c) { return c.fps == 24; });
    row(
        "no dedupe", [](auto& w) { w.dedupe_combo->setCurrentText("关闭去重"); },
        [](const ConvertConfig& c) { return !c.dedupe_enabled; });
    // Two facts are checked together, since a threshold alone would not show that removing
    // duplicates is still switched on. The label's 90% has to arrive as exactly 0.9.
    row(
        "strong dedupe", [](auto& w) { w.dedupe_combo->setCurrentText("强力 90%"); },
        [](const ConvertConfig& c) { return c.dedupe_enabled && c.duplicate_threshold == 0.9; });
    row(
        "blue", [](auto& w) { w.bg_combo->setCurrentText("蓝色背景"); },
        [](const ConvertConfig& c) { return c.background_mode == cliptile::BackgroundMode::blue; });
    row(
        "custom colour",
        [](auto& w) {
            // Hands over a colour directly, with no colour dialog. The check wants the background
            // mode to become custom as well, as the colour would otherwise not be the one in use.
            w.settings_part._take_key_color({10, 200, 30});
        },
        [](const ConvertConfig& c) {
            return c.background_mode == cliptile::BackgroundMode::custom &&
                   c.custom_color == cliptile::RgbColor{10, 200, 30};
        });
    row(
        "AI", [](auto& w) { w.bg_combo->setCurrentText("AI 抠图 rembg"); },
        [](const ConvertConfig& c) {
            return c.background_mode == cliptile::BackgroundMode::rembg;
        });
    row(
        "fine matte", [](auto& w) { w.matte_combo->setCurrentText("精细"); },
        [](const ConvertConfig& c) { return c.matte == cliptile::MatteMethod::fine; });
    row(
        "tolerance", [](auto& w) { w.tolerance_spin->setValue(91); },
        [](const ConvertConfig& c) { return c.tolerance == 91; });
    row(
        "feather", [](auto& w) { w.feather_spin->setValue(7); },
        [](const ConvertConfig& c) { return c.feather == 7; });
    row(
        "edge repair", [](auto& w) { w.edge_spin->setValue(5); },
        [](const ConvertConfig& c) { return c.edge_fix == 5; });
    row(
        "spill", [](auto& w) { w.despill_check->setChecked(true); },
        [](const ConvertConfig& c) { return c.despill; });
}

void CharacterPanelTest::adding_carries_the_range_and_every_setting() {
    QFETCH(Change, change);
    QFETCH(Check, check);
    TempDir folder;
    const fs::path clip = green_clip(folder / "walk.avi");
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    const auto dialogs = answer_files_with(window, folder / "hero.cliptile.json");
    // The clip is loaded before the row's change, because load_clip writes the start box and would
    // overwrite the range row's 0.5 with 0.
    load_clip(window, clip, "walk");
    change(window);

    window.character_part._add_current_action();

    // With no character open, adding makes one named after the file asked for.
    QCOMPARE(*dialogs, 1);
    QVERIFY(messages->empty());
    const CharacterProject& character = *window.character_part.character;
    // The name is the file's name without its whole double ending: hero.cliptile.json gives hero,
    // not hero.cliptile.
    QCOMPARE(character.character, std::string("hero"));
    QCOMPARE(action_names(window), QStringList{"walk"});
    const ConvertConfig& config = character.actions.front().config;
    QCOMPARE(config.video_path, clip);
    QVERIFY(check(config));
    // What the window would convert, the action converts: the checked project gives the same
    // settings of its own.
    const ConvertConfig expected = window._read_config();
    const ConvertConfig checked = window.character_part._checked_project().actions.front().config;
    QVERIFY(check(checked));
    QCOMPARE(checked.trim_start, expected.trim_start);
    QCOMPARE(checked.trim_end, expected.trim_end);
    QCOMPARE(checked.sample_fps, expected.sample_fps);
    QCOMPARE(checked.fps, expected.fps);
    QCOMPARE(checked.tolerance, expected.tolerance);
    QCOMPARE(checked.background_mode, expected.background_mode);
    // Adding marks the character as changed although a file was named for it: choosing the file
    // does not save the action.
    QVERIFY(window.character_part.character_changed);
    QCOMPARE(window.character_part.action_list->count(), 1);
    // The entry's text has the action's name on its first line and the clip's file name on the
    // second. What follows depends on the row's settings, so the comparison stops at the second
    // line break.
    QVERIFY(window.character_part.action_list->item(0)->text().startsWith("walk\nwalk.avi\n"));
}

void CharacterPanelTest::same_name_asks_before_replacing() {
    TempDir folder;
    const fs::path walk = green_clip(folder / "walk.avi");
    const fs::path other = green_clip(folder / "other.avi", 12);
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, folder / "hero.cliptile.json");
    // The first two adds use different names and must not ask anything. If one did, it would use
    // up the No meant for the refused replacement and the later counts would fail.
    auto questions = record_questions(window, {QMessageBox::No, QMessageBox::Yes});
    load_clip(window, walk, "walk");
    window.character_part._add_current_action();
    load_clip(window, walk, "idle");
    window.character_part._add_current_action();

    // Refused: nothing changes.
    load_clip(window, other, "WALK", "0.25");
    // “WALK” and “walk” differ in case alone and still collide, so names are compared without
    // regard to case. The question quotes the name already held, not the one typed.
    window.character_part._add_current_action();
    QCOMPARE(questions->asked.size(), std::size_t{1});
    QVERIFY(questions->asked[0].startsWith("替换动作：角色里已有动作“walk”"));
    QCOMPARE(action_names(window), (QStringList{"walk", "idle"}));
    QCOMPARE(window.character_part.character->actions[0].config.video_path, walk);

    // Accepted: replaced in its place, under the new name.
    window.character_part._add_current_action();
    // The second add runs without loading the clip again, so the refusal must also have left the
    // window's clip, range and name as they were.
    QCOMPARE(questions->asked.size(), std::size_t{2});
    QVERIFY(messages->empty());
    QCOMPARE(action_names(window), (QStringList{"WALK", "idle"}));
    QCOMPARE(window.character_part.character->actions[0].config.video_path, other);
    QCOMPARE(window.character_part.character->actions[0].config.trim_start, 0.25);
    // The selection goes to the replaced action at 0, not to the end of the list as after adding a
    // new one.
    QCOMPARE(window.character_part._selected_action(), 0);
}

void CharacterPanelTest::loading_back_puts_the_action_into_the_window() {
    TempDir folder;
    const fs::path walk = green_clip(folder / "walk.avi");
    const fs::path idle = green_clip(folder / "idle.avi", 12);
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, folder / "hero.cliptile.json");
    load_clip(window, walk, "walk", "0.5", "1.5");
    window.bg_combo->setCurrentText("蓝色背景");
    window.matte_combo->setCurrentText("精细");
    window.tolerance_spin->setValue(99);
    window.feather_spin->setValue(4);
    window.edge_spin->setValue(2);
    window.despill_check->setChecked(true);
    window.sample_combo->setCurrentText("8");
    window.fps_combo->setCurrentText("10");
    window.dedupe_combo->setCurrentText("关闭去重");
    window.character_part._add_current_action();
    // A copy, not a reference: the vector of actions grows further down, which may move its
    // elements, and the values as first added are needed for the comparison after loading back.
    const ConvertConfig added = window.character_part.character->actions[0].config;

    // The window moves on to another clip and other settings...
    window._reset_settings();
    // After the reset and with another clip and range in place, what the window shows later for
    // “walk” must come from loading the action, not from boxes that were left untouched.
    load_clip(window, idle, "idle");
    // ...and a hand-written action has values the boxes do not list.
    cliptile::ProjectAction odd = window.character_part.character->actions[0];
    odd.name = "odd";
    odd.config.fps = 20;
    odd.config.tolerance = 300;
    odd.config.duplicate_threshold = 0.97;
    odd.config.dedupe_enabled = true;
    window.character_part.character->actions.push_back(odd);
    // The panel keeps a second list parallel to the actions, one entry for each at the same index.
    // As the test appends to the project directly, it has to append here too, or index 1 would
    // have an action but no facts.
    window.character_part.action_facts.push_back({});

    window.character_part._load_action(0);
    QCOMPARE(window.video_path, std::optional<fs::path>(walk));
    QCOMPARE(window.action_edit->text(), QString("walk"));
    // The slider counts in thousandths of the clip: 0.5 s / 2 s = 0.25, which gives 250.
    QCOMPARE(window.time_slider->value(), 250);  // the preview at the start, 0.5 s of 2 s
    QVERIFY(messages->empty());
    const ConvertConfig shown = window._read_config();
    QCOMPARE(shown.trim_start, added.trim_start);
    QCOMPARE(shown.trim_end, added.trim_end);
    QCOMPARE(shown.background_mode, added.background_mode);
    QCOMPARE(shown.matte, added.matte);
    QCOMPARE(shown.tolerance, added.tolerance);
    QCOMPARE(shown.feather, added.feather);
    QCOMPARE(shown.edge_fix, added.edge_fix);
    QCOMPARE(shown.despill, added.despill);
    QCOMPARE(shown.sample_fps, added.sample_fps);
    QCOMPARE(shown.fps, added.fps);
    QCOMPARE(shown.dedupe_enabled, added.dedupe_enabled);

    window.character_part._load_action(1);
    const ConvertConfig odd_shown = window._read_config();
    QCOMPARE(odd_shown.fps, 20);
    // A rate of 20 and a tolerance of 300 come back unchanged and without a message, so these two
    // boxes must take values that are not among their usual choices.
    QCOMPARE(odd_shown.tolerance, 300);
    // The one value the window cannot show is said.
    QCOMPARE(odd_shown.duplicate_threshold, 0.98);
    // No message was recorded before this load, so the single one belongs to the odd action. It
    // covers the threshold alone, which went from 0.97 to the 0.98 of the light choice.
    QCOMPARE(messages->size(), std::size_t{1});
    QCOMPARE(messages->front().title, QString("载入编辑"));
    QVERIFY(messages->front().text.contains("去重阈值 0.970 → 轻度 98%"));
}

void CharacterPanelTest::reorder_and_delete() {
    TempDir folder;
    const fs::path clip = green_clip(folder / "walk.avi");
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, folder / "hero.cliptile.json");
    auto& part = window.character_part;
    for (const char* name : {"a", "b", "c"}) {
        load_clip(window, clip, name);
        part._add_current_action();
    }
    // A newly added action becomes the selected one. After three adds that is index 2, the last,
    // so it can move up but not down.
    QCOMPARE(part._selected_action(), 2);
    QVERIFY(!part.move_down_btn->isEnabled());
    QVERIFY(part.move_up_btn->isEnabled());

    // The second argument is the step: -1 from index 2 swaps c with b, giving a, c, b. The
    // selection follows the moved action to index 1.
    part._move_action(2, -1);
    QCOMPARE(action_names(window), (QStringList{"a", "c", "b"}));
    QCOMPARE(part._selected_action(), 1);
    part._move_action(0, -1);  // already first
    part._move_action(2, 1);   // already last
    QCOMPARE(action_names(window), (QStringList{"a", "c", "b"}));
    QCOMPARE(part.action_list->item(1)->text().section('\n', 0, 0), QString("c"));

    part._remove_action(1);
    QCOMPARE(action_names(window), (QStringList{"a", "b"}));
    // Removing an action must shrink the parallel list of facts and the visible list too, or later
    // indices would point at another action's entry.
    QCOMPARE(part.action_facts.size(), std::size_t{2});
    QCOMPARE(part.action_list->count(), 2);
    // Removed from the back, so index 0 is still valid for the second call. With no action left,
    // loading and building have to be disabled, as neither has anything to work on.
    part._remove_action(1);
    part._remove_action(0);
    QVERIFY(action_names(window).isEmpty());
    QVERIFY(!part.load_action_btn->isEnabled());
    QVERIFY(!part.build_character_btn->isEnabled());
}

void CharacterPanelTest::dropped_clips_become_actions() {
    TempDir folder;
    const fs::path walk = green_clip(folder / "Walk Cycle.avi", 24);
    const fs::path jump = green_clip(folder / "jump.avi", 12);
    cliptile::testing::write_text(folder / "notes.txt", "not a clip");
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, folder / "hero.cliptile.json");
    window.tolerance_spin->setValue(88);

    // The unsupported file stands between two clips on purpose of the check: it must cause one
    // message and neither stop the clip after it nor leave a gap in the order.
    window.character_part._add_clips({cliptile::path_text(walk),
                                      cliptile::path_text(folder / "notes.txt"),
                                      cliptile::path_text(jump)});

    QCOMPARE(messages->size(), std::size_t{1});
    QCOMPARE(messages->front().title, QString("格式不支持"));
    QCOMPARE(action_names(window), (QStringList{"Walk Cycle", "jump"}));
    const auto& actions = window.character_part.character->actions;
    // No clip was loaded into the window, yet its settings apply: dropped clips take the tolerance
    // set there, while the range comes from each clip.
    QCOMPARE(actions[0].config.tolerance, 88);
    QCOMPARE(actions[1].config.trim_start, 0.0);
    QCOMPARE(actions[1].config.trim_end, 1.0);  // the whole clip: 12 frames at 12 per second
    QVERIFY(window.character_part.action_list->item(1)->text().endsWith("约 12 帧"));
}

void CharacterPanelTest::save_and_reopen_give_the_same_project() {
    TempDir folder;
    fs::create_directories(folder / "clips");
    const fs::path walk = green_clip(folder / "clips" / "walk.avi");
    const fs::path file = folder / "hero.cliptile.json";
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, file);
    auto& part = window.character_part;
    // Creating a character asks for its file but writes nothing, so it counts as unchanged and, as
    // checked below, the file does not exist yet.
    QVERIFY(part._new_character());
    QVERIFY(!part.character_changed);

    // Nothing to save yet.
    QVERIFY(!part._save_character());
    // Saving a character without actions is refused with a message and returns false, and no file
    // may be left behind by the attempt.
    QCOMPARE(messages->back().title, QString("角色还没有动作"));
    QVERIFY(!fs::exists(file));

    load_clip(window, walk, "走路", "0.25", "1.5");
    window.matte_combo->setCurrentText("精细");
    part._add_current_action();
    load_clip(window, walk, "idle");
    part._add_current_action();
    part.sheet_layout_combo->setCurrentText("紧凑");
    part.sheet_padding_spin->setValue(3);
    part.sheet_export_checks[2]->setChecked(true);
    part.character_name_edit->setText("hero two");
    // Setting the text from code does not emit editingFinished, so the test calls the renaming
    // itself.
    part._rename_character();
    QCOMPARE(part.character->character, std::string("hero two"));
    QVERIFY(part.character_changed);

    QVERIFY(part._save_character());
    QVERIFY(!part.character_changed);
    QVERIFY(!part.character_file_label->text().contains("未保存"));
    const std::string saved = cliptile::testing::read_text(file);
    // The raw text is searched because a parser would hide both points: the Chinese name is
    // written as readable UTF-8, not as escapes, and the clip's path is relative to the project
    // file's folder with forward slashes.
    QVERIFY(saved.find("\"走路\"") != std::string::npos);
    QVERIFY(saved.find("\"clips/walk.avi\"") != std::string::npos);

    // The converter reads the file as the panel had it...
    const CharacterProject loaded = cliptile::load_project(file);
    const CharacterProject held = part._checked_project();
    // Both projects are written out as text against the same file, which compares all that the
    // format stores in one step instead of field by field.
    QCOMPARE(cliptile::project_text(loaded, file), cliptile::project_text(held, file));
    QCOMPARE(loaded.character, std::string("hero two"));
    // The output folder follows the character's new name, “hero two”, although the project file is
    // still called hero.
    QCOMPARE(loaded.output_dir, (folder / "output" / "hero two").lexically_normal());
    QCOMPARE(loaded.sheet.layout, cliptile::SheetLayout::packed);
    QCOMPARE(loaded.sheet.padding, 3);
    QCOMPARE(loaded.actions[0].config.matte, cliptile::MatteMethod::fine);
    QCOMPARE(loaded.actions[0].config.trim_start, 0.25);

    // ...and another window opens it into the same character.
    SpriteSheetQtApp reopened;
    answer_files_with(reopened, file);
    QVERIFY(reopened.character_part._open_character());
    QCOMPARE(cliptile::project_text(reopened.character_part._checked_project(), file),
             cliptile::project_text(held, file));
    QCOMPARE(reopened.character_part.character_name_edit->text(), QString("hero two"));
    QCOMPARE(reopened.character_part.sheet_layout_combo->currentText(), QString("紧凑"));
    QCOMPARE(reopened.character_part.action_list->count(), 2);
    QVERIFY(!reopened.character_part.character_changed);

    // A file that is not a project is refused where it is wrong.
    cliptile::testing::write_text(folder / "bad.cliptile.json", "{\"cliptile_project\": 1}");
    // The recorder goes in just before the bad file, so its last message can be taken as the
    // refusal.
    auto refusals = cliptile::testing::record_messages(reopened);
    QVERIFY(!reopened.character_part._open_character_file(folder / "bad.cliptile.json"));
    QCOMPARE(refusals->back().title, QString("无法打开角色"));
    QVERIFY(refusals->back().text.contains("missing key \"character\""));
    // A failed open must leave the open character as it was: the new file has to be read and
    // checked before anything is replaced.
    QCOMPARE(reopened.character_part.character->character, std::string("hero two"));
}

void CharacterPanelTest::unsaved_changes_are_asked_about_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<bool>("saved");
    // The two flags say whether a new character takes the old one's place and whether the old
    // one's file is written. Cancel does neither, Discard replaces without writing, and Save
    // writes first and then replaces.
    QTest::newRow("cancel") << QMessageBox::Cancel << false << false;
    QTest::newRow("discard") << QMessageBox::Discard << true << false;
    QTest::newRow("save") << QMessageBox::Save << true << true;
}

void CharacterPanelTest::unsaved_changes_are_asked_about() {
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, replaced);
    QFETCH(bool, saved);
    TempDir folder;
    const fs::path clip = green_clip(folder / "walk.avi");
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    const auto dialogs = answer_files_with(window, folder / "hero.cliptile.json");
    load_clip(window, clip, "walk");
    window.character_part._add_current_action();
    QCOMPARE(*dialogs, 1);
    auto questions = record_questions(window, {answer});

    window.character_part._new_character();

    QCOMPARE(questions->asked.size(), std::size_t{1});
    QCOMPARE(questions->asked[0], QString("保存角色：角色“hero”有未保存的修改。要先保存吗？"));
    // One dialog came from the first add. A second opens for the new character once the answer
    // allows it. The count is 2 for Save as well, since saving goes to the file already chosen and
    // asks for no other.
    QCOMPARE(*dialogs, replaced ? 2 : 1);
    QCOMPARE(window.character_part.character->actions.size(), std::size_t(replaced ? 0 : 1));
    QCOMPARE(fs::exists(folder / "hero.cliptile.json"), saved);
    // A saved character is not asked about.
    window.character_part.character_changed = false;
    // The flag was cleared by hand so that the cancel row, where the old character is still there
    // with its changes, can check this as well. An extra question would show up in the count.
    window.character_part._new_character();
    QCOMPARE(questions->asked.size(), std::size_t{1});
}

void CharacterPanelTest::closing_the_window_asks_too() {
    TempDir folder;
    const fs::path clip = green_clip(folder / "walk.avi");
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, folder / "hero.cliptile.json");
    // Shown so that isVisible can tell a refused close from an accepted one.
    window.show();
    load_clip(window, clip, "walk");
    window.character_part._add_current_action();
    auto questions = record_questions(window, {QMessageBox::Cancel, QMessageBox::Discard});

    // close() returns false when the window ignores its close event. The first attempt gets Cancel
    // and the window stays; the second asks again and gets Discard.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QVERIFY(window.close());
    QCOMPARE(questions->asked.size(), std::size_t{2});
}

void CharacterPanelTest::build_plays_each_action_at_its_rate() {
    TempDir folder;
    const fs::path walk = green_clip(folder / "walk.avi", 24);
    const fs::path idle = green_clip(folder / "idle.avi", 12);
    const fs::path file = folder / "hero.cliptile.json";
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, file);
    auto& part = window.character_part;
    load_clip(window, walk, "walk");
    window.fps_combo->setCurrentText("8");
    window.sample_combo->setCurrentText("0");
    // With all frames sampled and duplicate removal off, the number of frames kept is known in
    // advance: the 24 of the clip. The clip's rate is 12, so the playback rate of 8 cannot be
    // mistaken for it.
    window.dedupe_combo->setCurrentText("关闭去重");
    part._add_current_action();
    load_clip(window, idle, "idle");
    window.fps_combo->setCurrentText("24");
    part._add_current_action();
    QVERIFY(part._save_character());

    part._build_character();
    QVERIFY(!part.build_character_btn->isEnabled());
    // A build also blocks the start button of an ordinary conversion, so the two cannot overlap.
    // That is why the start button is what the test waits for.
    QVERIFY(!window.start_btn->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    // The button can be enabled before the last queued signals are handled, so the results are
    // read after everything has been delivered.
    settle_runs();
    QVERIFY2(messages->empty(), messages->empty() ? "" : qPrintable(messages->front().text));
    QVERIFY(part.build_character_btn->isEnabled());

    const fs::path out = folder / "output" / "hero";
    QVERIFY(fs::exists(out / "sprite" / "hero.png"));
    QCOMPARE(window.last_output_dir, std::optional<fs::path>(out / "sprite"));
    QCOMPARE(window.status_label->text(), QString("转换完成，可以打开输出目录。"));
    QVERIFY(window.log_text->toPlainText().contains("● 转换的动作：walk、idle"));

    // The chooser plays each action from its own frames at its own rate.
    QComboBox* chooser = window.result_part.action_combo;
    QVERIFY(!chooser->isHidden());
    QCOMPARE(chooser->count(), 2);
    QCOMPARE(chooser->itemText(0), QString("walk"));
    QCOMPARE(window.result_images, cliptile::png_files_in(out / "normalized" / "walk"));
    QCOMPARE(window.result_images.size(), std::size_t{24});
    // The timer's interval is 1000 ms divided by the rate: 1000 / 8 = 125.
    QCOMPARE(window.result_timer->interval(), 125);
    QCOMPARE(window.output_fps_label->text(), QString("8 FPS"));
    QCOMPARE(window.thumb_title->text(), QString("帧预览（保留 24 帧）"));
    chooser->setCurrentIndex(1);
    QCOMPARE(window.result_images, cliptile::png_files_in(out / "normalized" / "idle"));
    // 1000 / 24 = 41.67, cut to 41 because the interval is a whole number of milliseconds.
    QCOMPARE(window.result_timer->interval(), 41);
    QCOMPARE(window.output_fps_label->text(), QString("24 FPS"));
    QVERIFY(!window.result_images.empty());
    const QStringList summary = window.output_info->text().split('\n');
    QCOMPARE(summary[0], QString("角色：hero（2 个动作）"));
    QCOMPARE(summary[1],
             QString("动作帧数：walk %1、idle %2").arg(24).arg(window.result_images.size()));
    QVERIFY(summary[3].startsWith("图集：网格 8 列 1 页，"));

    // Built again with one action changed: only it is converted.
    part._load_action(1);
    // Changes how idle is keyed and leaves walk alone. Adding under the same name then asks about
    // replacing, which the Yes below accepts.
    window.tolerance_spin->setValue(60);
    window.action_edit->setText("idle");
    record_questions(window, {QMessageBox::Yes});
    part._add_current_action();
    part._build_character();
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    settle_runs();
    QVERIFY(window.log_text->toPlainText().contains("● 转换的动作：idle；沿用的动作：walk"));

    // A clip's conversion afterwards hides the chooser.
    window.output_edit->setText(cliptile::path_text(folder / "single"));
    // The window still holds idle with its rate of 24, so this converts that single clip into a
    // folder of its own, apart from the character's output.
    window._start_convert();
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    settle_runs();
    QVERIFY(chooser->isHidden());
    QCOMPARE(window.output_fps_label->text(), QString("24 FPS"));
}

void CharacterPanelTest::stop_during_a_build() {
    TempDir folder;
    const fs::path walk = green_clip(folder / "walk.avi", 48);
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    answer_files_with(window, folder / "hero.cliptile.json");
    load_clip(window, walk, "walk");
    // All 48 frames of both actions are to be converted, which leaves plenty of work after the
    // first progress for the stop to interrupt.
    window.sample_combo->setCurrentText("0");
    window.character_part._add_current_action();
    load_clip(window, walk, "again");
    window.character_part._add_current_action();

    // Stopped at its first progress.
    connect(
        window.progress, &QProgressBar::valueChanged, &window, [&] { window._stop_convert(); },
        Qt::SingleShotConnection);
    // Started after the connection is made, so that the first progress cannot be missed. The
    // connection fires once, so later values do not ask for a stop again.
    window.character_part._build_character();
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    settle_runs();

    // Stopping is not an error: it shows in the status and the log but brings up no message. The
    // atlas must not exist, as it is made from actions that were never all finished.
    QVERIFY(messages->empty());
    QCOMPARE(window.status_label->text(), QString("已取消"));
    QVERIFY(window.log_text->toPlainText().endsWith("● 转换已取消"));
    QVERIFY(window.result_part.action_combo->isHidden());
    QVERIFY(window.character_part.build_character_btn->isEnabled());
    QVERIFY(!fs::exists(folder / "output" / "hero" / "sprite" / "hero.png"));
}

// Generates the main function with an application object for widgets. The class with Q_OBJECT is
// defined in a source file, not a header, so the generated .moc has to be included after it.
QTEST_MAIN(CharacterPanelTest)
#include "character_panel_test.moc"
