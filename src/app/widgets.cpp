// The small widget factories every card builder uses, and the wheel guard of the boxes they make.
#include "app/widgets.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace cliptile {

namespace {

// Lets a box take the wheel only while it has the keyboard focus. Otherwise the event is left
// unaccepted, so Qt hands it on to the parents and the scroll area around the box scrolls.
class WheelNeedsFocus : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel && !static_cast<QWidget*>(watched)->hasFocus()) {
            event->ignore();
            return true;
        }
        return false;
    }
};

}  // namespace

void _keep_wheel_for_scrolling(QWidget& window) {
    auto* guard = new WheelNeedsFocus(&window);
    QList<QWidget*> boxes;
    for (QComboBox* box : window.findChildren<QComboBox*>()) {
        boxes << box;
    }
    for (QAbstractSpinBox* box : window.findChildren<QAbstractSpinBox*>()) {
        boxes << box;
    }
    for (QWidget* box : boxes) {
        // Not Qt::WheelFocus, which would hand the box the focus on the first turn of the wheel.
        box->setFocusPolicy(Qt::StrongFocus);
        box->installEventFilter(guard);
    }
}

std::pair<QFrame*, QVBoxLayout*> _card(const QString& title) {
    auto* card = new QFrame();
    card->setObjectName("Card");
    auto* body = new QVBoxLayout(card);
    body->setContentsMargins(16, 14, 16, 14);
    body->setSpacing(10);
    auto* title_label = new QLabel(title);
    title_label->setObjectName("CardTitle");
    body->addWidget(title_label);
    return {card, body};
}

QVBoxLayout* _field(const QString& label, QWidget* widget) {
    auto* field = new QVBoxLayout();
    field->setSpacing(6);
    field->addWidget(_muted(label));
    field->addWidget(widget);
    return field;
}

QHBoxLayout* _row_of(QLayout* left, QLayout* right) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    row->addLayout(left, 1);
    row->addLayout(right, 1);
    return row;
}

QVBoxLayout* _field_with_button(const QString& label, QWidget* widget, const QString& button_text,
                                std::function<void()> action) {
    auto* field = new QVBoxLayout();
    field->setSpacing(6);
    field->addWidget(_muted(label));
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(widget, 1);
    row->addWidget(_button(button_text, std::move(action)));
    field->addLayout(row);
    return field;
}

QPushButton* _button(const QString& text, std::function<void()> action,
                     const QString& object_name) {
    auto* button = new QPushButton(text);
    if (!object_name.isEmpty()) {
        button->setObjectName(object_name);
    }
    QObject::connect(button, &QPushButton::clicked, button,
                     [action = std::move(action)] { action(); });
    return button;
}

QComboBox* _combo(const QStringList& values, const QString& current) {
    auto* combo = new QComboBox();
    combo->addItems(values);
    combo->setCurrentText(current);
    return combo;
}

QSpinBox* _spin(int low, int high, int value) {
    auto* spin = new QSpinBox();
    spin->setRange(low, high);
    spin->setValue(value);
    return spin;
}

QLabel* _muted(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName("Muted");
    return label;
}

QLabel* _chip(const QString& text) {
    auto* chip = new QLabel(text);
    chip->setStyleSheet("background:#17243a;color:#dce8f7;border-radius:6px;padding:7px 10px;");
    return chip;
}

}  // namespace cliptile
