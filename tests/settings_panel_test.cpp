// Tests of the output settings card, its advanced panel, the output estimate and the assembly of
// a conversion's settings, on Qt's offscreen platform.
#include <filesystem>
#include <functional>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>

#include "cliptile/errors.h"

#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"
#include "test_support.h"
#include "window_support.h"

using cliptile::BackgroundMode;
using cliptile::ConvertConfig;
using cliptile::ExportFormat;
using cliptile::SpriteSheetQtApp;
namespace fs = std::filesystem;

namespace {

using Change = std::function<void(SpriteSheetQtApp&)>;
using BoxOf = std::function<QWidget*(SpriteSheetQtApp&)>;

// The value a combo box or a spin box shows.
int value_of(QWidget* box) {
    if (auto* combo = qobject_cast<QComboBox*>(box)) {
        return combo->currentIndex();
    }
    return qobject_cast<QSpinBox*>(box)->value();
}

// The message of the refusal of _read_config, or a note that there was none.
QString refusal_of(SpriteSheetQtApp& window) {
    try {
        window._read_config();
    } catch (const cliptile::BadValueError& failure) {
        return QString::fromStdString(failure.what());
    }
    return "(accepted)";
}

}  // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(BoxOf)
Q_DECLARE_METATYPE(cliptile::BackgroundMode)

class SettingsPanelTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void defaults_give_the_default_settings();
    void read_config_maps_every_widget();
    void choices_map_to_settings_data();
    void choices_map_to_settings();
    void read_config_refusals_data();
    void read_config_refusals();
    void read_config_end_of_zero();
    void estimate_lines_data();
    void estimate_lines();
    void what_refreshes_the_estimate_data();
    void what_refreshes_the_estimate();
    void reset_brings_back_the_defaults();
    void advanced_toggle();
    void colour_chooser();
    void output_folder_chooser();
    void wheel_needs_the_focus_data();
    void wheel_needs_the_focus();
};

void SettingsPanelTest::defaults_give_the_default_settings() {
    SpriteSheetQtApp window;
    const ConvertConfig config = window._read_config();
    const ConvertConfig defaults("", fs::current_path() / "output");
    QCOMPARE(window.output_edit->text(),
             QDir::toNativeSeparators(cliptile::path_text(defaults.output_dir)));
    QCOMPARE(config.video_path, defaults.video_path);
    QCOMPARE(config.output_dir, defaults.output_dir);
    QCOMPARE(config.output_name, std::string("walk_down"));
    QVERIFY(config.background_mode == defaults.background_mode);
    QVERIFY(config.custom_color == defaults.custom_color);
    QCOMPARE(config.tolerance, defaults.tolerance);
    QCOMPARE(config.feather, defaults.feather);
    QCOMPARE(config.edge_fix, defaults.edge_fix);
    QCOMPARE(config.trim_start, defaults.trim_start);
    QCOMPARE(config.trim_end, defaults.trim_end);
    QCOMPARE(config.sample_fps, defaults.sample_fps);
    QCOMPARE(config.dedupe_enabled, defaults.dedupe_enabled);
    QCOMPARE(config.duplicate_threshold, defaults.duplicate_threshold);
    QCOMPARE(config.columns, defaults.columns);
    QVERIFY(config.sprite_size == defaults.sprite_size);
    QCOMPARE(config.fps, defaults.fps);
    QCOMPARE(config.scale_percent, defaults.scale_percent);
    QCOMPARE(config.make_json, defaults.make_json);
    QCOMPARE(config.make_gif, defaults.make_gif);
    QCOMPARE(config.mark_bad_frames, defaults.mark_bad_frames);
    QCOMPARE(config.despill, defaults.despill);
    QCOMPARE(window.despill_check->text(), QString("去除溢色"));
    QVERIFY(config.matte == defaults.matte);
    QCOMPARE(window.matte_combo->currentText(), QString("标准"));
    QStringList matte_texts;
    for (int i = 0; i < window.matte_combo->count(); ++i) {
        matte_texts << window.matte_combo->itemText(i);
    }
    QCOMPARE(matte_texts, QStringList({"标准", "精细"}));
    QVERIFY(config.layout == defaults.layout);
    QCOMPARE(window.layout_combo->currentText(), QString("网格"));
    QStringList layout_texts;
    for (int i = 0; i < window.layout_combo->count(); ++i) {
        layout_texts << window.layout_combo->itemText(i);
    }
    QCOMPARE(layout_texts, QStringList({"网格", "紧凑"}));
    QVERIFY(config.exports.empty());
    QStringList export_texts;
    for (QCheckBox* check : window.export_checks) {
        export_texts << check->text();
    }
    QCOMPARE(export_texts, QStringList({"Phaser/PixiJS", "Cocos plist", "Godot", "WebP 动图"}));

    QCOMPARE(window.output_info->text(),
             QString("帧数：--\n尺寸：--\n图集：--\n输出：PNG / JSON / GIF\n大小：--"));
    QVERIFY(window.advanced_panel->isHidden());
}

void SettingsPanelTest::read_config_maps_every_widget() {
    SpriteSheetQtApp window;
    window.video_path = "/clips/boss.mp4";
    window.video_duration = 10.0;
    window.trim_end = 10.0;
    window.custom_color = {12, 34, 56};  // kept whatever the background choice
    window.output_edit->setText(" out/boss ");
    window.action_edit->setText("  boss:attack*01. ");
    window.size_combo->setCurrentText("384 x 384");
    window.columns_combo->setCurrentText("5");
    window.fps_combo->setCurrentText("24");
    window.sample_combo->setCurrentText("15");
    window.trim_start_edit->setText("1.5");
    window.trim_end_edit->setText("00:00:07.25");
    window.dedupe_combo->setCurrentText("中度 95%");
    window.bg_combo->setCurrentText("蓝色背景");
    window.tolerance_spin->setValue(160);
    window.feather_spin->setValue(0);
    window.edge_spin->setValue(8);
    window.despill_check->setChecked(true);
    window.matte_combo->setCurrentText("精细");
    window.layout_combo->setCurrentText("紧凑");
    window.export_checks[3]->setChecked(true);
    window.export_checks[1]->setChecked(true);
    window.scale_combo->setCurrentText("25%");
    window.json_check->setChecked(false);
    window.gif_check->setChecked(false);
    window.bad_check->setChecked(false);

    const ConvertConfig config = window._read_config();
    QCOMPARE(config.video_path, fs::path("/clips/boss.mp4"));
    QCOMPARE(config.output_dir, fs::path(" out/boss "));  // as typed
    QCOMPARE(config.output_name, std::string("boss_attack_01"));
    QVERIFY(config.background_mode == BackgroundMode::blue);
    QVERIFY(config.custom_color == (cliptile::RgbColor{12, 34, 56}));
    QCOMPARE(config.tolerance, 160);
    QCOMPARE(config.feather, 0);
    QCOMPARE(config.edge_fix, 8);
    QCOMPARE(config.despill, true);
    QVERIFY(config.matte == cliptile::MatteMethod::fine);
    QVERIFY(config.layout == cliptile::SheetLayout::packed);
    QVERIFY(config.exports == (std::vector<ExportFormat>{ExportFormat::plist, ExportFormat::webp}));
    QCOMPARE(config.trim_start, 1.5);
    QCOMPARE(config.trim_end, 7.25);
    QCOMPARE(config.sample_fps, 15);
    QCOMPARE(config.dedupe_enabled, true);
    QCOMPARE(config.duplicate_threshold, 0.95);
    QCOMPARE(config.columns, 5);
    QVERIFY(config.sprite_size == (cliptile::PixelSize{384, 384}));
    QCOMPARE(config.fps, 24);
    QCOMPARE(config.scale_percent, 25);
    QCOMPARE(config.make_json, false);
    QCOMPARE(config.make_gif, false);
    QCOMPARE(config.mark_bad_frames, false);
    // The time boxes were applied on the way.
    QCOMPARE(window.trim_start_edit->text(), QString("00:00:01.500"));
    QCOMPARE(window.trim_end_edit->text(), QString("00:00:07.250"));
}

void SettingsPanelTest::choices_map_to_settings_data() {
    QTest::addColumn<QString>("dedupe");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<double>("threshold");
    QTest::addColumn<QString>("background");
    QTest::addColumn<BackgroundMode>("mode");
    QTest::newRow("off, green") << "关闭去重" << false << 1.0 << "绿色背景"
                                << BackgroundMode::green;
    QTest::newRow("light, blue") << "轻度 98%" << true << 0.98 << "蓝色背景"
                                 << BackgroundMode::blue;
    QTest::newRow("medium, custom")
        << "中度 95%" << true << 0.95 << "自定义颜色" << BackgroundMode::custom;
    QTest::newRow("strong, AI") << "强力 90%" << true << 0.9 << "AI 抠图 rembg"
                                << BackgroundMode::rembg;
}

void SettingsPanelTest::choices_map_to_settings() {
    QFETCH(QString, dedupe);
    QFETCH(bool, enabled);
    QFETCH(double, threshold);
    QFETCH(QString, background);
    QFETCH(BackgroundMode, mode);
    SpriteSheetQtApp window;
    QStringList dedupe_items, background_items;
    for (int i = 0; i < window.dedupe_combo->count(); ++i) {
        dedupe_items << window.dedupe_combo->itemText(i);
    }
    for (int i = 0; i < window.bg_combo->count(); ++i) {
        background_items << window.bg_combo->itemText(i);
    }
    QCOMPARE(dedupe_items, QStringList({"关闭去重", "轻度 98%", "中度 95%", "强力 90%"}));
    QCOMPARE(background_items,
             QStringList({"绿色背景", "蓝色背景", "自定义颜色", "AI 抠图 rembg"}));

    window.dedupe_combo->setCurrentText(dedupe);
    window.bg_combo->setCurrentText(background);
    const ConvertConfig config = window._read_config();
    QCOMPARE(config.dedupe_enabled, enabled);
    QCOMPARE(config.duplicate_threshold, threshold);
    QVERIFY(config.background_mode == mode);
}

void SettingsPanelTest::read_config_refusals_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("trim_start");
    QTest::addColumn<double>("trim_end");
    QTest::addColumn<QString>("start_box");
    QTest::addColumn<QString>("end_box");
    QTest::addColumn<QString>("message");
    QTest::addColumn<double>("trim_end_after");

    const QString no_name = "动作名称不能为空。";
    const QString bad_range = "结束时间必须晚于开始时间。";
    QTest::newRow("only question marks") << "???" << 0.0 << 0.0 << 0.0 << ""
                                         << "" << no_name << 0.0;
    QTest::newRow("only dots") << "..." << 0.0 << 0.0 << 0.0 << ""
                               << "" << no_name << 0.0;
    QTest::newRow("only spaces") << "   " << 0.0 << 0.0 << 0.0 << ""
                                 << "" << no_name << 0.0;
    QTest::newRow("Chinese name") << "走路" << 0.0 << 0.0 << 0.0 << ""
                                  << ""
                                  << "(accepted)" << 0.0;
    QTest::newRow("equal ends") << "walk" << 0.0 << 2.0 << 2.0 << ""
                                << "" << bad_range << 2.0;
    QTest::newRow("end before start") << "walk" << 0.0 << 3.0 << 2.0 << ""
                                      << "" << bad_range << 2.0;
    QTest::newRow("end 0 passes") << "walk" << 0.0 << 3.0 << 0.0 << ""
                                  << ""
                                  << "(accepted)" << 0.0;
    QTest::newRow("the name first") << "??" << 0.0 << 2.0 << 2.0 << ""
                                    << "" << no_name << 2.0;
    QTest::newRow("boxes applied first") << "walk" << 5.0 << 0.0 << 5.0 << "00:00:02.000"
                                         << "00:00:00.000" << bad_range << 2.0;
    QTest::newRow("unreadable box ignored") << "walk" << 5.0 << 1.0 << 1.0 << "x"
                                            << "00:00:04.000" << bad_range << 1.0;
}

void SettingsPanelTest::read_config_refusals() {
    QFETCH(QString, action);
    QFETCH(double, duration);
    QFETCH(double, trim_start);
    QFETCH(double, trim_end);
    QFETCH(QString, start_box);
    QFETCH(QString, end_box);
    QFETCH(QString, message);
    QFETCH(double, trim_end_after);
    SpriteSheetQtApp window;
    const auto messages = cliptile::testing::record_messages(window);
    window.action_edit->setText(action);
    window.video_duration = duration;
    window.trim_start = trim_start;
    window.trim_end = trim_end;
    window.trim_start_edit->setText(start_box);
    window.trim_end_edit->setText(end_box);

    QCOMPARE(refusal_of(window), message);
    QVERIFY(messages->empty());  // the boxes are applied silently
    QCOMPARE(window.trim_end, trim_end_after);
}

void SettingsPanelTest::read_config_end_of_zero() {
    SpriteSheetQtApp window;
    window.output_edit->clear();
    ConvertConfig config = window._read_config();
    QCOMPARE(config.trim_end, 0.0);
    // An empty output folder is the working folder.
    QCOMPARE(fs::absolute(config.output_dir / "sprite"), fs::current_path() / "sprite");

    window.video_duration = 5.0;
    config = window._read_config();
    QCOMPARE(config.trim_end, 5.0);
    QCOMPARE(window.trim_end, 0.0);
}

void SettingsPanelTest::estimate_lines_data() {
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("video_fps");
    QTest::addColumn<double>("trim_start");
    QTest::addColumn<double>("trim_end");
    QTest::addColumn<Change>("settings");
    QTest::addColumn<QString>("text");

    const Change none = [](SpriteSheetQtApp&) {};
    QTest::newRow("4 s at 12") << 4.0 << 30.0 << 0.0 << 4.0 << none
                               << "帧数：48\n尺寸：256x256\n图集：8 x 6（48帧）\n"
                                  "输出：PNG / JSON / GIF\n预估大小：--";
    QTest::newRow("50 frames") << 10.0 << 30.0 << 1.0 << 6.0 << Change([](SpriteSheetQtApp& w) {
        w.sample_combo->setCurrentText("10");
    })
                               << "帧数：50\n尺寸：256x256\n图集：8 x 7（56帧）\n"
                                  "输出：PNG / JSON / GIF\n预估大小：--";
    QTest::newRow("no video") << 0.0 << 30.0 << 0.0 << 0.0 << none
                              << "帧数：--\n尺寸：256x256\n图集：8 x 1（8帧）\n"
                                 "输出：PNG / JSON / GIF\n预估大小：--";
    QTest::newRow("every frame at 25 fps")
        << 2.0 << 25.0 << 0.0 << 0.0
        << Change([](SpriteSheetQtApp& w) { w.sample_combo->setCurrentText("0"); })
        << "帧数：50\n尺寸：256x256\n图集：8 x 7（56帧）\n输出：PNG / JSON / GIF\n预估大小：--";
    QTest::newRow("sampling above the video's rate")
        << 3.0 << 24.0 << 0.0 << 0.0
        << Change([](SpriteSheetQtApp& w) { w.sample_combo->setCurrentText("30"); })
        << "帧数：90\n尺寸：256x256\n图集：8 x 12（96帧）\n输出：PNG / JSON / GIF\n预估大小：--";
    QTest::newRow("start after the end")
        << 10.0 << 30.0 << 5.0 << 3.0 << none
        << "帧数：--\n尺寸：256x256\n图集：8 x 1（8帧）\n输出：PNG / JSON / GIF\n预估大小：--";
    QTest::newRow("size, columns, no JSON")
        << 4.0 << 30.0 << 0.0 << 0.0 << Change([](SpriteSheetQtApp& w) {
               w.size_combo->setCurrentText("512 x 512");
               w.columns_combo->setCurrentText("16");
               w.json_check->setChecked(false);
           })
        << "帧数：48\n尺寸：512x512\n图集：16 x 3（48帧）\n输出：PNG / GIF\n预估大小：--";
    QTest::newRow("no JSON, no GIF")
        << 1.0 << 30.0 << 0.0 << 0.0 << Change([](SpriteSheetQtApp& w) {
               w.columns_combo->setCurrentText("1");
               w.json_check->setChecked(false);
               w.gif_check->setChecked(false);
           })
        << "帧数：12\n尺寸：256x256\n图集：1 x 12（12帧）\n输出：PNG\n预估大小：--";
    QTest::newRow("exports after the others")
        << 1.0 << 30.0 << 0.0 << 0.0 << Change([](SpriteSheetQtApp& w) {
               w.gif_check->setChecked(false);
               w.export_checks[3]->setChecked(true);
               w.export_checks[0]->setChecked(true);
           })
        << "帧数：12\n尺寸：256x256\n图集：8 x 2（16帧）\n"
           "输出：PNG / JSON / Phaser/PixiJS / WebP 动图\n预估大小：--";
    QTest::newRow("packed") << 4.0 << 30.0 << 0.0 << 0.0 << Change([](SpriteSheetQtApp& w) {
        w.layout_combo->setCurrentText("紧凑");
    })
                            << "帧数：48\n尺寸：256x256\n图集：紧凑，每页至多 4096x4096\n输出：PNG "
                               "/ JSON / GIF\n预估大小：--";
}

void SettingsPanelTest::estimate_lines() {
    QFETCH(double, duration);
    QFETCH(double, video_fps);
    QFETCH(double, trim_start);
    QFETCH(double, trim_end);
    QFETCH(Change, settings);
    QFETCH(QString, text);
    SpriteSheetQtApp window;
    QLabel size_chip;
    window.output_size_chip = &size_chip;
    window.video_duration = duration;
    window.video_fps = video_fps;
    window.trim_start = trim_start;
    window.trim_end = trim_end;
    settings(window);
    window._update_output_estimate();
    QCOMPARE(window.output_info->text(), text);
    QCOMPARE(size_chip.text(), text.section('\n', 1, 1).mid(3));
}

void SettingsPanelTest::what_refreshes_the_estimate_data() {
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("refreshes");
    const auto row = [](const char* name, Change change, bool refreshes) {
        QTest::newRow(name) << change << refreshes;
    };
    row(
        "size", [](SpriteSheetQtApp& w) { w.size_combo->setCurrentText("128 x 128"); }, true);
    row(
        "columns", [](SpriteSheetQtApp& w) { w.columns_combo->setCurrentText("3"); }, true);
    row(
        "playback rate", [](SpriteSheetQtApp& w) { w.fps_combo->setCurrentText("15"); }, true);
    row(
        "sampling rate", [](SpriteSheetQtApp& w) { w.sample_combo->setCurrentText("8"); }, true);
    row(
        "JSON", [](SpriteSheetQtApp& w) { w.json_check->setChecked(false); }, true);
    row(
        "GIF", [](SpriteSheetQtApp& w) { w.gif_check->setChecked(false); }, true);
    row(
        "output folder", [](SpriteSheetQtApp& w) { w.output_edit->setText("x"); }, false);
    row(
        "action name", [](SpriteSheetQtApp& w) { w.action_edit->setText("x"); }, false);
    row(
        "de-duplication", [](SpriteSheetQtApp& w) { w.dedupe_combo->setCurrentIndex(0); }, false);
    row(
        "background", [](SpriteSheetQtApp& w) { w.bg_combo->setCurrentIndex(1); }, false);
    row(
        "tolerance", [](SpriteSheetQtApp& w) { w.tolerance_spin->setValue(3); }, false);
    row(
        "feather", [](SpriteSheetQtApp& w) { w.feather_spin->setValue(3); }, false);
    row(
        "edge repair", [](SpriteSheetQtApp& w) { w.edge_spin->setValue(3); }, false);
    row(
        "scale", [](SpriteSheetQtApp& w) { w.scale_combo->setCurrentIndex(2); }, false);
    row(
        "bad frames", [](SpriteSheetQtApp& w) { w.bad_check->setChecked(false); }, false);
    row(
        "an export", [](SpriteSheetQtApp& w) { w.export_checks[2]->setChecked(true); }, true);
}

void SettingsPanelTest::what_refreshes_the_estimate() {
    QFETCH(Change, change);
    QFETCH(bool, refreshes);
    SpriteSheetQtApp window;
    QLabel fps_label("12 FPS");
    window.output_fps_label = &fps_label;
    const QString video_info = window.video_info->text();
    window.output_info->setText("(not refreshed)");
    change(window);
    QCOMPARE(window.output_info->text() != "(not refreshed)", refreshes);
    // Only the sampling rate changes the video information, and only the playback rate the
    // output rate label.
    QCOMPARE(window.video_info->text() != video_info, window.sample_combo->currentText() != "12");
    QCOMPARE(fps_label.text(), window.fps_combo->currentText() + " FPS");
}

void SettingsPanelTest::reset_brings_back_the_defaults() {
    SpriteSheetQtApp window;
    window.size_combo->setCurrentText("512 x 512");
    window.columns_combo->setCurrentText("4");
    window.fps_combo->setCurrentText("30");
    window.sample_combo->setCurrentText("0");
    window.scale_combo->setCurrentText("50%");
    window.dedupe_combo->setCurrentText("强力 90%");
    window.bg_combo->setCurrentText("自定义颜色");
    window.tolerance_spin->setValue(10);
    window.feather_spin->setValue(10);
    window.edge_spin->setValue(5);
    window.despill_check->setChecked(true);
    window.matte_combo->setCurrentText("精细");
    window.layout_combo->setCurrentText("紧凑");
    window.export_checks[0]->setChecked(true);
    window.json_check->setChecked(false);
    window.gif_check->setChecked(false);
    window.bad_check->setChecked(false);
    // What the reset leaves alone.
    window.output_edit->setText("elsewhere");
    window.action_edit->setText("jump");
    window.trim_start_edit->setText("1");
    window.custom_color = {1, 2, 3};
    window._toggle_advanced();

    window._reset_settings();
    const ConvertConfig config = window._read_config();
    const ConvertConfig defaults("", "");
    QVERIFY(config.sprite_size == defaults.sprite_size);
    QCOMPARE(config.columns, defaults.columns);
    QCOMPARE(config.fps, defaults.fps);
    QCOMPARE(config.sample_fps, defaults.sample_fps);
    QCOMPARE(config.scale_percent, defaults.scale_percent);
    QCOMPARE(config.duplicate_threshold, defaults.duplicate_threshold);
    QVERIFY(config.background_mode == defaults.background_mode);
    QCOMPARE(config.tolerance, defaults.tolerance);
    QCOMPARE(config.feather, defaults.feather);
    QCOMPARE(config.edge_fix, defaults.edge_fix);
    QCOMPARE(config.despill, defaults.despill);
    QVERIFY(config.matte == defaults.matte);
    QVERIFY(config.layout == defaults.layout);
    QVERIFY(config.exports.empty());
    QVERIFY(config.make_json && config.make_gif && config.mark_bad_frames);
    QCOMPARE(window.output_info->text(), QString("帧数：--\n尺寸：256x256\n图集：8 x 1（8帧）\n"
                                                 "输出：PNG / JSON / GIF\n预估大小：--"));

    QCOMPARE(window.output_edit->text(), QString("elsewhere"));
    QCOMPARE(config.output_name, std::string("jump"));
    QCOMPARE(window.trim_start_edit->text(), QString("1"));
    QVERIFY(config.custom_color == (cliptile::RgbColor{1, 2, 3}));
    QVERIFY(!window.advanced_panel->isHidden());
}

void SettingsPanelTest::advanced_toggle() {
    SpriteSheetQtApp window;  // not shown: the toggle does not depend on it
    QCOMPARE(window.advanced_btn->text(), QString("高级设置（可选）  \u02c5"));
    QCOMPARE(window.advanced_btn->objectName(), QString("Ghost"));
    window.advanced_btn->click();
    QVERIFY(!window.advanced_panel->isHidden());
    QCOMPARE(window.advanced_btn->text(), QString("高级设置（可选）  \u02c4"));
    window.advanced_btn->click();
    QVERIFY(window.advanced_panel->isHidden());
    QCOMPARE(window.advanced_btn->text(), QString("高级设置（可选）  \u02c5"));
}

void SettingsPanelTest::colour_chooser() {
    SpriteSheetQtApp window;
    QAbstractButton* choose = cliptile::testing::button_of(window, "选择自定义颜色");
    QColor starting;
    const auto chosen =
        cliptile::testing::answer_next_dialog<QColorDialog>([&](QColorDialog& dialog) {
            starting = dialog.currentColor();
            dialog.setCurrentColor(QColor(10, 200, 30));
            static_cast<QDialog&>(dialog).accept();
        });
    choose->click();
    QVERIFY(*chosen);
    QCOMPARE(starting, QColor(Qt::white));
    QVERIFY(window.custom_color == (cliptile::RgbColor{10, 200, 30}));
    QCOMPARE(window.bg_combo->currentText(), QString("自定义颜色"));

    // A second choice starts from the dialog's default again; cancelling changes nothing.
    window.bg_combo->setCurrentText("蓝色背景");
    const auto cancelled =
        cliptile::testing::answer_next_dialog<QColorDialog>([&](QColorDialog& dialog) {
            starting = dialog.currentColor();
            dialog.setCurrentColor(QColor(1, 2, 3));
            dialog.reject();
        });
    choose->click();
    QVERIFY(*cancelled);
    QCOMPARE(starting, QColor(Qt::white));
    QVERIFY(window.custom_color == (cliptile::RgbColor{10, 200, 30}));
    QCOMPARE(window.bg_combo->currentText(), QString("蓝色背景"));
}

void SettingsPanelTest::output_folder_chooser() {
    cliptile::testing::TempDir folder;
    fs::create_directory(folder / "sprites");
    SpriteSheetQtApp window;
    const QString before = window.output_edit->text();
    QAbstractButton* browse = cliptile::testing::button_of(window, "浏览");

    const auto cancelled = cliptile::testing::answer_next_dialog<QFileDialog>(
        [](QFileDialog& dialog) { dialog.reject(); });
    browse->click();
    QVERIFY(*cancelled);
    QCOMPARE(window.output_edit->text(), before);

    QString title;
    const QString chosen_folder = cliptile::path_text(folder / "sprites");
    const auto chosen =
        cliptile::testing::answer_next_dialog<QFileDialog>([&](QFileDialog& dialog) {
            title = dialog.windowTitle();
            dialog.setDirectory(chosen_folder);
            static_cast<QDialog&>(dialog).accept();
        });
    browse->click();
    QVERIFY(*chosen);
    QCOMPARE(title, QString("选择输出目录"));
    QCOMPARE(window.output_edit->text(), chosen_folder);
}

void SettingsPanelTest::wheel_needs_the_focus_data() {
    QTest::addColumn<BoxOf>("box_of");
    QTest::addColumn<bool>("focused");
    const BoxOf size = [](SpriteSheetQtApp& window) { return window.size_combo; };
    const BoxOf tolerance = [](SpriteSheetQtApp& window) { return window.tolerance_spin; };
    QTest::newRow("combo box without focus") << size << false;
    QTest::newRow("combo box with focus") << size << true;
    QTest::newRow("spin box without focus") << tolerance << false;
    QTest::newRow("spin box with focus") << tolerance << true;
}

void SettingsPanelTest::wheel_needs_the_focus() {
    QFETCH(BoxOf, box_of);
    QFETCH(bool, focused);
    SpriteSheetQtApp window;
    window.resize(1080, 700);
    window.advanced_btn->click();  // the sidebar is then taller than the window
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QWidget* box = box_of(window);
    QScrollArea* sidebar = nullptr;
    for (auto* area : window.findChildren<QScrollArea*>()) {
        if (area->widget()->isAncestorOf(box)) {
            sidebar = area;
        }
    }
    QVERIFY(sidebar != nullptr);
    QScrollBar* scroll = sidebar->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(box->focusPolicy(), Qt::StrongFocus);
    (focused ? box : window.output_edit)->setFocus();
    QCOMPARE(box->hasFocus(), focused);
    const int before = value_of(box);

    // Where the mouse would deliver it: the spin box's text field lies over the box.
    const QPoint centre = box->rect().center();
    QWidget* target = box->childAt(centre) != nullptr ? box->childAt(centre) : box;
    const QPoint at = target->mapFrom(box, centre);
    QWheelEvent wheel(at, target->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // As if from the mouse: Qt hands only such wheel events on to the parents, and sendEvent
    // would make it a synthesized one.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(target, &wheel);

    if (focused) {
        QVERIFY(value_of(box) != before);
        QCOMPARE(scroll->value(), 0);
    } else {
        QCOMPARE(value_of(box), before);
        QVERIFY(scroll->value() > 0);
    }
}

QTEST_MAIN(SettingsPanelTest)
#include "settings_panel_test.moc"
