// The main window: a header, a scrolling sidebar of three cards, a grid of six cards and the
// character panel at the right, hidden until asked for. Five parts own them, with their widgets
// and state; the window builds its frame around them, wires what they tell each other, and holds
// the shortcuts and the message boxes (app_shell.cpp, keyboard.cpp). Everything here lives on the
// GUI thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <opencv2/core.hpp>

#include "cliptile/chroma.h"
#include "cliptile/config.h"
#include "cliptile/frame_reader.h"
#include "cliptile/normalize.h"

#include "app/character_panel.h"
#include "app/conversion_run.h"
#include "app/pictures.h"
#include "app/result_preview.h"
#include "app/settings_panel.h"
#include "app/video_input.h"
#include "app/widgets.h"
#include "app/worker_signals.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QResizeEvent;
class QScrollArea;
class QSlider;
class QSpinBox;
class QTextEdit;
class QThreadPool;
class QTimer;

namespace cliptile {

class DropPanel;
class FrameReadAhead;

class SpriteSheetQtApp : public QWidget {
    Q_OBJECT

  public:
    // A top-level window of 1360 x 860 (at least 1080 x 700), fully built but not shown.
    SpriteSheetQtApp();
    ~SpriteSheetQtApp() override;

    // Shows one message box; every part shows its boxes through it. By default it is a modal
    // QMessageBox of the given kind with the window as parent, and returns once the user has
    // closed it; replacing it changes how all of them are shown.
    ShowMessage show_message;
    // Asks one question the same way: by default a modal QMessageBox::question with the window as
    // parent.
    AskQuestion ask_question;

    // The parts, in the order they depend on each other. The wiring: the video input asks the
    // settings for the sampling rate and the keying, and tells them the chosen video (they name
    // the action and the output folder after it), a new estimate and a picked key colour; the
    // settings tell the video input a new sampling rate and keying (its information line and key
    // preview follow), and the result preview the output size and playback rate to show; a run
    // reads the video and the settings and hands its result to the result preview, and its
    // run_started is the window's.
    VideoInput video_part;        // the video card, the input preview, the range
    SettingsPanel settings_part;  // the output settings card, the output info card
    ResultPreview result_part;    // the output preview card, the frame strip
    ConversionRun run_part;       // the start, progress and log cards
    // The character panel at the right, hidden until the header's "角色图集" shows it: gathers
    // the clips tuned in the window as a character's actions and builds it through the run.
    CharacterPanel character_part;

  Q_SIGNALS:
    // A run's worker has been made and is about to start; `signals` reports that run. Emitted on
    // the GUI thread before the run can emit anything, for whatever else wants to follow it.
    void run_started(cliptile::WorkerSignals* signals);

  protected:
    // Redraws the result frame shown last and the input preview at the new size.
    void resizeEvent(QResizeEvent* event) override;
    // A character with unsaved changes asks first, and a cancel keeps the window open. Then
    // stops playback and the result loop and releases the preview's reader before the window
    // closes. A conversion under way is asked to stop (the program waits for it to end), and
    // nothing of it reaches the window any more.
    void closeEvent(QCloseEvent* event) override;

  private:
    // Connects the parts as told above.
    void _wire_parts();
    // Layout (app_shell.cpp).
    void _build_ui();
    QHBoxLayout* _build_header();
    QScrollArea* _build_sidebar();
    void _show_help();
    void _show_update_hint();
    // The window's shortcuts (keyboard.cpp): Ctrl+O chooses a video, Space plays or stops the
    // preview, Left and Right step like ◀ and ▶, I and O set the start and the end at the
    // slider's time, Ctrl+Return starts a conversion, Ctrl+S saves the character open (when one
    // is). The plain keys do nothing while the user
    // types into a box that takes text.
    void _install_shortcuts();

  public:
    // The window's members by the names they had before the parts owned them, each the part's own
    // member of that name: video_path is video_part.video_path, _read_config() runs
    // settings_part._read_config(), and so on.

    // The video input's (video_input.h).
    std::optional<std::filesystem::path>& video_path;
    std::optional<FrameReader>& capture;
    double& video_fps;
    int& video_frames;
    double& video_duration;
    int& video_width;
    int& video_height;
    double& trim_start;
    double& trim_end;
    bool& video_playing;
    cv::Mat& preview_frame;
    double& preview_frame_time;
    unsigned long long& video_loads;
    long long& capture_frame;
    std::unique_ptr<FrameReadAhead>& read_ahead;
    QTimer*& play_timer;
    DropPanel*& drop_panel;
    QLabel*& file_name_label;
    QLabel*& file_meta_label;
    QLabel*& source_size_chip;
    QLabel*& source_fps_chip;
    QLabel*& input_preview;
    QSlider*& time_slider;
    QCheckBox*& key_preview_check;
    QLabel*& current_time_label;
    QLabel*& trim_range_label;
    QLabel*& video_info;
    QLineEdit*& trim_start_edit;
    QLineEdit*& trim_end_edit;
    QLabel*& trim_duration_label;
    void _choose_video() { video_part._choose_video(); }
    void _set_video(const QString& path) { video_part._set_video(path); }
    void _load_video(const std::filesystem::path& path) { video_part._load_video(path); }
    void _clear_video() { video_part._clear_video(); }
    void _open_video_folder() { video_part._open_video_folder(); }
    void _render_video_frame(double seconds) { video_part._render_video_frame(seconds); }
    static QPixmap _pixmap_from_rgb(const cv::Mat& rgb) { return pixmap_from_rgb(rgb); }
    double _current_seconds() { return video_part._current_seconds(); }
    void _scrub_video(int value) { video_part._scrub_video(value); }
    void _jump_time(double delta) { video_part._jump_time(delta); }
    void _play_video() { video_part._play_video(); }
    void _stop_video() { video_part._stop_video(); }
    void _play_video_tick() { video_part._play_video_tick(); }
    void _set_trim_start() { video_part._set_trim_start(); }
    void _set_trim_end() { video_part._set_trim_end(); }
    void _apply_trim_edits(bool show_errors = true) { video_part._apply_trim_edits(show_errors); }
    void _update_video_info() { video_part._update_video_info(); }
    void _toggle_key_preview(bool on) { video_part._toggle_key_preview(on); }
    void _refresh_key_preview() { video_part._refresh_key_preview(); }
    void _pick_key_color(QPoint position) { video_part._pick_key_color(position); }

    // The settings' (settings_panel.h).
    RgbColor& custom_color;
    QLineEdit*& output_edit;
    QLineEdit*& action_edit;
    QComboBox*& size_combo;
    QComboBox*& columns_combo;
    QComboBox*& fps_combo;
    QComboBox*& sample_combo;
    QPushButton*& advanced_btn;
    QFrame*& advanced_panel;
    QComboBox*& dedupe_combo;
    QComboBox*& bg_combo;
    QComboBox*& matte_combo;
    QComboBox*& layout_combo;
    QComboBox*& scale_combo;
    QSpinBox*& tolerance_spin;
    QSpinBox*& feather_spin;
    QSpinBox*& edge_spin;
    QCheckBox*& despill_check;
    QCheckBox*& json_check;
    QCheckBox*& gif_check;
    std::array<QCheckBox*, std::size(EXPORT_OPTIONS)>& export_checks;
    QCheckBox*& bad_check;
    QLabel*& output_info;
    void _toggle_advanced() { settings_part._toggle_advanced(); }
    void _choose_output_dir() { settings_part._choose_output_dir(); }
    void _choose_color() { settings_part._choose_color(); }
    void _reset_settings() { settings_part._reset_settings(); }
    KeySettings _read_key_settings() { return settings_part._read_key_settings(); }
    ConvertConfig _read_config() { return settings_part._read_config(); }
    void _update_output_estimate() { settings_part._update_output_estimate(); }

    // The result preview's (result_preview.h).
    std::optional<std::filesystem::path>& last_output_dir;
    std::vector<std::filesystem::path>& result_images;
    std::size_t& result_index;
    QTimer*& result_timer;
    QLabel*& result_preview;
    QLabel*& output_size_chip;
    QLabel*& output_fps_label;
    QLabel*& thumb_title;
    QLabel*& suspect_label;
    QHBoxLayout*& thumb_row;
    void _open_output_dir() { result_part._open_output_dir(); }
    void _load_result_frames(const std::filesystem::path& folder) {
        result_part._load_result_frames(folder);
    }
    void _play_result_tick() { result_part._play_result_tick(); }
    void _load_thumbs(const std::filesystem::path& folder) { result_part._load_thumbs(folder); }
    void _show_suspect_frames(const std::vector<FrameMetrics>& metrics) {
        result_part._show_suspect_frames(metrics);
    }
    void _set_empty_checker_preview() { result_part._set_empty_checker_preview(); }
    void _preview_popup() { result_part._preview_popup(); }
    static void _show_rgba_on_checker(QLabel* label, const cv::Mat& image, int tile = 18) {
        show_on_checker(label, image, tile);
    }
    static cv::Mat _checker_image(int width, int height, int tile = 18) {
        return checker_image(width, height, tile);
    }
    static QPixmap _pixmap_from_pil(const cv::Mat& image) { return pixmap_from_image(image); }

    // The run's (conversion_run.h).
    QThreadPool*& thread_pool;
    QObject*& run_receiver;
    std::stop_source& run_stop;
    QPushButton*& start_btn;
    QPushButton*& stop_btn;
    QProgressBar*& progress;
    QLabel*& status_label;
    QLabel*& progress_detail;
    QProgressBar*& progress_stage;
    QLabel*& progress_percent;
    QLabel*& progress_stats;
    QTextEdit*& log_text;
    void _start_convert() { run_part._start_convert(); }
    void _stop_convert() { run_part._stop_convert(); }
    void _on_progress(double value, const QString& message) {
        run_part._on_progress(value, message);
    }
    void _on_log(const QString& message) { run_part._on_log(message); }
    void _on_done(const ConversionResult& result) { run_part._on_done(result); }
    void _on_error(const QString& message) { run_part._on_error(message); }
    void _on_cancelled() { run_part._on_cancelled(); }
};

}  // namespace cliptile
