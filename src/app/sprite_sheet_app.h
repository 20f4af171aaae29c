// The one main window: a header, a scrolling sidebar of three cards and a grid of six cards.
// Its implementation is split by concern: app_shell.cpp (construction, layout, header, dialogs,
// resize and close), widgets.cpp (the small widget factories), video_input.cpp,
// settings_panel.cpp, conversion_run.cpp and result_preview.cpp (their cards and actions).
// Everything here lives on the GUI thread; a conversion runs on the thread pool and reaches the
// window only through the queued signals of its worker (convert_worker.h).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/chroma.h"
#include "cliptile/config.h"
#include "cliptile/normalize.h"

#include "app/worker_signals.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLayout;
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
class QVBoxLayout;

namespace cliptile {

class DropPanel;
class FrameReadAhead;
class WorkerSignals;
struct ConversionResult;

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

// What the live key preview is asked to show: the frame of a video at a time, keyed with some
// settings, at the size of the picture in the input preview.
struct KeyPreviewRequest {
    // Which frame: the video file, the count of videos loaded so far and the time asked for.
    std::filesystem::path video_path;
    unsigned long long video = 0;
    double time = 0.0;
    KeySettings settings;
    QSize size;
    // Counts the requests; a result is shown only as long as no later request supersedes it.
    unsigned long long number = 0;

    bool same_frame(const KeyPreviewRequest& other) const {
        return video == other.video && time == other.time;
    }
    bool same_keying(const KeyPreviewRequest& other) const {
        return same_frame(other) && settings == other.settings;
    }
};

// What the key preview's thread keeps between requests: its own decoder of the video, and the
// frame it read and keyed last. Only that thread uses it.
struct KeyPreviewSource;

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

// The least height of the input preview and of the result preview. Both take whatever height
// their cards have to spare; this much lets the grid's three rows fit a window of 1536 x 980,
// thumbnails shown, without scrolling.
inline constexpr int PREVIEW_MIN_HEIGHT = 160;

// How far ◀ and ▶ (and the Left and Right keys) move the time slider, in seconds.
inline constexpr double JUMP_SECONDS = 0.2;

// The kinds of message box the window shows: hints, input the user can correct, failures, and
// plain notes without an icon.
enum class MessageKind { information, warning, critical, plain };

class SpriteSheetQtApp : public QWidget {
    Q_OBJECT

  public:
    // A top-level window of 1360 x 860 (at least 1080 x 700), fully built but not shown.
    SpriteSheetQtApp();
    // Waits for the key preview's keying under way, which reports to the window.
    ~SpriteSheetQtApp() override;

    // The window's state, shared by its cards. Only the window's own operations write it.

    // Where conversions run: the application-wide pool.
    QThreadPool* thread_pool;
    // The chosen video file.
    std::optional<std::filesystem::path> video_path;
    // The folder of the atlas of the last finished run.
    std::optional<std::filesystem::path> last_output_dir;
    // The window's own decoder of the chosen video, for the preview only. When another video
    // cannot be opened, the previous capture stays here, released.
    std::optional<cv::VideoCapture> capture;
    // Frame rate (frames per second), frame count, length (seconds) and frame size (pixels) of
    // the loaded video.
    double video_fps = 30.0;
    int video_frames = 0;
    double video_duration = 0.0;
    int video_width = 0;
    int video_height = 0;
    // The chosen range in seconds; an end of 0 means up to the end of the video.
    double trim_start = 0.0;
    double trim_end = 0.0;
    // Whether preview playback is on; play_timer runs over the same span.
    bool video_playing = false;
    // The frame the input preview shows, as decoded (8-bit BGR); empty until a frame is read and
    // again once the video is cleared. The time last asked for, which the frame shows once it is
    // read. video_loads counts the videos loaded, so that a time names one frame.
    cv::Mat preview_frame;
    double preview_frame_time = 0.0;
    unsigned long long video_loads = 0;
    // The position (from 0) of the frame that the preview capture read last, when its own frame
    // counter agrees; -1 when unknown. A frame a little ahead of it is read on instead of sought.
    long long capture_frame = -1;
    // During playback, the frames ahead of the one shown, decoded on a thread of their own;
    // nothing when playback is off.
    std::unique_ptr<FrameReadAhead> read_ahead;
    // Key colour of the custom background mode.
    RgbColor custom_color{0, 255, 0};
    // Frames of the result loop, in order, and the position of the next one to show.
    std::vector<std::filesystem::path> result_images;
    std::size_t result_index = 0;
    // Preview playback (each timeout runs _play_video_tick) and the result loop (each timeout
    // runs _play_result_tick). Children of the window; both stopped until their cards start them.
    QTimer* play_timer;
    QTimer* result_timer;
    // Receives the signals of the conversion under way, on the window's behalf; null while none
    // is. Deleting it drops the run's connections together with the signals already queued for
    // the window, which closing the window does.
    QObject* run_receiver = nullptr;
    // Asks the conversion under way to stop; shares its state with the worker's. Without a state
    // until the first run starts.
    std::stop_source run_stop{std::nostopstate};

    // Shows one message box. Every message box of the window goes through here. By default it is
    // a modal QMessageBox of the given kind with the window as parent, and returns once the user
    // has closed it; replacing it changes how all of them are shown.
    std::function<void(MessageKind kind, const QString& title, const QString& text)> show_message;

    // The widgets that the window's actions read and write, stored by the card builders.

    // Video card: the drop panel with the chosen file's name and facts.
    DropPanel* drop_panel = nullptr;
    QLabel* file_name_label = nullptr;
    QLabel* file_meta_label = nullptr;
    // Input preview card: the frame size and rate chips, the picture, the time slider (0 to 1000,
    // thousandths of the video's length) and the lines about the time and the range.
    QLabel* source_size_chip = nullptr;
    QLabel* source_fps_chip = nullptr;
    QLabel* input_preview = nullptr;
    QSlider* time_slider = nullptr;
    // Beside the play buttons: shows the frame keyed with the current settings when checked.
    QCheckBox* key_preview_check = nullptr;
    QLabel* current_time_label = nullptr;
    QLabel* trim_range_label = nullptr;
    QLabel* video_info = nullptr;
    // Output settings card and its advanced panel.
    QLineEdit* output_edit = nullptr;
    QLineEdit* action_edit = nullptr;
    QComboBox* size_combo = nullptr;
    QComboBox* columns_combo = nullptr;
    QComboBox* fps_combo = nullptr;
    QComboBox* sample_combo = nullptr;
    QLineEdit* trim_start_edit = nullptr;
    QLineEdit* trim_end_edit = nullptr;
    QLabel* trim_duration_label = nullptr;
    QPushButton* advanced_btn = nullptr;
    QFrame* advanced_panel = nullptr;
    QComboBox* dedupe_combo = nullptr;
    QComboBox* bg_combo = nullptr;
    QComboBox* matte_combo = nullptr;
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
    // Start card: the start button, the stop button under it (enabled only while a run is under
    // way and no stop asked for yet), the overall progress (0 to 100) and the status line.
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    // Progress card: the latest progress message, the progress (0 to 100) with its percentage, and
    // the counts of the last finished run.
    QLabel* progress_detail = nullptr;
    QProgressBar* progress_stage = nullptr;
    QLabel* progress_percent = nullptr;
    QLabel* progress_stats = nullptr;
    // Log card: every log line of the current run, one paragraph each.
    QTextEdit* log_text = nullptr;
    // Output preview card: the label that shows the result loop, the output size chip and the
    // playback rate label. Absent until that card builds them; the settings write the chip and the
    // label only once they exist.
    QLabel* result_preview = nullptr;
    QLabel* output_size_chip = nullptr;
    QLabel* output_fps_label = nullptr;
    // Frame strip card: its title and the row of thumbnails.
    QLabel* thumb_title = nullptr;
    // Beside the title: "可疑帧：N" with the suspect frames as its tooltip, one "0003.png 宽度突变"
    // a line; hidden while no frame on show is known to be suspect.
    QLabel* suspect_label = nullptr;
    QHBoxLayout* thumb_row = nullptr;

    // The window's actions. Buttons, the slider, the drop panel and the settings boxes run them;
    // the other cards call some of them. Each runs on the GUI thread and reports what the user
    // must know in a message box of its own.

    // Choosing, loading and clearing the video (video_input.cpp).
    // Asks for a video file; a chosen one goes to _set_video.
    void _choose_video();
    // Takes `path` as the video when its suffix is one of the supported ones (any letter case):
    // names the action and the output folder after it and loads it. Otherwise warns and changes
    // nothing.
    void _set_video(const QString& path);
    // Opens `path` for the preview and shows its facts, its first frame and the whole video as the
    // range. A video that cannot be opened is reported; the previous capture is then released but
    // kept, and the previous video's facts and range stay on show.
    void _load_video(const std::filesystem::path& path);
    // Forgets the video, stops playback and brings back the cards' initial texts. The slider, the
    // settings and the estimate stay as they are.
    void _clear_video();
    // Opens the folder of the chosen video in the file manager, if the video still exists.
    void _open_video_folder();

    // The preview (video_input.cpp).
    // Shows the frame at `seconds` (clamped to the video) fitted into the input preview. Without a
    // capture, or when the frame cannot be read, the picture stays as it is.
    void _render_video_frame(double seconds);
    // A pixmap that owns a copy of the pixels of `rgb` (8-bit RGB).
    static QPixmap _pixmap_from_rgb(const cv::Mat& rgb);
    // The time at the slider's position; 0 without a video of some length.
    double _current_seconds();
    // Shows the frame at slider position `value` and refreshes the information lines; does nothing
    // without a capture or a video of some length.
    void _scrub_video(int value);
    // Moves the slider by `delta` seconds within the video; the move is cut down to whole slider
    // units.
    void _jump_time(double delta);
    // Starts (or restarts) playback, if a capture is held.
    void _play_video();
    void _stop_video();
    // While playback is on, moves the slider about one frame on (at most 24 frames a second, at
    // least one unit), wrapping from past 1000 to 0.
    void _play_video_tick();

    // The range (video_input.cpp).
    // The slider's time becomes the start, at most the end.
    void _set_trim_start();
    // The slider's time becomes the end, at least the start. An end of 0 means the whole video.
    void _set_trim_end();
    // Takes the range typed into the two time boxes, clamped to the video; an end before the
    // start becomes the start. A text that cannot be read changes nothing. `show_errors` says
    // whether both cases are reported in a warning. Does nothing without a video of some length.
    void _apply_trim_edits(bool show_errors = true);
    // Refreshes the time label, the range label and the information line, then the estimate.
    void _update_video_info();

    // The live key preview (key_preview.cpp).
    // Turns the key preview on or off and shows the frame at the slider accordingly; while it is
    // on, the preview's tooltip tells that a click picks the key colour.
    void _toggle_key_preview(bool on);
    // While the key preview is on, asks for the frame at preview_frame_time keyed with the current
    // settings. The frame is read and keyed on a thread of the preview's own, with a decoder of its
    // own, one request at a time: a request made meanwhile waits and is replaced by any later one,
    // so the window never waits for a frame. A colour key keeps the last picture on show until
    // the new one arrives; the AI remover, which takes seconds, shows "抠像预览计算中…" meanwhile
    // and keys each frame once, whatever else changes.
    void _refresh_key_preview();
    // Takes the colour of the video frame's own pixel under `position` (a point of the input
    // preview) as the custom key colour and selects the custom background. Only while the key
    // preview is on, a colour key is chosen and the point lies on the picture.
    void _pick_key_color(QPoint position);

    // The settings (settings_panel.cpp).
    void _toggle_advanced();
    // Asks for the output folder; a chosen one replaces the text of output_edit.
    void _choose_output_dir();
    // Asks for the key colour of the custom background and selects that background.
    void _choose_color();
    // Puts every setting but the output folder, the action name and the range back to its default.
    void _reset_settings();
    // The keying settings as the widgets hold them now.
    KeySettings _read_key_settings();
    // The settings of a conversion as the widgets hold them now, after applying the time boxes
    // silently. Fails with BadValueError "动作名称不能为空。" when the action name cleans to
    // nothing, and then with "结束时间必须晚于开始时间。" when the end is neither 0 nor after
    // the start. The start action shows either in a critical box.
    ConvertConfig _read_config();
    // Refreshes the output info card and the output size chip from the range and the settings.
    // Does nothing until the output info card exists.
    void _update_output_estimate();

    // Running a conversion (conversion_run.cpp).
    // The start button's action: warns when no video is chosen and shows a refusal of the
    // settings; otherwise disables the start button, enables the stop button, resets the overall
    // progress, the status line and the log, and starts a worker with the settings on the thread
    // pool.
    void _start_convert();
    // The stop button's action: asks the run under way to stop at its next frame and disables the
    // stop button. The start button waits for the run to end (_on_cancelled).
    void _stop_convert();
    // The slots of the worker's signals, run on the GUI thread.
    // Shows `value` (a fraction) as a truncated percentage on both bars, and the message.
    void _on_progress(double value, const QString& message);
    // Appends "● message" to the log as a paragraph of its own, as plain text.
    void _on_log(const QString& message);
    // Enables the start button, records the atlas's folder as last_output_dir, starts the result
    // loop and the thumbnails on the normalized folder beside it, and writes the summary from the
    // files and from what the size and column boxes show now.
    void _on_done(const ConversionResult& result);
    // Enables the start button, shows the message in the critical box "转换失败" and waits until
    // it is closed, then says so in the status line. Everything else stays as it was.
    void _on_error(const QString& message);
    // The run stopped on request: enables the start button and shows "已取消" in the status line
    // and the progress card. No box; the log already has the pipeline's line about it.
    void _on_cancelled();

    // The result preview (result_preview.cpp).
    // Opens last_output_dir, or else the output folder box's folder (the working folder when
    // empty), in the desktop's file manager, creating it first. A folder that cannot be created or
    // opened is reported in a warning.
    void _open_output_dir();
    // Loops the PNG files of `folder`, in order of name: shows the first at once, then the next
    // every 1000 / (the playback rate chosen now) ms, truncated. The rate is not read again until
    // the next start. Without PNG files the preview shows the empty board.
    void _load_result_frames(const std::filesystem::path& folder);
    // Shows the frame at result_index over the checkerboard and moves the index on, wrapping to
    // 0. A frame that cannot be read leaves the picture and the index as they are, so the next
    // tick tries it again. Does nothing without frames.
    void _play_result_tick();
    // Replaces the thumbnails by the first 8 PNG files of `folder` and titles the strip with the
    // count of all of them. The widgets taken out are deleted once the event loop runs again.
    void _load_thumbs(const std::filesystem::path& folder);
    // Marks the suspect frames of the thumbnails that _load_thumbs showed: metrics[i] tells of
    // the frame numbered i + 1. A suspect thumbnail gets a red outline, the property "suspect"
    // and its reason as tooltip; suspect_label counts and lists all suspect frames.
    void _show_suspect_frames(const std::vector<FrameMetrics>& metrics);
    // Shows the empty checkerboard of 520 x 292 in the result preview, whatever its size.
    void _set_empty_checker_preview();
    // Tells what the enlarge button can show: a hint before the first result, else a note that the
    // preview is looping it.
    void _preview_popup();
    // Shows the image (8-bit, BGR(A) or grey; `image` is left alone) on a checkerboard of the
    // label's size with squares of `tile` pixels: reduced, if need be, to fit 82 % of each side
    // (truncated) with its aspect ratio, never enlarged, and centred, rounding down.
    static void _show_rgba_on_checker(QLabel* label, const cv::Mat& image, int tile = 18);
    // An opaque checkerboard as an 8-bit BGRA image: squares of `tile` pixels in (62, 75, 98) on
    // (46, 58, 78) (RGB), starting with a square at the top left; the squares at the right and
    // bottom edges are cut short.
    static cv::Mat _checker_image(int width, int height, int tile = 18);
    // A pixmap that owns a copy of the pixels of `image` (8-bit BGRA, BGR or grey).
    static QPixmap _pixmap_from_pil(const cv::Mat& image);

  Q_SIGNALS:
    // A run's worker has been made and is about to start; `signals` reports that run. Emitted on
    // the GUI thread before the run can emit anything, for whatever else wants to follow it.
    void run_started(cliptile::WorkerSignals* signals);

  protected:
    // Redraws the result frame shown last and the input preview at the new size.
    void resizeEvent(QResizeEvent* event) override;
    // Stops both timers and releases the preview capture before the window closes. A conversion
    // under way is asked to stop (the program waits for it to end), and nothing of it reaches the
    // window any more.
    void closeEvent(QCloseEvent* event) override;

  private:
    // Layout (app_shell.cpp).
    void _build_ui();
    QHBoxLayout* _build_header();
    QScrollArea* _build_sidebar();
    void _show_help();
    void _show_update_hint();

    // Widget factories (widgets.cpp). Each returns a new widget or layout for the caller to
    // place.
    // A card frame (object name Card) and its body layout, which already holds the title label.
    std::pair<QFrame*, QVBoxLayout*> _card(const QString& title);
    // A muted caption above `widget`.
    QVBoxLayout* _field(const QString& label, QWidget* widget);
    // A muted caption above a row of `widget` (stretched) and a plain button.
    QVBoxLayout* _field_with_button(const QString& label, QWidget* widget,
                                    const QString& button_text, std::function<void()> action);
    // A button that runs `action` when clicked; the object name is set only when given.
    QPushButton* _button(const QString& text, std::function<void()> action,
                         const QString& object_name = {});
    // A box of `values` in their order with `current` selected.
    QComboBox* _combo(const QStringList& values, const QString& current);
    QSpinBox* _spin(int low, int high, int value);
    QLabel* _muted(const QString& text);
    QLabel* _chip(const QString& text);
    // The window's shortcuts (keyboard.cpp): Ctrl+O chooses a video, Space plays or stops the
    // preview, Left and Right step like ◀ and ▶, I and O set the start and the end at the
    // slider's time, Ctrl+Return starts a conversion. The plain keys do nothing while the user
    // types into a box that takes text.
    void _install_shortcuts();
    // Lets a left click on the time slider's track move it to the place clicked (keyboard.cpp).
    void _let_slider_jump_to_clicks();
    // Makes every combo box and spin box of the window take the wheel only while it has the
    // keyboard focus (a click or Tab gives it), so that turning the wheel over a box that the user
    // did not pick scrolls the sidebar instead of changing a setting. Run once the UI is built.
    void _keep_wheel_for_scrolling();

    // Video input and preview (video_input.cpp).
    void _build_video_card(QVBoxLayout* parent);
    void _build_input_preview(QGridLayout* grid);
    // The end of the range in seconds: trim_end, or the video's length when that is 0.
    double _effective_trim_end() const;
    // The frames a conversion would sample from the range: at the sampling rate, or at the
    // video's rate when the sampling rate is 0.
    long long _frame_estimate() const;

    // Output settings and the output estimate (settings_panel.cpp).
    void _build_output_card(QVBoxLayout* parent);
    QFrame* _advanced_panel();
    void _build_output_info_card(QGridLayout* grid);

    // Starting a conversion and following it (conversion_run.cpp).
    void _build_start_card(QVBoxLayout* parent);
    void _build_progress_card(QGridLayout* grid);
    void _build_log_card(QGridLayout* grid);
    // Routes the signals of a new run to the slots through a new run_receiver.
    void _connect_run(WorkerSignals* signals);
    // Forgets run_receiver once its run has ended; it is deleted when the event loop runs again.
    void _end_run();

    // The result loop and the frame strip (result_preview.cpp).
    void _build_output_preview(QGridLayout* grid);
    void _build_frame_strip(QGridLayout* grid);

    // The key preview's work (key_preview.cpp).
    // Reads and keys `request` on key_preview_pool.
    void _start_key_preview(KeyPreviewRequest request);
    // Takes a finished request's frame and picture (or its failure) on the GUI thread, shows them
    // unless superseded, and starts the request that waited. An empty frame means the time could
    // not be read, which leaves the picture as it is.
    void _on_key_preview_ready(const KeyPreviewRequest& request, const cv::Mat& frame,
                               const cv::Mat& picture, const QString& failure);
    // Drops the request waiting and makes sure that nothing asked for before is shown.
    void _forget_key_preview();
    // The key preview's own thread (one), so that keying never waits for a conversion.
    QThreadPool* key_preview_pool = nullptr;
    std::shared_ptr<KeyPreviewSource> key_preview_source;
    // The last request made, whether one is being keyed, and the one waiting for it.
    KeyPreviewRequest key_preview_latest;
    bool key_preview_busy = false;
    std::optional<KeyPreviewRequest> key_preview_waiting;
    // The video file loaded last, which the key preview reads.
    std::filesystem::path loaded_video;

    // The sideways scrolling strip that holds thumb_row.
    QWidget* thumb_strip = nullptr;
};

}  // namespace cliptile
