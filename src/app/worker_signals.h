// The signals through which a conversion reports to the window.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include "cliptile/character.h"
#include "cliptile/pipeline.h"

// The results travel to the GUI thread as copies inside queued signals.
Q_DECLARE_METATYPE(cliptile::ConversionResult)
Q_DECLARE_METATYPE(cliptile::CharacterResult)

namespace cliptile {

// The signals of one run. Made on the GUI thread and living there, but emitted on the pool thread
// that runs the conversion, so every connection to the window is queued: the slots run later on
// the GUI thread, in the order of emission. A run emits any number of progress and log signals,
// then exactly one of done (a clip's run) or character_done (a character's), error and
// cancelled, and nothing after that.
class WorkerSignals : public QObject {
    Q_OBJECT

  public:
    WorkerSignals();

  Q_SIGNALS:
    // The fraction of the run that is done (nominally 0 to 1) and a short message.
    void progress(double value, const QString& message);
    // One line of the conversion log.
    void log(const QString& message);
    // The run has finished; `result` names the files it wrote.
    void done(const cliptile::ConversionResult& result);
    // A character's run has finished; `result` tells what it did with each action.
    void character_done(const cliptile::CharacterResult& result);
    // The run has failed with this message for the user.
    void error(const QString& message);
    // The run was stopped on request; the files written so far stay, each whole.
    void cancelled();
};

}  // namespace cliptile
