// The window's keys: the shortcuts of the buttons used most.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>

#include "app/sprite_sheet_app.h"

namespace cliptile {

namespace {

// Whether the widget with the keyboard focus takes typed text, where a plain key is meant for it.
// Such boxes claim those keys before any shortcut already; this covers the keys they would not.
bool typing_in(const QWidget* focus) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(focus)) {
        return !edit->isReadOnly();
    }
    if (const auto* edit = qobject_cast<const QTextEdit*>(focus)) {
        return !edit->isReadOnly();
    }
    return qobject_cast<const QAbstractSpinBox*>(focus) != nullptr;
}

}  // namespace

void SpriteSheetQtApp::_install_shortcuts() {
    const auto add = [this](const QKeySequence& keys, bool plain_key,
                            std::function<void()> action) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this,
                [this, plain_key, action = std::move(action)] {
                    if (!plain_key || !typing_in(QApplication::focusWidget())) {
                        action();
                    }
                });
    };
    add(QKeySequence(Qt::CTRL | Qt::Key_O), false, [this] { video_part._choose_video(); });
    add(QKeySequence(Qt::Key_Space), true, [this] {
        if (video_part.video_playing) {
            video_part._stop_video();
        } else {
            video_part._play_video();
        }
    });
    add(QKeySequence(Qt::Key_Left), true, [this] { video_part._jump_time(-JUMP_SECONDS); });
    add(QKeySequence(Qt::Key_Right), true, [this] { video_part._jump_time(JUMP_SECONDS); });
    add(QKeySequence(Qt::Key_I), true, [this] { video_part._set_trim_start(); });
    add(QKeySequence(Qt::Key_O), true, [this] { video_part._set_trim_end(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_S), false, [this] {
        if (character_part.character) {
            character_part._save_character();
        }
    });
    // The key beside the letters and the one on the number pad.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        add(keys, false, [this] {
            // As the button would: not while a run is under way.
            if (run_part.start_btn->isEnabled()) {
                run_part._start_convert();
            }
        });
    }
}

}  // namespace cliptile
