// Tests of the video card and the input preview card: choosing and dropping a video, what loading
// shows, the preview frame, the slider, playback, the range and clearing. Clips are generated in
// each test; the window runs on Qt's offscreen platform.
#include <cmath>
#include <filesystem>

#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <opencv2/imgproc.hpp>

#include "app/drop_panel.h"
#include "app/qt_text.h"
#include "app/read_ahead.h"
#include "app/sprite_sheet_app.h"
#include "test_support.h"
#include "window_support.h"

using cliptile::MessageKind;
using cliptile::SpriteSheetQtApp;
using cliptile::testing::Message;
using cliptile::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const QString NO_RANGE = "00:00:00.000        开始时间        结束时间        00:00:00.000";
const QString NO_INFO = "分辨率：--  |  FPS：--  |  时长：--  |  帧数：--";

// The texts of the video card, the input preview card and the time boxes, in one list.
QStringList video_texts(SpriteSheetQtApp& window) {
    return {window.file_name_label->text(),    window.file_meta_label->text(),
            window.source_size_chip->text(),   window.source_fps_chip->text(),
            window.input_preview->text(),      window.current_time_label->text(),
            window.trim_range_label->text(),   window.video_info->text(),
            window.trim_start_edit->text(),    window.trim_end_edit->text(),
            window.trim_duration_label->text()};
}

// The number that the numbered clip drew into the picture of the input preview.
int previewed_frame_number(SpriteSheetQtApp& window, cv::Size clip_size) {
    cv::Mat bgr;
    cv::cvtColor(cliptile::testing::picture_bgra(window.input_preview), bgr, cv::COLOR_BGRA2BGR);
    cv::resize(bgr, bgr, clip_size, 0, 0, cv::INTER_AREA);
    return cliptile::testing::read_frame_number(bgr);
}

// Whether `picture` fills `box` along one side and fits inside it along the other.
bool fits(QSize picture, QSize box) {
    return picture.width() <= box.width() && picture.height() <= box.height() &&
           (picture.width() == box.width() || picture.height() == box.height());
}

// Drags `urls` onto the window's drop panel and drops them there, as the window system would.
void drop_on(SpriteSheetQtApp& window, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.drop_panel, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.drop_panel, &drop);
}

// A shown, active window with a clip of 10 seconds loaded and the slider focused, for keys.
struct KeyedWindow {
    TempDir folder;
    SpriteSheetQtApp window;
    std::shared_ptr<std::vector<Message>> messages;

    // Closed while whole: a time box losing the focus on the way reads its text, which may warn.
    ~KeyedWindow() { window.close(); }

    bool ready() {
        const fs::path clip = folder / "walk.avi";
        cliptile::testing::write_numbered_clip(clip, 100, 10.0);
        messages = cliptile::testing::record_messages(window);
        window._set_video(cliptile::path_text(clip));
        window.output_edit->setText(cliptile::path_text(folder / "out"));
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) {
            return false;
        }
        window.time_slider->setFocus();
        return window.time_slider->hasFocus() && window.video_duration == 10.0;
    }

    // Presses and releases the key where the keyboard focus is.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }
};

}  // namespace

class VideoInputTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void loading_shows_the_video_facts();
    void preview_shows_the_frame_at_the_slider_time();
    void reading_on_gives_the_frame_a_seek_gives_data();
    void reading_on_gives_the_frame_a_seek_gives();
    void read_ahead_gives_the_frame_a_seek_gives_data();
    void read_ahead_gives_the_frame_a_seek_gives();
    void playback_shows_the_frames_a_seek_gives();
    void pixmap_from_rows_with_padding();
    void drops_take_the_first_item_with_a_supported_suffix_data();
    void drops_take_the_first_item_with_a_supported_suffix();
    void choosing_by_dialog();
    void unreadable_video_keeps_the_previous_facts();
    void clearing_brings_back_the_starting_texts();
    void jumps_move_by_whole_slider_units_data();
    void jumps_move_by_whole_slider_units();
    void playback_steps_data();
    void playback_steps();
    void a_move_by_hand_drops_the_carry();
    void playback_needs_a_capture_and_survives_a_new_video();
    void range_from_the_slider();
    void typed_times_data();
    void typed_times();
    void shortcuts_reach_their_actions();
    void plain_keys_are_typed_into_text_boxes_data();
    void plain_keys_are_typed_into_text_boxes();
    void a_click_on_the_track_moves_the_slider_there_data();
    void a_click_on_the_track_moves_the_slider_there();
};

void VideoInputTest::loading_shows_the_video_facts() {
    TempDir folder;
    const fs::path clip = folder / "walk.mp4";
    cliptile::testing::write_numbered_clip(clip, 120, 30.0, {640, 360});
    fs::resize_file(clip, 1'572'864);  // 1.5 MB; the demuxer ignores the padding

    SpriteSheetQtApp window;
    const auto messages = cliptile::testing::record_messages(window);
    window._set_video(cliptile::path_text(clip));

    QVERIFY(messages->empty());
    QCOMPARE(window.video_path, clip);
    QCOMPARE(window.video_frames, 120);
    QCOMPARE(window.video_fps, 30.0);
    QCOMPARE(window.video_duration, 4.0);
    QCOMPARE(window.trim_end, 4.0);
    QCOMPARE(window.action_edit->text(), QString("walk"));
    QCOMPARE(window.output_edit->text(),
             QDir::toNativeSeparators(cliptile::path_text(fs::current_path() / "output" / "walk")));
    QCOMPARE(video_texts(window),
             QStringList({"walk.mp4", "640x360  |  4.00s  |  30 FPS  |  1.5 MB", "640x360",
                          "30 FPS", "", "00:00:00.000 / 00:00:04.000",
                          "00:00:00.000        开始 00:00:00.000        结束 00:00:04.000        "
                          "00:00:04.000",
                          "当前 0.00s / 总长 4.00s  |  片段 0.00s - 4.00s  |  预计抽帧 48 张",
                          "00:00:00.000", "00:00:04.000", "视频总时长：00:00:04.000"}));
    QVERIFY(window.output_info->text().startsWith("帧数：48\n"));

    window.time_slider->setValue(1000);
    QCOMPARE(window.current_time_label->text(), QString("00:00:04.000 / 00:00:04.000"));
    window.sample_combo->setCurrentText("0");
    QVERIFY(window.video_info->text().endsWith("预计抽帧 120 张"));
}

void VideoInputTest::preview_shows_the_frame_at_the_slider_time() {
    TempDir folder;
    const fs::path clip = folder / "walk.avi";
    // Wider than the preview's shape, so that the picture takes the preview's whole width.
    const cv::Size size(320, 120);
    cliptile::testing::write_numbered_clip(clip, 120, 30.0, size);

    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._set_video(cliptile::path_text(clip));
    QCOMPARE(previewed_frame_number(window, size), 0);

    window.time_slider->setValue(500);  // 2 s
    QCOMPARE(previewed_frame_number(window, size), 60);
    QVERIFY(fits(window.input_preview->pixmap().size(), window.input_preview->size()));
    // The clip's background is red; swapped channels would make it blue.
    const QImage picture = window.input_preview->pixmap().toImage();
    const QColor middle = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    QVERIFY2(middle.red() > 150 && middle.blue() < 80, qPrintable(middle.name()));

    // A wider window draws the same frame again at the preview's new width.
    const QSize before = window.input_preview->pixmap().size();
    window.resize(1500, 960);
    QTRY_VERIFY(window.input_preview->pixmap().size() != before);
    QVERIFY(fits(window.input_preview->pixmap().size(), window.input_preview->size()));
    QCOMPARE(previewed_frame_number(window, size), 60);
}

void VideoInputTest::reading_on_gives_the_frame_a_seek_gives_data() {
    QTest::addColumn<QList<int>>("positions");
    QTest::addColumn<bool>("read_on");  // whether the last position is read on, not sought
    QTest::newRow("one slider unit") << QList<int>{300, 301} << false;  // the same frame again
    QTest::newRow("a playback step") << QList<int>{300, 308, 316} << true;
    QTest::newRow("the step button") << QList<int>{300, 350} << true;
    QTest::newRow("a slow drag") << QList<int>{100, 110, 120, 130, 140} << true;
    QTest::newRow("a jump back") << QList<int>{600, 300} << false;
    QTest::newRow("a long jump ahead") << QList<int>{100, 900} << false;
    QTest::newRow("the last frame") << QList<int>{985, 990} << true;
}

void VideoInputTest::reading_on_gives_the_frame_a_seek_gives() {
    QFETCH(QList<int>, positions);
    QFETCH(bool, read_on);
    TempDir folder;
    const fs::path clip = folder / "walk.mp4";
    cliptile::testing::write_numbered_clip(clip, 120, 30.0);  // 4 s, 1 slider unit = 4 ms
    cv::VideoCapture seeker(clip.string(), cv::CAP_FFMPEG);

    SpriteSheetQtApp window;
    window._set_video(cliptile::path_text(clip));
    for (const int position : positions) {
        const long long before = window.capture_frame;
        window.time_slider->setValue(position);
        const double time = position / 1000.0 * window.video_duration;
        seeker.set(cv::CAP_PROP_POS_MSEC, time * 1000.0);
        cv::Mat sought;
        QVERIFY(seeker.read(sought));
        QCOMPARE(cliptile::testing::read_frame_number(window.preview_frame),
                 cliptile::testing::read_frame_number(sought));
        QCOMPARE(window.capture_frame, std::llround(time * 30.0));
        if (position == positions.back()) {
            QCOMPARE(
                before >= 0 && window.capture_frame > before && window.capture_frame - before <= 30,
                read_on);
        }
    }
    // Past the last frame nothing is read; the picture stays and the next time is sought.
    const int shown = cliptile::testing::read_frame_number(window.preview_frame);
    window.time_slider->setValue(1000);
    QCOMPARE(cliptile::testing::read_frame_number(window.preview_frame), shown);
    QCOMPARE(window.capture_frame, -1LL);
    window.time_slider->setValue(250);
    QCOMPARE(cliptile::testing::read_frame_number(window.preview_frame), 30);
}

void VideoInputTest::read_ahead_gives_the_frame_a_seek_gives_data() {
    // Frames of the 120-frame clip at 30 fps; the reader starts at frame 30 (1 s). Each take asks
    // for a frame and names the one it will ask for next, as playback does.
    QTest::addColumn<QList<int>>("targets");
    QTest::addColumn<QList<int>>("nexts");
    // 1 for the frame, 0 for nothing (not read ahead), -1 for an empty frame (none there).
    QTest::addColumn<QList<int>>("given");
    QTest::newRow("playback steps") << QList<int>{30, 31, 33, 34, 36}
                                    << QList<int>{31, 33, 34, 36, 38} << QList<int>{1, 1, 1, 1, 1};
    QTest::newRow("the same frame twice")
        << QList<int>{30, 32, 32, 33} << QList<int>{32, 32, 33, 34} << QList<int>{1, 1, 1, 1};
    QTest::newRow("a jump back") << QList<int>{30, 40, 35, 36} << QList<int>{40, 41, 36, 37}
                                 << QList<int>{1, 1, 0, 1};
    QTest::newRow("a jump far ahead")
        << QList<int>{30, 90, 91} << QList<int>{31, 91, 92} << QList<int>{1, 0, 1};
    QTest::newRow("back to the start")
        << QList<int>{30, 110, 0, 1} << QList<int>{110, 0, 1, 3} << QList<int>{1, 1, 1, 1};
    QTest::newRow("past the end and back to the start")
        << QList<int>{30, 55, 80, 105, 119, 120, 0} << QList<int>{55, 80, 105, 119, 120, 0, 1}
        << QList<int>{1, 1, 1, 1, 1, -1, 1};
}

void VideoInputTest::read_ahead_gives_the_frame_a_seek_gives() {
    QFETCH(QList<int>, targets);
    QFETCH(QList<int>, nexts);
    QFETCH(QList<int>, given);
    TempDir folder;
    const fs::path clip = folder / "walk.mp4";
    cliptile::testing::write_numbered_clip(clip, 120, 30.0);
    cv::VideoCapture seeker(clip.string(), cv::CAP_FFMPEG);

    cliptile::FrameReadAhead reader(clip, 30);
    for (int i = 0; i < targets.size(); ++i) {
        const std::optional<cv::Mat> frame = reader.take(targets[i], nexts[i]);
        QCOMPARE(!frame ? 0 : frame->empty() ? -1 : 1, given[i]);
        if (frame && !frame->empty()) {
            seeker.set(cv::CAP_PROP_POS_MSEC, targets[i] / 30.0 * 1000.0);
            cv::Mat sought;
            QVERIFY(seeker.read(sought));
            QCOMPARE(cv::norm(*frame, sought, cv::NORM_INF), 0.0);
            QCOMPARE(cliptile::testing::read_frame_number(*frame), targets[i]);
        }
    }
}

void VideoInputTest::playback_shows_the_frames_a_seek_gives() {
    TempDir folder;
    const fs::path clip = folder / "walk.mp4";
    cliptile::testing::write_numbered_clip(clip, 120, 30.0);  // 4 s: a tick moves 10.42 units
    SpriteSheetQtApp window;
    window._set_video(cliptile::path_text(clip));
    window.video_playing = true;  // ticks by hand, so that every tick is seen
    for (int tick = 1; tick <= 40; ++tick) {
        window._play_video_tick();
        const double time = window.time_slider->value() / 1000.0 * window.video_duration;
        QCOMPARE(cliptile::testing::read_frame_number(window.preview_frame),
                 static_cast<int>(std::llround(time * 30.0)));
    }
    QVERIFY(window.read_ahead != nullptr);  // the later ticks took their frames from it
    window._stop_video();
    QVERIFY(window.read_ahead == nullptr);
}

void VideoInputTest::pixmap_from_rows_with_padding() {
    // Three columns of a five-column image: each row is followed by six bytes of another image.
    cv::Mat wide(2, 5, CV_8UC3, cv::Scalar(0, 0, 0));
    wide.at<cv::Vec3b>(1, 2) = {10, 20, 30};
    wide.at<cv::Vec3b>(0, 4) = {250, 250, 250};
    const QImage image = SpriteSheetQtApp::_pixmap_from_rgb(wide(cv::Rect(1, 0, 3, 2))).toImage();
    QCOMPARE(image.size(), QSize(3, 2));
    QCOMPARE(image.pixelColor(1, 1), QColor(10, 20, 30));
    QCOMPARE(image.pixelColor(2, 0), QColor(0, 0, 0));
}

void VideoInputTest::drops_take_the_first_item_with_a_supported_suffix_data() {
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QString>("loaded");  // empty when the drop is refused
    QTest::newRow("upper-case suffix") << QStringList{"WALK.MP4"} << "WALK.MP4";
    QTest::newRow("unsupported suffix") << QStringList{"walk.mkv"} << "";
    QTest::newRow("web link") << QStringList{"https://example.com/walk.mp4"} << "";
    QTest::newRow("several files") << QStringList{"second.avi", "walk.mkv"} << "second.avi";
    QTest::newRow("first of several unsupported") << QStringList{"walk.mkv", "second.avi"} << "";
}

void VideoInputTest::drops_take_the_first_item_with_a_supported_suffix() {
    QFETCH(QStringList, dropped);
    QFETCH(QString, loaded);
    TempDir folder;
    cliptile::testing::write_numbered_clip(folder / "first.avi", 20, 10.0);
    cliptile::testing::write_numbered_clip(folder / "second.avi", 40, 10.0);
    cliptile::testing::write_numbered_clip(folder / "upper.mp4", 40, 10.0);
    fs::rename(folder / "upper.mp4", folder / "WALK.MP4");
    fs::copy_file(folder / "second.avi", folder / "walk.mkv");

    SpriteSheetQtApp window;
    const auto messages = cliptile::testing::record_messages(window);
    window._set_video(cliptile::path_text(folder / "first.avi"));
    QList<QUrl> urls;
    for (const QString& item : dropped) {
        urls << (item.startsWith("https:")
                     ? QUrl(item)
                     : QUrl::fromLocalFile(cliptile::path_text(folder / item.toStdString())));
    }
    drop_on(window, urls);

    if (loaded.isEmpty()) {
        QCOMPARE(*messages, (std::vector<Message>{{MessageKind::warning, "格式不支持",
                                                   "请使用 mp4、mov、avi 或 webm 视频文件。"}}));
        QCOMPARE(window.video_path, folder / "first.avi");
        QCOMPARE(window.file_name_label->text(), QString("first.avi"));
        QCOMPARE(window.action_edit->text(), QString("first"));
        QCOMPARE(window.video_duration, 2.0);
    } else {
        QVERIFY(messages->empty());
        QCOMPARE(window.video_path, folder / loaded.toStdString());
        QCOMPARE(window.file_name_label->text(), loaded);
        QCOMPARE(window.action_edit->text(), QFileInfo(loaded).completeBaseName());
        QCOMPARE(window.video_duration, 4.0);
    }
}

void VideoInputTest::choosing_by_dialog() {
    TempDir folder;
    const fs::path clip = folder / "walk.avi";
    cliptile::testing::write_numbered_clip(clip, 20, 10.0);
    SpriteSheetQtApp window;
    const auto messages = cliptile::testing::record_messages(window);

    const auto cancelled = cliptile::testing::answer_next_dialog<QFileDialog>(
        [](QFileDialog& dialog) { dialog.reject(); });
    cliptile::testing::button_of(window, "选择视频文件")->click();
    QVERIFY(*cancelled);
    QVERIFY(!window.video_path);

    QString title;
    QStringList filters;
    const auto chosen =
        cliptile::testing::answer_next_dialog<QFileDialog>([&](QFileDialog& dialog) {
            title = dialog.windowTitle();
            filters = dialog.nameFilters();
            dialog.selectFile(cliptile::path_text(clip));
            static_cast<QDialog&>(dialog).accept();
        });
    cliptile::testing::button_of(window, "选择视频文件")->click();
    QVERIFY(*chosen);
    QCOMPARE(title, QString("选择视频"));
    QCOMPARE(filters, QStringList({"Video (*.mp4 *.mov *.avi *.webm)", "All files (*.*)"}));
    QCOMPARE(window.video_path, clip);
    QCOMPARE(window.video_duration, 2.0);
    QVERIFY(messages->empty());
}

void VideoInputTest::unreadable_video_keeps_the_previous_facts() {
    TempDir folder;
    const fs::path clip = folder / "walk.avi";
    cliptile::testing::write_numbered_clip(clip, 120, 30.0);
    const fs::path broken = folder / "broken.mp4";
    cliptile::testing::write_text(broken, "not a video");
    const std::vector<Message> refusal = {
        {MessageKind::critical, "视频无法读取", "请确认视频文件没有损坏，并且格式受支持。"}};

    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto messages = cliptile::testing::record_messages(window);
    window._set_video(cliptile::path_text(clip));
    window.time_slider->setValue(250);
    const QStringList shown = video_texts(window);
    const qint64 picture = window.input_preview->pixmap().cacheKey();

    window._set_video(cliptile::path_text(broken));
    QCOMPARE(*messages, refusal);
    // The new file is named, while the previous video's facts and range stay on show.
    QCOMPARE(window.video_path, broken);
    QCOMPARE(window.action_edit->text(), QString("broken"));
    QStringList expected = shown;
    expected[0] = "broken.mp4";
    QCOMPARE(video_texts(window), expected);
    QCOMPARE(window.video_duration, 4.0);
    // The previous capture is still held, released: the slider moves, the picture stays.
    QVERIFY(window.capture.has_value());
    QVERIFY(!window.capture->isOpened());
    window.time_slider->setValue(500);
    QCOMPARE(window.current_time_label->text(), QString("00:00:02.000 / 00:00:04.000"));
    QCOMPARE(window.input_preview->pixmap().cacheKey(), picture);

    SpriteSheetQtApp first_choice;
    const auto first_messages = cliptile::testing::record_messages(first_choice);
    first_choice._set_video(cliptile::path_text(broken));
    QCOMPARE(*first_messages, refusal);
    QCOMPARE(first_choice.video_path, broken);
    QVERIFY(!first_choice.capture.has_value());
    first_choice._play_video();
    QVERIFY(!first_choice.play_timer->isActive());
}

void VideoInputTest::clearing_brings_back_the_starting_texts() {
    TempDir folder;
    const fs::path clip = folder / "walk.avi";
    cliptile::testing::write_numbered_clip(clip, 40, 10.0, {320, 240});
    SpriteSheetQtApp window;
    const QStringList starting = {"尚未选择视频",
                                  "支持 mp4 / mov / avi / webm，可拖拽",
                                  "--",
                                  "-- FPS",
                                  "选择视频后显示原始画面",
                                  "00:00:00.000 / 00:00:00.000",
                                  NO_RANGE,
                                  NO_INFO,
                                  "00:00:00.000",
                                  "00:00:00.000",
                                  "视频总时长：--"};
    QCOMPARE(video_texts(window), starting);

    window._set_video(cliptile::path_text(clip));
    window.time_slider->setValue(300);
    cliptile::testing::button_of(window, "播放片段")->click();
    QVERIFY(window.play_timer->isActive());
    QVERIFY(!window.input_preview->pixmap().isNull());
    const QString estimate = window.output_info->text();
    const QString action = window.action_edit->text();

    cliptile::testing::button_of(window, "×")->click();
    QCOMPARE(video_texts(window), starting);
    QVERIFY(window.input_preview->pixmap().isNull());
    QVERIFY(!window.video_playing);
    QVERIFY(!window.play_timer->isActive());
    QVERIFY(!window.capture.has_value());
    QVERIFY(!window.video_path.has_value());
    QCOMPARE(window.video_duration, 0.0);
    QCOMPARE(window.video_frames, 0);
    QCOMPARE(window.trim_start, 0.0);
    QCOMPARE(window.trim_end, 0.0);
    // What clearing leaves as it was.
    QCOMPARE(window.time_slider->value(), 300);
    QCOMPARE(window.video_fps, 10.0);
    QCOMPARE(window.video_width, 320);
    QCOMPARE(window.output_info->text(), estimate);
    QCOMPARE(window.action_edit->text(), action);
}

void VideoInputTest::jumps_move_by_whole_slider_units_data() {
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("to");
    QTest::newRow("forward on 4 s") << 4.0 << 0 << "▶" << 50;
    QTest::newRow("back from the start") << 4.0 << 0 << "◀" << 0;
    QTest::newRow("forward past the end") << 4.0 << 990 << "▶" << 1000;
    QTest::newRow("back on 4 s") << 4.0 << 500 << "◀" << 450;
    QTest::newRow("forward less than a unit on 300 s") << 300.0 << 500 << "▶" << 500;
    QTest::newRow("back less than a unit on 300 s") << 300.0 << 500 << "◀" << 499;
    QTest::newRow("no video") << 0.0 << 500 << "▶" << 500;
}

void VideoInputTest::jumps_move_by_whole_slider_units() {
    QFETCH(double, duration);
    QFETCH(int, from);
    QFETCH(QString, button);
    QFETCH(int, to);
    SpriteSheetQtApp window;
    window.video_duration = duration;
    window.time_slider->setValue(from);
    cliptile::testing::button_of(window, button)->click();
    QCOMPARE(window.time_slider->value(), to);
}

void VideoInputTest::playback_steps_data() {
    // A tick moves 1 / min(fps, 24) s of video: 1000 / duration / min(fps, 24) slider units, of
    // which the slider takes the whole ones and carries the rest to the next tick.
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("fps");
    QTest::addColumn<int>("from");
    QTest::addColumn<QList<int>>("positions");  // after each tick
    QTest::newRow("4 s at 30 fps: 10.42 units a tick")
        << 4.0 << 30.0 << 0 << QList<int>{10, 20, 31, 41, 52, 62, 72, 83};
    QTest::newRow("to the end and round") << 4.0 << 30.0 << 980 << QList<int>{990, 1000, 0, 10, 21};
    QTest::newRow("wraps from past the end") << 4.0 << 30.0 << 995 << QList<int>{0, 10};
    QTest::newRow("100 s: 5 units in 12 ticks")
        << 100.0 << 30.0 << 0 << QList<int>{0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5};
    QTest::newRow("12 fps: one frame a tick") << 10.0 << 12.0 << 0 << QList<int>{8, 16, 25, 33};
    QTest::newRow("60 fps capped at 24") << 2.0 << 60.0 << 0 << QList<int>{20, 41, 62, 83, 104};
}

void VideoInputTest::playback_steps() {
    QFETCH(double, duration);
    QFETCH(double, fps);
    QFETCH(int, from);
    QFETCH(QList<int>, positions);
    SpriteSheetQtApp window;
    window.video_duration = duration;
    window.video_fps = fps;
    window.time_slider->setValue(from);
    window._play_video_tick();
    QCOMPARE(window.time_slider->value(), from);  // playback is off

    window.video_playing = true;
    QList<int> moved;
    for (int tick = 0; tick < positions.size(); ++tick) {
        window._play_video_tick();
        moved << window.time_slider->value();
    }
    QCOMPARE(moved, positions);
}

void VideoInputTest::a_move_by_hand_drops_the_carry() {
    SpriteSheetQtApp window;
    window.video_duration = 4.0;
    window.video_fps = 30.0;
    window.video_playing = true;
    window._play_video_tick();
    window._play_video_tick();
    QCOMPARE(window.time_slider->value(), 20);  // with 0.83 units carried
    window.time_slider->setValue(500);
    window._play_video_tick();
    QCOMPARE(window.time_slider->value(), 510);  // not 511
}

void VideoInputTest::playback_needs_a_capture_and_survives_a_new_video() {
    TempDir folder;
    cliptile::testing::write_numbered_clip(folder / "walk.avi", 40, 10.0);
    cliptile::testing::write_numbered_clip(folder / "run.avi", 20, 10.0);
    SpriteSheetQtApp window;
    cliptile::testing::button_of(window, "播放片段")->click();
    QVERIFY(!window.video_playing);
    QVERIFY(!window.play_timer->isActive());

    window._set_video(cliptile::path_text(folder / "walk.avi"));
    cliptile::testing::button_of(window, "播放片段")->click();
    QVERIFY(window.video_playing);
    QVERIFY(window.play_timer->isActive());
    QCOMPARE(window.play_timer->interval(), 42);
    window._play_video_tick();
    QCOMPARE(window.time_slider->value(), 25);

    // Another video plays on from its start.
    window._set_video(cliptile::path_text(folder / "run.avi"));
    QVERIFY(window.play_timer->isActive());
    QCOMPARE(window.time_slider->value(), 0);
    window._play_video_tick();
    QCOMPARE(window.time_slider->value(), 50);

    cliptile::testing::button_of(window, "停止")->click();
    QVERIFY(!window.video_playing);
    QVERIFY(!window.play_timer->isActive());
}

void VideoInputTest::range_from_the_slider() {
    SpriteSheetQtApp window;
    // Without a video both buttons store 0.
    window.time_slider->setValue(700);
    cliptile::testing::button_of(window, "设为结束")->click();
    QCOMPARE(window.trim_end, 0.0);
    QCOMPARE(window.trim_range_label->text(),
             QString("00:00:00.000        开始 00:00:00.000        结束 00:00:00.000        "
                     "00:00:00.000"));

    window.video_duration = 10.0;
    window.time_slider->setValue(0);
    cliptile::testing::button_of(window, "设为结束")->click();
    // An end of 0 means the end of the video.
    QCOMPARE(window.trim_end, 0.0);
    QCOMPARE(window.trim_end_edit->text(), QString("00:00:00.000"));
    QCOMPARE(window.trim_range_label->text(),
             QString("00:00:00.000        开始 00:00:00.000        结束 00:00:10.000        "
                     "00:00:10.000"));

    window.time_slider->setValue(250);
    cliptile::testing::button_of(window, "设为开始")->click();
    QCOMPARE(window.trim_start, 2.5);
    QCOMPARE(window.trim_start_edit->text(), QString("00:00:02.500"));
    window.time_slider->setValue(100);
    cliptile::testing::button_of(window, "设为结束")->click();
    QCOMPARE(window.trim_end, 2.5);  // not before the start

    window.trim_start = 0.0;
    window.trim_end = 3.0;
    window.time_slider->setValue(500);
    cliptile::testing::button_of(window, "设为开始")->click();
    QCOMPARE(window.trim_start, 3.0);  // not after the end
    QCOMPARE(window.video_info->text(),
             QString("当前 5.00s / 总长 10.00s  |  片段 3.00s - 3.00s  |  预计抽帧 0 张"));
}

void VideoInputTest::typed_times_data() {
    QTest::addColumn<double>("duration");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("show_errors");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<double>("trim_start");
    QTest::addColumn<double>("trim_end");
    QTest::addColumn<QStringList>("warnings");  // title, then text, of each

    const QStringList range_warning = {"时间范围错误", "结束时间必须晚于开始时间。"};
    const QStringList format_warning = {"时间格式错误",
                                        "请使用 00:00:02.000 这样的时间格式，或直接输入秒数。"};
    QTest::newRow("seconds and a clock time")
        << 10.0 << "2"
        << " 0:0:5.5 " << true << QStringList{"00:00:02.000", "00:00:05.500"} << 2.0 << 5.5
        << QStringList{};
    QTest::newRow("full-width digits")
        << 10.0 << "２"
        << "００:００:０７" << true << QStringList{"00:00:02.000", "00:00:07.000"} << 2.0 << 7.0
        << QStringList{};
    QTest::newRow("end before start") << 10.0 << "5"
                                      << "3" << true << QStringList{"00:00:05.000", "00:00:05.000"}
                                      << 5.0 << 5.0 << range_warning;
    QTest::newRow("end past the video")
        << 10.0 << "0"
        << "12" << true << QStringList{"00:00:00.000", "00:00:10.000"} << 0.0 << 10.0
        << QStringList{};
    QTest::newRow("equal ends pass") << 10.0 << "4"
                                     << "4" << true << QStringList{"00:00:04.000", "00:00:04.000"}
                                     << 4.0 << 4.0 << QStringList{};
    QTest::newRow("unreadable") << 10.0 << "1:2"
                                << "4" << true << QStringList{"1:2", "4"} << 0.0 << 10.0
                                << format_warning;
    QTest::newRow("end before start, silently")
        << 10.0 << "5"
        << "3" << false << QStringList{"00:00:05.000", "00:00:05.000"} << 5.0 << 5.0
        << QStringList{};
    QTest::newRow("unreadable, silently")
        << 10.0 << "1"
        << "1e3" << false << QStringList{"1", "1e3"} << 0.0 << 10.0 << QStringList{};
    QTest::newRow("no video") << 0.0 << "5"
                              << "abc" << true << QStringList{"5", "abc"} << 0.0 << 0.0
                              << QStringList{};
}

void VideoInputTest::typed_times() {
    QFETCH(double, duration);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(bool, show_errors);
    QFETCH(QStringList, boxes);
    QFETCH(double, trim_start);
    QFETCH(double, trim_end);
    QFETCH(QStringList, warnings);
    SpriteSheetQtApp window;
    const auto messages = cliptile::testing::record_messages(window);
    window.video_duration = duration;
    window.trim_end = duration;
    window.trim_start_edit->setText(start);
    window.trim_end_edit->setText(end);
    if (show_errors) {
        QTest::keyClick(window.trim_end_edit, Qt::Key_Return);
    } else {
        window._apply_trim_edits(false);
    }

    QCOMPARE(QStringList({window.trim_start_edit->text(), window.trim_end_edit->text()}), boxes);
    QCOMPARE(window.trim_start, trim_start);
    QCOMPARE(window.trim_end, trim_end);
    QStringList shown;
    for (const Message& message : *messages) {
        QCOMPARE(message.kind, MessageKind::warning);
        shown << message.title << message.text;
    }
    QCOMPARE(shown, warnings);
}

void VideoInputTest::shortcuts_reach_their_actions() {
    KeyedWindow keyed;
    QVERIFY(keyed.ready());
    SpriteSheetQtApp& window = keyed.window;

    window.time_slider->setValue(500);
    keyed.press(Qt::Key_Right);
    QCOMPARE(window.time_slider->value(), 520);
    keyed.press(Qt::Key_Left);
    keyed.press(Qt::Key_Left);
    QCOMPARE(window.time_slider->value(), 480);

    keyed.press(Qt::Key_I);
    QCOMPARE(window.trim_start, 4.8);
    QCOMPARE(window.trim_start_edit->text(), QString("00:00:04.800"));
    window.time_slider->setValue(750);
    keyed.press(Qt::Key_O);
    QCOMPARE(window.trim_end, 7.5);
    QCOMPARE(window.trim_end_edit->text(), QString("00:00:07.500"));

    keyed.press(Qt::Key_Space);
    QVERIFY(window.video_playing);
    QVERIFY(window.play_timer->isActive());
    keyed.press(Qt::Key_Space);
    QVERIFY(!window.video_playing);
    QVERIFY(!window.play_timer->isActive());

    const auto asked = cliptile::testing::answer_next_dialog<QFileDialog>(
        [](QFileDialog& dialog) { dialog.reject(); });
    keyed.press(Qt::Key_O, Qt::ControlModifier);
    QVERIFY(*asked);
    // Ctrl+O chose no video, and O alone did not set the end again.
    QCOMPARE(window.trim_end, 7.5);
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.time_slider->setFocus();

    // The start action ran: it refused the empty action name.
    window.action_edit->setText(" ");
    keyed.press(Qt::Key_Return, Qt::ControlModifier);
    keyed.press(Qt::Key_Enter, Qt::ControlModifier);
    const Message refused{MessageKind::critical, "参数错误", "动作名称不能为空。"};
    QCOMPARE(*keyed.messages, (std::vector<Message>{refused, refused}));

    // Every one of these buttons names its key.
    const QStringList keys = {"Ctrl+O", "←", "→", "空格", "I", "O", "Ctrl+Enter"};
    for (const QString& key : keys) {
        bool named = false;
        for (QPushButton* button : window.findChildren<QPushButton*>()) {
            named = named || button->toolTip().contains("（" + key);
        }
        QVERIFY2(named, qPrintable(key));
    }
}

void VideoInputTest::plain_keys_are_typed_into_text_boxes_data() {
    QTest::addColumn<QString>("box");
    QTest::newRow("action name") << "action_edit";
    QTest::newRow("start time") << "trim_start_edit";
    QTest::newRow("end time") << "trim_end_edit";
}

void VideoInputTest::plain_keys_are_typed_into_text_boxes() {
    QFETCH(QString, box);
    KeyedWindow keyed;
    QVERIFY(keyed.ready());
    SpriteSheetQtApp& window = keyed.window;
    QLineEdit* edit = box == "action_edit"       ? window.action_edit
                      : box == "trim_start_edit" ? window.trim_start_edit
                                                 : window.trim_end_edit;
    window.time_slider->setValue(500);
    const double start = window.trim_start;
    const double end = window.trim_end;
    edit->setFocus();
    edit->setText("ab");
    for (const Qt::Key key : {Qt::Key_Left, Qt::Key_I, Qt::Key_Right, Qt::Key_O, Qt::Key_Space}) {
        keyed.press(key);
    }
    QCOMPARE(edit->text(), QString("aibo "));
    QCOMPARE(window.time_slider->value(), 500);
    QCOMPARE(window.trim_start, start);
    QCOMPARE(window.trim_end, end);
    QVERIFY(!window.video_playing);
}

void VideoInputTest::a_click_on_the_track_moves_the_slider_there_data() {
    QTest::addColumn<double>("at");
    QTest::newRow("three quarters") << 0.75;
    QTest::newRow("a fifth") << 0.2;
}

void VideoInputTest::a_click_on_the_track_moves_the_slider_there() {
    QFETCH(double, at);
    KeyedWindow keyed;
    QVERIFY(keyed.ready());
    QSlider* slider = keyed.window.time_slider;
    slider->setValue(500);
    const QPoint place(static_cast<int>(slider->width() * at), slider->height() / 2);
    QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, place);
    // The handle's width keeps the ends of the track out of reach, so the value lies a little
    // off the place's share of the width; a step of a page would move it by 10 only.
    QVERIFY2(std::abs(slider->value() - at * 1000.0) < 40,
             qPrintable(QString::number(slider->value())));
}

QTEST_MAIN(VideoInputTest)
#include "video_input_test.moc"
