// The result: the output preview card with its loop of converted frames over a checkerboard, the
// frame strip with the first thumbnails, and opening the output folder.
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
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSizePolicy>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <opencv2/imgproc.hpp>

#include "cliptile/image.h"
#include "cliptile/sheet.h"
#include "cliptile/utils.h"

#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The checkerboard's colours, BGRA: the base and the squares.
const cv::Scalar BOARD_BASE(78, 58, 46, 255);
const cv::Scalar BOARD_SQUARE(98, 75, 62, 255);

constexpr int EMPTY_BOARD_WIDTH = 520;
constexpr int EMPTY_BOARD_HEIGHT = 292;
// The share of each side of a label that a picture shown on the checkerboard may take.
constexpr double PICTURE_SHARE = 0.82;

// Thumbnails: how many, the side their frames are first reduced to, the side of their picture
// and its squares.
constexpr std::size_t THUMB_COUNT = 8;
constexpr int THUMB_FIT = 78;
constexpr int THUMB_SIDE = 82;
constexpr int THUMB_TILE = 10;

// A copy of the BGRA `image` reduced with the Lanczos filter to fit inside `box`, keeping its
// aspect ratio: the side that limits the fit takes the box's side and the other is rounded to
// nearest (halves up). An image that fits already is copied unchanged; no side drops below 1.
cv::Mat thumbnail_fit(const cv::Mat& image, cv::Size box) {
    const long long width = image.cols;
    const long long height = image.rows;
    if (width <= box.width && height <= box.height) {
        return image.clone();
    }
    cv::Size size;
    if (width * box.height >= box.width * height) {
        size.width = box.width;
        size.height = static_cast<int>((2 * height * box.width + width) / (2 * width));
    } else {
        size.height = box.height;
        size.width = static_cast<int>((2 * width * box.height + height) / (2 * height));
    }
    size.width = std::max(size.width, 1);
    size.height = std::max(size.height, 1);
    return resize_lanczos(image, size);
}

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

void SpriteSheetQtApp::_build_output_preview(QGridLayout* grid) {
    auto [card, body] = _card("转换视频预览（输出效果）");

    auto* chips = new QHBoxLayout();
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
    output_fps_label = new QLabel(fps_combo->currentText() + " FPS");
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

void SpriteSheetQtApp::_build_frame_strip(QGridLayout* grid) {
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

void SpriteSheetQtApp::_open_output_dir() {
    fs::path folder = last_output_dir ? *last_output_dir : to_path(output_edit->text());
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

void SpriteSheetQtApp::_load_result_frames(const fs::path& folder) {
    result_images = png_files_in(folder);
    result_index = 0;
    if (result_images.empty()) {
        _set_empty_checker_preview();
    }
    _play_result_tick();
    result_timer->start(frame_milliseconds(fps_combo->currentText().toInt()));
}

void SpriteSheetQtApp::_play_result_tick() {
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
    _show_rgba_on_checker(result_preview, frame);
    result_index = (result_index + 1) % result_images.size();
}

void SpriteSheetQtApp::_load_thumbs(const fs::path& folder) {
    while (QLayoutItem* item = thumb_row->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }

    const std::vector<fs::path> files = png_files_in(folder);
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
            _show_rgba_on_checker(picture, frame, THUMB_TILE);
        } catch (const std::exception&) {
            // A frame that cannot be read keeps its place and name over an empty board.
            picture->setPixmap(
                _pixmap_from_pil(_checker_image(THUMB_SIDE, THUMB_SIDE, THUMB_TILE)));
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

void SpriteSheetQtApp::_show_suspect_frames(const std::vector<FrameMetrics>& metrics) {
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

void SpriteSheetQtApp::_set_empty_checker_preview() {
    result_preview->setPixmap(
        _pixmap_from_pil(_checker_image(EMPTY_BOARD_WIDTH, EMPTY_BOARD_HEIGHT)));
}

void SpriteSheetQtApp::_preview_popup() {
    if (result_images.empty()) {
        show_message(MessageKind::information, "预览放大", "转换完成后可以放大查看输出效果。");
        return;
    }
    show_message(MessageKind::plain, "预览放大", "右侧预览正在循环播放当前转换结果。");
}

void SpriteSheetQtApp::_show_rgba_on_checker(QLabel* label, const cv::Mat& image, int tile) {
    const int width = std::max(label->width(), 1);
    const int height = std::max(label->height(), 1);
    cv::Mat board = _checker_image(width, height, tile);
    const cv::Size box(static_cast<int>(width * PICTURE_SHARE),
                       static_cast<int>(height * PICTURE_SHARE));
    const cv::Mat fitted = thumbnail_fit(to_bgra8(image), box);
    // The picture is never larger than the board, so halving rounds down as it should.
    composite_over(board, fitted, {(width - fitted.cols) / 2, (height - fitted.rows) / 2});
    label->setPixmap(_pixmap_from_pil(board));
}

cv::Mat SpriteSheetQtApp::_checker_image(int width, int height, int tile) {
    tile = std::max(tile, 1);
    cv::Mat board(std::max(height, 1), std::max(width, 1), CV_8UC4, BOARD_BASE);
    const cv::Rect whole(0, 0, board.cols, board.rows);
    for (int y = 0; y < board.rows; y += tile) {
        for (int x = 0; x < board.cols; x += tile) {
            if ((x / tile + y / tile) % 2 == 0) {
                board(cv::Rect(x, y, tile, tile) & whole).setTo(BOARD_SQUARE);
            }
        }
    }
    return board;
}

QPixmap SpriteSheetQtApp::_pixmap_from_pil(const cv::Mat& image) {
    if (image.empty()) {
        return {};
    }
    cv::Mat rgba;
    cv::cvtColor(to_bgra8(image), rgba, cv::COLOR_BGRA2RGBA);
    const QImage view(rgba.data, rgba.cols, rgba.rows, static_cast<qsizetype>(rgba.step),
                      QImage::Format_RGBA8888);
    return QPixmap::fromImage(view.copy());
}

}  // namespace cliptile
