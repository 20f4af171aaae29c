// Starting the program: the application object, the style and fonts, the window sized and centred
// on the primary screen.
#include "app/entry.h"

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QThreadPool>
#include <QTranslator>
#include <QWidget>

#include "cliptile/video.h"

#include "app/sprite_sheet_app.h"
#include "app/style.h"

namespace cliptile {

void main(int& argc, char** argv) {
    silence_video_library_logs();
    std::unique_ptr<QApplication> owned;
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) {
        owned = std::make_unique<QApplication>(argc, argv);
        application = owned.get();
    }
    install_qt_translation(*application);
    apply_style(*application);

    SpriteSheetQtApp window;
    place_window(window, QGuiApplication::primaryScreen());
    window.show();
    QApplication::exec();
    // A conversion still running when the window closed was asked to stop; it ends at its next
    // frame, and the program waits for that, so no file is left half written. The deletion of
    // its signals object, queued behind its last signals, is then carried out.
    window.thread_pool->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool install_qt_translation(QCoreApplication& application) {
    auto* translator = new QTranslator(&application);
    if (!translator->load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

QRect window_geometry(const QRect& available) {
    const int width = std::min(1536, std::max(1080, available.width() - 40));
    const int height = std::min(980, std::max(700, available.height() - 80));
    // Centring halves the spare room rounding down. C++ division rounds toward zero instead,
    // which differs only when the room is negative, and max(0, ...) turns both into 0.
    const int left = available.x() + std::max(0, (available.width() - width) / 2);
    const int top = available.y() + std::max(0, (available.height() - height) / 2);
    return {left, top, width, height};
}

void place_window(QWidget& window, const QScreen* screen) {
    if (screen == nullptr) {
        return;
    }
    const QRect geometry = window_geometry(screen->availableGeometry());
    window.resize(geometry.size());
    window.move(geometry.topLeft());
}

}  // namespace cliptile
