// The conversion worker: the pipeline run on a pool thread at a lower priority, reported through
// its signals.
#include "app/convert_worker.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "cliptile/errors.h"

#include "app/qt_text.h"

namespace cliptile {

void lower_this_thread_priority() {
#ifdef __linux__
    // On Linux the nice value belongs to each thread; the process's is its main thread's.
    const int window_niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
                std::min(window_niceness + CONVERSION_NICENESS, 19));
#endif
}

WorkerSignals::WorkerSignals() {
    qRegisterMetaType<ConversionResult>();
}

ConvertWorker::ConvertWorker(ConvertConfig settings)
    : config(std::move(settings)), signals(new WorkerSignals()) {}

ConvertWorker::~ConvertWorker() {
    // Queued on the GUI thread behind the signals already emitted, so those reach their slots
    // first. Called on whichever thread deletes the worker, which touches the signals no more.
    signals->deleteLater();
}

void ConvertWorker::run() {
    // The run yields to the window: the preview keeps playing smoothly while frames are encoded.
    // The threads the run starts (the video decoder's, the frame writer's) inherit this.
    lower_this_thread_priority();
    std::optional<ConversionResult> result;
    QString failure;
    bool stopped = false;
    try {
        ConversionPipeline pipeline(
            config,
            [this](double value, const std::string& message) {
                Q_EMIT signals->progress(value, qtext(message));
            },
            [this](const std::string& message) { Q_EMIT signals->log(qtext(message)); },
            RunMode::accelerated, stop.get_token());
        result = pipeline.run();
    } catch (const CancelledError&) {
        // The pipeline has already logged it; the window tells it apart from a failure.
        stopped = true;
    } catch (const std::exception& caught) {
        failure = qtext(caught.what());
    } catch (...) {
        failure = "未知错误";
    }
    if (result) {
        Q_EMIT signals->done(*result);
    } else if (stopped) {
        Q_EMIT signals->cancelled();
    } else {
        Q_EMIT signals->error(failure);
    }
}

}  // namespace cliptile
