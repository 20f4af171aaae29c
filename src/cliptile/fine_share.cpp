// The fine keyer, part 1 of 5 (fine_share.h): the screen's channel pairs, the inverses of its
// differences, and the clip points of a tolerance.
#include "cliptile/fine_share.h"

#include <array>

namespace cliptile::fine {

std::vector<ChannelPair> screen_pairs(RgbColor screen) {
    const std::array<int, 3> bgr{screen.blue, screen.green, screen.red};
    const auto [darkest, brightest] = std::minmax_element(bgr.begin(), bgr.end());
    const int least = std::max(MIN_PAIR_CONTRAST, (*brightest - *darkest + 1) / 2);
    std::vector<ChannelPair> pairs;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            if (a != b && bgr[a] - bgr[b] >= least) {
                pairs.push_back({a, b});
            }
        }
    }
    return pairs;
}

const float* fill_inverse_contrasts(const std::vector<ChannelPair>& pairs, const cv::Vec3f& bgr,
                                    std::vector<float>& out) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out[i] = 1.0F / std::max(bgr[pairs[i].first] - bgr[pairs[i].second], MIN_LOCAL_CONTRAST);
    }
    return out.data();
}

std::vector<float> inverse_contrasts(const std::vector<ChannelPair>& pairs, const cv::Vec3f& bgr) {
    std::vector<float> out(pairs.size());
    fill_inverse_contrasts(pairs, bgr, out);
    return out;
}

ClipPoints clip_points(int tolerance) {
    const float t = static_cast<float>(std::clamp(tolerance, 0, MEETING_TOLERANCE));
    const float opaque = CLIP_STEP * t / CLIP_STEP_TOLERANCE;
    const float clear = 1.0F - CLIP_STEP * t / CLIP_STEP_TOLERANCE;
    return {opaque, clear, clear > opaque ? 1.0F / (clear - opaque) : 0.0F};
}

}  // namespace cliptile::fine
