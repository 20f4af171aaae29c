// The window's frame: construction, the top-level layout, the header, the sidebar, the help and
// update dialogs, and what resizing and closing do.
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include "app/sprite_sheet_app.h"

namespace cliptile {

namespace {

// Holds the centre grid in its scroll area. The scroll area makes the grid at least as tall as its
// height for the width it has, which would otherwise be the height its cards prefer (a log of
// many lines, say); asking for the height they need at least lets them share the window and
// scroll only when that is more than the window has.
class GridContent : public QWidget {
  public:
    // Qt reads -1 as "no height tied to the width", which is the answer until a layout is
    // installed. _build_ui gives this widget its QGridLayout as soon as it is made, so from then
    // on the sum of the cards' minimum heights is what counts.
    int heightForWidth(int width) const override {
        return layout() != nullptr ? layout()->totalMinimumHeightForWidth(width) : -1;
    }
};

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// parts have to come first there, each after the parts it is handed, since the long tail reads
// their members. show_message and ask_question are passed to the parts here but get their
// functions only in the body below, so a part must not call them from its own constructor.
SpriteSheetQtApp::SpriteSheetQtApp()
    : video_part(this, show_message),
      settings_part(this, video_part),
      result_part(settings_part, show_message),
      run_part(video_part, settings_part, result_part, show_message),
      character_part(this, video_part, settings_part, run_part, show_message, ask_question),
      video_path(video_part.video_path),
      capture(video_part.capture),
      video_fps(video_part.video_fps),
      video_frames(video_part.video_frames),
      video_duration(video_part.video_duration),
      video_width(video_part.video_width),
      video_height(video_part.video_height),
      trim_start(video_part.trim_start),
      trim_end(video_part.trim_end),
      video_playing(video_part.video_playing),
      preview_frame(video_part.preview_frame),
      preview_frame_time(video_part.preview_frame_time),
      video_loads(video_part.video_loads),
      capture_frame(video_part.capture_frame),
      read_ahead(video_part.read_ahead),
      play_timer(video_part.play_timer),
      drop_panel(video_part.drop_panel),
      file_name_label(video_part.file_name_label),
      file_meta_label(video_part.file_meta_label),
      source_size_chip(video_part.source_size_chip),
      source_fps_chip(video_part.source_fps_chip),
      input_preview(video_part.input_preview),
      time_slider(video_part.time_slider),
      key_preview_check(video_part.key_preview_check),
      current_time_label(video_part.current_time_label),
      trim_range_label(video_part.trim_range_label),
      video_info(video_part.video_info),
      trim_start_edit(video_part.trim_start_edit),
      trim_end_edit(video_part.trim_end_edit),
      trim_duration_label(video_part.trim_duration_label),
      custom_color(settings_part.custom_color),
      output_edit(settings_part.output_edit),
      action_edit(settings_part.action_edit),
      size_combo(settings_part.size_combo),
      columns_combo(settings_part.columns_combo),
      fps_combo(settings_part.fps_combo),
      sample_combo(settings_part.sample_combo),
      advanced_btn(settings_part.advanced_btn),
      advanced_panel(settings_part.advanced_panel),
      dedupe_combo(settings_part.dedupe_combo),
      bg_combo(settings_part.bg_combo),
      matte_combo(settings_part.matte_combo),
      layout_combo(settings_part.layout_combo),
      scale_combo(settings_part.scale_combo),
      tolerance_spin(settings_part.tolerance_spin),
      feather_spin(settings_part.feather_spin),
      edge_spin(settings_part.edge_spin),
      despill_check(settings_part.despill_check),
      json_check(settings_part.json_check),
      gif_check(settings_part.gif_check),
      export_checks(settings_part.export_checks),
      bad_check(settings_part.bad_check),
      output_info(settings_part.output_info),
      last_output_dir(result_part.last_output_dir),
      result_images(result_part.result_images),
      result_index(result_part.result_index),
      result_timer(result_part.result_timer),
      result_preview(result_part.result_preview),
      output_size_chip(result_part.output_size_chip),
      output_fps_label(result_part.output_fps_label),
      thumb_title(result_part.thumb_title),
      suspect_label(result_part.suspect_label),
      thumb_row(result_part.thumb_row),
      thread_pool(run_part.thread_pool),
      run_receiver(run_part.run_receiver),
      run_stop(run_part.run_stop),
      start_btn(run_part.start_btn),
      stop_btn(run_part.stop_btn),
      progress(run_part.progress),
      status_label(run_part.status_label),
      progress_detail(run_part.progress_detail),
      progress_stage(run_part.progress_stage),
      progress_percent(run_part.progress_percent),
      progress_stats(run_part.progress_stats),
      log_text(run_part.log_text) {
    setObjectName("Root");
    setWindowTitle("Cliptile");
    resize(1360, 860);
    // At 1080 px wide, the margins (2 x 18), the sidebar (338) and one gap (12) leave 694 px for
    // the centre, as long as nothing else takes room in the row.
    setMinimumSize(1080, 700);

    // Each case blocks its caller until the user closes the dialog, but in an event loop of its
    // own: timers and queued signals go on running meanwhile, so a caller can't assume that the
    // state is unchanged afterwards.
    show_message = [this](MessageKind kind, const QString& title, const QString& text) {
        switch (kind) {
            case MessageKind::information:
                QMessageBox::information(this, title, text);
                break;
            case MessageKind::warning:
                QMessageBox::warning(this, title, text);
                break;
            case MessageKind::critical:
                QMessageBox::critical(this, title, text);
                break;
            // The static helpers above each bring an icon, so a box without one is put together by
            // hand.
            case MessageKind::plain: {
                QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, this);
                box.exec();
                break;
            }
        }
    };

    // Returns the button that was pressed, which the caller compares with those it passed in
    // `buttons`.
    ask_question = [this](const QString& title, const QString& text,
                          QMessageBox::StandardButtons buttons) {
        return QMessageBox::question(this, title, text, buttons);
    };

    // Wiring precedes building, so a signal emitted while a part fills its widgets already reaches
    // its receiver. That receiver may then run before the later cards exist. The last two calls
    // need the finished widgets and so follow _build_ui.
    _wire_parts();
    _build_ui();
    _keep_wheel_for_scrolling(*this);
    _install_shortcuts();
}

// Members are destroyed before the QWidget base deletes its child widgets, so the parts go while
// the widgets laid out in the window still exist.
SpriteSheetQtApp::~SpriteSheetQtApp() = default;

void SpriteSheetQtApp::_wire_parts() {
    VideoInput& video = video_part;
    SettingsPanel& settings = settings_part;
    ResultPreview& result = result_part;
    // settings_part is constructed with video_part, so video_part can't be given it in turn. It
    // gets two functions instead, which read the settings afresh at each call.
    video.sample_fps = [this] { return settings_part.sample_fps(); };
    video.key_settings = [this] { return settings_part._read_key_settings(); };
    connect(&video, &VideoInput::video_chosen, &settings, &SettingsPanel::_name_after_video);
    connect(&video, &VideoInput::estimate_changed, &settings,
            &SettingsPanel::_update_output_estimate);
    connect(&video, &VideoInput::key_color_picked, &settings, &SettingsPanel::_take_key_color);
    // Signals run both ways between the video and the settings. A slot here that always emitted a
    // signal leading back to its sender would recurse without end, so check both directions before
    // adding an emit.
    connect(&settings, &SettingsPanel::sampling_changed, &video, &VideoInput::_update_video_info);
    connect(&settings, &SettingsPanel::keying_changed, &video, &VideoInput::_refresh_key_preview);
    connect(&settings, &SettingsPanel::output_size_changed, &result,
            &ResultPreview::_show_output_size);
    connect(&settings, &SettingsPanel::play_rate_changed, &result, &ResultPreview::_show_play_rate);
    connect(&run_part, &ConversionRun::run_started, this, &SpriteSheetQtApp::run_started);
}

void SpriteSheetQtApp::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 14, 18, 12);
    root->setSpacing(12);
    root->addLayout(_build_header());

    auto* main_row = new QHBoxLayout();
    main_row->setSpacing(12);
    // The stretch of 1 gives the row all the height that the header leaves.
    root->addLayout(main_row, 1);
    // The sidebar's cards are built before the grid's.
    main_row->addWidget(_build_sidebar());

    // The grid scrolls up and down when its cards need more height than the window has, rather
    // than being squeezed below their minimum with their contents drawn over each other.
    auto* grid_content = new GridContent();
    auto* grid = new QGridLayout(grid_content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Rows share the height 5:2:2 where their minimums allow: of 900 px, the first gets 500 and
    // the others 200 each.
    grid->setRowStretch(0, 5);
    grid->setRowStretch(1, 2);
    grid->setRowStretch(2, 2);
    auto* centre = new QScrollArea();
    centre->setFrameShape(QFrame::NoFrame);
    // Without this the grid would keep its own size instead of following the window's.
    centre->setWidgetResizable(true);
    centre->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    centre->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area takes ownership of the grid's widget. The layout must be installed before
    // this call; cards can still be added to it afterwards, as they are below.
    centre->setWidget(grid_content);
    // The window's background shows through.
    centre->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which switches the widget's background filling on.
    grid_content->setAutoFillBackground(false);
    main_row->addWidget(centre, 1);
    character_part._build_panel(main_row);

    // No cell is passed along: each part chooses its own places in the shared grid, so moving a
    // card in one part means checking the others for a clash.
    video_part._build_input_preview(grid);
    result_part._build_output_preview(grid);
    result_part._build_frame_strip(grid);
    run_part._build_progress_card(grid);
    settings_part._build_output_info_card(grid);
    run_part._build_log_card(grid);
}

QHBoxLayout* SpriteSheetQtApp::_build_header() {
    auto* header = new QHBoxLayout();
    header->setSpacing(10);

    auto* icon = new QLabel("▦");
    icon->setObjectName("HeroIcon");
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(34, 34);
    header->addWidget(icon);

    auto* title = new QLabel("Cliptile");
    title->setObjectName("AppTitle");
    header->addWidget(title);

    // The literals are joined at compile time, so CLIPTILE_VERSION must be defined as a quoted
    // string.
    auto* version = new QLabel("v" CLIPTILE_VERSION);
    version->setStyleSheet("background:#17243a;color:#b5c4d8;border-radius:10px;padding:3px 9px;");
    header->addWidget(version);

    // Takes up the spare width, which pushes the buttons to the right edge.
    header->addStretch();
    // The character panel is built later in _build_ui; the lambda touches it only on a click.
    auto* character = _button(
        "角色图集", [this] { character_part._toggle_panel(); }, "Ghost");
    character->setToolTip("显示或收起角色面板：把调好的动作收集成一个角色，生成整张角色图集");
    header->addWidget(character);
    header->addWidget(_button(
        "使用教程", [this] { _show_help(); }, "Ghost"));
    header->addWidget(_button(
        "检查更新", [this] { _show_update_hint(); }, "Ghost"));
    return header;
}

QScrollArea* SpriteSheetQtApp::_build_sidebar() {
    auto* content = new QWidget();
    // 20 px narrower than the sidebar, which leaves room for the vertical scroll bar. With the
    // horizontal bar off, anything wider would be cut off.
    content->setFixedWidth(318);
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(10);
    video_part._build_video_card(cards);
    settings_part._build_output_card(cards);
    run_part._build_start_card(cards);
    // Keeps the cards together at the top when the window is taller than they are.
    cards->addStretch();

    auto* sidebar = new QScrollArea();
    sidebar->setWidgetResizable(true);
    sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar->setWidget(content);
    sidebar->setFixedWidth(338);
    return sidebar;
}

void SpriteSheetQtApp::_show_help() {
    const QStringList lines = {
        "1. 选择或拖入视频。",
        "2. 用预览条找到可用片段，点击“设为开始 / 设为结束”。",
        "3. 填输出目录和动作名称。",
        "4. 点击“开始转换”，完成后点“打开输出目录”。",
    };
    show_message(MessageKind::information, "使用教程", lines.join('\n'));
}

void SpriteSheetQtApp::_show_update_hint() {
    // Nothing is looked up anywhere.
    show_message(MessageKind::information, "检查更新", "当前为本地开发版。");
}

// A hidden window gets its resize event when first shown, so the constructor's resize() doesn't
// lead to a redraw before the previews are built. Dragging the window's edge calls this many times
// over, so both redraws should stay quick.
void SpriteSheetQtApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    result_part._redraw();
    video_part._redraw();
}

void SpriteSheetQtApp::closeEvent(QCloseEvent* event) {
    // Asked before anything is stopped, so that a refusal leaves the window, its playback and a
    // running conversion as they were.
    if (!character_part._close_character()) {
        // A close event arrives accepted; returning without this would still close the window.
        event->ignore();
        return;
    }
    video_part._close();
    // Closing only hides a widget by default, so a timer left running would go on ticking.
    result_part.result_timer->stop();
    run_part._close();
    QWidget::closeEvent(event);
}

}  // namespace cliptile
