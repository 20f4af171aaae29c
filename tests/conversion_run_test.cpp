// Tests of running a conversion from the window: the worker and the life of its signals, the
// start action and its refusals, the slots, real runs on generated clips that finish, fail or are
// stopped, and closing the window while a run is under way. The window runs on Qt's offscreen
// platform.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSize>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <opencv2/imgcodecs.hpp>

#include "cliptile/image.h"
#include "cliptile/packing.h"
#include "cliptile/sheet.h"
#include "cliptile/utils.h"

#include "app/convert_worker.h"
#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"
#include "test_support.h"
#include "window_support.h"

using cliptile::ConversionResult;
using cliptile::MessageKind;
using cliptile::SpriteSheetQtApp;
using cliptile::testing::Message;
using cliptile::testing::TempDir;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(cliptile::testing::Message)

namespace {

// How long a run of a generated clip may take before a test gives up on it.
constexpr int RUN_LIMIT_MS = 120000;

const QString NO_STATS = "总帧数：--  |  已处理：--  |  保留：--  |  重复：--";

// A clip of `frames` numbered frames at 12 frames per second on a green screen.
fs::path green_clip(const TempDir& folder, int frames = 24) {
    const fs::path clip = folder / "walk.avi";
    cliptile::testing::write_numbered_clip(clip, frames, 12.0, {160, 120}, cv::Scalar(0, 255, 0));
    return clip;
}

// The paragraphs of the log view.
QStringList log_paragraphs(SpriteSheetQtApp& window) {
    return window.log_text->toPlainText().split('\n');
}

// The messages of a conversion log, each as the log view shows it.
QStringList shown_log_lines(const fs::path& log_file) {
    QStringList lines;
    for (const std::string& message : cliptile::testing::log_messages(log_file)) {
        lines << "● " + QString::fromStdString(message);
    }
    return lines;
}

QList<int> values_of(const QSignalSpy& spy) {
    QList<int> values;
    for (const QList<QVariant>& arguments : spy) {
        values << arguments.at(0).toInt();
    }
    return values;
}

// Fills `folder` with `count` small PNG frames.
void write_frames(const fs::path& folder, int count) {
    fs::create_directories(folder);
    const cv::Mat frame(4, 4, CV_8UC4, cv::Scalar(30, 30, 200, 255));
    for (int i = 1; i <= count; ++i) {
        cv::imwrite((folder / cliptile::numbered_png_name(i)).string(), frame);
    }
}

// Waits until the queued signals of every run have reached their slots and the objects left
// behind are deleted.
void settle_runs() {
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Whether every PNG file of `folder` decodes.
bool all_pngs_whole(const fs::path& folder) {
    for (const fs::path& file : cliptile::png_files_in(folder)) {
        if (cv::imread(file.string(), cv::IMREAD_UNCHANGED).empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace

class ConversionRunTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void cards_start_idle();
    void worker_reports_then_lets_its_signals_go_data();
    void worker_reports_then_lets_its_signals_go();
    void start_refusals_data();
    void start_refusals();
    void progress_shows_truncated_percent_data();
    void progress_shows_truncated_percent();
    void log_lines_are_plain_paragraphs();
    void summary_after_a_run_data();
    void summary_after_a_run();
    void run_from_the_window();
    void failed_run_keeps_the_previous_result();
    void stopping_a_run_data();
    void stopping_a_run();
    void closing_during_a_run();
};

void ConversionRunTest::cards_start_idle() {
    SpriteSheetQtApp window;
    QCOMPARE(window.start_btn->text(), QString("▶  开始转换"));
    QCOMPARE(window.start_btn->objectName(), QString("Primary"));
    QVERIFY(window.start_btn->isEnabled());
    QCOMPARE(window.stop_btn->text(), QString("停止转换"));
    QVERIFY(!window.stop_btn->isEnabled());
    // Directly under the start button.
    auto* start_card = window.start_btn->parentWidget();
    const int start_at = start_card->layout()->indexOf(window.start_btn);
    QCOMPARE(start_card->layout()->indexOf(window.stop_btn), start_at + 1);
    for (QProgressBar* bar : {window.progress, window.progress_stage}) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QVERIFY(bar->value() < 0);  // no progress shown
    }
    QCOMPARE(window.status_label->text(), QString("就绪"));
    QCOMPARE(window.progress_detail->text(), QString("等待开始"));
    QCOMPARE(window.progress_percent->text(), QString("0%"));
    QCOMPARE(window.progress_stats->text(), NO_STATS);
    QVERIFY(window.log_text->isReadOnly());
    QVERIFY(window.log_text->document()->isEmpty());

    QStringList steps;
    for (QLabel* label : window.findChildren<QLabel*>("Tiny")) {
        steps << label->text();
    }
    for (const QString step : {"提取帧", "去重", "抠图", "对齐", "图集", "完成"}) {
        QVERIFY2(steps.contains(step), qPrintable(step));
    }

    window.log_text->setPlainText("earlier");
    cliptile::testing::button_of(window, "清空日志")->click();
    QVERIFY(window.log_text->document()->isEmpty());
    QVERIFY(cliptile::testing::button_of(window, "打开输出目录") != nullptr);
    window.size_combo->setCurrentText("512 x 512");
    cliptile::testing::button_of(window, "重置设置")->click();
    QCOMPARE(window.size_combo->currentText(), QString("256 x 256"));
}

void ConversionRunTest::worker_reports_then_lets_its_signals_go_data() {
    QTest::addColumn<bool>("video_exists");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("last");
    QTest::newRow("finishes") << true << false << "done";
    QTest::newRow("fails") << false << false << "error";
    QTest::newRow("stopped before it begins") << true << true << "cancelled";
}

void ConversionRunTest::worker_reports_then_lets_its_signals_go() {
    QFETCH(bool, video_exists);
    QFETCH(bool, stopped);
    QFETCH(QString, last);
    TempDir folder;
    const fs::path clip = video_exists ? green_clip(folder, 12) : folder / "gone.avi";
    cliptile::ConvertConfig config(clip, folder / "out");
    config.trim_end = 1.0;

    auto* worker = new cliptile::ConvertWorker(config);
    const QPointer<cliptile::WorkerSignals> signals = worker->signals;
    QStringList heard;
    std::vector<double> values;
    bool alive_at_the_end = false;
    QString failure;
    QObject receiver;
    QObject::connect(signals, &cliptile::WorkerSignals::progress, &receiver,
                     [&](double value, const QString&) {
                         heard << "progress";
                         values.push_back(value);
                     });
    QObject::connect(signals, &cliptile::WorkerSignals::log, &receiver,
                     [&](const QString&) { heard << "log"; });
    // Called on the run's own thread, which yields to the window's.
    std::atomic<int> run_niceness = -100;
    QObject::connect(
        signals, &cliptile::WorkerSignals::log, signals,
        [&](const QString&) { run_niceness = getpriority(PRIO_PROCESS, syscall(SYS_gettid)); },
        Qt::DirectConnection);
    QObject::connect(signals, &cliptile::WorkerSignals::done, &receiver,
                     [&](const ConversionResult& result) {
                         heard << "done";
                         alive_at_the_end = !signals.isNull();
                         QCOMPARE(result.sprite, folder / "out" / "sprite" / "walk.png");
                     });
    QObject::connect(signals, &cliptile::WorkerSignals::error, &receiver,
                     [&](const QString& message) {
                         heard << "error";
                         alive_at_the_end = !signals.isNull();
                         failure = message;
                     });
    QObject::connect(signals, &cliptile::WorkerSignals::cancelled, &receiver, [&] {
        heard << "cancelled";
        alive_at_the_end = !signals.isNull();
    });
    if (stopped) {
        worker->stop.request_stop();
    }
    QThreadPool::globalInstance()->start(worker);

    QTRY_VERIFY_WITH_TIMEOUT(signals.isNull(), RUN_LIMIT_MS);
    QVERIFY(alive_at_the_end);
    QVERIFY(!heard.isEmpty());
    QCOMPARE(run_niceness.load(), std::min(getpriority(PRIO_PROCESS, syscall(SYS_gettid)) +
                                               cliptile::CONVERSION_NICENESS,
                                           19));
    QCOMPARE(heard.count("done") + heard.count("error") + heard.count("cancelled"), 1);
    QCOMPARE(heard.last(), last);
    if (stopped) {
        QCOMPARE(shown_log_lines(folder / "out" / "logs" / "convert.log").last(),
                 QString("● 转换已取消"));
    } else if (video_exists) {
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QCOMPARE(values.back(), 1.0);
    } else {
        QCOMPARE(failure, "Video does not exist: " + cliptile::path_text(clip));
        // Building the pipeline already made the folders and started the log.
        QCOMPARE(shown_log_lines(folder / "out" / "logs" / "convert.log"),
                 QStringList{"● 转换任务开始"});
    }
}

void ConversionRunTest::start_refusals_data() {
    QTest::addColumn<bool>("with_video");
    QTest::addColumn<QString>("action");
    QTest::addColumn<Message>("shown");
    QTest::newRow("no video") << false << "walk"
                              << Message{MessageKind::warning, "缺少视频", "请先选择一个视频。"};
    QTest::newRow("settings refused")
        << true << "  " << Message{MessageKind::critical, "参数错误", "动作名称不能为空。"};
}

void ConversionRunTest::start_refusals() {
    QFETCH(bool, with_video);
    QFETCH(QString, action);
    QFETCH(Message, shown);
    TempDir folder;
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    if (with_video) {
        window.video_path = folder / "walk.avi";
    }
    window.output_edit->setText(cliptile::path_text(folder / "out"));
    window.action_edit->setText(action);
    window.log_text->setPlainText("● earlier");
    window.status_label->setText("earlier status");
    window.progress->setValue(40);

    cliptile::testing::button_of(window, "▶  开始转换")->click();
    settle_runs();
    QCOMPARE(*messages, std::vector<Message>{shown});
    QVERIFY(window.start_btn->isEnabled());
    QVERIFY(!window.stop_btn->isEnabled());
    QVERIFY(window.run_receiver == nullptr);
    QCOMPARE(window.log_text->toPlainText(), QString("● earlier"));
    QCOMPARE(window.status_label->text(), QString("earlier status"));
    QCOMPARE(window.progress->value(), 40);
    QVERIFY(!fs::exists(folder / "out"));
}

void ConversionRunTest::progress_shows_truncated_percent_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("percent");
    QTest::newRow("0") << 0.0 << 0;
    QTest::newRow("0.29 lies below 29 %") << 0.29 << 28;
    QTest::newRow("0.57 lies below 57 %") << 0.57 << 56;
    QTest::newRow("0.8") << 0.8 << 80;
    QTest::newRow("1") << 1.0 << 100;
}

void ConversionRunTest::progress_shows_truncated_percent() {
    QFETCH(double, value);
    QFETCH(int, percent);
    SpriteSheetQtApp window;
    window._on_progress(value, "抠图中 3/10");
    QCOMPARE(window.progress->value(), percent);
    QCOMPARE(window.progress_stage->value(), percent);
    QCOMPARE(window.progress_percent->text(), QString("%1%").arg(percent));
    QCOMPARE(window.progress_detail->text(), QString("抠图中 3/10"));
    QCOMPARE(window.status_label->text(), QString("抠图中 3/10"));
    QCOMPARE(window.progress_stats->text(), NO_STATS);
}

void ConversionRunTest::log_lines_are_plain_paragraphs() {
    SpriteSheetQtApp window;
    window._on_log("转换任务开始");
    window._on_log("开始抠图");
    window._on_log("<b>not bold</b> & <i>not italic</i>");
    QCOMPARE(window.log_text->document()->blockCount(), 3);
    QCOMPARE(log_paragraphs(window), (QStringList{"● 转换任务开始", "● 开始抠图",
                                                  "● <b>not bold</b> & <i>not italic</i>"}));
}

void ConversionRunTest::summary_after_a_run_data() {
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("gif");
    QTest::addColumn<bool>("exports");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("columns");
    QTest::addColumn<int>("video_frames");
    QTest::addColumn<QList<QSize>>("pages");  // a packed atlas's pages; none for a grid
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("stats");
    const QList<QSize> grid;
    QTest::newRow("every output")
        << true << true << false << "256 x 256"
        << "8" << 120 << grid
        << "帧数：37\n尺寸：256 x 256\n图集：8 列\n输出：PNG / JSON / GIF\n大小：1.18 MB"
        << "总帧数：120  |  已处理：37  |  保留：37  |  重复：--";
    QTest::newRow("atlas only, frame count unknown")
        << false << false << false << "512 x 512"
        << "5" << 0 << grid << "帧数：37\n尺寸：512 x 512\n图集：5 列\n输出：PNG\n大小：1.18 MB"
        << "总帧数：--  |  已处理：37  |  保留：37  |  重复：--";
    QTest::newRow("GIF without JSON")
        << false << true << false << "128 x 128"
        << "16" << 7 << grid
        << "帧数：37\n尺寸：128 x 128\n图集：16 列\n输出：PNG / GIF\n大小：1.18 MB"
        << "总帧数：7  |  已处理：37  |  保留：37  |  重复：--";
    QTest::newRow("exports after the others")
        << true << false << true << "256 x 256"
        << "8" << 7 << grid
        << "帧数：37\n尺寸：256 x 256\n图集：8 列\n输出：PNG / JSON / Cocos plist / WebP 动图\n"
           "大小：1.18 MB"
        << "总帧数：7  |  已处理：37  |  保留：37  |  重复：--";
    // The size counts every page; the column box says nothing of a packed atlas.
    QTest::newRow("packed on two pages") << true << true << false << "256 x 256"
                                         << "8" << 7 << QList<QSize>{{2048, 2048}, {1024, 512}}
                                         << "帧数：37\n尺寸：256 x 256\n图集：紧凑 2 "
                                            "页，2048x2048、1024x512\n输出：PNG / JSON / GIF\n"
                                            "大小：2.35 MB"
                                         << "总帧数：7  |  已处理：37  |  保留：37  |  重复：--";
    QTest::newRow("packed on one page")
        << true << true << false << "256 x 256"
        << "8" << 7 << QList<QSize>{{1664, 456}}
        << "帧数：37\n尺寸：256 x 256\n图集：紧凑 1 页，1664x456\n输出：PNG / JSON / GIF\n"
           "大小：1.18 MB"
        << "总帧数：7  |  已处理：37  |  保留：37  |  重复：--";
}

void ConversionRunTest::summary_after_a_run() {
    QFETCH(bool, json);
    QFETCH(bool, gif);
    QFETCH(bool, exports);
    QFETCH(QString, size);
    QFETCH(QString, columns);
    QFETCH(int, video_frames);
    QFETCH(QList<QSize>, pages);
    QFETCH(QString, summary);
    QFETCH(QString, stats);
    TempDir folder;
    // The run's 37 frames, beside 3 more of an earlier run that are none of its own.
    write_frames(folder / "normalized", 40);
    fs::create_directories(folder / "sprite");
    const fs::path atlas = folder / "sprite" / "walk.png";
    cliptile::testing::write_text(atlas, std::string(1234567, 'x'));
    ConversionResult result;
    result.sprite = atlas;
    result.frames = cliptile::png_files_in(folder / "normalized");
    result.frames.resize(37);
    if (!pages.isEmpty()) {
        result.packed.emplace();
        for (int page = 0; page < pages.size(); ++page) {
            result.packed->pages.emplace_back(pages[page].width(), pages[page].height());
            result.pages.push_back(folder / "sprite" / cliptile::packed_page_name("walk", page));
        }
        for (std::size_t page = 1; page < result.pages.size(); ++page) {
            cliptile::testing::write_text(result.pages[page], std::string(1234567, 'x'));
        }
    }
    if (json) {
        result.json = folder / "sprite" / "walk.json";
    }
    if (gif) {
        result.gif = folder / "sprite" / "preview.gif";
    }
    if (exports) {
        result.exports = {{cliptile::ExportFormat::plist, folder / "sprite" / "walk.plist"},
                          {cliptile::ExportFormat::webp, folder / "sprite" / "preview.webp"}};
    }

    SpriteSheetQtApp window;
    window.size_combo->setCurrentText(size);
    window.columns_combo->setCurrentText(columns);
    window.video_frames = video_frames;
    window.start_btn->setEnabled(false);
    window._on_done(result);

    QCOMPARE(window.output_info->text(), summary);
    QCOMPARE(window.progress_stats->text(), stats);
    QVERIFY(window.start_btn->isEnabled());
    QCOMPARE(window.last_output_dir, std::optional<fs::path>(folder / "sprite"));
    QCOMPARE(window.status_label->text(), QString("转换完成，可以打开输出目录。"));
    QCOMPARE(window.progress_detail->text(), QString("完成"));
    QCOMPARE(window.progress->value(), 100);
    QCOMPARE(window.progress_stage->value(), 100);
    QCOMPARE(window.progress_percent->text(), QString("100%"));
    QCOMPARE(window.result_images.size(), std::size_t{37});
    QVERIFY(window.result_timer->isActive());
    QCOMPARE(window.thumb_title->text(), QString("帧预览（保留 37 帧）"));
}

void ConversionRunTest::run_from_the_window() {
    TempDir folder;
    const fs::path clip = green_clip(folder);
    const fs::path out = folder / "out";
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    window._set_video(cliptile::path_text(clip));
    window.output_edit->setText(cliptile::path_text(out));
    window.log_text->setPlainText("● a line of an earlier run");
    QSignalSpy overall(window.progress, &QProgressBar::valueChanged);
    QSignalSpy stage(window.progress_stage, &QProgressBar::valueChanged);

    window._start_convert();
    QVERIFY(!window.start_btn->isEnabled());
    QCOMPARE(window.status_label->text(), QString("开始转换..."));
    QVERIFY(window.log_text->document()->isEmpty());
    // The run keeps the settings it started with; the summary and the loop read the boxes when
    // the run ends.
    window.size_combo->setCurrentText("512 x 512");
    window.fps_combo->setCurrentText("30");

    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    QVERIFY(messages->empty());

    // Progress arrived in order and ended at 100.
    for (const QSignalSpy* spy : {&overall, &stage}) {
        const QList<int> values = values_of(*spy);
        QVERIFY2(values.size() > 3, qPrintable(QString::number(values.size())));
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QCOMPARE(values.last(), 100);
    }
    QCOMPARE(window.progress_percent->text(), QString("100%"));
    QCOMPARE(window.progress_detail->text(), QString("完成"));
    QCOMPARE(window.status_label->text(), QString("转换完成，可以打开输出目录。"));

    // Every log line of the run, and nothing else.
    const QStringList lines = shown_log_lines(out / "logs" / "convert.log");
    QCOMPARE(log_paragraphs(window), lines);
    QCOMPARE(lines.first(), QString("● 转换任务开始"));
    QCOMPARE(lines.last(), QString("● 转换任务完成"));

    const std::vector<fs::path> frames = cliptile::png_files_in(out / "normalized");
    QVERIFY(frames.size() > 1);
    const QString count = QString::number(frames.size());
    const fs::path atlas = out / "sprite" / "walk.png";
    const double megabytes = static_cast<double>(fs::file_size(atlas)) / 1024.0 / 1024.0;
    QCOMPARE(window.output_info->text(),
             QStringList(
                 {"帧数：" + count, "尺寸：512 x 512", "图集：8 列", "输出：PNG / JSON / GIF",
                  "大小：" + QString::fromStdString(cliptile::format_fixed(megabytes, 2)) + " MB"})
                 .join('\n'));
    QCOMPARE(window.progress_stats->text(),
             QString("总帧数：24  |  已处理：%1  |  保留：%1  |  重复：--").arg(count));
    // The atlas has the cells of the size chosen at the start.
    QCOMPARE(cliptile::read_image(atlas).rows % 256, 0);
    QCOMPARE(cliptile::read_image(atlas).cols, 8 * 256);

    QCOMPARE(window.last_output_dir, std::optional<fs::path>(out / "sprite"));
    QCOMPARE(window.result_images, frames);
    QVERIFY(window.result_timer->isActive());
    QCOMPARE(window.result_timer->interval(), 33);
    QCOMPARE(window.thumb_title->text(), "帧预览（保留 " + count + " 帧）");
    QStringList names;
    for (QLabel* label : window.findChildren<QLabel*>("Tiny")) {
        if (label->text().endsWith(".png")) {
            names << label->text();
        }
    }
    QStringList expected;
    for (std::size_t i = 0; i < std::min<std::size_t>(frames.size(), 8); ++i) {
        expected << cliptile::path_text(frames[i].filename());
    }
    QCOMPARE(names, expected);
    settle_runs();
    QVERIFY(window.run_receiver == nullptr);
}

void ConversionRunTest::failed_run_keeps_the_previous_result() {
    TempDir folder;
    write_frames(folder / "earlier" / "normalized", 3);
    SpriteSheetQtApp window;
    QStringList log_when_shown;
    std::vector<Message> messages;
    window.show_message = [&](MessageKind kind, const QString& title, const QString& text) {
        messages.push_back({kind, title, text});
        log_when_shown = log_paragraphs(window);
        // The box waits for the user; the button is enabled behind it.
        QVERIFY(window.start_btn->isEnabled());
    };
    window._load_result_frames(folder / "earlier" / "normalized");
    const std::vector<fs::path> earlier_frames = window.result_images;
    window.last_output_dir = folder / "earlier" / "sprite";
    window._on_progress(1.0, "转换完成");
    window.output_info->setText("the summary of the earlier run");

    // The video went away after it was chosen: the run fails in its first stage.
    const fs::path clip = folder / "walk.avi";
    window.video_path = clip;
    window.output_edit->setText(cliptile::path_text(folder / "out"));
    window._start_convert();
    QVERIFY(!window.start_btn->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);

    const std::vector<Message> expected = {
        {MessageKind::critical, "转换失败", "Video does not exist: " + cliptile::path_text(clip)}};
    QCOMPARE(messages, expected);
    // The log lines before the failure were shown before the box.
    QCOMPARE(log_when_shown, QStringList{"● 转换任务开始"});
    QCOMPARE(window.status_label->text(), QString("转换失败"));
    // The start reset only the overall bar; the rest stays as the earlier run left it.
    QCOMPARE(window.progress->value(), 0);
    QCOMPARE(window.progress_stage->value(), 100);
    QCOMPARE(window.progress_percent->text(), QString("100%"));
    QCOMPARE(window.output_info->text(), QString("the summary of the earlier run"));
    QCOMPARE(window.last_output_dir, std::optional<fs::path>(folder / "earlier" / "sprite"));
    QVERIFY(window.result_timer->isActive());
    QCOMPARE(window.result_images, earlier_frames);
    settle_runs();
    QVERIFY(window.run_receiver == nullptr);
}

void ConversionRunTest::stopping_a_run_data() {
    // The run is stopped when it logs `stop_at`; it must not get as far as logging `not_reached`.
    QTest::addColumn<QString>("stop_at");
    QTest::addColumn<QString>("not_reached");
    QTest::newRow("while sampling") << "Extracting frames"
                                    << "Frame extraction complete";
    QTest::newRow("while keying") << "开始抠图"
                                  << "抠图完成";
}

void ConversionRunTest::stopping_a_run() {
    QFETCH(QString, stop_at);
    QFETCH(QString, not_reached);
    TempDir folder;
    const fs::path clip = green_clip(folder);
    const fs::path out = folder / "out";
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    window._set_video(cliptile::path_text(clip));
    window.output_edit->setText(cliptile::path_text(out));

    // The run's own thread waits at that log line until the stop button has been pressed on the
    // window's thread, so the stop lands in the stage meant.
    bool pressed = false;
    bool start_enabled_after_press = true;
    QObject::connect(
        &window, &SpriteSheetQtApp::run_started, &window,
        [&](cliptile::WorkerSignals* signals) {
            QObject::connect(
                signals, &cliptile::WorkerSignals::log, signals,
                [&](const QString& message) {
                    if (pressed || !message.startsWith(stop_at)) {
                        return;
                    }
                    QMetaObject::invokeMethod(
                        &window,
                        [&] {
                            pressed = true;
                            cliptile::testing::button_of(window, "停止转换")->click();
                            start_enabled_after_press = window.start_btn->isEnabled();
                        },
                        Qt::BlockingQueuedConnection);
                },
                Qt::DirectConnection);
        },
        Qt::SingleShotConnection);

    window._start_convert();
    QVERIFY(window.stop_btn->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    QVERIFY(pressed);
    // The start button waited for the run to end.
    QVERIFY(!start_enabled_after_press);
    QVERIFY(!window.stop_btn->isEnabled());
    QVERIFY(messages->empty());
    QCOMPARE(window.status_label->text(), QString("已取消"));
    QCOMPARE(window.progress_detail->text(), QString("已取消"));
    const QStringList lines = shown_log_lines(out / "logs" / "convert.log");
    QCOMPARE(log_paragraphs(window), lines);
    QCOMPARE(lines.last(), QString("● 转换已取消"));
    QVERIFY(!lines.join('\n').contains(not_reached));
    // Only whole frames were left, and nothing past the stage.
    QVERIFY(all_pngs_whole(out / "frames"));
    QVERIFY(all_pngs_whole(out / "alpha"));
    QVERIFY(cliptile::png_files_in(out / "normalized").empty());
    QVERIFY(!fs::exists(out / "sprite" / "walk.png"));
    QVERIFY(!window.last_output_dir.has_value());
    settle_runs();
    QVERIFY(window.run_receiver == nullptr);

    // The next run into the same folder is not stopped by the last one's request.
    window._start_convert();
    QTRY_VERIFY_WITH_TIMEOUT(window.start_btn->isEnabled(), RUN_LIMIT_MS);
    QVERIFY(messages->empty());
    QCOMPARE(window.status_label->text(), QString("转换完成，可以打开输出目录。"));
    QVERIFY(!cliptile::read_image(out / "sprite" / "walk.png").empty());
    settle_runs();
}

void ConversionRunTest::closing_during_a_run() {
    TempDir folder;
    const fs::path clip = green_clip(folder);
    const fs::path out = folder / "out";
    SpriteSheetQtApp window;
    auto messages = cliptile::testing::record_messages(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._set_video(cliptile::path_text(clip));
    window.output_edit->setText(cliptile::path_text(out));
    // The window is closed while the run is in its first stage: the run waits at its first log
    // line until the window has closed.
    bool closed = false;
    QObject::connect(
        &window, &SpriteSheetQtApp::run_started, &window,
        [&](cliptile::WorkerSignals* signals) {
            QObject::connect(
                signals, &cliptile::WorkerSignals::log, signals,
                [&](const QString&) {
                    if (!closed) {
                        QMetaObject::invokeMethod(
                            &window, [&] { closed = window.close(); },
                            Qt::BlockingQueuedConnection);
                    }
                },
                Qt::DirectConnection);
        },
        Qt::SingleShotConnection);

    window._start_convert();
    QTRY_VERIFY_WITH_TIMEOUT(closed, RUN_LIMIT_MS);
    settle_runs();

    // The run stopped, leaving whole files only...
    QCOMPARE(shown_log_lines(out / "logs" / "convert.log").last(), QString("● 转换已取消"));
    QVERIFY(all_pngs_whole(out / "frames"));
    QVERIFY(!fs::exists(out / "sprite" / "walk.png"));
    // ...and nothing of it reached the closed window.
    QVERIFY(messages->empty());
    QVERIFY(window.run_receiver == nullptr);
    QCOMPARE(window.status_label->text(), QString("开始转换..."));
    // The line logged before the window closed, not the one of the stop.
    QCOMPARE(log_paragraphs(window), QStringList{"● 转换任务开始"});
    QCOMPARE(window.progress->value(), 0);
    QVERIFY(!window.last_output_dir.has_value());
    QVERIFY(window.result_images.empty());
    QVERIFY(!window.result_timer->isActive());
}

QTEST_MAIN(ConversionRunTest)
#include "conversion_run_test.moc"
