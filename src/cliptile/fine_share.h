// The fine keyer, part 1 of 5: how much screen a colour holds (its share of screen), measured by
// its channel differences against the screen's, and the clip points that turn a share into alpha.
// The parts, in the order the keyer uses them: fine_share, fine_blocks, fine_models, fine_mixture,
// fine_refine; fine_matte.cpp runs them one after the other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"

namespace cliptile::fine {

// A screen's channel pair counts when its first channel exceeds the second by this much: a pair
// of smaller difference measures mostly the video's noise, but a higher floor leaves pale screens
// with no pair to measure (they go to the standard keyer).
inline constexpr int MIN_PAIR_CONTRAST = 24;
// A local screen's difference on a pair is taken as at least this much, so that in a dim corner
// a pixel's share (its difference divided by the screen's) stays finite and its noise is enlarged
// at most 1 / MIN_LOCAL_CONTRAST per unit; lower would key darker corners more exactly.
inline constexpr float MIN_LOCAL_CONTRAST = MIN_PAIR_CONTRAST / 2.0F;

// One ordered pair of BGR channel indices on which the screen's first channel exceeds its second.
struct ChannelPair {
    int first = 0;
    int second = 0;
};

// The pairs on which the screen differs clearly: by MIN_PAIR_CONTRAST, and by at least half its
// largest difference (rounded up), since a pair of small difference measures mostly noise. A
// screen has one to three; a grey one has none.
std::vector<ChannelPair> screen_pairs(RgbColor screen);

// The inverses of the screen `bgr`'s differences on `pairs` (each difference at least
// MIN_LOCAL_CONTRAST), written to `out`, which holds one value per pair; returns out.data().
const float* fill_inverse_contrasts(const std::vector<ChannelPair>& pairs, const cv::Vec3f& bgr,
                                    std::vector<float>& out);
// The same, in a vector of its own.
std::vector<float> inverse_contrasts(const std::vector<ChannelPair>& pairs, const cv::Vec3f& bgr);

// The share of screen in every pixel of the float BGR `image` (CV_32FC3), as CV_32F: the least
// over `pairs` (not empty) of the pixel's difference times the inverse of the screen's, the
// inverses of the screen at (x, y) given by `inverses(x, y)` (one per pair). 1 is the screen
// itself, 0 anything with no more of the screen's differences than a grey; a colour that breaks
// any of the screen's channel orders is below 0.
template <typename Inverses>
cv::Mat screen_share(const cv::Mat& image, const std::vector<ChannelPair>& pairs,
                     Inverses inverses) {
    cv::Mat share(image.size(), CV_32F);
    for (int y = 0; y < image.rows; ++y) {
        const auto* pixel = image.ptr<cv::Vec3f>(y);
        auto* out = share.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            const float* inverse = inverses(x, y);
            float least = (pixel[x][pairs[0].first] - pixel[x][pairs[0].second]) * inverse[0];
            for (std::size_t i = 1; i < pairs.size(); ++i) {
                least = std::min(
                    least, (pixel[x][pairs[i].first] - pixel[x][pairs[i].second]) * inverse[i]);
            }
            out[x] = least;
        }
    }
    return share;
}

// Tolerance moves each clip point CLIP_STEP in from its end of the share (0 and 1) per
// CLIP_STEP_TOLERANCE: at the default 75 the lowest and highest 15 % are clipped. A steeper slope
// keys more of a soft edge away and keeps more of a faintly tinted foreground at the same
// tolerance; it was chosen so that 75 suits the standard keyer's screens too.
inline constexpr float CLIP_STEP = 0.15F;
inline constexpr float CLIP_STEP_TOLERANCE = 75.0F;
// At this tolerance the clip points meet in the middle, at 0.5; a larger one changes nothing.
inline constexpr int MEETING_TOLERANCE = 250;
static_assert(CLIP_STEP * static_cast<float>(MEETING_TOLERANCE) / CLIP_STEP_TOLERANCE == 0.5F);

// The clip points of the screen's share: at or below `opaque` a pixel keeps all of its alpha, at
// or above `clear` it is transparent, and in between alpha falls linearly.
struct ClipPoints {
    float opaque = 0.0F;
    float clear = 1.0F;
    // 1 / (clear - opaque) while the points lie apart, else 0.
    float gain = 1.0F;

    // The alpha (0..1) of a share: linear between the points; when they meet, a step, opaque
    // below them and, as at every tolerance, transparent at or above the clear point.
    float alpha(float share) const {
        if (clear > opaque) {
            return std::clamp((clear - share) * gain, 0.0F, 1.0F);
        }
        return share < clear ? 1.0F : 0.0F;
    }
};

// The clip points of `tolerance`: 0 keeps everything but pure screen, MEETING_TOLERANCE and above
// key at the one point 0.5; below 0 reads as 0.
ClipPoints clip_points(int tolerance);

}  // namespace cliptile::fine
