// Reading and writing the frames of the work folders.
//
// Images in the core are cv::Mat with 8 bits per channel in OpenCV's channel order, as
// cv::imread and cv::VideoCapture hand them out and cv::imencode takes them: BGR for colour,
// BGRA for colour with straight (not premultiplied) alpha. A PNG file stores the same pixels in
// RGB(A) order, so "an RGB PNG" on disk is a BGR cv::Mat in memory and no conversion is needed
// in between. Code that hands pixels to a library wanting RGB converts at that call.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

namespace cliptile {

// The image in `path` as stored: its own channel count and depth. Fails with MissingFileError
// when nothing is at `path` and RuntimeFailure when it cannot be decoded.
cv::Mat read_image(const std::filesystem::path& path);

// The image in `path` as 8-bit BGRA; an image without alpha comes back fully opaque.
cv::Mat open_rgba(const std::filesystem::path& path);

// `image` as 8-bit BGR: grey is spread to the three channels, alpha is dropped, 16 bits are
// scaled to 8.
cv::Mat to_bgr8(const cv::Mat& image);

// `image` as 8-bit BGRA: alpha is added fully opaque where missing, 16 bits are scaled to 8.
cv::Mat to_bgra8(const cv::Mat& image);

// Writes `image` (grey, BGR or BGRA, 8 or 16 bits) as a PNG file with OpenCV's default PNG
// settings, replacing any file at `path`. Fails with the file system's error naming `path`.
void write_png(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace cliptile
