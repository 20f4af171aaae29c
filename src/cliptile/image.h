// The image helpers the stages share: reading and writing the frames of the work folders, the
// perceptual hash, the body's box, cropping, compositing and the Lanczos resample.
//
// Images in the core are cv::Mat with 8 bits per channel in OpenCV's channel order, as
// cv::imread and cv::VideoCapture hand them out and cv::imencode takes them: BGR for colour,
// BGRA for colour with straight (not premultiplied) alpha. A PNG file stores the same pixels in
// RGB(A) order, so "an RGB PNG" on disk is a BGR cv::Mat in memory and no conversion is needed
// in between. Code that hands pixels to a library wanting RGB converts at that call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace cliptile {

// A rectangle of pixels by its edges: left and top inclusive, right and bottom exclusive.
struct BBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    cv::Rect rect() const { return {left, top, width(), height()}; }
    friend bool operator==(const BBox&, const BBox&) = default;
};

// The image in `path` as stored: its own channel count and depth, as cv::imread reads it
// unchanged (the frames the stages write take a fast path). Fails with MissingFileError when
// nothing is at `path` and RuntimeFailure when it cannot be read or decoded.
cv::Mat read_image(const std::filesystem::path& path);

// The image in `path` as 8-bit BGRA; an image without alpha comes back fully opaque.
cv::Mat open_rgba(const std::filesystem::path& path);

// `image` as 8-bit BGR: grey is spread to the three channels, alpha is dropped, 16 bits are
// scaled to 8.
cv::Mat to_bgr8(const cv::Mat& image);

// `image` as 8-bit BGRA: alpha is added fully opaque where missing, 16 bits are scaled to 8.
cv::Mat to_bgra8(const cv::Mat& image);

// Writes `image` (grey, BGR or BGRA, 8 or 16 bits) as a PNG file, replacing any file at `path`:
// 8-bit images through the fast codec of png.h, others with OpenCV's default PNG settings.
// Fails with the file system's error naming `path`.
void write_png(const std::filesystem::path& path, const cv::Mat& image);

// The bytes of the PNG file that write_png writes for `image`; fails as write_png does before
// writing, naming `path`.
std::vector<std::uint8_t> png_bytes(const cv::Mat& image, const std::filesystem::path& path);

// Copies the image file `from` to `to` byte for byte, failing as read_image and write_png do.
void copy_image_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The bytes of the image file at `path`, failing as read_image does before decoding.
std::vector<std::uint8_t> image_file_bytes(const std::filesystem::path& path);

// The perceptual hash (pHash, 8 x 8 bits) of an image of any channel count or depth, taken on its
// 8-bit BGR form.
cv::Mat perceptual_hash(const cv::Mat& image);

// The smallest box holding every pixel of the BGRA `image` whose alpha is above 0, however faint;
// nothing when every alpha is 0.
std::optional<BBox> find_alpha_bbox(const cv::Mat& image);

// A copy of the part of `image` inside `box`, which must lie within the image.
cv::Mat crop(const cv::Mat& image, const BBox& box);

// Draws the BGRA `source` onto the BGRA `canvas` with its top left corner at `offset`, by the
// source-over rule for straight alpha. Either coordinate may be negative; whatever falls outside
// the canvas is cut off. Where the canvas is fully transparent the source pixel is copied as it
// is, and source pixels with alpha 0 leave the canvas alone.
void composite_over(cv::Mat& canvas, const cv::Mat& source, cv::Point offset);

// The BGRA `image` resampled to `size` with a Lanczos-3 filter. On a reduction the filter widens
// by the reduction factor, so that detail finer than the new pixels is averaged away instead of
// aliasing. The filter runs on premultiplied alpha, so the colour of transparent pixels never
// reaches the visible ones. An axis whose size does not change is not filtered, and an image
// whose size does not change comes back pixel for pixel; otherwise every pixel that ends fully
// transparent is (0, 0, 0, 0).
cv::Mat resize_lanczos(const cv::Mat& image, cv::Size size);

// The 8-bit grey `grey` resampled as resize_lanczos resamples the opaque BGRA image of that grey,
// one of whose equal colour channels it returns, value for value, in half the time and memory.
cv::Mat resize_lanczos_grey(const cv::Mat& grey, cv::Size size);

// The colour of the BGRA `image` made opaque (its alpha taken as 255), resampled as
// resize_lanczos resamples it, value for value, as 8-bit BGR: without the opaque copy of the
// image, which for a 4K frame is 33 MB.
cv::Mat resize_lanczos_opaque(const cv::Mat& image, cv::Size size);

}  // namespace cliptile
