// The only bridge between the window and a conversion: tasks for the thread pool that run the
// pipeline of a clip or the build of a character and report back through the signals of
// worker_signals.h. Nothing of either touches a widget.
#pragma once

#include <stop_token>

#include <QRunnable>

#include "cliptile/character.h"
#include "cliptile/config.h"
#include "cliptile/project.h"

#include "app/worker_signals.h"

namespace cliptile {

// How much lower than the window's the scheduling priority of a conversion's threads is.
inline constexpr int CONVERSION_NICENESS = 10;

// Sets the calling thread's scheduling priority CONVERSION_NICENESS below the main thread's (as
// far as the system allows); threads it starts afterwards inherit it. Does nothing where threads
// have no nice value of their own.
void lower_this_thread_priority();

// One conversion as a task for the thread pool, which deletes it once run() has returned.
class ConvertWorker : public QRunnable {
  public:
    // Keeps `settings` and makes the signals; call it on the GUI thread.
    explicit ConvertWorker(ConvertConfig settings);
    // Hands the signals to the GUI thread for deletion, after everything emitted before.
    ~ConvertWorker() override;

    ConvertWorker(const ConvertWorker&) = delete;
    ConvertWorker& operator=(const ConvertWorker&) = delete;

    // Builds the pipeline (which already creates the output folders and opens the log) and runs
    // it, reporting its progress and log lines. Ends with done and the result, with cancelled
    // when a stop was asked for through `stop` before the end, or with error and the message of
    // whatever failed. Runs on a pool thread.
    void run() override;

    // The settings of this run; the worker is their only user.
    const ConvertConfig config;
    // Asks the run to stop at its next frame, from any thread; a stop asked for before run()
    // begins stops it at its first frame.
    std::stop_source stop;
    // Belongs to the GUI thread and stays alive until the signals emitted before the worker was
    // deleted have been delivered; it is then deleted there.
    WorkerSignals* const signals;
};

// The build of one character as a task for the thread pool, which deletes it once run() has
// returned; the same life and stop as ConvertWorker's.
class CharacterWorker : public QRunnable {
  public:
    // Keeps `project` and `options` and makes the signals; call it on the GUI thread.
    CharacterWorker(CharacterProject project, CharacterRunOptions options);
    ~CharacterWorker() override;

    CharacterWorker(const CharacterWorker&) = delete;
    CharacterWorker& operator=(const CharacterWorker&) = delete;

    // Builds the character (character.h), reporting its progress and log lines. Ends with
    // character_done and the result, with cancelled when a stop was asked for through `stop`
    // before the end, or with error and the message of whatever failed. Runs on a pool thread.
    void run() override;

    const CharacterProject project;
    const CharacterRunOptions options;
    std::stop_source stop;
    WorkerSignals* const signals;
};

}  // namespace cliptile
