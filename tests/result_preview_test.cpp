// Tests of the result preview: the checkerboard, how a frame is fitted onto it, the result loop,
// the thumbnails, the enlarge and open-folder buttons, and redrawing on resize. Frames are written
// by each test; the window runs on Qt's offscreen platform.
#include <filesystem>
#include <vector>

#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <opencv2/imgcodecs.hpp>

#include "cliptile/pipeline.h"
#include "cliptile/utils.h"

#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"
#include "test_support.h"
#include "window_support.h"

using cliptile::MessageKind;
using cliptile::SpriteSheetQtApp;
using cliptile::testing::Message;
using cliptile::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const QColor BASE(46, 58, 78);
const QColor SQUARE(62, 75, 98);

// Writes one opaque PNG of `size` in `colour` for each colour, named 0001.png, 0002.png, ...
void write_frames(const fs::path& folder, const std::vector<QColor>& colours,
                  cv::Size size = {256, 256}) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const QColor& colour = colours[i];
        const cv::Mat frame(size, CV_8UC4,
                            cv::Scalar(colour.blue(), colour.green(), colour.red(), 255));
        const std::string name = cliptile::numbered_png_name(static_cast<long long>(i) + 1);
        cv::imwrite((folder / name).string(), frame);
    }
}

QColor pixel_of(const QPixmap& pixmap, int x, int y) {
    return pixmap.toImage().pixelColor(x, y);
}

// The smallest rectangle holding every pixel of `pixmap` that is neither board colour.
QRect picture_box(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage();
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour != BASE && colour != SQUARE) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

// The colour at the centre of the result preview's picture.
QColor shown_colour(SpriteSheetQtApp& window) {
    const QPixmap picture = window.result_preview->pixmap();
    return pixel_of(picture, picture.width() / 2, picture.height() / 2);
}

// The holders of the thumbnails in the frame strip, in order.
std::vector<QFrame*> thumb_holders(SpriteSheetQtApp& window) {
    std::vector<QFrame*> holders;
    for (int i = 0; i < window.thumb_row->count(); ++i) {
        if (auto* holder = qobject_cast<QFrame*>(window.thumb_row->itemAt(i)->widget())) {
            holders.push_back(holder);
        }
    }
    return holders;
}

}  // namespace

// Records the folders that the window asks the desktop to open.
class OpenedUrls : public QObject {
    Q_OBJECT

  public:
    OpenedUrls() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler("file"); }

    QList<QUrl> urls;

  public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

class ResultPreviewTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void cards_start_empty();
    void checkerboard_squares_are_cut_at_the_edges();
    void pixmap_holds_a_copy_of_the_pixels();
    void frame_is_fitted_and_centred_data();
    void frame_is_fitted_and_centred();
    void loop_interval_follows_the_playback_rate_data();
    void loop_interval_follows_the_playback_rate();
    void loop_shows_each_frame_and_wraps();
    void one_frame_loops_on_itself();
    void unreadable_frame_leaves_the_picture();
    void resize_redraws_the_frame_shown_last();
    void thumbnails_data();
    void thumbnails();
    void thumbnail_is_fitted_twice();
    void suspect_frames_stand_out_data();
    void suspect_frames_stand_out();
    void enlarge_button();
    void open_output_folder();
    void open_output_folder_that_cannot_be_made();
};

void ResultPreviewTest::cards_start_empty() {
    SpriteSheetQtApp window;
    QCOMPARE(window.output_size_chip->text(), QString("256x256"));
    QCOMPARE(window.result_preview->objectName(), QString("Preview"));
    QCOMPARE(window.result_preview->minimumHeight(), 160);
    QCOMPARE(window.result_preview->pixmap().size(), QSize(520, 292));
    QCOMPARE(pixel_of(window.result_preview->pixmap(), 0, 0), SQUARE);
    QCOMPARE(pixel_of(window.result_preview->pixmap(), 18, 0), BASE);
    QCOMPARE(window.output_fps_label->text(), QString("12 FPS"));
    QCOMPARE(cliptile::testing::button_of(window, "预览放大")->objectName(),
             QString("SmallPrimary"));
    QCOMPARE(window.thumb_title->text(), QString("转换后显示前 8 帧"));
    QCOMPARE(window.thumb_row->spacing(), 8);
    QCOMPARE(window.thumb_row->count(), 1);
    auto* none = qobject_cast<QLabel*>(window.thumb_row->itemAt(0)->widget());
    QVERIFY(none != nullptr);
    QCOMPARE(none->text(), QString("暂无帧"));
    QVERIFY(!window.result_timer->isActive());

    // Before any result the play button changes nothing.
    const qint64 before = window.result_preview->pixmap().cacheKey();
    cliptile::testing::button_of(window, "播放")->click();
    QCOMPARE(window.result_preview->pixmap().cacheKey(), before);
    QCOMPARE(window.result_index, std::size_t{0});
}

void ResultPreviewTest::checkerboard_squares_are_cut_at_the_edges() {
    const QPixmap board =
        SpriteSheetQtApp::_pixmap_from_pil(SpriteSheetQtApp::_checker_image(40, 20));
    QCOMPARE(board.size(), QSize(40, 20));
    const QImage image = board.toImage();
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            const bool square =
                (y <= 17 && (x <= 17 || x >= 36)) || (y >= 18 && x >= 18 && x <= 35);
            QVERIFY2(image.pixelColor(x, y) == (square ? SQUARE : BASE),
                     qPrintable(QString("pixel (%1, %2)").arg(x).arg(y)));
        }
    }
}

void ResultPreviewTest::pixmap_holds_a_copy_of_the_pixels() {
    // BGRA in, RGBA out: red, green, blue, and a half transparent white.
    cv::Mat bgra(1, 4, CV_8UC4);
    bgra.at<cv::Vec4b>(0, 0) = {0, 0, 255, 255};
    bgra.at<cv::Vec4b>(0, 1) = {0, 255, 0, 255};
    bgra.at<cv::Vec4b>(0, 2) = {255, 0, 0, 255};
    bgra.at<cv::Vec4b>(0, 3) = {255, 255, 255, 128};
    const QPixmap pixmap = SpriteSheetQtApp::_pixmap_from_pil(bgra);
    bgra.setTo(cv::Scalar::all(0));
    QCOMPARE(pixmap.size(), QSize(4, 1));
    QCOMPARE(pixel_of(pixmap, 0, 0), QColor(255, 0, 0));
    QCOMPARE(pixel_of(pixmap, 1, 0), QColor(0, 255, 0));
    QCOMPARE(pixel_of(pixmap, 2, 0), QColor(0, 0, 255));
    QCOMPARE(pixel_of(pixmap, 3, 0).alpha(), 128);

    // An image without alpha comes out opaque.
    const cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(10, 20, 30));
    QCOMPARE(pixel_of(SpriteSheetQtApp::_pixmap_from_pil(bgr), 0, 0), QColor(30, 20, 10));
}

void ResultPreviewTest::frame_is_fitted_and_centred_data() {
    QTest::addColumn<QSize>("label");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("drawn");
    // Small enough already: not enlarged, centred.
    QTest::newRow("256 x 256 in 600 x 400")
        << QSize(600, 400) << QSize(256, 256) << QRect(172, 72, 256, 256);
    // 600 x 0.82 lies just below 492: the box is 491 x 328.
    QTest::newRow("wide frame fills 491")
        << QSize(600, 400) << QSize(982, 100) << QRect(54, 175, 491, 50);
    // The other side is rounded to nearest: 100 x 328 / 982 = 33.4.
    QTest::newRow("tall frame fills 328")
        << QSize(600, 400) << QSize(100, 982) << QRect(283, 36, 33, 328);
    // Odd room halves down.
    QTest::newRow("odd room") << QSize(101, 51) << QSize(10, 10) << QRect(45, 20, 10, 10);
    QTest::newRow("tiny label") << QSize(1, 1) << QSize(30, 20) << QRect(0, 0, 1, 1);
}

void ResultPreviewTest::frame_is_fitted_and_centred() {
    QFETCH(QSize, label);
    QFETCH(QSize, frame);
    QFETCH(QRect, drawn);
    QLabel picture;
    picture.resize(label);
    const cv::Mat image(frame.height(), frame.width(), CV_8UC4, cv::Scalar(30, 30, 200, 255));
    SpriteSheetQtApp::_show_rgba_on_checker(&picture, image);
    QCOMPARE(picture.pixmap().size(), label);
    QCOMPARE(picture_box(picture.pixmap()), drawn);
    QCOMPARE(pixel_of(picture.pixmap(), drawn.center().x(), drawn.center().y()),
             QColor(200, 30, 30));
    QCOMPARE(image.size(), cv::Size(frame.width(), frame.height()));
}

void ResultPreviewTest::loop_interval_follows_the_playback_rate_data() {
    QTest::addColumn<QString>("rate");
    QTest::addColumn<int>("interval");
    QTest::newRow("8") << "8" << 125;
    QTest::newRow("10") << "10" << 100;
    QTest::newRow("12") << "12" << 83;
    QTest::newRow("15") << "15" << 66;
    QTest::newRow("24") << "24" << 41;
    QTest::newRow("30") << "30" << 33;
}

void ResultPreviewTest::loop_interval_follows_the_playback_rate() {
    QFETCH(QString, rate);
    QFETCH(int, interval);
    TempDir folder;
    write_frames(folder.path(), {Qt::red, Qt::green});
    SpriteSheetQtApp window;
    window.fps_combo->setCurrentText(rate);
    window._load_result_frames(folder.path());
    QVERIFY(window.result_timer->isActive());
    QCOMPARE(window.result_timer->interval(), interval);

    // A later choice shows at once but waits for the next start of the loop.
    const QString other = rate == "30" ? "8" : "30";
    window.fps_combo->setCurrentText(other);
    QCOMPARE(window.output_fps_label->text(), other + " FPS");
    QCOMPARE(window.result_timer->interval(), interval);
}

void ResultPreviewTest::loop_shows_each_frame_and_wraps() {
    TempDir folder;
    write_frames(folder.path(), {Qt::red, Qt::green, Qt::blue});
    // Only PNG files count, in order of name.
    cliptile::testing::write_text(folder / "notes.txt", "not a frame");
    SpriteSheetQtApp window;
    window._load_result_frames(folder.path());
    QCOMPARE(window.result_images.size(), std::size_t{3});
    QCOMPARE(window.result_images.front(), folder / "0001.png");
    // The first frame shows at once.
    QCOMPARE(shown_colour(window), QColor(Qt::red));
    QCOMPARE(window.result_index, std::size_t{1});
    window._play_result_tick();
    QCOMPARE(shown_colour(window), QColor(Qt::green));
    window._play_result_tick();
    QCOMPARE(shown_colour(window), QColor(Qt::blue));
    QCOMPARE(window.result_index, std::size_t{0});
    // The play button shows the next frame at once.
    cliptile::testing::button_of(window, "播放")->click();
    QCOMPARE(shown_colour(window), QColor(Qt::red));
    QCOMPARE(window.result_index, std::size_t{1});
}

void ResultPreviewTest::one_frame_loops_on_itself() {
    TempDir folder;
    write_frames(folder.path(), {Qt::red});
    SpriteSheetQtApp window;
    window._load_result_frames(folder.path());
    for (int tick = 0; tick < 3; ++tick) {
        QCOMPARE(window.result_index, std::size_t{0});
        window._play_result_tick();
        QCOMPARE(shown_colour(window), QColor(Qt::red));
    }
}

void ResultPreviewTest::unreadable_frame_leaves_the_picture() {
    TempDir folder;
    write_frames(folder.path(), {Qt::red, Qt::green, Qt::blue});
    SpriteSheetQtApp window;
    window._load_result_frames(folder.path());
    const qint64 first = window.result_preview->pixmap().cacheKey();

    // A later run deleted the frame, then began to write it again.
    fs::remove(folder / "0002.png");
    window._play_result_tick();
    QCOMPARE(window.result_preview->pixmap().cacheKey(), first);
    QCOMPARE(window.result_index, std::size_t{1});
    cliptile::testing::write_text(folder / "0002.png", "\x89PNG\r\n\x1a\n");
    window._play_result_tick();
    QCOMPARE(window.result_preview->pixmap().cacheKey(), first);
    QCOMPARE(window.result_index, std::size_t{1});

    write_frames(folder.path(), {Qt::red, Qt::yellow});
    window._play_result_tick();
    QCOMPARE(shown_colour(window), QColor(Qt::yellow));
    QCOMPARE(window.result_index, std::size_t{2});
}

void ResultPreviewTest::resize_redraws_the_frame_shown_last() {
    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Without frames the empty board is drawn again, whatever the size.
    window.resize(1300, 820);
    QCOMPARE(window.result_preview->pixmap().size(), QSize(520, 292));

    TempDir folder;
    write_frames(folder.path(), {Qt::red, Qt::green, Qt::blue});
    window._load_result_frames(folder.path());
    window.result_timer->stop();
    window._play_result_tick();  // green shown, blue next
    window.resize(1340, 850);
    QCOMPARE(shown_colour(window), QColor(Qt::green));
    QCOMPARE(window.result_preview->pixmap().size(), window.result_preview->size());
    QCOMPARE(window.result_index, std::size_t{2});

    // Right after the loop has wrapped, the first frame shows and the loop goes on from the
    // second.
    window._play_result_tick();
    QCOMPARE(window.result_index, std::size_t{0});
    window.resize(1360, 860);
    QCOMPARE(shown_colour(window), QColor(Qt::red));
    QCOMPARE(window.result_index, std::size_t{1});
}

void ResultPreviewTest::thumbnails_data() {
    QTest::addColumn<int>("frames");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("20 frames") << 20 << QStringList{"0001.png", "0002.png", "0003.png", "0004.png",
                                                    "0005.png", "0006.png", "0007.png", "0008.png"};
    QTest::newRow("3 frames") << 3 << QStringList{"0001.png", "0002.png", "0003.png"};
}

void ResultPreviewTest::thumbnails() {
    QFETCH(int, frames);
    QFETCH(QStringList, names);
    TempDir folder;
    write_frames(folder.path(), std::vector<QColor>(frames, Qt::red), {40, 30});
    SpriteSheetQtApp window;
    QPointer<QWidget> none = window.thumb_row->itemAt(0)->widget();

    for (int time = 0; time < 2; ++time) {
        QPointer<QWidget> earlier = window.thumb_row->itemAt(0)->widget();
        window._load_thumbs(folder.path());
        QCOMPARE(window.thumb_title->text(), QString("帧预览（保留 %1 帧）").arg(frames));
        const std::vector<QFrame*> holders = thumb_holders(window);
        QStringList shown;
        for (QFrame* holder : holders) {
            QCOMPARE(holder->objectName(), QString("Thumb"));
            QCOMPARE(holder->layout()->contentsMargins(), QMargins(8, 7, 8, 7));
            auto* picture = qobject_cast<QLabel*>(holder->layout()->itemAt(0)->widget());
            auto* name = qobject_cast<QLabel*>(holder->layout()->itemAt(1)->widget());
            QVERIFY(picture != nullptr && name != nullptr);
            QCOMPARE(picture->size(), QSize(82, 82));
            QCOMPARE(picture->pixmap().size(), QSize(82, 82));
            QCOMPARE(name->objectName(), QString("Tiny"));
            shown << name->text();
        }
        QCOMPARE(shown, names);
        // The holders, then the stretch that keeps them at the left.
        QCOMPARE(window.thumb_row->count(), names.size() + 1);
        QVERIFY(window.thumb_row->itemAt(names.size())->spacerItem() != nullptr);

        // What the strip held before goes once the event loop runs.
        QVERIFY(!earlier.isNull());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(earlier.isNull());
    }
    QVERIFY(none.isNull());
}

void ResultPreviewTest::thumbnail_is_fitted_twice() {
    // Reduced to 78 x 78 first, then to 82 x 0.82 = 67 on the picture, drawn at (7, 7) over
    // squares of 10.
    TempDir folder;
    write_frames(folder.path(), {QColor(200, 30, 30)});
    SpriteSheetQtApp window;
    window._load_thumbs(folder.path());
    auto* picture =
        qobject_cast<QLabel*>(thumb_holders(window).at(0)->layout()->itemAt(0)->widget());
    const QPixmap shown = picture->pixmap();
    QCOMPARE(picture_box(shown), QRect(7, 7, 67, 67));
    QCOMPARE(pixel_of(shown, 40, 40), QColor(200, 30, 30));
    QCOMPARE(pixel_of(shown, 0, 0), SQUARE);
    QCOMPARE(pixel_of(shown, 10, 0), BASE);
}

void ResultPreviewTest::suspect_frames_stand_out_data() {
    // The reason of each of 12 frames, empty for a frame that is not suspect.
    QTest::addColumn<QStringList>("reasons");
    QTest::addColumn<QString>("listed");
    QStringList some(12);
    some[2] = "宽度突变";
    some[5] = "空白帧";
    some[10] = "高度突变";  // past the thumbnails: counted and listed only
    QTest::newRow("three, one past the thumbnails")
        << some << "0003.png 宽度突变\n0006.png 空白帧\n0011.png 高度突变";
    QTest::newRow("none") << QStringList(12) << "";
}

void ResultPreviewTest::suspect_frames_stand_out() {
    QFETCH(QStringList, reasons);
    QFETCH(QString, listed);
    TempDir folder;
    write_frames(folder / "normalized", std::vector<QColor>(12, Qt::gray), {40, 30});
    fs::create_directories(folder / "sprite");
    cv::imwrite((folder / "sprite" / "walk.png").string(), cv::Mat(4, 4, CV_8UC4));
    cliptile::ConversionResult result;
    result.sprite = folder / "sprite" / "walk.png";
    result.frames = cliptile::png_files_in(folder / "normalized");
    for (const QString& reason : reasons) {
        cliptile::FrameMetrics metrics;
        metrics.is_suspect = !reason.isEmpty();
        metrics.reason = reason.toStdString();
        result.metrics.push_back(metrics);
    }
    SpriteSheetQtApp window;
    window._on_done(result);

    const std::vector<QFrame*> holders = thumb_holders(window);
    QCOMPARE(holders.size(), std::size_t{8});
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const bool suspect = !reasons[static_cast<int>(i)].isEmpty();
        QCOMPARE(holders[i]->property("suspect").toBool(), suspect);
        QCOMPARE(holders[i]->toolTip(), reasons[static_cast<int>(i)]);
        // The outline is drawn red, and only around a suspect frame.
        const QImage drawn = holders[i]->grab().toImage();
        const QColor edge = drawn.pixelColor(0, drawn.height() / 2);
        QCOMPARE(edge.red() > 200 && edge.green() < 100, suspect);
    }
    QCOMPARE(window.thumb_title->text(), QString("帧预览（保留 12 帧）"));
    const int count = static_cast<int>(listed.isEmpty() ? 0 : listed.split('\n').size());
    QCOMPARE(window.suspect_label->isHidden(), count == 0);
    if (count > 0) {
        QCOMPARE(window.suspect_label->text(), QString("可疑帧：%1").arg(count));
        QCOMPARE(window.suspect_label->toolTip(), listed);
    }

    // Thumbnails of other frames are not marked by the earlier run.
    window._load_thumbs(folder / "normalized");
    QVERIFY(window.suspect_label->isHidden());
    for (QFrame* holder : thumb_holders(window)) {
        QVERIFY(!holder->property("suspect").toBool());
    }
}

void ResultPreviewTest::enlarge_button() {
    SpriteSheetQtApp window;
    auto shown = cliptile::testing::record_messages(window);
    QAbstractButton* enlarge = cliptile::testing::button_of(window, "预览放大");
    enlarge->click();
    TempDir folder;
    write_frames(folder.path(), {Qt::red, Qt::green});
    window._load_result_frames(folder.path());
    const std::size_t index = window.result_index;
    enlarge->click();
    const std::vector<Message> expected = {
        {MessageKind::information, "预览放大", "转换完成后可以放大查看输出效果。"},
        {MessageKind::plain, "预览放大", "右侧预览正在循环播放当前转换结果。"},
    };
    QCOMPARE(*shown, expected);
    // The loop goes on behind the box.
    QVERIFY(window.result_timer->isActive());
    QCOMPARE(window.result_index, index);
}

void ResultPreviewTest::open_output_folder() {
    TempDir folder;
    OpenedUrls opened;
    SpriteSheetQtApp window;
    auto shown = cliptile::testing::record_messages(window);

    // Before any run: the output folder box's folder, made with its parents.
    const fs::path typed = folder / "out" / "walk";
    window.output_edit->setText(cliptile::path_text(typed));
    window._open_output_dir();
    QVERIFY(fs::is_directory(typed));

    // After a run: that run's sprite folder, whatever the box holds now.
    const fs::path sprite = folder / "run" / "sprite";
    window.last_output_dir = sprite;
    window.output_edit->setText(cliptile::path_text(folder / "elsewhere"));
    window._open_output_dir();
    QVERIFY(fs::is_directory(sprite));
    QVERIFY(!fs::exists(folder / "elsewhere"));

    const QList<QUrl> expected = {QUrl::fromLocalFile(cliptile::path_text(typed)),
                                  QUrl::fromLocalFile(cliptile::path_text(sprite))};
    QCOMPARE(opened.urls, expected);
    QVERIFY(shown->empty());
}

void ResultPreviewTest::open_output_folder_that_cannot_be_made() {
    TempDir folder;
    cliptile::testing::write_text(folder / "taken", "a file where the folder would go");
    OpenedUrls opened;
    SpriteSheetQtApp window;
    auto shown = cliptile::testing::record_messages(window);
    window.output_edit->setText(cliptile::path_text(folder / "taken" / "out"));
    window._open_output_dir();
    QVERIFY(opened.urls.isEmpty());
    QCOMPARE(shown->size(), std::size_t{1});
    QCOMPARE(shown->front().kind, MessageKind::warning);
    QCOMPARE(shown->front().title, QString("无法打开输出目录"));
    QVERIFY(shown->front().text.startsWith("无法创建文件夹：" +
                                           cliptile::path_text(folder / "taken" / "out") + "\n"));
}

QTEST_MAIN(ResultPreviewTest)
#include "result_preview_test.moc"
