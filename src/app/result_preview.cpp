// The result part: the output preview card with its loop, the frame strip, and opening the output
// folder.
#include "app/result_preview.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "cliptile/image.h"
#include "cliptile/sheet.h"
#include "cliptile/utils.h"

#include "app/pictures.h"
#include "app/qt_text.h"
#include "app/settings_panel.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

constexpr int EMPTY_BOARD_WIDTH = 520;
constexpr int EMPTY_BOARD_HEIGHT = 292;

// Thumbnails: how many, the side their frames are first reduced to, the side of their picture
// and its squares.
constexpr std::size_t THUMB_COUNT = 8;
constexpr int THUMB_FIT = 78;
constexpr int THUMB_SIDE = 82;
constexpr int THUMB_TILE = 10;

// The thumbnails scroll sideways: eight of them are wider than the card's half of the grid, and
// would otherwise widen the card at the expense of the cards beside it. The strip is always as
// tall as the thumbnails and the scroll bar under them.
class ThumbStrip : public QScrollArea {
  public:
    QSize minimumSizeHint() const override {
        const int content = widget() != nullptr ? widget()->minimumSizeHint().height() : 0;
        return {0, content + 2 * frameWidth() + horizontalScrollBar()->sizeHint().height()};
    }
    QSize sizeHint() const override { return minimumSizeHint(); }
};

}  // namespace

ResultPreview::ResultPreview(const SettingsPanel& settings, const ShowMessage& show_message)
    : result_timer(new QTimer(this)), settings_(settings), show_message(show_message) {
    connect(result_timer, &QTimer::timeout, this, &ResultPreview::_play_result_tick);
}

void ResultPreview::_build_output_preview(QGridLayout* grid) {
    auto [card, body] = _card("转换视频预览（输出效果）");

    auto* chips = new QHBoxLayout();
    action_combo = new QComboBox();
    action_combo->setToolTip("选择要播放的动作");
    action_combo->setMinimumWidth(140);
    action_combo->hide();
    connect(action_combo, &QComboBox::currentIndexChanged, this, &ResultPreview::_show_action);
    chips->addWidget(action_combo);
    chips->addStretch();
    output_size_chip = _chip("256x256");
    chips->addWidget(output_size_chip);
    body->addLayout(chips);

    result_preview = new QLabel();
    result_preview->setObjectName("Preview");
    result_preview->setAlignment(Qt::AlignCenter);
    result_preview->setMinimumHeight(PREVIEW_MIN_HEIGHT);
    result_preview->setMinimumWidth(0);
    // Takes whatever room the card has, both ways, but asks for none: the picture it shows is
    // drawn at its own size, which must not hold it at that size when the window shrinks, nor
    // make it grow by its border on every redraw.
    result_preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    body->addWidget(result_preview, 1);
    _set_empty_checker_preview();

    auto* controls = new QHBoxLayout();
    controls->addWidget(_button("播放", [this] { _play_result_tick(); }));
    controls->addWidget(_button(
        "预览放大", [this] { _preview_popup(); }, "SmallPrimary"));
    controls->addStretch();
    output_fps_label = new QLabel(QString::number(settings_.play_fps()) + " FPS");
    output_fps_label->setStyleSheet(
        "background:#17243a;border-radius:6px;padding:8px 12px;color:#dce8f7;");
    controls->addWidget(output_fps_label);
    body->addLayout(controls);

    auto* note = _muted("预览为当前设置下的效果，实际输出以最终生成文件为准。");
    note->setStyleSheet(
        "background:#0b1727;border:1px solid #263a55;border-radius:6px;padding:10px;");
    note->setWordWrap(true);
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body->addWidget(note);

    grid->addWidget(card, 0, 1);
}

void ResultPreview::_build_frame_strip(QGridLayout* grid) {
    auto [card, body] = _card("帧预览（已去重）");

    auto* header = new QHBoxLayout();
    thumb_title = _muted("转换后显示前 8 帧");
    header->addWidget(thumb_title);
    suspect_label = new QLabel();
    suspect_label->setStyleSheet(
        "background:#3a1620;color:#fca5a5;border:1px solid #7f1d1d;border-radius:6px;"
        "padding:1px 8px;font-size:12px;");
    suspect_label->hide();
    header->addWidget(suspect_label);
    header->addStretch();
    header->addWidget(_muted("缩略图大小"));
    body->addLayout(header);

    auto* thumbs = new QWidget();
    thumb_row = new QHBoxLayout(thumbs);
    thumb_row->setContentsMargins(0, 0, 0, 0);
    thumb_row->setSpacing(8);
    thumb_row->addWidget(_muted("暂无帧"));

    auto* strip = new ThumbStrip();
    strip->setWidgetResizable(true);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip->setWidget(thumbs);
    // The card shows through.
    thumbs->setAutoFillBackground(false);
    strip->viewport()->setAutoFillBackground(false);
    strip->setStyleSheet(
        "QScrollBar:horizontal{height:8px;background:transparent;}"
        "QScrollBar::handle:horizontal{background:#2a3a52;border-radius:4px;}"
        "QScrollBar::add-line:horizontal,QScrollBar::sub-line:horizontal{width:0px;}");
    body->addWidget(strip);
    thumb_strip = strip;

    grid->addWidget(card, 1, 0);
}

void ResultPreview::_open_output_dir() {
    fs::path folder = last_output_dir ? *last_output_dir : to_path(settings_.output_folder());
    std::error_code error;
    folder = fs::absolute(folder.empty() ? fs::current_path(error) : folder, error);
    if (!error) {
        fs::create_directories(folder, error);
    }
    const QString shown = path_text(folder);
    if (error) {
        show_message(MessageKind::warning, "无法打开输出目录",
                     "无法创建文件夹：" + shown + "\n" + qtext(error.message()));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(shown))) {
        show_message(MessageKind::warning, "无法打开输出目录", "无法在文件管理器中打开：" + shown);
    }
}

void ResultPreview::_load_result_frames(const fs::path& folder) {
    _load_result_frames(png_files_in(folder));
}

void ResultPreview::_load_result_frames(const FrameList& frames) {
    _load_result_frames(frames, settings_.play_fps());
}

void ResultPreview::_load_result_frames(const FrameList& frames, int fps) {
    result_images = frames;
    result_index = 0;
    if (result_images.empty()) {
        _set_empty_checker_preview();
    }
    _play_result_tick();
    result_timer->start(frame_milliseconds(fps));
}

void ResultPreview::_show_character(std::vector<ResultAction> actions) {
    result_actions = std::move(actions);
    {
        const QSignalBlocker quiet(action_combo);
        action_combo->clear();
        for (const ResultAction& action : result_actions) {
            action_combo->addItem(action.name);
        }
        action_combo->setCurrentIndex(result_actions.empty() ? -1 : 0);
    }
    action_combo->setVisible(!result_actions.empty());
    _show_action(0);
}

void ResultPreview::_show_action(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= result_actions.size()) {
        return;
    }
    const ResultAction& action = result_actions[static_cast<std::size_t>(index)];
    _load_result_frames(action.frames, action.fps);
    _load_thumbs(action.frames);
    _show_suspect_frames(action.metrics);
    output_fps_label->setText(QString::number(action.fps) + " FPS");
}

void ResultPreview::_forget_character() {
    result_actions.clear();
    if (action_combo != nullptr) {
        const QSignalBlocker quiet(action_combo);
        action_combo->clear();
        action_combo->hide();
    }
    _show_play_rate(QString::number(settings_.play_fps()));
}

void ResultPreview::_play_result_tick() {
    if (result_images.empty()) {
        return;
    }
    if (result_index >= result_images.size()) {
        result_index = 0;
    }
    cv::Mat frame;
    try {
        frame = open_rgba(result_images[result_index]);
    } catch (const std::exception&) {
        // Missing or half written, perhaps by a later run into the same folder: tried again on
        // the next tick.
        return;
    }
    show_on_checker(result_preview, frame);
    result_index = (result_index + 1) % result_images.size();
}

void ResultPreview::_load_thumbs(const fs::path& folder) {
    _load_thumbs(png_files_in(folder));
}

void ResultPreview::_load_thumbs(const FrameList& files) {
    while (QLayoutItem* item = thumb_row->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }

    for (std::size_t index = 0; index < std::min(files.size(), THUMB_COUNT); ++index) {
        auto* holder = new QFrame();
        holder->setObjectName("Thumb");
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(8, 7, 8, 7);

        auto* picture = new QLabel();
        picture->setFixedSize(THUMB_SIDE, THUMB_SIDE);
        picture->setAlignment(Qt::AlignCenter);
        try {
            const cv::Mat frame = thumbnail_fit(open_rgba(files[index]), {THUMB_FIT, THUMB_FIT});
            show_on_checker(picture, frame, THUMB_TILE);
        } catch (const std::exception&) {
            // A frame that cannot be read keeps its place and name over an empty board.
            picture->setPixmap(
                pixmap_from_image(checker_image(THUMB_SIDE, THUMB_SIDE, THUMB_TILE)));
        }
        column->addWidget(picture);

        auto* name = new QLabel(path_text(files[index].filename()));
        name->setAlignment(Qt::AlignCenter);
        name->setObjectName("Tiny");
        column->addWidget(name);

        thumb_row->addWidget(holder);
    }
    thumb_row->addStretch();
    // The strip's height follows the thumbnails.
    thumb_strip->updateGeometry();
    thumb_title->setText(QString("帧预览（保留 %1 帧）").arg(files.size()));
    // Until the run that wrote them tells which of them are suspect.
    suspect_label->hide();
    suspect_label->clear();
    suspect_label->setToolTip({});
}

void ResultPreview::_show_suspect_frames(const std::vector<FrameMetrics>& metrics) {
    QStringList lines;
    for (std::size_t index = 0; index < metrics.size(); ++index) {
        if (!metrics[index].is_suspect) {
            continue;
        }
        const QString reason = qtext(metrics[index].reason);
        lines << path_text(numbered_png_name(static_cast<long long>(index) + 1)) + " " + reason;
        // The thumbnails are the first frames, in order, before the stretch after them.
        QLayoutItem* item =
            index < THUMB_COUNT ? thumb_row->itemAt(static_cast<int>(index)) : nullptr;
        if (auto* holder = item != nullptr ? qobject_cast<QFrame*>(item->widget()) : nullptr) {
            holder->setProperty("suspect", true);
            holder->setStyleSheet("QFrame#Thumb{border:2px solid #ef4444;}");
            holder->setToolTip(reason);
        }
    }
    suspect_label->setVisible(!lines.isEmpty());
    suspect_label->setText(QString("可疑帧：%1").arg(lines.size()));
    suspect_label->setToolTip(lines.join('\n'));
}

void ResultPreview::_set_empty_checker_preview() {
    result_preview->setPixmap(
        pixmap_from_image(checker_image(EMPTY_BOARD_WIDTH, EMPTY_BOARD_HEIGHT)));
}

void ResultPreview::_preview_popup() {
    if (result_images.empty()) {
        show_message(MessageKind::information, "预览放大", "转换完成后可以放大查看输出效果。");
        return;
    }
    show_message(MessageKind::plain, "预览放大", "右侧预览正在循环播放当前转换结果。");
}

void ResultPreview::_show_output_size(const QString& size) {
    if (output_size_chip != nullptr) {
        output_size_chip->setText(size);
    }
}

void ResultPreview::_show_play_rate(const QString& text) {
    // A character's action plays at its own rate.
    if (output_fps_label != nullptr && result_actions.empty()) {
        output_fps_label->setText(text + " FPS");
    }
}

void ResultPreview::_redraw() {
    if (!result_images.empty()) {
        // Show the frame shown last again, at the new size, without moving the loop on.
        if (result_index > 0) {
            --result_index;
        }
        _play_result_tick();
    } else if (result_preview != nullptr) {
        _set_empty_checker_preview();
    }
}

}  // namespace cliptile
