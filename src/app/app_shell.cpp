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
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "app/read_ahead.h"
#include "app/sprite_sheet_app.h"

namespace cliptile {

namespace {

// Holds the centre grid in its scroll area. The scroll area makes the grid at least as tall as its
// height for the width it has, which would otherwise be the height its cards prefer (a log of
// many lines, say); asking for the height they need at least lets them share the window and
// scroll only when that is more than the window has.
class GridContent : public QWidget {
  public:
    int heightForWidth(int width) const override {
        return layout() != nullptr ? layout()->totalMinimumHeightForWidth(width) : -1;
    }
};

}  // namespace

SpriteSheetQtApp::SpriteSheetQtApp() : thread_pool(QThreadPool::globalInstance()) {
    setObjectName("Root");
    setWindowTitle("Cliptile");
    resize(1360, 860);
    setMinimumSize(1080, 700);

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
            case MessageKind::plain: {
                QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, this);
                box.exec();
                break;
            }
        }
    };

    play_timer = new QTimer(this);
    // A coarse timer may fire each tick a few per cent late, which playback would add up.
    play_timer->setTimerType(Qt::PreciseTimer);
    connect(play_timer, &QTimer::timeout, this, &SpriteSheetQtApp::_play_video_tick);
    result_timer = new QTimer(this);
    connect(result_timer, &QTimer::timeout, this, &SpriteSheetQtApp::_play_result_tick);
    key_preview_pool = new QThreadPool(this);
    key_preview_pool->setMaxThreadCount(1);

    _build_ui();
    _keep_wheel_for_scrolling();
    _install_shortcuts();
}

SpriteSheetQtApp::~SpriteSheetQtApp() {
    // The keying under way reports to this window; its report is dropped with the window.
    key_preview_pool->waitForDone();
}

void SpriteSheetQtApp::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 14, 18, 12);
    root->setSpacing(12);
    root->addLayout(_build_header());

    auto* main_row = new QHBoxLayout();
    main_row->setSpacing(12);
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
    grid->setRowStretch(0, 5);
    grid->setRowStretch(1, 2);
    grid->setRowStretch(2, 2);
    auto* centre = new QScrollArea();
    centre->setFrameShape(QFrame::NoFrame);
    centre->setWidgetResizable(true);
    centre->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    centre->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    centre->setWidget(grid_content);
    // The window's background shows through.
    centre->viewport()->setAutoFillBackground(false);
    grid_content->setAutoFillBackground(false);
    main_row->addWidget(centre, 1);

    _build_input_preview(grid);
    _build_output_preview(grid);
    _build_frame_strip(grid);
    _build_progress_card(grid);
    _build_output_info_card(grid);
    _build_log_card(grid);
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

    auto* version = new QLabel("v" CLIPTILE_VERSION);
    version->setStyleSheet("background:#17243a;color:#b5c4d8;border-radius:10px;padding:3px 9px;");
    header->addWidget(version);

    header->addStretch();
    header->addWidget(_button(
        "使用教程", [this] { _show_help(); }, "Ghost"));
    header->addWidget(_button(
        "检查更新", [this] { _show_update_hint(); }, "Ghost"));
    return header;
}

QScrollArea* SpriteSheetQtApp::_build_sidebar() {
    auto* content = new QWidget();
    content->setFixedWidth(318);
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(10);
    _build_video_card(cards);
    _build_output_card(cards);
    _build_start_card(cards);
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

void SpriteSheetQtApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!result_images.empty()) {
        // Show the frame shown last again, at the new size, without moving the loop on.
        if (result_index > 0) {
            --result_index;
        }
        _play_result_tick();
    } else if (result_preview != nullptr) {
        _set_empty_checker_preview();
    }
    if (capture) {
        _render_video_frame(_current_seconds());
    }
}

void SpriteSheetQtApp::closeEvent(QCloseEvent* event) {
    _stop_video();
    result_timer->stop();
    if (capture) {
        capture->release();
    }
    // A conversion under way stops at its next frame, leaving whole files (the program waits for
    // it before it ends), and the window no longer hears of it: no late summary, no failure box
    // after the window has gone.
    run_stop.request_stop();
    delete run_receiver;
    run_receiver = nullptr;
    _forget_key_preview();
    QWidget::closeEvent(event);
}

}  // namespace cliptile
