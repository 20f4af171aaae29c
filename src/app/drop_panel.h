// A frame that takes dropped files: the video card's, and the character panel.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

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
    // The local paths of every dropped item that is a local file, in order; emitted after
    // fileDropped when there is any.
    void filesDropped(const QStringList& paths);

  protected:
    // Accepts any drag that carries URLs, whatever they point at.
    void dragEnterEvent(QDragEnterEvent* event) override;
    // Tells the first URL of the drop, then all local files of it.
    void dropEvent(QDropEvent* event) override;
};

}  // namespace cliptile
