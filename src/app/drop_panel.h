// The frame of the video card that takes a dropped video file.
#pragma once

#include <QFrame>
#include <QString>

class QDragEnterEvent;
class QDropEvent;

namespace cliptile {

class DropPanel : public QFrame {
    Q_OBJECT

  public:
    explicit DropPanel(QWidget* parent = nullptr);

  Q_SIGNALS:
    // The local path of the first dropped item; empty when that item is not a local file.
    // Nothing checks the path here.
    void fileDropped(const QString& path);

  protected:
    // Accepts any drag that carries URLs, whatever they point at.
    void dragEnterEvent(QDragEnterEvent* event) override;
    // Takes the first URL of the drop; further ones are ignored.
    void dropEvent(QDropEvent* event) override;
};

}  // namespace cliptile
