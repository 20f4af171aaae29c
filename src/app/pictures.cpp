// Frames made into pixmaps, and the checkerboard they are shown over.
#include "app/pictures.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <QImage>
#include <QLabel>
#include <QtGlobal>
#include <opencv2/imgproc.hpp>

#include "cliptile/image.h"

namespace cliptile {

namespace {

// The checkerboard's colours, BGRA: the base and the squares.
const cv::Scalar BOARD_BASE(78, 58, 46, 255);
const cv::Scalar BOARD_SQUARE(98, 75, 62, 255);

// The share of each side of a label that a picture shown on the checkerboard may take.
constexpr double PICTURE_SHARE = 0.82;

}  // namespace

QPixmap pixmap_from_rgb(const cv::Mat& rgb) {
    const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                      QImage::Format_RGB888);
    return QPixmap::fromImage(view.copy());
}

QPixmap pixmap_from_bgr(const cv::Mat& bgr) {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // A pixmap of an opaque image keeps it as 32-bit 0xffRRGGBB, in memory the bytes B, G, R and
    // 255 here; an image already in that form becomes the pixmap's own without a conversion.
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
    cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4, image.bits(),
                 static_cast<std::size_t>(image.bytesPerLine()));
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    return QPixmap::fromImage(std::move(image));
#else
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return pixmap_from_rgb(rgb);
#endif
}

QPixmap pixmap_from_image(const cv::Mat& image) {
    if (image.empty()) {
        return {};
    }
    cv::Mat rgba;
    cv::cvtColor(to_bgra8(image), rgba, cv::COLOR_BGRA2RGBA);
    const QImage view(rgba.data, rgba.cols, rgba.rows, static_cast<qsizetype>(rgba.step),
                      QImage::Format_RGBA8888);
    return QPixmap::fromImage(view.copy());
}

cv::Mat checker_image(int width, int height, int tile) {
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

void show_on_checker(QLabel* label, const cv::Mat& image, int tile) {
    const int width = std::max(label->width(), 1);
    const int height = std::max(label->height(), 1);
    cv::Mat board = checker_image(width, height, tile);
    const cv::Size box(static_cast<int>(width * PICTURE_SHARE),
                       static_cast<int>(height * PICTURE_SHARE));
    const cv::Mat fitted = thumbnail_fit(to_bgra8(image), box);
    // The picture is never larger than the board, so halving rounds down as it should.
    composite_over(board, fitted, {(width - fitted.cols) / 2, (height - fitted.rows) / 2});
    label->setPixmap(pixmap_from_image(board));
}

}  // namespace cliptile
