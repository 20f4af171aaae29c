// What every part of the window builds its cards with: the small widget factories, the wheel
// guard of the boxes they make, and the window's message boxes.
#pragma once

#include <functional>
#include <utility>

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace cliptile {

// The least height of the input preview and of the result preview. Both take whatever height
// their cards have to spare; this much lets the grid's three rows fit a window of 1536 x 980,
// thumbnails shown, without scrolling.
inline constexpr int PREVIEW_MIN_HEIGHT = 160;

// The kinds of message box the window shows: hints, input the user can correct, failures, and
// plain notes without an icon.
enum class MessageKind { information, warning, critical, plain };

// Shows one message box and returns once the user has closed it. The window holds the one every
// part shows its boxes with.
using ShowMessage =
    std::function<void(MessageKind kind, const QString& title, const QString& text)>;

// Asks a question in a modal box offering `buttons` and returns the one the user chose; closing
// the box otherwise answers as its Escape button (Cancel or No). The window holds the one every
// part asks with.
using AskQuestion = std::function<QMessageBox::StandardButton(
    const QString& title, const QString& text, QMessageBox::StandardButtons buttons)>;

// Each factory returns a new widget or layout for the caller to place.

// A card frame (object name Card) and its body layout, which already holds the title label.
std::pair<QFrame*, QVBoxLayout*> _card(const QString& title);
// A muted caption above `widget`.
QVBoxLayout* _field(const QString& label, QWidget* widget);
// A row of two fields sharing its width equally.
QHBoxLayout* _row_of(QLayout* left, QLayout* right);
// A muted caption above a row of `widget` (stretched) and a plain button.
QVBoxLayout* _field_with_button(const QString& label, QWidget* widget, const QString& button_text,
                                std::function<void()> action);
// A button that runs `action` when clicked; the object name is set only when given.
QPushButton* _button(const QString& text, std::function<void()> action,
                     const QString& object_name = {});
// A box of `values` in their order with `current` selected.
QComboBox* _combo(const QStringList& values, const QString& current);
QSpinBox* _spin(int low, int high, int value);
QLabel* _muted(const QString& text);
QLabel* _chip(const QString& text);

// Makes every combo box and spin box in `window` take the wheel only while it has the keyboard
// focus (a click or Tab gives it), so that turning the wheel over a box that the user did not
// pick scrolls the sidebar instead of changing a setting. Run once the window is built.
void _keep_wheel_for_scrolling(QWidget& window);

}  // namespace cliptile
