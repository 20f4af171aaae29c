// Tests of the live key preview of the input preview card and of the key colour picked from it:
// the keyed picture against the conversion's own keying, following the slider and the settings,
// the AI remover in the background, and the picker. Clips are generated in each test; the window
// runs on Qt's offscreen platform.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/image.h"
#include "cliptile/keying.h"
#include "cliptile/pipeline.h"
#include "cliptile/rembg_runtime.h"

#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"
#include "test_support.h"
#include "window_support.h"

using cliptile::BackgroundMode;
using cliptile::RgbColor;
using cliptile::SpriteSheetQtApp;
using cliptile::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Every frame: the left half the green of a screen, the right half a teal green (RGB 40, 160,
// 130) that the default key leaves, and a white square that moves one pixel right per frame.
constexpr int CLIP_FRAMES = 30;
const cv::Size CLIP_SIZE(320, 240);

fs::path write_two_greens_clip(const TempDir& folder) {
    const fs::path clip = folder / "greens.avi";
    cv::VideoWriter writer(clip.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, CLIP_SIZE);
    for (int i = 0; i < CLIP_FRAMES; ++i) {
        cv::Mat frame(CLIP_SIZE, CV_8UC3, cv::Scalar(0, 255, 0));
        frame(cv::Rect(160, 0, 160, 240)).setTo(cv::Scalar(130, 160, 40));
        frame(cv::Rect(40 + 2 * i, 80, 48, 48)).setTo(cv::Scalar(255, 255, 255));
        writer.write(frame);
    }
    return clip;
}

// A second clip of 30 frames at 30 fps: a screen whose green grows from 90 to 235 over the clip
// (red and blue 30), with a grey figure in the middle. A frame keyed against its own screen keys
// that screen out; keyed against the screen of the whole clip, the first frames' darker screen
// stays partly opaque.
fs::path write_brightening_screen_clip(const TempDir& folder) {
    const fs::path clip = folder / "brightening.avi";
    cv::VideoWriter writer(clip.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, CLIP_SIZE);
    for (int i = 0; i < CLIP_FRAMES; ++i) {
        cv::Mat frame(CLIP_SIZE, CV_8UC3, cv::Scalar(30, 90 + 5 * i, 30));
        frame(cv::Rect(120, 60, 80, 120)).setTo(cv::Scalar(128, 128, 128));
        writer.write(frame);
    }
    return clip;
}

// The screen colour a conversion of the window's settings logs ("精细抠像，幕布颜色 RGB(r, g, b)").
RgbColor screen_a_conversion_finds(SpriteSheetQtApp& window, const fs::path& output) {
    cliptile::ConvertConfig config = window._read_config();
    config.output_dir = output;
    std::optional<RgbColor> found;
    cliptile::ConversionPipeline(config, {}, [&](const std::string& line) {
        RgbColor colour;
        if (std::sscanf(line.c_str(), "精细抠像，幕布颜色 RGB(%d, %d, %d)", &colour.red,
                        &colour.green, &colour.blue) == 3) {
            found = colour;
        }
    }).run();
    return found.value_or(RgbColor{-1, -1, -1});
}

// The picture the input preview shows, as 8-bit BGRA.
cv::Mat shown_picture(SpriteSheetQtApp& window) {
    return cliptile::testing::picture_bgra(window.input_preview);
}

// What the key preview should show now: the frame on show keyed by the conversion's keying with
// the settings in the widgets, fitted to the preview and laid over the checkerboard.
// The fine keyer's screen colour is `screen` when given.
cv::Mat expected_picture(SpriteSheetQtApp& window, std::optional<RgbColor> screen = {}) {
    const cv::Mat& frame = window.preview_frame;
    const QSize size =
        QSize(frame.cols, frame.rows).scaled(window.input_preview->size(), Qt::KeepAspectRatio);
    cv::Mat bgra;
    cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
    cliptile::KeySettings settings = window._read_key_settings();
    settings.screen = screen;
    const cv::Mat keyed = cliptile::remove_background(bgra, settings);
    cv::Mat board = SpriteSheetQtApp::_checker_image(size.width(), size.height());
    cliptile::composite_over(board, cliptile::resize_lanczos(keyed, {size.width(), size.height()}),
                             {0, 0});
    return board;
}

bool shows_expected_picture(SpriteSheetQtApp& window, std::optional<RgbColor> screen = {}) {
    if (window.input_preview->pixmap().isNull()) {
        return false;
    }
    const cv::Mat shown = shown_picture(window);
    const cv::Mat expected = expected_picture(window, screen);
    return shown.size() == expected.size() && cv::norm(shown, expected, cv::NORM_INF) == 0;
}

// The colour (B, G, R) the picture shows at a fraction of its width and height.
cv::Vec3b picture_colour(SpriteSheetQtApp& window, double fx, double fy) {
    const cv::Mat picture = shown_picture(window);
    const cv::Vec4b p = picture.at<cv::Vec4b>(static_cast<int>(picture.rows * fy),
                                              static_cast<int>(picture.cols * fx));
    return {p[0], p[1], p[2]};
}

bool is_checker(cv::Vec3b bgr) {
    return bgr == cv::Vec3b(98, 75, 62) || bgr == cv::Vec3b(78, 58, 46);
}

// The point of the input preview over the frame's pixel at fractions of its width and height.
QPoint preview_point(SpriteSheetQtApp& window, double fx, double fy) {
    const QRect picture = QStyle::alignedRect(Qt::LeftToRight, window.input_preview->alignment(),
                                              window.input_preview->pixmap().size(),
                                              window.input_preview->contentsRect());
    return picture.topLeft() +
           QPoint(static_cast<int>(picture.width() * fx), static_cast<int>(picture.height() * fy));
}

// A window at a usual size, shown, with the clip loaded.
void open_clip(SpriteSheetQtApp& window, const fs::path& clip) {
    window.resize(1536, 980);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._set_video(cliptile::path_text(clip));
    QVERIFY(!window.preview_frame.empty());
}

}  // namespace

class KeyPreviewTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void off_shows_the_frame_as_it_is();
    void shows_the_frame_keyed_as_a_conversion_keys_it();
    void follows_the_settings_and_the_slider();
    void fine_keyer_finds_the_screen_a_conversion_finds();
    void ai_remover_keys_each_frame_once_in_the_background();
    void ai_remover_runs_on_the_conversions_runtime_loaded_once();
    void click_picks_the_key_colour();
};

void KeyPreviewTest::off_shows_the_frame_as_it_is() {
    TempDir folder;
    SpriteSheetQtApp window;
    QVERIFY(!window.key_preview_check->isChecked());
    QCOMPARE(window.key_preview_check->text(), QString("抠像预览"));
    open_clip(window, write_two_greens_clip(folder));
    QVERIFY(window.input_preview->toolTip().isEmpty());
    // The screen's green is on show, over the whole picture.
    const cv::Vec3b screen = picture_colour(window, 0.1, 0.9);
    QVERIFY(screen[1] > 240 && screen[0] < 15 && screen[2] < 15);
    QCOMPARE(shown_picture(window).cols, window.input_preview->pixmap().width());
}

void KeyPreviewTest::shows_the_frame_keyed_as_a_conversion_keys_it() {
    TempDir folder;
    SpriteSheetQtApp window;
    open_clip(window, write_two_greens_clip(folder));
    window.key_preview_check->setChecked(true);
    QTRY_VERIFY(shows_expected_picture(window));
    QVERIFY(!window.input_preview->toolTip().isEmpty());
    QVERIFY(is_checker(picture_colour(window, 0.1, 0.9)));   // the screen is keyed out
    QVERIFY(!is_checker(picture_colour(window, 0.9, 0.9)));  // the teal green stays
    const cv::Vec3b square = picture_colour(window, 64 / 320.0, 104 / 240.0);
    QVERIFY(square[0] > 240 && square[1] > 240 && square[2] > 240);

    // Off again: the plain frame, at once.
    window.key_preview_check->setChecked(false);
    const cv::Vec3b screen = picture_colour(window, 0.1, 0.9);
    QVERIFY(screen[1] > 240 && screen[0] < 15 && screen[2] < 15);
    QVERIFY(window.input_preview->toolTip().isEmpty());
    // A keying still under way then shows nothing.
    QTest::qWait(200);
    QVERIFY(!is_checker(picture_colour(window, 0.1, 0.9)));
}

void KeyPreviewTest::follows_the_settings_and_the_slider() {
    TempDir folder;
    SpriteSheetQtApp window;
    open_clip(window, write_two_greens_clip(folder));
    window.key_preview_check->setChecked(true);
    QTRY_VERIFY(shows_expected_picture(window));
    QVERIFY(!is_checker(picture_colour(window, 0.9, 0.9)));

    // A tolerance wide enough for the teal green keys it out too.
    window.tolerance_spin->setValue(160);
    QTRY_VERIFY(is_checker(picture_colour(window, 0.9, 0.9)));
    QVERIFY(shows_expected_picture(window));

    // The blue key leaves both greens; spill suppression then greys them.
    window.bg_combo->setCurrentText("蓝色背景");
    QTRY_VERIFY(!is_checker(picture_colour(window, 0.1, 0.9)));
    QVERIFY(shows_expected_picture(window));
    window.bg_combo->setCurrentText("绿色背景");
    window.tolerance_spin->setValue(60);
    window.despill_check->setChecked(true);
    QTRY_VERIFY(shows_expected_picture(window));
    const cv::Vec3b teal = picture_colour(window, 0.9, 0.9);
    QVERIFY(teal[1] <= std::max(teal[0], teal[2]));

    // Dragged along the slider, each request replaces the one waiting; the last one is shown.
    // The frames are read on the preview's own thread: the window's decoder does not move.
    const double window_position = window.capture->get(cv::CAP_PROP_POS_FRAMES);
    for (int value = 100; value <= 900; value += 50) {
        window.time_slider->setValue(value);
    }
    QCOMPARE(window.capture->get(cv::CAP_PROP_POS_FRAMES), window_position);
    QCOMPARE(window.preview_frame_time, 0.9 * window.video_duration);
    QTRY_VERIFY(shows_expected_picture(window));
}

void KeyPreviewTest::fine_keyer_finds_the_screen_a_conversion_finds() {
    TempDir folder;
    SpriteSheetQtApp window;
    open_clip(window, write_brightening_screen_clip(folder));
    window.matte_combo->setCurrentText("精细");
    window.dedupe_combo->setCurrentText("关闭去重");
    window.key_preview_check->setChecked(true);

    // The whole clip: the first frame's dark screen is not keyed out as its own screen would be.
    const RgbColor whole = screen_a_conversion_finds(window, folder / "whole");
    QVERIFY(whole.green > 150);
    QTRY_VERIFY(shows_expected_picture(window, whole));
    QVERIFY(!shows_expected_picture(window));
    QVERIFY(!is_checker(picture_colour(window, 0.1, 0.5)));

    // The range and the sampling rate pick the frames it is found in.
    window.trim_start_edit->setText("0");
    window.trim_end_edit->setText("0.2");
    window._apply_trim_edits(false);
    window.sample_combo->setCurrentText("0");
    const RgbColor start = screen_a_conversion_finds(window, folder / "start");
    QVERIFY(start.green < whole.green);
    QTRY_VERIFY(shows_expected_picture(window, start));
    QVERIFY(is_checker(picture_colour(window, 0.1, 0.5)));
}

void KeyPreviewTest::ai_remover_keys_each_frame_once_in_the_background() {
    TempDir folder;
    const cliptile::testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL",
                                                       (folder / "none.onnx").string());
    SpriteSheetQtApp window;
    open_clip(window, write_two_greens_clip(folder));
    window.key_preview_check->setChecked(true);
    QTRY_VERIFY(shows_expected_picture(window));

    window.bg_combo->setCurrentText("AI 抠图 rembg");
    QCOMPARE(window.input_preview->text(), QString("抠像预览计算中…"));
    QTRY_COMPARE(window.input_preview->text(),
                 cliptile::qtext(cliptile::testing::REMOVER_NOT_INSTALLED));
    // The keying settings mean nothing to the remover: the frame is not keyed again.
    window.tolerance_spin->setValue(10);
    QCOMPARE(window.input_preview->text(),
             cliptile::qtext(cliptile::testing::REMOVER_NOT_INSTALLED));
    // Another frame is.
    window.time_slider->setValue(500);
    QCOMPARE(window.input_preview->text(), QString("抠像预览计算中…"));
    QTRY_COMPARE(window.input_preview->text(),
                 cliptile::qtext(cliptile::testing::REMOVER_NOT_INSTALLED));
}

void KeyPreviewTest::ai_remover_runs_on_the_conversions_runtime_loaded_once() {
    TempDir folder;
    const fs::path helper_script = cliptile::testing::write_fake_rembg_helper(
        folder / "helper", cliptile::testing::LEFT_HALF_REMBG_HELPER);
    const cliptile::testing::EnvironmentOverride helper("CLIPTILE_REMBG_HELPER",
                                                        helper_script.string());
    if (!cliptile::find_rembg_helper()) {
        QSKIP("Node is not installed (scripts/test installs it)");
    }
    cliptile::testing::write_text(folder / "model.onnx", "the stand-in does not read it");
    const cliptile::testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL",
                                                       (folder / "model.onnx").string());
    SpriteSheetQtApp window;
    open_clip(window, write_two_greens_clip(folder));
    window.key_preview_check->setChecked(true);
    window.bg_combo->setCurrentText("AI 抠图 rembg");
    // The stand-in keeps the left half of every frame.
    QTRY_VERIFY(!window.input_preview->pixmap().isNull() &&
                is_checker(picture_colour(window, 0.9, 0.5)));
    QVERIFY(!is_checker(picture_colour(window, 0.1, 0.5)));
    QVERIFY(shows_expected_picture(window));
    window.time_slider->setValue(500);
    QTRY_VERIFY(shows_expected_picture(window));
    const fs::path helper_log = folder / "helper" / "starts";
    QCOMPARE(cliptile::testing::read_text(helper_log), std::string("start\n"));

    // The network is let go when the preview is turned off, and when it keys by colour again.
    window.key_preview_check->setChecked(false);
    QTRY_COMPARE(cliptile::testing::read_text(helper_log), std::string("start\nend\n"));
    window.key_preview_check->setChecked(true);
    QTRY_VERIFY(shows_expected_picture(window));
    window.bg_combo->setCurrentText("绿色背景");
    QTRY_COMPARE(cliptile::testing::read_text(helper_log), std::string("start\nend\nstart\nend\n"));
}

void KeyPreviewTest::click_picks_the_key_colour() {
    TempDir folder;
    const cliptile::testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL",
                                                       (folder / "none.onnx").string());
    SpriteSheetQtApp window;
    const auto messages = cliptile::testing::record_messages(window);
    open_clip(window, write_two_greens_clip(folder));
    const RgbColor before = window.custom_color;

    // With the key preview off a click picks nothing.
    QTest::mouseClick(window.input_preview, Qt::LeftButton, {}, preview_point(window, 0.9, 0.9));
    QVERIFY(window.custom_color == before);
    QCOMPARE(window.bg_combo->currentText(), QString("绿色背景"));

    window.key_preview_check->setChecked(true);
    QTRY_VERIFY(shows_expected_picture(window));
    // Outside the picture: nothing.
    QTest::mouseClick(window.input_preview, Qt::LeftButton, {}, QPoint(1, 1));
    QVERIFY(window.custom_color == before);

    QTest::mouseClick(window.input_preview, Qt::LeftButton, {}, preview_point(window, 0.9, 0.9));
    const cv::Vec3b pixel = window.preview_frame.at<cv::Vec3b>(216, 288);
    QVERIFY(window.custom_color == (RgbColor{pixel[2], pixel[1], pixel[0]}));
    QVERIFY(std::abs(window.custom_color.green - 160) < 10);
    QCOMPARE(window.bg_combo->currentText(), QString("自定义颜色"));
    // Keyed against the teal green now, the right half goes and the screen's green stays.
    QTRY_VERIFY(is_checker(picture_colour(window, 0.9, 0.9)));
    QVERIFY(!is_checker(picture_colour(window, 0.1, 0.9)));
    QVERIFY(shows_expected_picture(window));

    // Picked again while custom: the new colour is keyed.
    QTest::mouseClick(window.input_preview, Qt::LeftButton, {}, preview_point(window, 0.1, 0.9));
    QVERIFY(window.custom_color.green > 240);
    QTRY_VERIFY(is_checker(picture_colour(window, 0.1, 0.9)));

    // The AI remover has no key colour to pick.
    window.bg_combo->setCurrentText("AI 抠图 rembg");
    const RgbColor picked = window.custom_color;
    QTest::mouseClick(window.input_preview, Qt::LeftButton, {}, preview_point(window, 0.9, 0.9));
    QVERIFY(window.custom_color == picked);
    QVERIFY(messages->empty());
}

QTEST_MAIN(KeyPreviewTest)
#include "key_preview_test.moc"
