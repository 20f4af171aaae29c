// The run part: the start, progress and log cards, the start and stop actions and the slots that
// follow a run.
#include "app/conversion_run.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThreadPool>
#include <QVBoxLayout>

#include "cliptile/character.h"
#include "cliptile/pipeline.h"
#include "cliptile/project.h"
#include "cliptile/utils.h"

#include "app/convert_worker.h"
#include "app/qt_text.h"
#include "app/result_preview.h"
#include "app/settings_panel.h"
#include "app/video_input.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The labels of the progress card, in the order they are drawn from left to right. They are narrow
// strings, which QLabel's QString argument decodes as UTF-8, so this source must stay saved as
// UTF-8.
const char* const STEPS[] = {"提取帧", "去重", "抠图", "对齐", "图集", "完成"};

// Makes both progress bars, so that _on_progress can give the same whole number to each. The bar
// has no parent until the caller puts it in a layout.
QProgressBar* percent_bar() {
    auto* bar = new QProgressBar();
    bar->setRange(0, 100);
    // The percentage is shown by a label of the window's own.
    bar->setTextVisible(false);
    return bar;
}

// "紧凑 2 页，2048x2048、1024x512": the page count and the size of each page.
QString packed_pages_text(const PackedLayout& packed) {
    QStringList sizes;
    for (const cv::Size& page : packed.pages) {
        sizes << QString("%1x%2").arg(page.width).arg(page.height);
    }
    return QString("紧凑 %1 页，").arg(packed.pages.size()) + sizes.join("、");
}

// "PNG / JSON / GIF / Godot": the kinds of file a run wrote, the atlas first.
QStringList output_kinds(bool json, bool gif, const std::vector<ExportFormat>& exports) {
    // The atlas image heads the list whatever the other choices are, so the list is never empty.
    QStringList kinds = {"PNG"};
    if (json) {
        kinds << "JSON";
    }
    if (gif) {
        kinds << "GIF";
    }
    // Walks the table of options rather than `exports`, so the names come out in the table's order
    // whatever order the run used, and a format present twice is named once.
    for (const ExportOption& option : EXPORT_OPTIONS) {
        if (std::find(exports.begin(), exports.end(), option.format) != exports.end()) {
            kinds << option.choice;
        }
    }
    return kinds;
}

// A caller passes "--" for a count it does not have. The repeats have no parameter and show that
// text every time.
QString stats_text(const QString& total, const QString& processed, const QString& retained) {
    const QString bar = "  |  ";
    return "总帧数：" + total + bar + "已处理：" + processed + bar + "保留：" + retained + bar +
           "重复：--";
}

}  // namespace

// The parts and the message function are kept as references, so they must all outlive this object;
// a temporary must not be passed for `show_message`.
ConversionRun::ConversionRun(VideoInput& video, SettingsPanel& settings, ResultPreview& result,
                             const ShowMessage& show_message)
    : thread_pool(QThreadPool::globalInstance()),
      video_(video),
      settings_(settings),
      result_(result),
      show_message(show_message) {}

// This and the other two card builders must have run before a conversion starts, because _launch
// and the slots use their widgets without checking for null.
void ConversionRun::_build_start_card(QVBoxLayout* parent) {
    auto [card, body] = _card("3. 开始转换");

    start_btn = _button(
        "▶  开始转换", [this] { _start_convert(); }, "Primary");
    start_btn->setToolTip("开始转换（Ctrl+Enter）");
    body->addWidget(start_btn);
    stop_btn = _button("停止转换", [this] { _stop_convert(); });
    stop_btn->setEnabled(false);
    body->addWidget(stop_btn);

    auto* buttons = new QHBoxLayout();
    buttons->addWidget(_button("重置设置", [this] { settings_._reset_settings(); }), 1);
    buttons->addWidget(_button("打开输出目录", [this] { result_._open_output_dir(); }), 1);
    body->addLayout(buttons);

    progress = percent_bar();
    body->addWidget(progress);
    status_label = _muted("就绪");
    body->addWidget(status_label);

    parent->addWidget(card);
}

void ConversionRun::_build_progress_card(QGridLayout* grid) {
    auto [card, body] = _card("转换进度");

    // The steps of a conversion, for orientation; nothing here follows the run.
    auto* steps = new QHBoxLayout();
    steps->setSpacing(8);
    for (const char* step : STEPS) {
        auto* column = new QVBoxLayout();
        auto* dot = new QLabel("●");
        dot->setAlignment(Qt::AlignCenter);
        dot->setStyleSheet("color:#8b5cf6;font-size:20px;");
        column->addWidget(dot);
        auto* name = new QLabel(step);
        name->setAlignment(Qt::AlignCenter);
        name->setObjectName("Tiny");
        column->addWidget(name);
        steps->addLayout(column);
    }
    body->addLayout(steps);

    progress_detail = _muted("等待开始");
    progress_detail->setWordWrap(true);
    body->addWidget(progress_detail);

    auto* bar_row = new QHBoxLayout();
    progress_stage = percent_bar();
    bar_row->addWidget(progress_stage, 1);
    progress_percent = _muted("0%");
    bar_row->addWidget(progress_percent);
    body->addLayout(bar_row);

    progress_stats = _muted(stats_text("--", "--", "--"));
    body->addWidget(progress_stats);

    grid->addWidget(card, 2, 0);
}

void ConversionRun::_build_log_card(QGridLayout* grid) {
    auto [card, body] = _card("转换日志");

    log_text = new QTextEdit();
    log_text->setReadOnly(true);

    auto* tools = new QHBoxLayout();
    tools->addStretch();
    tools->addWidget(_button("清空日志", [this] { log_text->clear(); }));
    body->addLayout(tools);
    // The stretch of 1 gives the log the card's spare height, while the row of tools keeps its
    // own.
    body->addWidget(log_text, 1);

    grid->addWidget(card, 2, 1);
}

std::optional<ConvertConfig> ConversionRun::_config_or_say_why() {
    // Checked before the settings are read, so a user with neither a video nor valid settings
    // hears of the missing video first and sees one box, not two.
    if (!video_.video_path) {
        show_message(MessageKind::warning, "缺少视频", "请先选择一个视频。");
        return std::nullopt;
    }
    try {
        // A refused setting arrives as an exception whose text becomes the box's message, so what
        // _read_config throws is read by the user.
        return settings_._read_config();
    } catch (const std::exception& failure) {
        show_message(MessageKind::critical, "参数错误", qtext(failure.what()));
        return std::nullopt;
    }
}

// A refusal returns before any widget is touched, so the log and the summary of the last run stay
// on screen. Unlike _start_character, this relies on the disabled start button, not on _running(),
// to keep a second run from starting.
void ConversionRun::_start_convert() {
    std::optional<ConvertConfig> config = _config_or_say_why();
    if (!config) {
        return;
    }

    auto* worker = new ConvertWorker(std::move(*config));
    // The signals are connected before _launch hands the worker to the pool; a short run could
    // otherwise report its end with no receiver there, and the start button would stay disabled.
    _connect_run(worker->signals);
    _launch(worker, worker->signals, worker->stop);
}

void ConversionRun::_start_character(const CharacterProject& project) {
    if (_running()) {
        return;
    }
    auto* worker = new CharacterWorker(project, {});
    _connect_run(worker->signals);
    // Connected after _connect_run, which makes the receiver used here. The project is captured by
    // value because the build ends long after this call returns, when the caller's object may have
    // changed or gone; the summary then describes what was built.
    connect(worker->signals, &WorkerSignals::character_done, run_receiver,
            [this, project](const CharacterResult& result) {
                _end_run();
                _on_character_done(project, result);
            });
    _launch(worker, worker->signals, worker->stop);
}

void ConversionRun::_launch(QRunnable* worker, WorkerSignals* signals,
                            const std::stop_source& stop) {
    // Copying a stop_source shares its stop state, so a request made on run_stop reaches the
    // worker, and run_stop stays usable after the worker is gone. Replacing it also drops the
    // state of the previous run, whose stop request must not carry over.
    run_stop = stop;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    // The bar, percentage and counts of the progress card are not reset here; the first two keep
    // the last run's values until the first _on_progress, the counts until _show_finished.
    progress->setValue(0);
    status_label->setText("开始转换...");
    log_text->clear();

    // Listeners connect to `signals` in this direct emission, so it has to come before the pool
    // can start the worker.
    Q_EMIT run_started(signals);
    // Nothing may touch the worker after this line: the pool can run it at once and, by default,
    // deletes a runnable when it finishes.
    thread_pool->start(worker);
}

void ConversionRun::_connect_run(WorkerSignals* signals) {
    // The start button stays disabled while a run is under way, so there is no earlier receiver.
    run_receiver = new QObject(this);
    // The receiver is the context object of each connection. It belongs to the GUI thread, so what
    // a worker emits from a pool thread is queued and the lambda runs here, where widgets may be
    // used.
    connect(signals, &WorkerSignals::progress, run_receiver,
            [this](double value, const QString& message) { _on_progress(value, message); });
    connect(signals, &WorkerSignals::log, run_receiver,
            [this](const QString& message) { _on_log(message); });
    connect(signals, &WorkerSignals::done, run_receiver, [this](const ConversionResult& result) {
        // Each way a run can end calls _end_run before its slot, so _running() is already false
        // while the slot works.
        _end_run();
        _on_done(result);
    });
    connect(signals, &WorkerSignals::error, run_receiver, [this](const QString& message) {
        // The order matters most here: _on_error waits for its box to be closed, and the event
        // loop goes on meanwhile. Ending the run afterwards could drop the receiver of a newer
        // one.
        _end_run();
        _on_error(message);
    });
    connect(signals, &WorkerSignals::cancelled, run_receiver, [this] {
        _end_run();
        _on_cancelled();
    });
}

// Only asks. The receiver stays, so progress and log lines still arrive until the worker reports
// its end, which may be `done` if it finished before seeing the request.
void ConversionRun::_stop_convert() {
    run_stop.request_stop();
    stop_btn->setEnabled(false);
}

void ConversionRun::_end_run() {
    stop_btn->setEnabled(false);
    if (run_receiver != nullptr) {
        // Deleted later: this runs inside one of its own slots.
        run_receiver->deleteLater();
        // Cleared at once, so _running() is false from here on although the object lives until the
        // event loop deletes it.
        run_receiver = nullptr;
    }
}

void ConversionRun::_on_progress(double value, const QString& message) {
    // The cast cuts off the fraction: 0.999 gives 99, so 100% is not shown before the value
    // reaches 1. Binary rounding can also cost one, as 0.29 * 100.0 is slightly under 29 and shows
    // 28.
    const int percent = static_cast<int>(value * 100.0);
    progress->setValue(percent);
    progress_stage->setValue(percent);
    progress_percent->setText(QString::number(percent) + "%");
    progress_detail->setText(message);
    status_label->setText(message);
}

void ConversionRun::_on_log(const QString& message) {
    QScrollBar* scroll = log_text->verticalScrollBar();
    // Read before the text goes in, because a new paragraph raises the maximum. A user who has
    // scrolled up to read is left there; the view follows the log only from its end.
    const bool at_end = scroll->value() == scroll->maximum();
    // As plain text: a message is never read as markup.
    QTextCursor cursor(log_text->document());
    // A separate cursor does the writing, so the user's own cursor and selection in the log do not
    // move.
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one block. Adding another for the first message would leave a
    // blank line on top.
    if (!log_text->document()->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText("● " + message);
    if (at_end) {
        scroll->setValue(scroll->maximum());
    }
}

void ConversionRun::_on_done(const ConversionResult& result) {
    start_btn->setEnabled(true);
    result_._forget_character();
    result_.last_output_dir = result.sprite.parent_path();
    result_._load_result_frames(result.frames);
    result_._load_thumbs(result.frames);
    result_._show_suspect_frames(result.metrics);

    const QString frames = QString::number(result.frames.size());
    std::vector<ExportFormat> exported;
    for (const ExportFile& file : result.exports) {
        exported.push_back(file.format);
    }
    const QStringList kinds =
        output_kinds(result.json.has_value(), result.gif.has_value(), exported);
    // Every page of a packed atlas counts; a size that cannot be read counts as 0.
    std::uintmax_t bytes = 0;
    // With no list of pages the single atlas image is counted. The conditional yields a new vector
    // in either case, a copy when there are pages, and the loop keeps it alive to its end.
    for (const fs::path& page : result.pages.empty() ? std::vector{result.sprite} : result.pages) {
        std::error_code size_error;
        const std::uintmax_t size = fs::file_size(page, size_error);
        // On failure file_size returns the largest uintmax_t instead of throwing. Added as it is,
        // it would wrap the sum round to one byte less.
        bytes += size_error ? 0 : size;
    }
    // Megabytes of 1024 * 1024 bytes: 3670016 bytes show as 3.50.
    const double megabytes = static_cast<double>(bytes) / 1024.0 / 1024.0;
    const QStringList lines = {
        "帧数：" + frames,
        "尺寸：" + settings_.size_combo->currentText(),
        "图集：" + (result.packed ? packed_pages_text(*result.packed)
                                  : settings_.columns_combo->currentText() + " 列"),
        "输出：" + kinds.join(" / "),
        "大小：" + qtext(format_fixed(megabytes, 2)) + " MB",
    };
    settings_.output_info->setText(lines.join('\n'));

    // The count comes from the video loaded now, and zero stands for a count that is not known.
    const QString total =
        video_.video_frames != 0 ? QString::number(video_.video_frames) : QString("--");
    _show_finished(stats_text(total, frames, frames));
}

// Shared by both kinds of run. The bars are set to 100 here because the last progress signal need
// not have carried a full 1.
void ConversionRun::_show_finished(const QString& stats) {
    status_label->setText("转换完成，可以打开输出目录。");
    progress_detail->setText("完成");
    progress->setValue(100);
    progress_stage->setValue(100);
    progress_percent->setText("100%");
    progress_stats->setText(stats);
}

void ConversionRun::_on_character_done(const CharacterProject& project,
                                       const CharacterResult& result) {
    start_btn->setEnabled(true);
    const CharacterPaths paths(project.output_dir);
    result_.last_output_dir = paths.sprite;

    std::vector<ResultAction> actions;
    // Doubles as the offset of the current action's first record in result.metrics. With actions
    // of 8 and 12 frames, the second starts at 8, needs at least 20 records and takes 8 to 19. Too
    // few records leave an action's metrics empty.
    std::size_t frame_total = 0;
    QStringList counts;
    for (const ProjectAction& action : project.actions) {
        ResultAction shown{.name = qtext(action.name),
                           .frames = png_files_in(paths.normalized / action.name),
                           .fps = action.config.fps,
                           .metrics = {}};
        // The build's records cover every action in atlas order when it assembled.
        if (result.assembled && result.metrics.size() >= frame_total + shown.frames.size()) {
            const auto first = result.metrics.begin() + static_cast<std::ptrdiff_t>(frame_total);
            shown.metrics.assign(first, first + static_cast<std::ptrdiff_t>(shown.frames.size()));
        }
        // Advanced even when no metrics were taken, so the offset of the next action still matches
        // the frames before it.
        frame_total += shown.frames.size();
        // Uses `shown` before the next line moves it away; the two must keep this order.
        counts << shown.name + " " + QString::number(shown.frames.size());
        actions.push_back(std::move(shown));
    }
    result_._show_character(std::move(actions));

    // The pages are the PNG files among the atlas's; every file counts in the size.
    QStringList pages;
    std::uintmax_t bytes = 0;
    for (const fs::path& file : result.files) {
        std::error_code size_error;
        const std::uintmax_t size = fs::file_size(file, size_error);
        bytes += size_error ? 0 : size;
        // The comparison is exact, so an extension in capitals would count in the bytes but not as
        // a page.
        if (file.extension() == ".png") {
            // Asks the reader for the size alone, without decoding a whole page. A file it cannot
            // read gives an invalid size, shown as -1x-1.
            const QSize page = QImageReader(path_text(file)).size();
            pages << QString("%1x%2").arg(page.width()).arg(page.height());
        }
    }
    const double megabytes = static_cast<double>(bytes) / 1024.0 / 1024.0;
    // The summary takes the sheet settings from the project the build was started with, not from
    // widgets as _on_done does, so edits made during the build do not show in it.
    const ConvertConfig& sheet = project.sheet;
    const QString layout = sheet.layout == SheetLayout::packed
                               ? QString("紧凑")
                               : QString("网格 %1 列").arg(sheet.columns);
    const QStringList lines = {
        QString("角色：%1（%2 个动作）").arg(qtext(project.character)).arg(project.actions.size()),
        "动作帧数：" + counts.join("、"),
        "尺寸：" + QString("%1x%2").arg(sheet.sprite_size.width).arg(sheet.sprite_size.height),
        QString("图集：%1 %2 页，").arg(layout).arg(pages.size()) + pages.join("、"),
        "输出：" + output_kinds(sheet.make_json, sheet.make_gif, sheet.exports).join(" / "),
        "大小：" + qtext(format_fixed(megabytes, 2)) + " MB",
    };
    settings_.output_info->setText(lines.join('\n'));

    // The frames come from several clips, so no single video's count applies; the sum fills all
    // three fields.
    const QString frames = QString::number(frame_total);
    _show_finished(stats_text(frames, frames, frames));
}

void ConversionRun::_on_error(const QString& message) {
    // Comes before the box, so the button is already enabled while the message waits to be closed.
    start_btn->setEnabled(true);
    show_message(MessageKind::critical, "转换失败", message);
    status_label->setText("转换失败");
}

void ConversionRun::_on_cancelled() {
    start_btn->setEnabled(true);
    status_label->setText("已取消");
    progress_detail->setText("已取消");
}

// Works with no run under way too: a stop_source without a state ignores the request, and deleting
// a null pointer does nothing.
void ConversionRun::_close() {
    // The run stops at its next frame, leaving whole files (the program waits for it before it
    // ends), and the window no longer hears of it: no late summary, no failure box after the
    // window has gone.
    run_stop.request_stop();
    // Deleted at once, not later as in _end_run, so signals already queued for it are dropped
    // before the event loop can deliver them. This must therefore not be called from one of the
    // receiver's own slots.
    delete run_receiver;
    run_receiver = nullptr;
}

}  // namespace cliptile
