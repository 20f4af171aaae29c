// A fast PNG codec for the frames the stages pass on: 8-bit grey, RGB and RGBA, not interlaced.
// Other PNG files are left to OpenCV by the callers in image.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace cliptile {

// `image` (8-bit grey, BGR or BGRA) as the bytes of a PNG file: every row filtered with "Up",
// then one zlib stream at a fast compression level. Any other image type fails (cv::Exception).
std::vector<std::uint8_t> encode_png(const cv::Mat& image);

// The pixels of the PNG file `bytes` as grey, BGR or BGRA when it is an 8-bit grey, RGB or RGBA
// image without interlacing or a transparent colour; nothing for any other file, valid or not,
// so that the caller can hand it to a general decoder. That includes a file whose image data is
// too short for the size it declares, which is found before any memory is taken for its pixels.
std::optional<cv::Mat> decode_png(std::span<const std::uint8_t> bytes);

// False when `bytes` is a PNG file that no decoder should allocate for: one that declares an
// image larger than 1 GiB once decoded, or larger than its image data could hold at deflate's
// densest. True for any other file, PNG or not, which the decoder then judges itself.
bool png_size_plausible(std::span<const std::uint8_t> bytes);

}  // namespace cliptile
