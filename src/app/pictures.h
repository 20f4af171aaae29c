// Frames on screen: the conversions of OpenCV images into pixmaps, and the checkerboard that
// transparent frames are shown over. The window's only place where a cv::Mat becomes a picture.
#pragma once

#include <QPixmap>
#include <opencv2/core.hpp>

class QLabel;

namespace cliptile {

// A pixmap that owns a copy of the pixels of `rgb` (8-bit RGB).
QPixmap pixmap_from_rgb(const cv::Mat& rgb);

// The same pixmap as pixmap_from_rgb gives for the RGB form of `bgr` (8-bit BGR, as decoded),
// made in a fraction of its time: in the form pixmaps keep their pixels in, so that nothing is
// converted twice. This is what lets playback draw a 1080p frame in time for every tick.
QPixmap pixmap_from_bgr(const cv::Mat& bgr);

// A pixmap that owns a copy of the pixels of `image` (8-bit BGRA, BGR or grey); a null pixmap
// for an empty image.
QPixmap pixmap_from_image(const cv::Mat& image);

// An opaque checkerboard as an 8-bit BGRA image: squares of `tile` pixels in (62, 75, 98) on
// (46, 58, 78) (RGB), starting with a square at the top left; the squares at the right and
// bottom edges are cut short.
cv::Mat checker_image(int width, int height, int tile = 18);

// A copy of the BGRA `image` reduced with the Lanczos filter to fit inside `box`, keeping its
// aspect ratio: the side that limits the fit takes the box's side and the other is rounded to
// nearest (halves up). An image that fits already is copied unchanged; no side drops below 1.
cv::Mat thumbnail_fit(const cv::Mat& image, cv::Size box);

// Shows the image (8-bit, BGR(A) or grey; `image` is left alone) on a checkerboard of the
// label's size with squares of `tile` pixels: reduced, if need be, to fit 82 % of each side
// (truncated) with its aspect ratio, never enlarged, and centred, rounding down.
void show_on_checker(QLabel* label, const cv::Mat& image, int tile = 18);

}  // namespace cliptile
