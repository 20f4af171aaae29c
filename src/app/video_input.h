// The window's video input: the video card of the sidebar, the input preview card with its
// playback and live key preview, and the range to convert with its two time boxes, which sit in
// the output settings card.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPoint>
#include <QString>
#include <opencv2/core.hpp>

#include "cliptile/chroma.h"
#include "cliptile/config.h"
#include "cliptile/frame_reader.h"

#include "app/key_preview.h"
#include "app/widgets.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QSlider;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace cliptile {

class DropPanel;
class FrameReadAhead;

// How far ◀ and ▶ (and the Left and Right keys) move the time slider, in seconds.
inline constexpr double JUMP_SECONDS = 0.2;

// Owns the chosen video, its reader, the preview's frame, playback, the range and the key
// preview, and the widgets that show them. It asks the settings for the sampling rate and the
// keying (the two functions below, which the window sets) and tells what changed through its
// signals. Lives on the GUI thread; every action reports what the user must know in a message
// box of its own.
class VideoInput : public QObject {
    Q_OBJECT

  public:
    // `window` is the parent of the dialogs; `show_message` shows the message boxes.
    VideoInput(QWidget* window, const ShowMessage& show_message);
    // Stops playback's read-ahead and waits for the keying under way.
    ~VideoInput() override;

    // What the settings have chosen: the sampling rate in frames per second (0 takes every
    // frame) and the keying. Set by the window before the cards are built.
    std::function<int()> sample_fps;
    std::function<KeySettings()> key_settings;

    // The cards: the video card into the sidebar, the two time boxes with the video's length
    // into the output settings card's body, the input preview into the grid's top left.
    void _build_video_card(QVBoxLayout* parent);
    void _build_range_fields(QVBoxLayout* body);
    void _build_input_preview(QGridLayout* grid);

    // The chosen video file.
    std::optional<std::filesystem::path> video_path;
    // The preview's own reader of the chosen video. When another video cannot be opened, the
    // previous reader stays here, released.
    std::optional<FrameReader> capture;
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
    // The position (from 0) of the frame that the preview's reader read last, when its frame
    // counter agrees (FrameReader::last_read()); -1 when unknown.
    long long capture_frame = -1;
    // During playback, the frame of the next tick, read on a thread of its own; nothing when
    // playback is off.
    std::unique_ptr<FrameReadAhead> read_ahead;
    // Each timeout runs _play_video_tick. Stopped until playback starts.
    QTimer* play_timer;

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
    // In the output settings card: the range as text, and the video's length.
    QLineEdit* trim_start_edit = nullptr;
    QLineEdit* trim_end_edit = nullptr;
    QLabel* trim_duration_label = nullptr;

    // Choosing, loading and clearing the video.
    // Asks for a video file; a chosen one goes to _set_video.
    void _choose_video();
    // Takes `path` as the video when its suffix is one of the supported ones (any letter case):
    // tells video_chosen and loads it. Otherwise warns and changes nothing.
    void _set_video(const QString& path);
    // Opens `path` for the preview and shows its facts, its first frame and the whole video as the
    // range. A video that cannot be opened is reported; the previous reader is then released but
    // kept, and the previous video's facts and range stay on show.
    void _load_video(const std::filesystem::path& path);
    // Forgets the video, stops playback and brings back the cards' initial texts. The slider, the
    // settings and the estimate stay as they are.
    void _clear_video();
    // Opens the folder of the chosen video in the file manager, if the video still exists.
    void _open_video_folder();

    // The preview.
    // Shows the frame at `seconds` (clamped to the video) fitted into the input preview. Without a
    // reader, or when the frame cannot be read, the picture stays as it is.
    void _render_video_frame(double seconds);
    // The time at the slider's position; 0 without a video of some length.
    double _current_seconds();
    // Shows the frame at slider position `value` and refreshes the information lines; does nothing
    // without a reader or a video of some length.
    void _scrub_video(int value);
    // Moves the slider by `delta` seconds within the video; the move is cut down to whole slider
    // units.
    void _jump_time(double delta);
    // Starts (or restarts) playback, if a reader is held.
    void _play_video();
    void _stop_video();
    // While playback is on, moves the slider on by 1 / min(fps, 24) s of video, wrapping from
    // past 1000 to 0. The part of a slider unit that the slider cannot move is carried to the
    // next tick, so that playback keeps the video's own speed; a tick of a long video may move
    // no unit at all. Starting playback and moving the slider otherwise drop the carry.
    void _play_video_tick();
    // Draws the frame on show again at the preview's size.
    void _redraw();

    // The range.
    // The slider's time becomes the start, at most the end.
    void _set_trim_start();
    // The slider's time becomes the end, at least the start. An end of 0 means the whole video.
    void _set_trim_end();
    // Takes the range typed into the two time boxes, clamped to the video; an end before the
    // start becomes the start. A text that cannot be read changes nothing. `show_errors` says
    // whether both cases are reported in a warning. Does nothing without a video of some length.
    void _apply_trim_edits(bool show_errors = true);
    // Takes `start` to `end` (seconds; an end of 0 is the end of the video) as the range, as if
    // typed into the time boxes.
    void _set_range(double start, double end);
    // Refreshes the time label, the range label and the information line, then tells
    // estimate_changed.
    void _update_video_info();
    // The end of the range in seconds: trim_end, or the video's length when that is 0.
    double _effective_trim_end() const;
    // The frames a conversion would sample from the range: at the sampling rate, or at the
    // video's rate when the sampling rate is 0.
    long long _frame_estimate() const;

    // The live key preview.
    // Turns the key preview on or off and shows the frame at the slider accordingly; while it is
    // on, the preview's tooltip tells that a click picks the key colour.
    void _toggle_key_preview(bool on);
    // While the key preview is on, asks for the frame at preview_frame_time keyed with the
    // current settings (key_preview.h), so the window never waits for a frame. A colour key keeps
    // the last picture on show until the new one arrives; the AI remover, which takes seconds,
    // shows "抠像预览计算中…" meanwhile and keys each frame once, whatever else changes.
    void _refresh_key_preview();
    // Takes the colour of the video frame's own pixel under `position` (a point of the input
    // preview) and tells key_color_picked. Only while the key preview is on, a colour key is
    // chosen and the point lies on the picture.
    void _pick_key_color(QPoint position);

    // As the window closes: stops playback, releases the reader and forgets the key preview.
    void _close();

  Q_SIGNALS:
    // A video file of a supported kind was chosen; it is loaded right after.
    void video_chosen(const std::filesystem::path& file);
    // The video, the range or the sampling rate changed, and with them the frames a conversion
    // would sample.
    void estimate_changed();
    // The user picked this colour from the frame as the key colour.
    void key_color_picked(cliptile::RgbColor color);

  private:
    // Lets a left click on the time slider's track move it to the place clicked.
    void _let_slider_jump_to_clicks();
    // The slider position a playback tick from `value` moves to, with `carry` units left from the
    // ticks before, and the units then left.
    std::pair<int, double> _next_tick(int value, double carry) const;
    // The position of the frame at slider position `value`.
    long long _frame_at(int value) const;
    // Shows a keyed frame the key preview made, while it is on.
    void _show_keyed(const cv::Mat& frame, const cv::Mat& picture, const QString& failure);

    QWidget* const window_;
    const ShowMessage& show_message;
    // The video file loaded last, which playback's read-ahead and the key preview read.
    std::filesystem::path loaded_video;
    // The part of a slider unit that playback's ticks have not moved yet, and whether the slider
    // is being moved by a tick.
    double play_carry = 0.0;
    bool play_ticking = false;
    KeyPreview key_preview;
};

}  // namespace cliptile
