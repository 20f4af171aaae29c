#include "app/convert_worker.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/qt_text.h"

namespace cliptile {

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
    std::optional<ConversionResult> result;
    QString failure;
    try {
        ConversionPipeline pipeline(
            config,
            [this](double value, const std::string& message) {
                Q_EMIT signals->progress(value, qtext(message));
            },
            [this](const std::string& message) { Q_EMIT signals->log(qtext(message)); });
        result = pipeline.run();
    } catch (const std::exception& caught) {
        failure = qtext(caught.what());
    } catch (...) {
        failure = "未知错误";
    }
    if (result) {
        Q_EMIT signals->done(*result);
    } else {
        Q_EMIT signals->error(failure);
    }
}

}  // namespace cliptile
