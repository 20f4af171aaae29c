// The window's conversion runs: the start card of the sidebar, the progress card and the log
// card, starting a conversion on the thread pool, following it and stopping it.
#pragma once

#include <optional>
#include <stop_token>

#include <QObject>
#include <QString>

#include "cliptile/config.h"

#include "app/widgets.h"
#include "app/worker_signals.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QRunnable;
class QTextEdit;
class QThreadPool;
class QVBoxLayout;

namespace cliptile {

class ResultPreview;
class SettingsPanel;
class VideoInput;
struct CharacterProject;
struct CharacterResult;
struct ConversionResult;

// Owns the run under way (its receiver and its stop) and the widgets that follow it. Takes the
// video and the settings of a new run from the other parts, and hands a finished run's frames
// and summary to the result preview and the output info card. Lives on the GUI thread; a
// conversion reaches it only through the queued signals of its worker (convert_worker.h).
class ConversionRun : public QObject {
    Q_OBJECT

  public:
    // `show_message` shows the message boxes.
    ConversionRun(VideoInput& video, SettingsPanel& settings, ResultPreview& result,
                  const ShowMessage& show_message);

    // The cards: the start card into the sidebar, the progress and log cards into the grid's
    // bottom row.
    void _build_start_card(QVBoxLayout* parent);
    void _build_progress_card(QGridLayout* grid);
    void _build_log_card(QGridLayout* grid);

    // Where conversions run: the application-wide pool.
    QThreadPool* thread_pool;
    // Receives the signals of the conversion under way; null while none is. Deleting it drops
    // the run's connections together with the signals already queued, which closing the window
    // does.
    QObject* run_receiver = nullptr;
    // Asks the conversion under way to stop; shares its state with the worker's. Without a state
    // until the first run starts.
    std::stop_source run_stop{std::nostopstate};

    // Start card: the start button, the stop button under it (enabled only while a run is under
    // way and no stop asked for yet), the overall progress (0 to 100) and the status line.
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    // Progress card: the latest progress message, the progress (0 to 100) with its percentage, and
    // the counts of the last finished run.
    QLabel* progress_detail = nullptr;
    QProgressBar* progress_stage = nullptr;
    QLabel* progress_percent = nullptr;
    QLabel* progress_stats = nullptr;
    // Log card: every log line of the current run, one paragraph each.
    QTextEdit* log_text = nullptr;

    // The start button's action: warns when no video is chosen and shows a refusal of the
    // settings; otherwise disables the start button, enables the stop button, resets the overall
    // progress, the status line and the log, and starts a worker with the settings on the thread
    // pool.
    void _start_convert();
    // The settings of a clip's run from the loaded video and the settings' widgets; or, when no
    // video is chosen or the settings are refused, nothing, after saying why in a box ("缺少视频",
    // "参数错误"). The start action and adding an action to a character both begin with it.
    std::optional<ConvertConfig> _config_or_say_why();
    // Builds the character `project` (its actions that changed converted again, then its atlas)
    // as the start action starts a clip's conversion: the buttons, progress, status line and log
    // follow it the same way, and the stop button stops it. Does nothing while a run is under way.
    void _start_character(const CharacterProject& project);
    // Whether a run is under way.
    bool _running() const { return run_receiver != nullptr; }
    // The stop button's action: asks the run under way to stop at its next frame and disables the
    // stop button. The start button waits for the run to end (_on_cancelled).
    void _stop_convert();
    // The slots of the worker's signals, run on the GUI thread.
    // Shows `value` (a fraction) as a truncated percentage on both bars, and the message.
    void _on_progress(double value, const QString& message);
    // Appends "● message" to the log as a paragraph of its own, as plain text.
    void _on_log(const QString& message);
    // Enables the start button, records the atlas's folder as last_output_dir, starts the result
    // loop and the thumbnails on the run's normalized frames, and writes the summary from what
    // the run wrote (its frames, files, exports and, for a packed atlas, its pages) and from what
    // the size and column boxes show now.
    void _on_done(const ConversionResult& result);
    // A character's build has ended: enables the start button, records the atlas's folder as
    // last_output_dir, has the result preview play the actions of `project` from their
    // normalized frames, and writes the summary: the actions with their frames, the size, the
    // pages and their sizes, the files and their bytes.
    void _on_character_done(const CharacterProject& project, const CharacterResult& result);
    // Enables the start button, shows the message in the critical box "转换失败" and waits until
    // it is closed, then says so in the status line. Everything else stays as it was.
    void _on_error(const QString& message);
    // The run stopped on request: enables the start button and shows "已取消" in the status line
    // and the progress card. No box; the log already has the pipeline's line about it.
    void _on_cancelled();

    // As the window closes: a run under way is asked to stop (the program waits for it to end),
    // and nothing of it reaches the window any more.
    void _close();

  Q_SIGNALS:
    // A run's worker has been made and is about to start; `signals` reports that run. Emitted on
    // the GUI thread before the run can emit anything.
    void run_started(cliptile::WorkerSignals* signals);

  private:
    // Routes the signals of a new run to the slots through a new run_receiver.
    void _connect_run(WorkerSignals* signals);
    // What every start does once its worker is made and its signals connected: the buttons, the
    // progress, the status line and the log, then run_started and the worker on the pool.
    void _launch(QRunnable* worker, WorkerSignals* signals, const std::stop_source& stop);
    // Shows a finished run on the status line, the progress card and its counts `stats`.
    void _show_finished(const QString& stats);
    // Forgets run_receiver once its run has ended; it is deleted when the event loop runs again.
    void _end_run();

    VideoInput& video_;
    SettingsPanel& settings_;
    ResultPreview& result_;
    const ShowMessage& show_message;
};

}  // namespace cliptile
