// Fixtures shared by the window's tests: the message boxes a window would show, the modal dialogs
// it opens, and its buttons found by their texts.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <opencv2/imgproc.hpp>

#include "app/sprite_sheet_app.h"

namespace cliptile::testing {

// One message box that the window would have shown.
struct Message {
    MessageKind kind;
    QString title;
    QString text;
    friend bool operator==(const Message&, const Message&) = default;
};

// Makes `window` record its message boxes instead of showing them; returns the record, in order.
inline std::shared_ptr<std::vector<Message>> record_messages(SpriteSheetQtApp& window) {
    auto shown = std::make_shared<std::vector<Message>>();
    window.show_message = [shown](MessageKind kind, const QString& title, const QString& text) {
        shown->push_back({kind, title, text});
    };
    return shown;
}

// Once the event loop runs, hands the modal dialog of type `Dialog` that is open then to `answer`,
// which must close it. Call it right before the action that opens the dialog; the result turns
// true once a dialog has been answered, and stays false when none of that type opened.
template <typename Dialog>
std::shared_ptr<bool> answer_next_dialog(std::function<void(Dialog&)> answer) {
    auto answered = std::make_shared<bool>(false);
    QTimer::singleShot(0, [answer = std::move(answer), answered] {
        if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            *answered = true;
            answer(*dialog);
        }
    });
    return answered;
}

// The button of `window` that reads `text`; the first one when several do.
inline QAbstractButton* button_of(SpriteSheetQtApp& window, const QString& text) {
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// The picture that `label` shows, as 8-bit BGRA (a copy). Link opencv_imgproc to use it.
inline cv::Mat picture_bgra(const QLabel* label) {
    const QImage image = label->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
    const cv::Mat rgba(image.height(), image.width(), CV_8UC4,
                       const_cast<uchar*>(image.constBits()),
                       static_cast<std::size_t>(image.bytesPerLine()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    return bgra;
}

}  // namespace cliptile::testing
