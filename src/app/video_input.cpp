// The video input part: the video card, the input preview card with playback and the key
// preview, and the range.
#include "app/video_input.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QResizeEvent>
#include <QSizePolicy>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "cliptile/errors.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"

#include "app/drop_panel.h"
#include "app/pictures.h"
#include "app/qt_text.h"
#include "app/read_ahead.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The texts the video card and the input preview card start with, and show again once the video
// is cleared.
const char* const NO_VIDEO_NAME = "尚未选择视频";
const char* const NO_VIDEO_META = "支持 mp4 / mov / avi / webm，可拖拽";
const char* const NO_VIDEO_PREVIEW = "选择视频后显示原始画面";
const char* const NO_SIZE = "--";
const char* const NO_FPS = "-- FPS";
const char* const NO_TIME = "00:00:00.000 / 00:00:00.000";
const char* const NO_RANGE = "00:00:00.000        开始时间        结束时间        00:00:00.000";
const char* const NO_INFO = "分辨率：--  |  FPS：--  |  时长：--  |  帧数：--";
const char* const ZERO_TIME = "00:00:00.000";
const char* const NO_DURATION = "视频总时长：--";

// Playback draws a frame every 42 ms and moves the video on by 1 / min(fps, 24) s a tick: one
// frame a tick of a video of up to 24 frames a second, and about the video's own speed, since 24
// ticks take 1.008 s.
constexpr int PLAY_INTERVAL_MS = 42;
constexpr double PLAY_FPS_CAP = 24.0;

const char* const KEYING_TEXT = "抠像预览计算中…";
const char* const PICK_HINT = "抠像预览开启时，点击画面可吸取该处颜色作为自定义抠像色";

QString time_text(double seconds) {
    return qtext(_format_time(seconds));
}

QString fixed(double value, int decimals) {
    return qtext(format_fixed(value, decimals));
}

// A count reported by the capture as an integer, truncated toward zero; a report that is no
// count at all (negative, not a number, too large) counts as 0.
int reported_count(double value) {
    if (!(value >= 0.0 && value < static_cast<double>(INT_MAX))) {
        return 0;
    }
    return static_cast<int>(value);
}

// The input preview. The frame it shows is drawn at its size, so it asks for no more than its
// minimum size: a picture drawn for a larger window must not hold the card at that size once the
// window shrinks, nor does a wrapped text make it taller. It still takes whatever room its card
// has to spare. A left click on it goes to `clicked`, with the point in the label's coordinates,
// and a change of its size to `resized`.
class PreviewLabel : public QLabel {
  public:
    using QLabel::QLabel;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSizeHint() const override { return minimumSize(); }
    bool hasHeightForWidth() const override { return false; }

    std::function<void(QPoint)> clicked;
    // Called after the label's size changed.
    std::function<void()> resized;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        if (resized) {
            resized();
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && clicked) {
            clicked(event->position().toPoint());
        }
        QLabel::mousePressEvent(event);
    }
};

// A left click on a slider's track moves the handle there at once, rather than a page towards it.
class JumpToClickStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_Slider_AbsoluteSetButtons) {
            return Qt::LeftButton;
        }
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

}  // namespace

VideoInput::VideoInput(QWidget* window, const ShowMessage& show_message)
    : play_timer(new QTimer(this)), window_(window), show_message(show_message) {
    // A coarse timer may fire each tick a few per cent late, which playback would add up.
    play_timer->setTimerType(Qt::PreciseTimer);
    connect(play_timer, &QTimer::timeout, this, &VideoInput::_play_video_tick);
    connect(&key_preview, &KeyPreview::keyed, this, &VideoInput::_show_keyed);
}

VideoInput::~VideoInput() = default;

void VideoInput::_build_video_card(QVBoxLayout* parent) {
    auto [card, body] = _card("1. 选择视频");

    drop_panel = new DropPanel();
    drop_panel->setObjectName("Inner");
    drop_panel->setMinimumHeight(74);
    connect(drop_panel, &DropPanel::fileDropped, this, &VideoInput::_set_video);
    auto* panel_row = new QHBoxLayout(drop_panel);
    panel_row->setContentsMargins(0, 0, 10, 0);
    panel_row->setSpacing(10);

    auto* badge = new QLabel("▧");
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(56, 56);
    badge->setStyleSheet("background:#7c3aed;font-size:24px;font-weight:900;border-radius:6px;");
    panel_row->addWidget(badge);

    auto* names = new QVBoxLayout();
    names->setSpacing(4);
    file_name_label = new QLabel(NO_VIDEO_NAME);
    file_name_label->setStyleSheet("font-weight:800;");
    file_name_label->setWordWrap(true);
    names->addWidget(file_name_label);
    file_meta_label = _muted(NO_VIDEO_META);
    file_meta_label->setWordWrap(true);
    names->addWidget(file_meta_label);
    panel_row->addLayout(names, 1);

    QPushButton* clear = _button(
        "×", [this] { _clear_video(); }, "Flat");
    clear->setFixedWidth(32);
    clear->setToolTip("清空当前视频");
    panel_row->addWidget(clear);
    body->addWidget(drop_panel);

    auto* buttons = new QHBoxLayout();
    QPushButton* choose = _button(
        "选择视频文件", [this] { _choose_video(); }, "Primary");
    choose->setToolTip("选择视频文件（Ctrl+O）");
    buttons->addWidget(choose, 1);
    buttons->addWidget(_button("打开文件夹", [this] { _open_video_folder(); }), 1);
    body->addLayout(buttons);

    parent->addWidget(card);
}

void VideoInput::_build_range_fields(QVBoxLayout* body) {
    trim_start_edit = new QLineEdit(ZERO_TIME);
    trim_end_edit = new QLineEdit(ZERO_TIME);
    body->addLayout(
        _row_of(_field("开始时间", trim_start_edit), _field("结束时间", trim_end_edit)));
    trim_duration_label = new QLabel(NO_DURATION);
    trim_duration_label->setObjectName("Tiny");
    body->addWidget(trim_duration_label);
    connect(trim_start_edit, &QLineEdit::editingFinished, this, [this] { _apply_trim_edits(); });
    connect(trim_end_edit, &QLineEdit::editingFinished, this, [this] { _apply_trim_edits(); });
}

void VideoInput::_build_input_preview(QGridLayout* grid) {
    auto [card, body] = _card("原始视频预览（输入）");

    auto* chips = new QHBoxLayout();
    chips->addStretch();
    source_size_chip = _chip(NO_SIZE);
    chips->addWidget(source_size_chip);
    source_fps_chip = _chip(NO_FPS);
    chips->addWidget(source_fps_chip);
    body->addLayout(chips);

    auto* preview = new PreviewLabel(NO_VIDEO_PREVIEW);
    preview->clicked = [this](QPoint position) { _pick_key_color(position); };
    // The keyed picture follows the card's size; the plain one is redrawn with the window's.
    preview->resized = [this] { _refresh_key_preview(); };
    input_preview = preview;
    input_preview->setObjectName("Preview");
    input_preview->setAlignment(Qt::AlignCenter);
    input_preview->setMinimumHeight(PREVIEW_MIN_HEIGHT);
    input_preview->setMinimumWidth(0);
    input_preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    body->addWidget(input_preview, 1);

    time_slider = new QSlider(Qt::Horizontal);
    time_slider->setRange(0, 1000);
    connect(time_slider, &QSlider::valueChanged, this, &VideoInput::_scrub_video);
    _let_slider_jump_to_clicks();
    body->addWidget(time_slider);

    // Each button's tooltip names its key (keyboard.cpp).
    const auto with_tip = [](QPushButton* button, const QString& tip) {
        button->setToolTip(tip);
        return button;
    };
    const QString play_tip = "播放预览（空格键播放或停止）";
    auto* controls = new QHBoxLayout();
    controls->addWidget(
        with_tip(_button("◀", [this] { _jump_time(-JUMP_SECONDS); }), "后退 0.2 秒（←）"));
    controls->addWidget(with_tip(_button("播放片段", [this] { _play_video(); }), play_tip));
    controls->addWidget(
        with_tip(_button("▶", [this] { _jump_time(JUMP_SECONDS); }), "前进 0.2 秒（→）"));
    key_preview_check = new QCheckBox("抠像预览");
    connect(key_preview_check, &QCheckBox::toggled, this, &VideoInput::_toggle_key_preview);
    controls->addWidget(key_preview_check);
    controls->addStretch();
    current_time_label = _muted(NO_TIME);
    controls->addWidget(current_time_label);
    body->addLayout(controls);

    auto* trim_buttons = new QHBoxLayout();
    trim_buttons->addWidget(
        with_tip(_button("设为开始", [this] { _set_trim_start(); }), "当前时间设为开始（I）"), 1);
    trim_buttons->addWidget(
        with_tip(_button("设为结束", [this] { _set_trim_end(); }), "当前时间设为结束（O）"), 1);
    trim_buttons->addWidget(with_tip(_button("播放片段", [this] { _play_video(); }), play_tip), 1);
    trim_buttons->addWidget(
        with_tip(_button("停止", [this] { _stop_video(); }), "停止播放（空格键）"), 1);
    body->addLayout(trim_buttons);

    auto* range_row = new QHBoxLayout();
    trim_range_label = new QLabel(NO_RANGE);
    trim_range_label->setObjectName("Tiny");
    range_row->addWidget(trim_range_label);
    body->addLayout(range_row);

    video_info = _muted(NO_INFO);
    video_info->setWordWrap(true);
    video_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body->addWidget(video_info);

    grid->addWidget(card, 0, 0);
}

void VideoInput::_choose_video() {
    const QString path = QFileDialog::getOpenFileName(
        window_, "选择视频", QString(), "Video (*.mp4 *.mov *.avi *.webm);;All files (*.*)");
    if (!path.isEmpty()) {
        _set_video(path);
    }
}

void VideoInput::_set_video(const QString& path) {
    const fs::path file = to_path(path);
    if (!is_supported_video(file)) {
        show_message(MessageKind::warning, "格式不支持", "请使用 mp4、mov、avi 或 webm 视频文件。");
        return;
    }
    video_path = file;
    file_name_label->setText(path_text(file.filename()));
    Q_EMIT video_chosen(file);
    _load_video(file);
}

void VideoInput::_load_video(const fs::path& path) {
    if (capture) {
        // A video that cannot be opened leaves this capture held, released.
        capture->release();
    }
    FrameReader opened(path);
    if (!opened.isOpened()) {
        show_message(MessageKind::critical, "视频无法读取",
                     "请确认视频文件没有损坏，并且格式受支持。");
        return;
    }
    capture.emplace(std::move(opened));
    capture_frame = -1;
    read_ahead.reset();
    ++video_loads;
    loaded_video = path;

    video_frames = reported_count(capture->frame_count());
    const double fps = capture->fps();
    video_fps = fps > 0.0 ? fps : 30.0;
    video_width = reported_count(capture->width());
    video_height = reported_count(capture->height());
    video_duration = video_frames != 0 ? video_frames / video_fps : 0.0;

    trim_start = 0.0;
    trim_end = video_duration;
    trim_start_edit->setText(time_text(trim_start));
    trim_end_edit->setText(time_text(trim_end));
    trim_duration_label->setText("视频总时长：" + time_text(video_duration));

    const QString size = QString("%1x%2").arg(video_width).arg(video_height);
    const QString fps_text = fixed(video_fps, 0) + " FPS";
    source_size_chip->setText(size);
    source_fps_chip->setText(fps_text);
    std::error_code size_error;
    const std::uintmax_t bytes = fs::file_size(path, size_error);
    const double megabytes = size_error ? 0.0 : static_cast<double>(bytes) / 1024.0 / 1024.0;
    file_meta_label->setText(size + "  |  " + fixed(video_duration, 2) + "s  |  " + fps_text +
                             "  |  " + fixed(megabytes, 1) + " MB");

    time_slider->setValue(0);
    _render_video_frame(0.0);
    _update_video_info();
}

void VideoInput::_clear_video() {
    _stop_video();
    if (capture) {
        capture->release();
    }
    capture.reset();
    preview_frame.release();
    ++video_loads;
    loaded_video.clear();
    key_preview.forget();
    video_path.reset();
    video_frames = 0;
    video_duration = 0.0;
    trim_start = 0.0;
    trim_end = 0.0;

    trim_start_edit->setText(ZERO_TIME);
    trim_end_edit->setText(ZERO_TIME);
    trim_duration_label->setText(NO_DURATION);
    current_time_label->setText(NO_TIME);
    trim_range_label->setText(NO_RANGE);
    source_size_chip->setText(NO_SIZE);
    source_fps_chip->setText(NO_FPS);
    file_name_label->setText(NO_VIDEO_NAME);
    file_meta_label->setText(NO_VIDEO_META);
    input_preview->clear();
    input_preview->setText(NO_VIDEO_PREVIEW);
    video_info->setText(NO_INFO);
}

void VideoInput::_open_video_folder() {
    std::error_code ignored;
    if (!video_path || !fs::exists(*video_path, ignored)) {
        return;
    }
    const fs::path folder = fs::absolute(*video_path, ignored).parent_path();
    QDesktopServices::openUrl(QUrl::fromLocalFile(path_text(folder)));
}

void VideoInput::_render_video_frame(double seconds) {
    if (!capture) {
        return;
    }
    const double time = std::clamp(seconds, 0.0, std::max(0.0, video_duration));
    if (key_preview_check->isChecked()) {
        // The key preview reads the frame itself, off the GUI thread.
        preview_frame_time = time;
        _refresh_key_preview();
        return;
    }
    const long long target = std::llround(time * video_fps);
    // Playback takes its frames from the read-ahead, which reads the next tick's frame while the
    // GUI waits for that tick. The frames it was not asked for (the first tick, a jump of the
    // slider) are read here.
    std::optional<cv::Mat> read_ahead_frame;
    if (video_playing) {
        const long long next = _frame_at(_next_tick(time_slider->value(), play_carry).first);
        if (read_ahead) {
            read_ahead_frame = read_ahead->take(target, next);
        } else {
            read_ahead = std::make_unique<FrameReadAhead>(loaded_video, next);
        }
    }
    const cv::Mat frame = read_ahead_frame ? *read_ahead_frame : capture->read_frame(target);
    capture_frame = capture->last_read();
    if (frame.empty()) {
        return;
    }
    preview_frame = frame;
    preview_frame_time = time;
    input_preview->setPixmap(pixmap_from_bgr(frame).scaled(
        input_preview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void VideoInput::_redraw() {
    if (capture) {
        _render_video_frame(_current_seconds());
    }
}

double VideoInput::_current_seconds() {
    if (video_duration == 0.0) {
        return 0.0;
    }
    return time_slider->value() / 1000.0 * video_duration;
}

void VideoInput::_scrub_video(int value) {
    if (!play_ticking) {
        play_carry = 0.0;  // moved by hand: playback goes on from here afresh
    }
    if (!capture || video_duration <= 0.0) {
        return;
    }
    _render_video_frame(value / 1000.0 * video_duration);
    _update_video_info();
}

void VideoInput::_jump_time(double delta) {
    if (video_duration <= 0.0) {
        return;
    }
    const double time = std::clamp(_current_seconds() + delta, 0.0, video_duration);
    time_slider->setValue(static_cast<int>(time / video_duration * 1000.0));
}

void VideoInput::_play_video() {
    if (!capture) {
        return;
    }
    video_playing = true;
    play_carry = 0.0;
    play_timer->start(PLAY_INTERVAL_MS);
}

void VideoInput::_stop_video() {
    video_playing = false;
    play_timer->stop();
    read_ahead.reset();
}

void VideoInput::_play_video_tick() {
    if (!video_playing || video_duration <= 0.0) {
        return;
    }
    const auto [next, carry] = _next_tick(time_slider->value(), play_carry);
    play_carry = carry;
    play_ticking = true;
    time_slider->setValue(next);
    play_ticking = false;
}

std::pair<int, double> VideoInput::_next_tick(int value, double carry) const {
    // Kept below 1001 before the cut to whole units, so that a very short video cannot overflow.
    const double units =
        std::min(1001.0, 1000.0 / video_duration / std::min(video_fps, PLAY_FPS_CAP)) + carry;
    // Units short of a whole one by no more than the rounding of the sums count as whole, so
    // that ticks whose steps add up to whole units land on them.
    const double whole = std::floor(units + 1e-9);
    const int next = value + static_cast<int>(whole);
    return {next > 1000 ? 0 : next, std::max(0.0, units - whole)};
}

long long VideoInput::_frame_at(int value) const {
    return std::llround(value / 1000.0 * video_duration * video_fps);
}

void VideoInput::_set_trim_start() {
    trim_start = std::min(_current_seconds(), _effective_trim_end());
    trim_start_edit->setText(time_text(trim_start));
    _update_video_info();
}

void VideoInput::_set_trim_end() {
    trim_end = std::max(_current_seconds(), trim_start);
    trim_end_edit->setText(time_text(trim_end));
    _update_video_info();
}

void VideoInput::_apply_trim_edits(bool show_errors) {
    if (video_duration <= 0.0) {
        return;
    }
    double start = 0.0;
    double end = 0.0;
    try {
        start = _parse_time(trim_start_edit->text().toStdString());
        end = _parse_time(trim_end_edit->text().toStdString());
    } catch (const BadValueError& failure) {
        if (show_errors) {
            show_message(MessageKind::warning, "时间格式错误", qtext(failure.what()));
        }
        return;
    }
    start = std::clamp(start, 0.0, video_duration);
    end = std::clamp(end, 0.0, video_duration);
    if (end < start) {
        if (show_errors) {
            show_message(MessageKind::warning, "时间范围错误", "结束时间必须晚于开始时间。");
        }
        end = start;
    }
    trim_start = start;
    trim_end = end;
    trim_start_edit->setText(time_text(trim_start));
    trim_end_edit->setText(time_text(trim_end));
    _update_video_info();
}

void VideoInput::_set_range(double start, double end) {
    trim_start_edit->setText(time_text(start));
    trim_end_edit->setText(time_text(end != 0.0 ? end : video_duration));
    _apply_trim_edits(false);
}

void VideoInput::_update_video_info() {
    const double current = _current_seconds();
    const double end = _effective_trim_end();
    current_time_label->setText(time_text(current) + " / " + time_text(video_duration));
    const QString gap(8, ' ');
    trim_range_label->setText(ZERO_TIME + gap + "开始 " + time_text(trim_start) + gap + "结束 " +
                              time_text(end) + gap + time_text(video_duration));
    video_info->setText("当前 " + fixed(current, 2) + "s / 总长 " + fixed(video_duration, 2) +
                        "s  |  片段 " + fixed(trim_start, 2) + "s - " + fixed(end, 2) +
                        "s  |  预计抽帧 " + QString::number(_frame_estimate()) + " 张");
    // The fine keyer's screen colour follows the range and the sampling rate.
    _refresh_key_preview();
    Q_EMIT estimate_changed();
}

double VideoInput::_effective_trim_end() const {
    return trim_end != 0.0 ? trim_end : video_duration;
}

long long VideoInput::_frame_estimate() const {
    const double usable = std::max(0.0, _effective_trim_end() - trim_start);
    const int sample = sample_fps();
    return static_cast<long long>(sample > 0 ? usable * sample : usable * video_fps);
}

void VideoInput::_let_slider_jump_to_clicks() {
    auto* style = new JumpToClickStyle();
    // The slider does not own the style it is given.
    style->setParent(time_slider);
    time_slider->setStyle(style);
}

void VideoInput::_toggle_key_preview(bool on) {
    input_preview->setToolTip(on ? PICK_HINT : QString());
    // A failure of the keying is shown as text, which may be long.
    input_preview->setWordWrap(on);
    if (!on) {
        key_preview.forget();
    }
    _render_video_frame(_current_seconds());
}

void VideoInput::_refresh_key_preview() {
    if (key_preview_check == nullptr || !key_preview_check->isChecked() || !capture ||
        !capture->isOpened() || video_width <= 0 || video_height <= 0) {
        return;
    }
    KeyPreviewRequest request{
        .video_path = loaded_video,
        .video = video_loads,
        .time = preview_frame_time,
        .settings = key_settings(),
        .screen_sampling = std::nullopt,
        // As large as fits, with the frame's aspect ratio, as the plain preview scales it.
        .size = QSize(video_width, video_height).scaled(input_preview->size(), Qt::KeepAspectRatio),
    };
    const bool ai_mode = request.settings.mode == BackgroundMode::rembg;
    if (ai_mode) {
        // Nothing but the frame changes what the AI remover makes of it.
        request.settings = KeySettings{.mode = BackgroundMode::rembg};
    } else if (request.settings.matte == MatteMethod::fine && !request.settings.screen &&
               request.settings.mode != BackgroundMode::custom) {
        request.screen_sampling = ScreenSampling{
            .start = trim_start, .end = _effective_trim_end(), .sample_fps = sample_fps()};
    }
    const KeyPreviewRequest& latest = key_preview.latest();
    if (request.same_keying(latest) && request.size == latest.size) {
        return;  // already shown, or on its way
    }
    if (ai_mode && !request.same_keying(latest)) {
        input_preview->setText(KEYING_TEXT);
    }
    key_preview.ask(std::move(request));
}

void VideoInput::_show_keyed(const cv::Mat& frame, const cv::Mat& picture, const QString& failure) {
    if (!key_preview_check->isChecked()) {
        return;
    }
    if (!frame.empty()) {
        preview_frame = frame;
    }
    if (!failure.isEmpty()) {
        input_preview->setText(failure);
    } else if (!picture.empty()) {
        input_preview->setPixmap(pixmap_from_image(picture));
    }
}

void VideoInput::_pick_key_color(QPoint position) {
    if (!key_preview_check->isChecked() || preview_frame.empty() ||
        key_settings().mode == BackgroundMode::rembg) {
        return;
    }
    const QPixmap shown = input_preview->pixmap();
    if (shown.isNull()) {
        return;
    }
    // Where the label draws its picture, and the frame's pixel under the point.
    const QRect picture =
        QStyle::alignedRect(window_->layoutDirection(), input_preview->alignment(), shown.size(),
                            input_preview->contentsRect());
    if (!picture.contains(position)) {
        return;
    }
    const int x = static_cast<int>(static_cast<long long>(position.x() - picture.x()) *
                                   preview_frame.cols / picture.width());
    const int y = static_cast<int>(static_cast<long long>(position.y() - picture.y()) *
                                   preview_frame.rows / picture.height());
    const cv::Vec3b bgr = preview_frame.at<cv::Vec3b>(y, x);
    Q_EMIT key_color_picked(RgbColor{bgr[2], bgr[1], bgr[0]});
}

void VideoInput::_close() {
    _stop_video();
    if (capture) {
        capture->release();
    }
    key_preview.forget();
}

}  // namespace cliptile
