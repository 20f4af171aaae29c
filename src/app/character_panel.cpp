// The character panel: its widgets, the actions gathered from the window, the project file and
// the build.
#include "app/character_panel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "cliptile/errors.h"
#include "cliptile/frame_reader.h"
#include "cliptile/keying.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"
#include "cliptile/video.h"

#include "app/conversion_run.h"
#include "app/drop_panel.h"
#include "app/pictures.h"
#include "app/qt_text.h"
#include "app/video_input.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// Both the card's scroll area and the action list have their horizontal scroll bars off, so
// whatever is added to the panel must fit this fixed width. Content that is too wide is cut off,
// not scrolled to.
constexpr int PANEL_WIDTH = 338;
// The side of an action's thumbnail in the list.
constexpr int THUMB_SIDE = 56;
// Divides THUMB_SIDE exactly (56 / 7 = 8), so the board ends on a whole tile at each edge.
constexpr int THUMB_TILE = 7;

// The two texts differ only in the arrow. _build_panel starts with this one because it hides the
// settings box, and _toggle_sheet_settings must swap the text together with the visibility.
const char* const SHEET_HIDDEN = "图集设置（整个角色共用）  \u02c5";
const char* const SHEET_SHOWN = "图集设置（整个角色共用）  \u02c4";

// The second pattern also lets plain .json files through, which is why name_of_file handles that
// ending as well as the project suffix.
const char* const PROJECT_FILTER = "角色项目 (*.cliptile.json);;JSON (*.json)";

// `file` with the project suffix, unless it has it already.
fs::path with_project_suffix(fs::path file) {
    // The comparison ignores case, so "Hero.CLIPTILE.JSON" is left as it is. Otherwise the suffix
    // is appended to the whole name: "hero.v2" keeps its "v2", which replace_extension would have
    // cut off as an extension.
    if (!path_text(file.filename())
             .endsWith(qtext(std::string(PROJECT_FILE_SUFFIX)), Qt::CaseInsensitive)) {
        file += std::string(PROJECT_FILE_SUFFIX);
    }
    return file;
}

// The character's name a project file suggests: its name without the project suffix, cleaned;
// "character" when nothing is left of it.
std::string name_of_file(const fs::path& file) {
    QString name = path_text(file.filename());
    const QString suffix = qtext(std::string(PROJECT_FILE_SUFFIX));
    // The longer suffix has to be tested first. A name such as "hero.cliptile.json" ends in
    // ".json" too, and the shorter test would leave "hero.cliptile" as the character's name.
    if (name.endsWith(suffix, Qt::CaseInsensitive)) {
        name.chop(suffix.size());
    } else if (name.endsWith(".json", Qt::CaseInsensitive)) {
        name.chop(5);
    }
    try {
        return clean_action_name(name.toStdString());
    } catch (const BadValueError&) {
        return "character";
    }
}

// Where the output of `character` goes when its file is `file` and it names no folder.
fs::path default_output_dir(const fs::path& file, const std::string& character) {
    // For "/art/hero.cliptile.json" and "hero" this gives "/art/output/hero". A relative file is
    // resolved against the current directory. The result is normalised because _rename_character
    // compares it with a stored folder, and paths compare by their text, not by the folder they
    // reach.
    return (fs::absolute(file).parent_path() / "output" / character).lexically_normal();
}

// "0.00–1.50 s": a range as the list shows it.
QString range_text(const ConvertConfig& config) {
    // Two decimals are for display only; the trim times themselves keep their precision. A clip
    // whose length was unknown when it was added reads "0.00–0.00 s", although its end of 0 stands
    // for the whole video.
    return qtext(format_fixed(config.trim_start, 2)) + "–" +
           qtext(format_fixed(config.trim_end, 2)) + " s";
}

}  // namespace

// Only the dialogs and the connections are set up here; the widgets come later, in _build_panel.
// The null checks in _show_file, _show_actions, _update_buttons and _selected_action cover calls
// made before that. The window, video input, settings and run are used throughout the panel's
// life, so they must outlive it.
CharacterPanel::CharacterPanel(QWidget* window, VideoInput& video, SettingsPanel& settings,
                               ConversionRun& run, const ShowMessage& show_message,
                               const AskQuestion& ask)
    : window_(window),
      video_(video),
      settings_(settings),
      run_(run),
      show_message(show_message),
      ask(ask) {
    // Both dialog functions return an empty string when the user cancels, and the callers take
    // that as "stop here and change nothing".
    ask_save_file = [this](const QString& title, const QString& suggested) {
        return QFileDialog::getSaveFileName(window_, title, suggested, PROJECT_FILTER);
    };
    ask_open_file = [this] {
        return QFileDialog::getOpenFileName(window_, "打开角色", QString(), PROJECT_FILTER);
    };
    // Only the second picture of the signal is used. It may be empty, which _take_thumbnail takes
    // as a frame that could not be keyed.
    connect(&thumbnails_, &KeyPreview::keyed, this,
            [this](const cv::Mat&, const cv::Mat& picture, const QString&) {
                _take_thumbnail(picture);
            });
    // A build's buttons follow every run, a clip's too.
    connect(&run_, &ConversionRun::run_started, this, [this](WorkerSignals* signals) {
        _update_buttons();
        const auto ended = [this] {
            // _update_buttons asks run_._running(), and other receivers of the same end signal may
            // still have to change that state. Queuing the call moves it to a later turn of the
            // event loop, after the direct receivers have finished, so the build button does not
            // stay disabled on a stale answer.
            QMetaObject::invokeMethod(
                this, [this] { _update_buttons(); }, Qt::QueuedConnection);
        };
        // The signals object comes with the run that started, so these connections are made afresh
        // at each start. All four ways for a run to end are covered; with one left out, the build
        // button would stay disabled after that kind of ending.
        connect(signals, &WorkerSignals::done, this, ended);
        connect(signals, &WorkerSignals::character_done, this, ended);
        connect(signals, &WorkerSignals::error, this, ended);
        connect(signals, &WorkerSignals::cancelled, this, ended);
    });
}

// Creates the widgets in an order the refresh methods depend on. _show_file tests only
// character_file_label and then uses character_name_edit too, while _update_buttons tests only
// action_list and then uses the name field and the buttons. Nothing may call them between the
// creation of the tested widget and that of the others, so the first refresh is the last statement
// here.
void CharacterPanel::_build_panel(QHBoxLayout* row) {
    // The card scrolls up and down inside the panel when the window is too short for it, as the
    // sidebar does; a file dropped anywhere on it reaches the panel.
    panel = new DropPanel();
    panel->setFixedWidth(PANEL_WIDTH);
    auto* frame = new QVBoxLayout(panel);
    frame->setContentsMargins(0, 0, 0, 0);
    auto* card = new QFrame();
    card->setObjectName("Card");
    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(card);
    scroll->viewport()->setAutoFillBackground(false);
    frame->addWidget(scroll);
    auto* body = new QVBoxLayout(card);
    body->setContentsMargins(14, 12, 14, 12);
    body->setSpacing(8);

    auto* title_row = new QHBoxLayout();
    auto* title = new QLabel("角色图集");
    title->setObjectName("CardTitle");
    title_row->addWidget(title);
    title_row->addStretch();
    auto* hide = _button(
        "×", [this] { _toggle_panel(); }, "Ghost");
    hide->setToolTip("收起角色面板");
    title_row->addWidget(hide);
    body->addLayout(title_row);

    auto* files = new QHBoxLayout();
    new_character_btn = _button("新建角色…", [this] { _new_character(); });
    open_character_btn = _button("打开角色…", [this] { _open_character(); });
    save_character_btn = _button("保存角色", [this] { _save_character(); });
    save_character_btn->setToolTip("保存角色（Ctrl+S）");
    for (QPushButton* button : {new_character_btn, open_character_btn, save_character_btn}) {
        files->addWidget(button, 1);
    }
    body->addLayout(files);

    character_name_edit = new QLineEdit();
    character_name_edit->setPlaceholderText("新建或打开一个角色");
    character_name_edit->setToolTip("角色名称：图集和项目文件以它命名");
    // editingFinished comes on Enter or when the field loses focus, not on each key. A name still
    // being typed is therefore not in the character yet, and _save_character and _build_character
    // call _rename_character themselves to fetch it.
    connect(character_name_edit, &QLineEdit::editingFinished, this,
            &CharacterPanel::_rename_character);
    body->addLayout(_field("角色名称", character_name_edit));
    character_file_label = _muted("项目文件：--");
    character_file_label->setWordWrap(true);
    character_file_label->setObjectName("Tiny");
    body->addWidget(character_file_label);

    body->addWidget(_muted("动作（图集按此顺序排列；可把视频拖到这里）"));
    action_list = new QListWidget();
    action_list->setIconSize(QSize(THUMB_SIDE, THUMB_SIDE));
    action_list->setSpacing(2);
    // Long clip names are shortened in the middle rather than scrolled sideways.
    action_list->setTextElideMode(Qt::ElideMiddle);
    action_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list may measure one item and use its size for the rest. This holds because
    // _show_actions gives each item three lines of text and an icon of the same size; an item with
    // another number of lines would be laid out wrongly.
    action_list->setUniformItemSizes(true);
    action_list->setMinimumHeight(140);
    // _show_actions blocks this signal while it refills the list, so it reports selections made
    // outside a refill.
    connect(action_list, &QListWidget::currentRowChanged, this, [this] { _update_buttons(); });
    connect(action_list, &QListWidget::itemDoubleClicked, this,
            [this] { _load_action(_selected_action()); });
    body->addWidget(action_list, 1);

    add_action_btn = _button(
        "加入当前动作", [this] { _add_current_action(); }, "SmallPrimary");
    add_action_btn->setToolTip("把当前视频、片段和抠像设置按动作名称加入角色");
    body->addWidget(add_action_btn);
    auto* edits = new QHBoxLayout();
    // The selection is read when the button is clicked, not when it is built. It can be -1, which
    // _load_action, _remove_action and _move_action turn away.
    load_action_btn = _button("载入编辑", [this] { _load_action(_selected_action()); });
    load_action_btn->setToolTip("把所选动作的视频、片段和设置载入窗口，调整后可重新加入");
    remove_action_btn = _button("删除", [this] { _remove_action(_selected_action()); });
    move_up_btn = _button("上移", [this] { _move_action(_selected_action(), -1); });
    move_down_btn = _button("下移", [this] { _move_action(_selected_action(), 1); });
    for (QPushButton* button : {load_action_btn, remove_action_btn, move_up_btn, move_down_btn}) {
        edits->addWidget(button, 1);
    }
    body->addLayout(edits);

    // The sheet settings fold away under their button, so that the build button stays in view.
    sheet_settings_btn = _button(
        SHEET_HIDDEN, [this] { _toggle_sheet_settings(); }, "Ghost");
    body->addWidget(sheet_settings_btn);
    sheet_settings = _build_sheet_settings();
    sheet_settings->hide();
    body->addWidget(sheet_settings);

    build_character_btn = _button(
        "生成角色图集", [this] { _build_character(); }, "Primary");
    build_character_btn->setToolTip("只重新转换改动过的动作，再生成整个角色的图集");
    body->addWidget(build_character_btn);

    connect(panel, &DropPanel::filesDropped, this, &CharacterPanel::_add_clips);

    panel->hide();
    row->addWidget(panel);
    // Must stay after the last button is created: it ends in _update_buttons, which uses them
    // without null checks.
    _show_actions();
}

// The widgets are filled from the defaults first and connected afterwards, so building the box
// reports no edits. The caller owns the returned box until it is put in a layout.
QFrame* CharacterPanel::_build_sheet_settings() {
    auto* box = new QFrame();
    box->setObjectName("Inner");
    auto* body = new QVBoxLayout(box);
    body->setContentsMargins(10, 8, 10, 8);
    body->setSpacing(6);

    // Built with an empty path and name just for its default values; it is never converted.
    const ConvertConfig defaults({}, {});
    sheet_size_combo = _combo(SIZE_CHOICES, sprite_size_text(defaults.sprite_size));
    sheet_columns_combo = _combo(column_choices(), QString::number(defaults.columns));
    body->addLayout(
        _row_of(_field("Sprite 尺寸", sheet_size_combo), _field("列数", sheet_columns_combo)));
    QStringList layouts;
    for (const LayoutOption& option : LAYOUT_OPTIONS) {
        layouts << option.choice;
    }
    sheet_layout_combo = _combo(layouts, layouts.front());
    sheet_scale_combo = _combo(SCALE_CHOICES, percent_text(defaults.scale_percent));
    body->addLayout(
        _row_of(_field("图集布局", sheet_layout_combo), _field("缩放比例", sheet_scale_combo)));

    // A spin box clamps what it is given, so these limits also bound the values _show_sheet
    // displays and _read_sheet then stores.
    sheet_page_spin = _spin(MIN_PAGE_SIDE, MAX_PAGE_SIDE, defaults.max_size);
    sheet_page_spin->setToolTip("紧凑布局每页的最大边长");
    sheet_padding_spin = _spin(0, MAX_PADDING, defaults.padding);
    sheet_extrude_spin = _spin(0, MAX_EXTRUDE, defaults.extrude);
    auto* packing = new QHBoxLayout();
    packing->addLayout(_field("最大页尺寸", sheet_page_spin), 3);
    packing->addLayout(_field("间距", sheet_padding_spin), 2);
    packing->addLayout(_field("扩边", sheet_extrude_spin), 2);
    body->addLayout(packing);

    sheet_pot_check = new QCheckBox("页尺寸取 2 的幂");
    sheet_json_check = new QCheckBox("导出 JSON");
    sheet_gif_check = new QCheckBox("导出 GIF");
    sheet_bad_check = new QCheckBox("标记疑似坏帧");
    auto* checks = new QGridLayout();
    checks->setHorizontalSpacing(10);
    checks->setVerticalSpacing(4);
    const std::array<QCheckBox*, 4> plain = {sheet_pot_check, sheet_json_check, sheet_gif_check,
                                             sheet_bad_check};
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Two columns, filled row by row: boxes 0 and 1 go in row 0, boxes 2 and 3 in row 1.
        checks->addWidget(plain[i], static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    for (std::size_t i = 0; i < sheet_export_checks.size(); ++i) {
        sheet_export_checks[i] = new QCheckBox(EXPORT_OPTIONS[i].choice);
        // The export boxes carry on where the four plain ones stop: the first has place 4, which
        // is row 2, column 0, and the next place 5, which is row 2, column 1.
        const std::size_t place = plain.size() + i;
        checks->addWidget(sheet_export_checks[i], static_cast<int>(place / 2),
                          static_cast<int>(place % 2));
    }
    body->addLayout(checks);
    _show_sheet(defaults);

    const auto edited = [this] {
        // Without the showing_ test, the first widget changed by _show_sheet would call this while
        // the others still hold old values. _read_sheet would then write those into the very sheet
        // being shown and lose the settings that had not reached their widgets yet.
        if (!showing_ && character) {
            _read_sheet(character->sheet);
            _mark_changed();
        }
    };
    for (QComboBox* combo :
         {sheet_size_combo, sheet_columns_combo, sheet_layout_combo, sheet_scale_combo}) {
        connect(combo, &QComboBox::currentTextChanged, this, edited);
    }
    for (QSpinBox* spin : {sheet_page_spin, sheet_padding_spin, sheet_extrude_spin}) {
        connect(spin, &QSpinBox::valueChanged, this, edited);
    }
    for (QCheckBox* check : plain) {
        connect(check, &QCheckBox::toggled, this, edited);
    }
    for (QCheckBox* check : sheet_export_checks) {
        connect(check, &QCheckBox::toggled, this, edited);
    }
    return box;
}

// Writes only the fields that have a widget in the box. The output folder, the output name and the
// rest of the config keep the values they came with, so it can be run over a complete sheet.
void CharacterPanel::_read_sheet(ConvertConfig& sheet) const {
    sheet.sprite_size = sprite_size_of(sheet_size_combo->currentText());
    sheet.columns = sheet_columns_combo->currentText().toInt();
    sheet.scale_percent = percent_of(sheet_scale_combo->currentText());
    for (const LayoutOption& option : LAYOUT_OPTIONS) {
        if (sheet_layout_combo->currentText() == option.choice) {
            sheet.layout = option.layout;
        }
    }
    sheet.max_size = sheet_page_spin->value();
    sheet.padding = sheet_padding_spin->value();
    sheet.extrude = sheet_extrude_spin->value();
    sheet.power_of_two = sheet_pot_check->isChecked();
    sheet.make_json = sheet_json_check->isChecked();
    sheet.make_gif = sheet_gif_check->isChecked();
    sheet.mark_bad_frames = sheet_bad_check->isChecked();
    // The list is rebuilt from the boxes, which drops the unchecked formats and leaves the checked
    // ones in the order of EXPORT_OPTIONS. Box i belongs to option i here, in _show_sheet and in
    // _build_sheet_settings, so the two arrays must stay in step.
    sheet.exports.clear();
    for (std::size_t i = 0; i < sheet_export_checks.size(); ++i) {
        if (sheet_export_checks[i]->isChecked()) {
            sheet.exports.push_back(EXPORT_OPTIONS[i].format);
        }
    }
}

void CharacterPanel::_show_sheet(const ConvertConfig& sheet) {
    // The earlier value is saved and put back rather than set to false, so that these methods can
    // nest: when _show_actions calls _show_file, the inner one must not end the outer one's
    // protection.
    const bool was_showing = std::exchange(showing_, true);
    select_or_add(sheet_size_combo, sprite_size_text(sheet.sprite_size));
    select_or_add(sheet_columns_combo, QString::number(sheet.columns));
    select_or_add(sheet_scale_combo, percent_text(sheet.scale_percent));
    for (const LayoutOption& option : LAYOUT_OPTIONS) {
        if (option.layout == sheet.layout) {
            sheet_layout_combo->setCurrentText(option.choice);
        }
    }
    sheet_page_spin->setValue(sheet.max_size);
    sheet_padding_spin->setValue(sheet.padding);
    sheet_extrude_spin->setValue(sheet.extrude);
    sheet_pot_check->setChecked(sheet.power_of_two);
    sheet_json_check->setChecked(sheet.make_json);
    sheet_gif_check->setChecked(sheet.make_gif);
    sheet_bad_check->setChecked(sheet.mark_bad_frames);
    for (std::size_t i = 0; i < sheet_export_checks.size(); ++i) {
        sheet_export_checks[i]->setChecked(
            std::find(sheet.exports.begin(), sheet.exports.end(), EXPORT_OPTIONS[i].format) !=
            sheet.exports.end());
    }
    showing_ = was_showing;
}

void CharacterPanel::_toggle_panel() {
    // isHidden tells whether the panel itself was hidden. isVisible would also be false while the
    // window around it is not shown, and the toggle would then not be able to hide the panel.
    panel->setVisible(panel->isHidden());
}

void CharacterPanel::_toggle_sheet_settings() {
    // The box's own hidden state is asked, so the answer holds even when the whole panel is folded
    // away.
    const bool show = sheet_settings->isHidden();
    sheet_settings->setVisible(show);
    sheet_settings_btn->setText(show ? SHEET_SHOWN : SHEET_HIDDEN);
}

void CharacterPanel::_add_current_action() {
    std::optional<ConvertConfig> config = run_._config_or_say_why();
    // Checked before a character is created, so that unusable window settings do not first lead
    // the user through a file dialog. An empty result has already been explained to the user by
    // the call.
    if (!config) {
        return;
    }
    if (!character && !_new_character()) {
        return;
    }
    // The action's name is the window's output name. It is copied out before the config that holds
    // it is moved into the action.
    const std::string name = config->output_name;
    _add_action({.name = name, .config = std::move(*config)});
}

// Adds the action at the end or, when same_action_name finds one with that name, replaces it in
// place after asking, so it keeps its position in the sheet. Returns false only when the user
// declines. A character must be open. action_facts is changed along with the actions because the
// two are matched by index.
bool CharacterPanel::_add_action(ProjectAction action) {
    const auto same = std::find_if(
        character->actions.begin(), character->actions.end(),
        [&](const ProjectAction& held) { return same_action_name(held.name, action.name); });
    // When nothing was found this equals the number of actions, which is the row the appended
    // action will get: with three actions it is 3, the fourth row. The index is used for the
    // selection afterwards because push_back can invalidate the iterator.
    const auto index = static_cast<std::size_t>(same - character->actions.begin());
    if (same != character->actions.end()) {
        const QString text = QString("角色里已有动作“%1”。要用当前的视频、片段和设置替换它吗？")
                                 .arg(qtext(same->name));
        if (ask("替换动作", text, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            return false;
        }
    }
    // Taken before the action is moved away. The facts carry a new id and no thumbnail, so a
    // picture still being made for a replaced action matches nothing, and _make_next_thumbnail
    // asks for a new one.
    ActionFacts facts = _facts_of(action);
    if (same != character->actions.end()) {
        character->actions[index] = std::move(action);
        action_facts[index] = std::move(facts);
    } else {
        character->actions.push_back(std::move(action));
        action_facts.push_back(std::move(facts));
    }
    _mark_changed();
    _show_actions(static_cast<int>(index));
    _make_next_thumbnail();
    return true;
}

// The files are handled one by one: an unsupported or unreadable one is reported and skipped, and
// a declined replacement affects only its own file. The character is created at most once, before
// the loop, and cancelling that adds nothing.
void CharacterPanel::_add_clips(const QStringList& paths) {
    if (paths.isEmpty() || (!character && !_new_character())) {
        return;
    }
    for (const QString& path : paths) {
        const fs::path file = to_path(path);
        if (!is_supported_video(file)) {
            show_message(MessageKind::warning, "格式不支持",
                         path_text(file.filename()) + "：请使用 mp4、mov、avi 或 webm 视频文件。");
            continue;
        }
        FrameReader reader(file);
        std::string name;
        try {
            // The name comes from the file name without its extension. When nothing usable is left
            // it becomes "action", so a second such file in the same drop leads _add_action to ask
            // about replacing the first.
            name = clean_action_name(_safe_name(file.stem().string()));
        } catch (const BadValueError&) {
            name = "action";
        }
        if (!reader.isOpened()) {
            show_message(MessageKind::critical, "视频无法读取",
                         path_text(file.filename()) + "：请确认视频文件没有损坏，并且格式受支持。");
            continue;
        }
        // The clip takes over the settings now in the window, with its own path. The name and the
        // range are then overwritten, because those in the window belong to another video.
        ProjectAction action{.name = name, .config = settings_._read_settings(file, {})};
        action.config.output_name = action.name;
        action.config.trim_start = 0.0;
        // The whole clip: the converter reads an end of 0 as the end of the video.
        action.config.trim_end =
            reader.fps() > 0.0 ? std::max(0.0, reader.frame_count()) / reader.fps() : 0.0;
        _add_action(std::move(action));
    }
}

// Puts an action back into the window for editing; the character itself is not changed. The order
// matters: first the video, then the range within it, then the preview position taken from that
// range, then the settings and the name.
void CharacterPanel::_load_action(int index) {
    if (!character || index < 0 || static_cast<std::size_t>(index) >= character->actions.size()) {
        return;
    }
    const ProjectAction& action = character->actions[static_cast<std::size_t>(index)];
    // Copies, so that the steps below do not depend on the entry staying where it is in the
    // character while the window reacts to the new video.
    const ConvertConfig config = action.config;
    const std::string name = action.name;
    video_._set_video(path_text(config.video_path));
    // No result of _set_video is looked at; success is judged by the state it leaves. Unless the
    // wanted file is the current one and is open, the method stops before the action's range and
    // settings are applied to some other video.
    if (!video_.video_path || *video_.video_path != config.video_path || !video_.capture ||
        !video_.capture->isOpened()) {
        return;  // the video input has said why
    }
    video_._set_range(config.trim_start, config.trim_end);
    // The preview shows the action's first frame.
    if (video_.video_duration > 0.0) {
        // The slider counts thousandths of the duration: a start at 1.5 s in a 6 s video gives
        // 250. The duration is tested first because it is the divisor.
        video_.time_slider->setValue(
            static_cast<int>(std::lround(video_.trim_start / video_.video_duration * 1000.0)));
    }
    const QStringList approximated = settings_._show_action_settings(config);
    // With the name restored, adding the edited action again finds the same name, and _add_action
    // offers to replace it instead of appending a copy.
    settings_.action_edit->setText(qtext(name));
    if (!approximated.isEmpty()) {
        show_message(MessageKind::information, "载入编辑",
                     "窗口里没有这些设置的原值，已换成最接近的选项：\n" + approximated.join('\n'));
    }
}

// A thumbnail may be in progress for the removed action. It needs no cancelling: its id is gone
// from action_facts, so _take_thumbnail drops the picture and goes on to the next.
void CharacterPanel::_remove_action(int index) {
    if (!character || index < 0 || static_cast<std::size_t>(index) >= character->actions.size()) {
        return;
    }
    const auto at = static_cast<std::ptrdiff_t>(index);
    character->actions.erase(character->actions.begin() + at);
    action_facts.erase(action_facts.begin() + at);
    _mark_changed();
    // The row that moves up is selected, or the new last one: removing row 2 of three gives min(2,
    // 1) = 1. Removing the only action gives min(0, -1) = -1, no selection.
    _show_actions(std::min(index, static_cast<int>(character->actions.size()) - 1));
}

void CharacterPanel::_move_action(int index, int step) {
    const int target = index + step;
    // Both ends are tested for the negative case, but only the larger of the two needs comparing
    // with the size. So moving the first action up or the last one down does nothing.
    if (!character || index < 0 || target < 0 ||
        static_cast<std::size_t>(std::max(index, target)) >= character->actions.size()) {
        return;
    }
    std::swap(character->actions[static_cast<std::size_t>(index)],
              character->actions[static_cast<std::size_t>(target)]);
    // The facts move with their action; otherwise the rows would show each other's thumbnails and
    // frame counts.
    std::swap(action_facts[static_cast<std::size_t>(index)],
              action_facts[static_cast<std::size_t>(target)]);
    _mark_changed();
    _show_actions(target);
}

int CharacterPanel::_selected_action() const {
    return action_list != nullptr ? action_list->currentRow() : -1;
}

bool CharacterPanel::_new_character() {
    // This only settles unsaved changes; the old character stays in place until _take_character.
    // Cancelling the file dialog afterwards therefore leaves it open, with its changes, even if
    // the user chose to discard them.
    if (!_close_character()) {
        return false;
    }
    const fs::path folder =
        character && !character->file.empty() ? character->file.parent_path() : fs::current_path();
    const QString chosen = ask_save_file("新建角色", path_text(folder / "角色.cliptile.json"));
    if (chosen.isEmpty()) {
        return false;
    }
    const fs::path file = with_project_suffix(to_path(chosen));
    // Nothing is written to disk yet; the file is only the place where a later save will go. The
    // sheet starts from the settings now in the window. The output folder is filled in below
    // because it depends on the name worked out here.
    CharacterProject project{.file = file,
                             .character = name_of_file(file),
                             .output_dir = {},
                             .sheet = settings_._read_settings({}, {}),
                             .actions = {}};
    project.output_dir = default_output_dir(file, project.character);
    project.sheet.output_dir = project.output_dir;
    project.sheet.output_name = project.character;
    _take_character(std::move(project));
    return true;
}

bool CharacterPanel::_open_character() {
    if (!_close_character()) {
        return false;
    }
    const QString chosen = ask_open_file();
    return !chosen.isEmpty() && _open_character_file(to_path(chosen));
}

bool CharacterPanel::_open_character_file(const fs::path& file) {
    try {
        // The project is loaded before _take_character is entered, so a file that cannot be loaded
        // leaves the present character as it was. Unsaved changes are not asked about here;
        // _open_character does that first.
        _take_character(load_project(file));
    } catch (const std::exception& failure) {
        show_message(MessageKind::critical, "无法打开角色", qtext(failure.what()));
        return false;
    }
    return true;
}

// Returns true only when the file has been written. _close_character passes this on, so a
// cancelled or failed save also stops the new or opened character from taking this one's place.
bool CharacterPanel::_save_character() {
    if (!character) {
        return false;
    }
    // Ctrl+S can come while the name field still has the focus and its text has not been taken
    // over yet.
    _rename_character();
    if (character->actions.empty()) {
        show_message(MessageKind::warning, "角色还没有动作",
                     "先用“加入当前动作”或拖入视频加入至少一个动作，再保存角色。");
        return false;
    }
    if (character->file.empty()) {
        const QString chosen = ask_save_file(
            "保存角色", path_text(fs::current_path() / (character->character + ".cliptile.json")));
        if (chosen.isEmpty()) {
            return false;
        }
        // A first save fixes the output folder too, since its default lies beside the project
        // file.
        character->file = with_project_suffix(to_path(chosen));
        character->output_dir = default_output_dir(character->file, character->character);
    }
    _read_sheet(character->sheet);
    try {
        save_project(*character, character->file);
    } catch (const std::exception& failure) {
        show_message(MessageKind::critical, "保存失败", qtext(failure.what()));
        return false;
    }
    // Cleared before the list is shown again, because _show_file reads it to decide on the unsaved
    // mark.
    character_changed = false;
    _show_actions(_selected_action());
    return true;
}

// Tells whether the present character may be replaced; it does not remove it. A character without
// actions cannot be saved, so answering Save for one returns false and keeps it open.
bool CharacterPanel::_close_character() {
    if (!character || !character_changed) {
        return true;
    }
    const QString text =
        QString("角色“%1”有未保存的修改。要先保存吗？").arg(qtext(character->character));
    switch (ask("保存角色", text, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel)) {
        case QMessageBox::Save:
            return _save_character();
        case QMessageBox::Discard:
            return true;
        // Reached for Cancel and any other answer, so an unexpected result keeps the character.
        default:
            return false;
    }
}

// Writes a copy of the character as project text and parses it again, so that edits not saved yet
// pass through parse_project's checks before a build. The open character is not changed. A
// character must be open, and exceptions from the parser reach _build_character, which shows them.
CharacterProject CharacterPanel::_checked_project() const {
    CharacterProject project = *character;
    _read_sheet(project.sheet);
    return parse_project(project_text(project, project.file), project.file);
}

void CharacterPanel::_build_character() {
    if (!character || character->actions.empty()) {
        show_message(MessageKind::warning, "角色还没有动作",
                     "先用“加入当前动作”或拖入视频加入至少一个动作，再生成角色图集。");
        return;
    }
    if (run_._running()) {
        return;
    }
    _rename_character();
    // Only a character without a file is saved here. One that has a file is built with its current
    // edits, while the file on disk and the unsaved mark stay as they are.
    if (character->file.empty() && !_save_character()) {
        return;
    }
    std::optional<CharacterProject> project;
    try {
        project.emplace(_checked_project());
    } catch (const std::exception& failure) {
        show_message(MessageKind::critical, "无法生成角色图集", qtext(failure.what()));
        return;
    }
    run_._start_character(*project);
}

void CharacterPanel::_take_character(CharacterProject project) {
    // The old request is dropped and thumbnail_for_ cleared before the facts are replaced. A
    // picture that still arrives from it finds no request waiting and is ignored, unless a new one
    // has begun, which the last line here may do.
    thumbnails_.forget();
    thumbnail_for_.reset();
    action_facts.clear();
    character = std::move(project);
    for (const ProjectAction& action : character->actions) {
        // The facts must be complete before _show_actions runs, because it reads action_facts with
        // the index of each action. Each call opens the action's video once; later refreshes of
        // the list use the stored values.
        action_facts.push_back(_facts_of(action));
    }
    character_changed = false;
    _show_sheet(character->sheet);
    _show_actions(character->actions.empty() ? -1 : 0);
    _make_next_thumbnail();
}

void CharacterPanel::_rename_character() {
    if (!character || showing_) {
        return;
    }
    std::string name;
    try {
        name = clean_action_name(character_name_edit->text().toStdString());
    } catch (const BadValueError&) {
        // _show_file below then puts the old name back in the field, so an empty entry undoes
        // itself.
        name = character->character;  // nothing left of it: the name stays
    }
    if (name != character->character) {
        // An output folder that followed the name follows the new one.
        if (!character->file.empty() &&
            character->output_dir == default_output_dir(character->file, character->character)) {
            character->output_dir = default_output_dir(character->file, name);
            character->sheet.output_dir = character->output_dir;
        }
        character->character = name;
        character->sheet.output_name = name;
        _mark_changed();
    }
    // Done even when the name is unchanged, so that the field shows the cleaned name and not what
    // was typed.
    _show_file();
}

// Refreshes the file label and the buttons but not the list; a caller that changed the actions
// must call _show_actions as well.
void CharacterPanel::_mark_changed() {
    character_changed = true;
    _show_file();
    _update_buttons();
}

void CharacterPanel::_show_file() {
    if (character_file_label == nullptr) {
        return;
    }
    const bool was_showing = std::exchange(showing_, true);
    if (character) {
        character_name_edit->setText(qtext(character->character));
        const QString file = character->file.empty()
                                 ? QString("尚未保存")
                                 : QDir::toNativeSeparators(path_text(character->file));
        character_file_label->setText("项目文件：" + file +
                                      (character_changed ? "（未保存）" : ""));
    } else {
        character_name_edit->clear();
        character_file_label->setText("项目文件：--");
    }
    showing_ = was_showing;
}

// Rebuilds the whole list from the character and action_facts, which must have the same length by
// now. `selected` is the row to select afterwards, -1 for none; the selection the list had is lost
// in the clearing.
void CharacterPanel::_show_actions(int selected) {
    if (action_list == nullptr) {
        return;
    }
    const bool was_showing = std::exchange(showing_, true);
    // Clearing and selecting would otherwise emit currentRowChanged and update the buttons from a
    // half-filled list. With the signal blocked, the buttons are updated once, at the end.
    const QSignalBlocker quiet(action_list);
    action_list->clear();
    _show_file();
    if (character) {
        for (std::size_t i = 0; i < character->actions.size(); ++i) {
            const ProjectAction& action = character->actions[i];
            const ActionFacts& facts = action_facts[i];
            const ConvertConfig& config = action.config;
            // The number of frames the sampling plan picks from the range, not the frames in the
            // video. A clip that could not be read has no rate to plan with and shows 0.
            const std::size_t frames =
                facts.fps > 0.0
                    ? sampled_frames(plan_sampling(facts.frame_count, facts.fps, config.trim_start,
                                                   config.trim_end, config.sample_fps))
                          .size()
                    : 0;
            auto* item = new QListWidgetItem(
                qtext(action.name) + "\n" + path_text(config.video_path.filename()) + "\n" +
                range_text(config) + "  约 " + QString::number(frames) + " 帧");
            item->setToolTip(QDir::toNativeSeparators(path_text(config.video_path)));
            // The board is only drawn here and not stored: the thumbnail stays null, which is how
            // _make_next_thumbnail knows it is still to be made.
            item->setIcon(facts.thumbnail.isNull() ? QIcon(pixmap_from_image(checker_image(
                                                         THUMB_SIDE, THUMB_SIDE, THUMB_TILE)))
                                                   : QIcon(facts.thumbnail));
            action_list->addItem(item);
        }
    }
    action_list->setCurrentRow(selected);
    showing_ = was_showing;
    _update_buttons();
}

void CharacterPanel::_update_buttons() {
    if (action_list == nullptr) {
        return;
    }
    const int selected = _selected_action();
    const int count = character ? static_cast<int>(character->actions.size()) : 0;
    character_name_edit->setEnabled(character.has_value());
    save_character_btn->setEnabled(character.has_value());
    load_action_btn->setEnabled(selected >= 0);
    remove_action_btn->setEnabled(selected >= 0);
    // With three actions, row 0 can only move down, row 2 only up and row 1 both ways; with no
    // selection (-1) both buttons are off.
    move_up_btn->setEnabled(selected > 0);
    move_down_btn->setEnabled(selected >= 0 && selected + 1 < count);
    build_character_btn->setEnabled(count > 0 && !run_._running());
}

ActionFacts CharacterPanel::_facts_of(const ProjectAction& action) {
    ActionFacts facts;
    // A new id for each call, not for each clip, so that a replaced action is told apart from its
    // replacement even when both use the same video.
    facts.id = next_id_++;
    FrameReader reader(action.config.video_path);
    if (reader.isOpened()) {
        facts.fps = reader.fps();
        facts.frame_count = reader.frame_count();
        facts.width = reader.width();
        facts.height = reader.height();
    }
    return facts;
}

// Keeps one request under way at a time. _take_thumbnail clears thumbnail_for_ and calls this
// again, so the thumbnails follow one another until none is left to make.
void CharacterPanel::_make_next_thumbnail() {
    if (thumbnail_for_ || !character) {
        return;
    }
    for (std::size_t i = 0; i < action_facts.size(); ++i) {
        const ActionFacts& facts = action_facts[i];
        // Clips without a known size are passed over; they keep the board, and their missing
        // thumbnail does not hold up the others.
        if (!facts.thumbnail.isNull() || facts.width <= 0 || facts.height <= 0) {
            continue;
        }
        const ConvertConfig& config = character->actions[i].config;
        KeyPreviewRequest request{
            .video_path = config.video_path,
            .video = facts.id,
            .time = config.trim_start,
            .settings = key_settings_of(config),
            .screen_sampling = std::nullopt,
            .size = QSize(facts.width, facts.height)
                        .scaled(THUMB_SIDE, THUMB_SIDE, Qt::KeepAspectRatio),
        };
        if (config.background_mode != BackgroundMode::rembg && config.matte == MatteMethod::fine &&
            config.background_mode != BackgroundMode::custom) {
            request.screen_sampling = ScreenSampling{.start = config.trim_start,
                                                     .end = config.trim_end,
                                                     .sample_fps = config.sample_fps};
        }
        // Set before asking, so that the answer is recognised however soon it comes;
        // _take_thumbnail ignores a picture when no id is set.
        thumbnail_for_ = facts.id;
        thumbnails_.ask(std::move(request));
        return;
    }
    thumbnails_.forget();  // every thumbnail is made: lets the AI remover's network go
}

void CharacterPanel::_take_thumbnail(const cv::Mat& picture) {
    if (!thumbnail_for_) {
        return;
    }
    const unsigned long long id = *thumbnail_for_;
    // Must be cleared before _make_next_thumbnail is called below, which returns at once while an
    // id is set.
    thumbnail_for_.reset();
    for (std::size_t i = 0; i < action_facts.size(); ++i) {
        // The action is looked up by id because rows may have been moved, removed or replaced
        // since the request. If none matches, the picture is dropped and the next request still
        // goes out.
        if (action_facts[i].id != id) {
            continue;
        }
        // A frame that could not be keyed shows the board: it is not asked for again.
        action_facts[i].thumbnail =
            picture.empty() ? pixmap_from_image(checker_image(THUMB_SIDE, THUMB_SIDE, THUMB_TILE))
                            : pixmap_from_image(picture);
        // Only this row's icon is changed. Rebuilding the list for each finished thumbnail would
        // need the selection to be restored every time.
        if (QListWidgetItem* item = action_list->item(static_cast<int>(i))) {
            item->setIcon(QIcon(action_facts[i].thumbnail));
        }
    }
    _make_next_thumbnail();
}

}  // namespace cliptile
