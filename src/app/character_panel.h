// The window's character: a side panel that gathers the clips tuned in the window into the
// actions of one character, edits the sheet settings they share, saves and opens the character's
// project file and builds its atlas.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "cliptile/project.h"

#include "app/key_preview.h"
#include "app/settings_panel.h"
#include "app/widgets.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QWidget;

namespace cliptile {

class ConversionRun;
class DropPanel;
class VideoInput;

// What the panel knows of an action's clip, besides the action itself.
struct ActionFacts {
    // Counts the actions the panel has held; names the action's thumbnail request.
    unsigned long long id = 0;
    // The clip as its reader reports it: frame rate, frame count and frame size; zeros when it
    // cannot be opened.
    double fps = 0.0;
    double frame_count = 0.0;
    int width = 0;
    int height = 0;
    // The first frame of the range keyed with the action's settings over the checkerboard; null
    // until it is made.
    QPixmap thumbnail;
};

// Owns the character being gathered and the panel's widgets. Reads the clip, range and settings
// of a new action from the video input and the settings, loads an action back into them, and
// hands a build to the run. Lives on the GUI thread.
class CharacterPanel : public QObject {
    Q_OBJECT

  public:
    // `window` is the parent of the dialogs; `show_message` shows the message boxes and `ask`
    // asks the questions.
    CharacterPanel(QWidget* window, VideoInput& video, SettingsPanel& settings, ConversionRun& run,
                   const ShowMessage& show_message, const AskQuestion& ask);

    // The panel, hidden, at the right end of `row`.
    void _build_panel(QHBoxLayout* row);

    // The file dialogs, which tests replace: the project file to save to (`suggested` is the
    // path proposed) and the one to open. An empty answer is a cancel.
    std::function<QString(const QString& title, const QString& suggested)> ask_save_file;
    std::function<QString()> ask_open_file;

    // The character being gathered: none until one is made or opened. Its file is empty until
    // it is saved or opened, its output folder empty until it has a file; its actions keep the
    // settings of their own (the sheet's are read from the panel's widgets into `sheet`).
    std::optional<CharacterProject> character;
    // One per action of `character`, in its order.
    std::vector<ActionFacts> action_facts;
    // Whether the character has changes its file does not hold.
    bool character_changed = false;

    // The panel and its widgets.
    DropPanel* panel = nullptr;
    QLineEdit* character_name_edit = nullptr;
    QLabel* character_file_label = nullptr;
    QListWidget* action_list = nullptr;
    QPushButton* new_character_btn = nullptr;
    QPushButton* open_character_btn = nullptr;
    QPushButton* save_character_btn = nullptr;
    QPushButton* add_action_btn = nullptr;
    QPushButton* load_action_btn = nullptr;
    QPushButton* remove_action_btn = nullptr;
    QPushButton* move_up_btn = nullptr;
    QPushButton* move_down_btn = nullptr;
    QPushButton* build_character_btn = nullptr;
    // The sheet settings every action shares, folded under their button until it is clicked.
    QPushButton* sheet_settings_btn = nullptr;
    QFrame* sheet_settings = nullptr;
    QComboBox* sheet_size_combo = nullptr;
    QComboBox* sheet_columns_combo = nullptr;
    QComboBox* sheet_scale_combo = nullptr;
    QComboBox* sheet_layout_combo = nullptr;
    QSpinBox* sheet_page_spin = nullptr;
    QSpinBox* sheet_padding_spin = nullptr;
    QSpinBox* sheet_extrude_spin = nullptr;
    QCheckBox* sheet_pot_check = nullptr;
    QCheckBox* sheet_json_check = nullptr;
    QCheckBox* sheet_gif_check = nullptr;
    QCheckBox* sheet_bad_check = nullptr;
    std::array<QCheckBox*, std::size(EXPORT_OPTIONS)> sheet_export_checks{};

    // Shows the panel when hidden, hides it when shown; the same for the sheet settings.
    void _toggle_panel();
    void _toggle_sheet_settings();

    // The actions.
    // Adds the clip loaded in the window as an action, with its range and every setting of an
    // action's own, named by the action name box (_read_config, whose refusals are shown). Makes
    // a new character first when none is open.
    void _add_current_action();
    // Adds `action` (named, with its clip and settings) at the end, or, when an action of the
    // same name (in any letter case) is there, asks whether to replace it in its place. Returns
    // whether it was added.
    bool _add_action(ProjectAction action);
    // Adds each of the video files `paths` as an action of its whole clip with the window's
    // current settings, named after its file. A file of an unsupported kind or that cannot be
    // opened is reported and skipped.
    void _add_clips(const QStringList& paths);
    // Loads the action at `index` back into the window: its clip, its range (the preview at its
    // start), its settings and its name in the action name box.
    void _load_action(int index);
    void _remove_action(int index);
    // Moves the action at `index` by `step` places (-1 up, 1 down) within the list.
    void _move_action(int index, int step);
    // The selected action's index, or -1.
    int _selected_action() const;

    // The character and its file. Each returns whether it went through; a cancel or a failure
    // (reported) leaves everything as it was.
    // Asks for the new project file, after _close_character, and starts an empty character
    // named after it, with the window's sheet settings.
    bool _new_character();
    // Asks for a project file, after _close_character, and opens it.
    bool _open_character();
    // Opens the project file `file` in place of the character open now (no question asked).
    bool _open_character_file(const std::filesystem::path& file);
    // Saves the character to its file, asking for one first when it has none. A character
    // without actions is not saved.
    bool _save_character();
    // When the character has unsaved changes, asks whether to save them first; true unless the
    // user cancels or the save fails.
    bool _close_character();

    // Takes the name box's text, cleaned, as the character's name (an output folder that followed
    // the name follows it); a text that cleans to nothing leaves the name as it was.
    void _rename_character();

    // Builds the character as it is now, saved or not, from the project file's folder: its
    // changed actions converted again, then its atlas. Asks for a file first when it has none.
    void _build_character();
    // The character as the converter reads it from its project file, now: checked, with the
    // sheet settings over every action. Fails with ProjectError.
    CharacterProject _checked_project() const;

  private:
    QFrame* _build_sheet_settings();
    // The sheet settings as the widgets hold them now, and back.
    void _read_sheet(ConvertConfig& sheet) const;
    void _show_sheet(const ConvertConfig& sheet);
    // Takes `project` as the character, with facts of its clips, and shows it.
    void _take_character(CharacterProject project);
    // Rewrites the list, the name and the file from the character, keeping the selection at
    // `selected`, and enables the buttons that apply.
    void _show_actions(int selected = -1);
    void _update_buttons();
    // Shows the character's name and its file, marked when it has unsaved changes.
    void _show_file();
    void _mark_changed();
    // Reads the facts of `action`'s clip.
    ActionFacts _facts_of(const ProjectAction& action);
    // Keys the first frame of the next action without a thumbnail.
    void _make_next_thumbnail();
    void _take_thumbnail(const cv::Mat& picture);

    QWidget* const window_;
    VideoInput& video_;
    SettingsPanel& settings_;
    ConversionRun& run_;
    const ShowMessage& show_message;
    const AskQuestion& ask;
    unsigned long long next_id_ = 1;
    // The thumbnails' keying, one action at a time, and the action it keys now.
    KeyPreview thumbnails_;
    std::optional<unsigned long long> thumbnail_for_;
    // Whether the widgets are being written from the character, not edited by the user.
    bool showing_ = false;
};

}  // namespace cliptile
