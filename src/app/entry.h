// Starting the program: the application object, the style, and the main window on the primary
// screen.
#pragma once

#include <QRect>

class QCoreApplication;
class QScreen;
class QWidget;

namespace cliptile {

// Installs Qt's own Simplified Chinese translation (qtbase_zh_CN.qm from Qt's translations
// folder) on `application`, so that the file, folder and colour dialogs and the standard buttons
// of message boxes speak the window's language. Returns whether the file was found and loaded;
// without it they stay in English.
bool install_qt_translation(QCoreApplication& application);

// Runs the program until its window is closed and a conversion still running then has ended. Uses
// the application object the process already has, or creates one from `argc` and `argv`, which are
// passed on unchanged and otherwise unread. `argc` must outlive the call.
void main(int& argc, char** argv);

// Where the main window goes on a screen whose free area (without task bars) is `available`:
// as wide as the area less 40 and as tall as it less 80, but 1080 to 1536 wide and 700 to 980
// tall, centred on the area, and never left of or above it.
QRect window_geometry(const QRect& available);

// Sizes and moves `window` by window_geometry of the available area of `screen`. Without a
// screen the window keeps its size and position.
void place_window(QWidget& window, const QScreen* screen);

}  // namespace cliptile
