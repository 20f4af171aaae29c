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
    qRegisterMetaType<CharacterResult>();
}

ConvertWorker::ConvertWorker(ConvertConfig settings)
    : config(std::move(settings)), signals(new WorkerSignals()) {}

ConvertWorker::~ConvertWorker() {
    // Queued on the GUI thread behind the signals already emitted, so those reach their slots
    // first. Called on whichever thread deletes the worker, which touches the signals no more.
    signals->deleteLater();
}

namespace {

// Runs `work` at the conversions' lower priority, reporting through `signals`: the progress and
// log lines `work` is handed callbacks for, then `finish` with its result, cancelled for a stop,
// or error with the message of whatever failed.
template <typename Work, typename Finish>
void report_run(WorkerSignals* signals, Work work, Finish finish) {
    // The run yields to the window: the preview keeps playing smoothly while frames are encoded.
    // The threads the run starts (the video decoder's, the frame writer's) inherit this.
    lower_this_thread_priority();
    const ProgressCallback progress = [signals](double value, const std::string& message) {
        Q_EMIT signals->progress(value, qtext(message));
    };
    const LogCallback log = [signals](const std::string& message) {
        Q_EMIT signals->log(qtext(message));
    };
    std::optional<decltype(work(progress, log))> result;
    QString failure;
    bool stopped = false;
    try {
        result = work(progress, log);
    } catch (const CancelledError&) {
        // The run has already logged it; the window tells it apart from a failure.
        stopped = true;
    } catch (const std::exception& caught) {
        failure = qtext(caught.what());
    } catch (...) {
        failure = "未知错误";
    }
    if (result) {
        finish(*result);
    } else if (stopped) {
        Q_EMIT signals->cancelled();
    } else {
        Q_EMIT signals->error(failure);
    }
}

}  // namespace

void ConvertWorker::run() {
    report_run(
        signals,
        [this](const ProgressCallback& progress, const LogCallback& log) {
            ConversionPipeline pipeline(config, progress, log, RunMode::accelerated,
                                        stop.get_token());
            return pipeline.run();
        },
        [this](const ConversionResult& result) { Q_EMIT signals->done(result); });
}

CharacterWorker::CharacterWorker(CharacterProject project, CharacterRunOptions options)
    : project(std::move(project)), options(std::move(options)), signals(new WorkerSignals()) {}

CharacterWorker::~CharacterWorker() {
    // As ConvertWorker's.
    signals->deleteLater();
}

void CharacterWorker::run() {
    report_run(
        signals,
        [this](const ProgressCallback& progress, const LogCallback& log) {
            CharacterBuild build(project, progress, log, stop.get_token());
            return build.run(options);
        },
        [this](const CharacterResult& result) { Q_EMIT signals->character_done(result); });
}

}  // namespace cliptile
