// The drop panel: the first dropped file's local path.
#include "app/drop_panel.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace cliptile {

DropPanel::DropPanel(QWidget* parent) : QFrame(parent) {
    setAcceptDrops(true);
}

void DropPanel::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    }
}

void DropPanel::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (!urls.isEmpty()) {
        Q_EMIT fileDropped(urls.first().toLocalFile());
    }
}

}  // namespace cliptile
