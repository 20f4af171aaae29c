// The live key preview of the input preview card: the frame at the slider keyed with the current
// settings by the conversion's own keying, over the result preview's checkerboard, and the key
// colour picked from the frame by a click.
#include <exception>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMetaObject>
#include <QStyle>
#include <QThreadPool>
#include <opencv2/imgproc.hpp>

#include "cliptile/chroma.h"
#include "cliptile/image.h"

#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"

namespace cliptile {

namespace {

const char* const KEYING_TEXT = "抠像预览计算中…";
const char* const PICK_HINT = "抠像预览开启时，点击画面可吸取该处颜色作为自定义抠像色";

// The size of the picture of a frame of `frame_size` in a label of `label_size`: as large as
// fits, with the frame's aspect ratio, as the plain preview scales it.
QSize picture_size(const cv::Mat& frame, QSize label_size) {
    return QSize(frame.cols, frame.rows).scaled(label_size, Qt::KeepAspectRatio);
}

}  // namespace

void SpriteSheetQtApp::_show_preview_frame() {
    if (preview_frame.empty()) {
        return;
    }
    if (key_preview_check->isChecked()) {
        _refresh_key_preview();
        return;
    }
    cv::Mat rgb;
    cv::cvtColor(preview_frame, rgb, cv::COLOR_BGR2RGB);
    input_preview->setPixmap(_pixmap_from_rgb(rgb).scaled(
        input_preview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void SpriteSheetQtApp::_toggle_key_preview(bool on) {
    input_preview->setToolTip(on ? PICK_HINT : QString());
    // A failure of the keying is shown as text, which may be long.
    input_preview->setWordWrap(on);
    if (!on) {
        _forget_key_preview();
    }
    _show_preview_frame();
}

void SpriteSheetQtApp::_refresh_key_preview() {
    if (key_preview_check == nullptr || !key_preview_check->isChecked() || preview_frame.empty()) {
        return;
    }
    KeyPreviewRequest request{.video = video_loads,
                              .time = preview_frame_time,
                              .settings = _read_key_settings(),
                              .size = picture_size(preview_frame, input_preview->size()),
                              .frame = preview_frame};
    const bool ai_mode = request.settings.mode == BackgroundMode::rembg;
    if (ai_mode) {
        // Nothing but the frame changes what the AI remover makes of it.
        request.settings = KeySettings{.mode = BackgroundMode::rembg};
    }
    if (request.same_keying(key_preview_latest) && request.size == key_preview_latest.size) {
        return;  // already shown, or on its way
    }
    request.number = key_preview_latest.number + 1;
    key_preview_latest = request;
    if (ai_mode && !request.same_keying(key_preview_keyed_for)) {
        input_preview->setText(KEYING_TEXT);
    }
    if (key_preview_busy) {
        key_preview_waiting = std::move(request);
        return;
    }
    _start_key_preview(std::move(request));
}

void SpriteSheetQtApp::_start_key_preview(KeyPreviewRequest request) {
    key_preview_busy = true;
    cv::Mat keyed = request.same_keying(key_preview_keyed_for) ? key_preview_keyed : cv::Mat();
    key_preview_pool->start([this, request = std::move(request), keyed]() mutable {
        cv::Mat picture;
        QString failure;
        try {
            if (keyed.empty()) {
                cv::Mat bgra;
                cv::cvtColor(request.frame, bgra, cv::COLOR_BGR2BGRA);
                keyed = remove_background(bgra, request.settings);
            }
            const cv::Size size(request.size.width(), request.size.height());
            picture = _checker_image(size.width, size.height);
            composite_over(picture, resize_lanczos(keyed, size), {0, 0});
        } catch (const std::exception& caught) {
            failure = qtext(caught.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, request = std::move(request), keyed, picture, failure] {
                _on_key_preview_ready(request, keyed, picture, failure);
            },
            Qt::QueuedConnection);
    });
}

void SpriteSheetQtApp::_on_key_preview_ready(const KeyPreviewRequest& request, const cv::Mat& keyed,
                                             const cv::Mat& picture, const QString& failure) {
    key_preview_busy = false;
    if (!keyed.empty()) {
        key_preview_keyed = keyed;
        key_preview_keyed_for = request;
        key_preview_keyed_for.frame = cv::Mat();
    }
    const KeyPreviewRequest& latest = key_preview_latest;
    // While the slider is dragged, a colour key shows each frame it finishes, a little behind;
    // the AI remover's result is shown only for the frame still asked for.
    const bool colour_keys = request.settings.mode != BackgroundMode::rembg &&
                             latest.settings.mode != BackgroundMode::rembg;
    const bool wanted = !latest.frame.empty() && (request.number == latest.number ||
                                                  (colour_keys && request.video == latest.video));
    if (key_preview_check->isChecked() && wanted) {
        if (!failure.isEmpty()) {
            input_preview->setText(failure);
        } else {
            input_preview->setPixmap(_pixmap_from_pil(picture));
        }
    }
    if (key_preview_waiting) {
        KeyPreviewRequest next = std::move(*key_preview_waiting);
        key_preview_waiting.reset();
        _start_key_preview(std::move(next));
    }
}

void SpriteSheetQtApp::_forget_key_preview() {
    key_preview_waiting.reset();
    // Asks for nothing, under a new number, so that no keying under way is shown.
    KeyPreviewRequest nothing;
    nothing.number = key_preview_latest.number + 1;
    key_preview_latest = nothing;
}

void SpriteSheetQtApp::_pick_key_color(QPoint position) {
    if (!key_preview_check->isChecked() || preview_frame.empty() ||
        _read_key_settings().mode == BackgroundMode::rembg) {
        return;
    }
    const QPixmap shown = input_preview->pixmap();
    if (shown.isNull()) {
        return;
    }
    // Where the label draws its picture, and the frame's pixel under the point.
    const QRect picture = QStyle::alignedRect(layoutDirection(), input_preview->alignment(),
                                              shown.size(), input_preview->contentsRect());
    if (!picture.contains(position)) {
        return;
    }
    const int x = static_cast<int>(static_cast<long long>(position.x() - picture.x()) *
                                   preview_frame.cols / picture.width());
    const int y = static_cast<int>(static_cast<long long>(position.y() - picture.y()) *
                                   preview_frame.rows / picture.height());
    const cv::Vec3b bgr = preview_frame.at<cv::Vec3b>(y, x);
    custom_color = {bgr[2], bgr[1], bgr[0]};
    bg_combo->setCurrentText("自定义颜色");
    // Already custom, the box does not change; the colour did.
    _refresh_key_preview();
}

}  // namespace cliptile
