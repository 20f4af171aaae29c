// The window's settings: the output settings card of the sidebar with its advanced panel, the
// output info card with its estimate, and the settings of a conversion read from their widgets.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <iterator>

#include <QObject>
#include <QString>
#include <QStringList>

#include "cliptile/chroma.h"
#include "cliptile/config.h"

#include "app/widgets.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace cliptile {

class VideoInput;

// The sprite sizes, columns and scales the boxes offer, as they show them.
extern const QStringList SIZE_CHOICES;
extern const QStringList SCALE_CHOICES;
QStringList column_choices();
// "256 x 256" as width and height, and back.
PixelSize sprite_size_of(const QString& text);
QString sprite_size_text(PixelSize size);
// "75%" as 75, and back.
int percent_of(QString text);
QString percent_text(int percent);

// Selects `text` in `combo`, adding it at the end when the box does not list it.
void select_or_add(QComboBox* combo, const QString& text);

// A choice of the de-duplication box: whether near-duplicate frames are dropped, and the
// similarity to the last kept frame from which one is.
struct DedupeOption {
    const char* choice;
    bool enabled;
    double threshold;
};

// The de-duplication box's choices, in the order it lists them. With de-duplication off the
// threshold is passed on and not used.
inline constexpr DedupeOption DEDUPE_OPTIONS[] = {
    {"关闭去重", false, 1.0},
    {"轻度 98%", true, 0.98},
    {"中度 95%", true, 0.95},
    {"强力 90%", true, 0.9},
};

// A choice of the background box and the way it removes the background.
struct BackgroundOption {
    const char* choice;
    BackgroundMode mode;
};

// The background box's choices, in the order it lists them.
inline constexpr BackgroundOption BACKGROUND_OPTIONS[] = {
    {"绿色背景", BackgroundMode::green},
    {"蓝色背景", BackgroundMode::blue},
    {"自定义颜色", BackgroundMode::custom},
    {"AI 抠图 rembg", BackgroundMode::rembg},
};

// The matte box's choices.
struct MatteOption {
    const char* choice;
    MatteMethod method;
};

inline constexpr MatteOption MATTE_OPTIONS[] = {
    {"标准", MatteMethod::standard},
    {"精细", MatteMethod::fine},
};

// The atlas layout box's choices: every frame a whole cell, or trimmed and packed tight.
struct LayoutOption {
    const char* choice;
    SheetLayout layout;
};

inline constexpr LayoutOption LAYOUT_OPTIONS[] = {
    {"网格", SheetLayout::grid},
    {"紧凑", SheetLayout::packed},
};

// An export check box of the advanced panel and the file it adds.
struct ExportOption {
    const char* choice;
    ExportFormat format;
};

// The export check boxes, in the order they are listed, after the JSON and GIF boxes.
inline constexpr ExportOption EXPORT_OPTIONS[] = {
    {"Phaser/PixiJS", ExportFormat::frames_json},
    {"Cocos plist", ExportFormat::plist},
    {"Godot", ExportFormat::godot},
    {"WebP 动图", ExportFormat::webp},
};

// Owns the settings' widgets and the custom key colour. Reads the range, the video and the
// frame estimate from the video input, whose time boxes it places in its card; tells what the
// key preview and the output preview follow through its signals. Lives on the GUI thread.
class SettingsPanel : public QObject {
    Q_OBJECT

  public:
    // `window` is the parent of the dialogs.
    SettingsPanel(QWidget* window, VideoInput& video);

    // The cards: the output settings into the sidebar, the output info into the grid.
    void _build_output_card(QVBoxLayout* parent);
    void _build_output_info_card(QGridLayout* grid);

    // Key colour of the custom background mode.
    RgbColor custom_color{0, 255, 0};

    // Output settings card and its advanced panel.
    QLineEdit* output_edit = nullptr;
    QLineEdit* action_edit = nullptr;
    QComboBox* size_combo = nullptr;
    QComboBox* columns_combo = nullptr;
    QComboBox* fps_combo = nullptr;
    QComboBox* sample_combo = nullptr;
    QPushButton* advanced_btn = nullptr;
    QFrame* advanced_panel = nullptr;
    QComboBox* dedupe_combo = nullptr;
    QComboBox* bg_combo = nullptr;
    QComboBox* matte_combo = nullptr;
    // The atlas layout ("网格" or "紧凑"), under spill suppression.
    QComboBox* layout_combo = nullptr;
    QComboBox* scale_combo = nullptr;
    QSpinBox* tolerance_spin = nullptr;
    QSpinBox* feather_spin = nullptr;
    QSpinBox* edge_spin = nullptr;
    QCheckBox* despill_check = nullptr;
    QCheckBox* json_check = nullptr;
    QCheckBox* gif_check = nullptr;
    // One per EXPORT_OPTIONS entry, in its order; unchecked by default.
    std::array<QCheckBox*, std::size(EXPORT_OPTIONS)> export_checks{};
    QCheckBox* bad_check = nullptr;
    // Output info card: the estimate, or the summary of the last run.
    QLabel* output_info = nullptr;

    void _toggle_advanced();
    // Asks for the output folder; a chosen one replaces the text of output_edit.
    void _choose_output_dir();
    // Asks for the key colour of the custom background and takes it as _take_key_color does.
    void _choose_color();
    // Makes `color` the custom key colour, selects the custom background and tells
    // keying_changed.
    void _take_key_color(RgbColor color);
    // Names the action and the output folder (under the working folder's "output") after `file`.
    void _name_after_video(const std::filesystem::path& file);
    // Puts every setting but the output folder, the action name and the range back to its default.
    void _reset_settings();
    // The keying settings as the widgets hold them now.
    KeySettings _read_key_settings();
    // The settings of a conversion as the widgets hold them now, after applying the time boxes
    // silently. Fails with BadValueError "动作名称不能为空。" when the action name cleans to
    // nothing, and then with "结束时间必须晚于开始时间。" when the end is neither 0 nor after
    // the start. The start action shows either in a critical box.
    ConvertConfig _read_config();
    // The settings of a conversion of `video` into `output_dir` as the widgets hold them now,
    // without the action's name and range, which the caller gives.
    ConvertConfig _read_settings(const std::filesystem::path& video,
                                 const std::filesystem::path& output_dir);
    // Shows the settings of an action's own in the widgets: the playback and sampling rates, the
    // de-duplication, the background with its key colour, the matte, tolerance, feather, edge
    // repair and spill suppression. A rate the boxes do not list is added to them and a value
    // beyond a box's range widens it; a de-duplication threshold the box does not offer is shown
    // as the nearest it offers, and told in the list returned ("去重阈值 0.970 → 轻度 98%").
    QStringList _show_action_settings(const ConvertConfig& config);
    // Refreshes the output info card from the range and the settings, and tells
    // output_size_changed. Does nothing until the output info card exists.
    void _update_output_estimate();

    // The playback rate and the sampling rate chosen, in frames per second (a sampling rate of 0
    // takes every frame), and the output folder as typed.
    int play_fps() const;
    int sample_fps() const;
    QString output_folder() const;

  Q_SIGNALS:
    // A setting of the keying changed: the background, the key colour, the matte, tolerance,
    // feather, edge repair or spill suppression.
    void keying_changed();
    // The sampling rate changed, and with it the frames a conversion would sample.
    void sampling_changed();
    // The playback rate box now shows `text`.
    void play_rate_changed(const QString& text);
    // The estimate's sprite size, as "256x256".
    void output_size_changed(const QString& size);

  private:
    QFrame* _advanced_panel();

    QWidget* const window_;
    VideoInput& video_;
};

}  // namespace cliptile
