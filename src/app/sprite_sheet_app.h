// The one main window: a header, a scrolling sidebar of three cards and a grid of six cards.
// Its implementation is split by concern: app_shell.cpp (construction, layout, header, dialogs,
// resize and close), widgets.cpp (the small widget factories), video_input.cpp,
// settings_panel.cpp, conversion_run.cpp and result_preview.cpp (their cards and actions).
// Everything here lives on the GUI thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>
#include <opencv2/videoio.hpp>

#include "cliptile/config.h"

class QCloseEvent;
class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QResizeEvent;
class QScrollArea;
class QSpinBox;
class QThreadPool;
class QTimer;
class QVBoxLayout;

namespace cliptile {

// The kinds of message box the window shows: hints, input the user can correct, and failures.
enum class MessageKind { information, warning, critical };

class SpriteSheetQtApp : public QWidget {
    Q_OBJECT

  public:
    // A top-level window of 1360 x 860 (at least 1080 x 700), fully built but not shown.
    SpriteSheetQtApp();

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
    // Key colour of the custom background mode.
    RgbColor custom_color{0, 255, 0};
    // Frames of the result loop, in order, and the position of the next one to show.
    std::vector<std::filesystem::path> result_images;
    std::size_t result_index = 0;
    // Preview playback (each timeout runs _play_video_tick) and the result loop (each timeout
    // runs _play_result_tick). Children of the window; both stopped until their cards start them.
    QTimer* play_timer;
    QTimer* result_timer;

    // Shows one message box. Every message box of the window goes through here. By default it is
    // a modal QMessageBox of the given kind with the window as parent, and returns once the user
    // has closed it; replacing it changes how all of them are shown.
    std::function<void(MessageKind kind, const QString& title, const QString& text)> show_message;

    // The label that shows the result loop; absent until the output preview card builds it.
    QLabel* result_preview = nullptr;

  protected:
    // Redraws the result frame shown last and the input preview at the new size.
    void resizeEvent(QResizeEvent* event) override;
    // Stops both timers and releases the preview capture before the window closes.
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

    // Video input and preview (video_input.cpp).
    void _build_video_card(QVBoxLayout* parent);
    void _build_input_preview(QGridLayout* grid);
    double _current_seconds();
    void _render_video_frame(double seconds);
    void _stop_video();
    void _play_video_tick();

    // Output settings and the output estimate (settings_panel.cpp).
    void _build_output_card(QVBoxLayout* parent);
    void _build_output_info_card(QGridLayout* grid);

    // Starting a conversion and following it (conversion_run.cpp).
    void _build_start_card(QVBoxLayout* parent);
    void _build_progress_card(QGridLayout* grid);
    void _build_log_card(QGridLayout* grid);

    // The result loop and the frame strip (result_preview.cpp).
    void _build_output_preview(QGridLayout* grid);
    void _build_frame_strip(QGridLayout* grid);
    void _play_result_tick();
    void _set_empty_checker_preview();
};

}  // namespace cliptile
