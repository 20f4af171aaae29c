// The standard keyer: a pixel's colour distance and hue against one key colour, a soft band and
// a blur. Quick, and good on an even, saturated screen.
#pragma once

#include <opencv2/core.hpp>

#include "cliptile/config.h"

namespace cliptile {

// A copy of the BGRA `image` with a new alpha channel, keyed against `target_rgb`:
//  - a pixel is background, alpha 0, when its RGB distance to the key is at most `tolerance`, or
//    when its hue lies within max(8, tolerance / 5) of the key's hue (OpenCV's 0..179 hue circle)
//    with saturation at least 45 and value at least 35; other pixels keep their own alpha;
//  - with `feather` f > 0, pixels whose distance lies strictly between tolerance and
//    tolerance + 12 f fade in linearly (alpha at most 255 * (distance - tolerance) / (12 f)),
//    and the alpha plane is then blurred by a Gaussian of side 2 f + 1;
//  - with `edge_fix` e > 0, the alpha plane is opened and then closed with a square of side
//    2 e + 1, which removes opaque specks and fills transparent holes narrower than that.
// The colour channels are untouched, so transparent pixels keep their colour. Safe to call on any
// thread.
cv::Mat _apply_chroma_key(const cv::Mat& image, RgbColor target_rgb, int tolerance, int feather,
                          int edge_fix);

}  // namespace cliptile
