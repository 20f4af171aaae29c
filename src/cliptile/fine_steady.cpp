// The frame steadied in time (fine_steady.h): the typical difference between the frame and its
// neighbours, then every pixel's colour averaged with theirs where it stands still, 16 pixels at a
// time where the processor has vector instructions.
#include "cliptile/fine_steady.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>

#include <opencv2/core/hal/intrin.hpp>

namespace cliptile::fine {

namespace {

// The weights of a pixel's colour and its neighbours' add up to 2^WEIGHT_BITS.
constexpr int WEIGHT_BITS = 6;
constexpr int TOTAL_WEIGHT = 1 << WEIGHT_BITS;
// A neighbour's weight between still and moving is (moving - difference) * slope >> SLOPE_BITS.
constexpr int SLOPE_BITS = 7;

// The largest difference over the colour channels of two BGRA pixels.
inline int difference(const uchar* a, const uchar* b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// The largest of the typical differences between `frame` and each of `neighbours`
// (STILL_SAMPLE_STEP), within STILL_MIN_NOISE..STILL_MAX_NOISE: each the median difference over
// the sampled pixels, whose rows are read once for all the neighbours.
int largest_typical_difference(const cv::Mat& frame,
                               const std::vector<const cv::Mat*>& neighbours) {
    std::vector<std::array<int, 256>> counts(neighbours.size());
    for (int y = STILL_SAMPLE_STEP / 2; y < frame.rows; y += STILL_SAMPLE_STEP) {
        const uchar* own = frame.ptr<uchar>(y);
        for (std::size_t n = 0; n < neighbours.size(); ++n) {
            const uchar* other = neighbours[n]->ptr<uchar>(y);
            auto& count = counts[n];
            for (int x = STILL_SAMPLE_STEP / 2; x < frame.cols; x += STILL_SAMPLE_STEP) {
                ++count[static_cast<std::size_t>(difference(own + 4 * x, other + 4 * x))];
            }
        }
    }
    int largest = 0;
    for (const auto& count : counts) {
        const int total = std::accumulate(count.begin(), count.end(), 0);
        int seen = 0;
        int median = 0;
        while (median < 255 && 2 * (seen + count[static_cast<std::size_t>(median)]) <= total) {
            seen += count[static_cast<std::size_t>(median)];
            ++median;
        }
        largest = std::max(largest, std::clamp(median, STILL_MIN_NOISE, STILL_MAX_NOISE));
    }
    return largest;
}

// How a frame is steadied, in whole numbers: a neighbour weighs `full` (an equal share of
// TOTAL_WEIGHT) up to the difference that counts as still, and from `moving` nothing; between the
// two, (moving - difference) * slope >> SLOPE_BITS, which falls in a straight line. The pixel's
// own colour takes the rest of TOTAL_WEIGHT, and the weighted sum is divided by TOTAL_WEIGHT,
// rounded.
struct Weighing {
    int full;
    int moving;
    int slope;
};

#if CV_SIMD128
// Steadies the 16 pixels from `x` of the rows `own` and `others` into `out`.
void steady_16(const uchar* own, const std::vector<const uchar*>& others, const Weighing& weighing,
               int x, uchar* out) {
    using namespace cv;
    v_uint8x16 colour[3];
    v_uint8x16 alpha;
    v_load_deinterleave(own + 4 * x, colour[0], colour[1], colour[2], alpha);
    const v_uint8x16 full = v_setall_u8(static_cast<uchar>(weighing.full));
    const v_uint8x16 moving = v_setall_u8(static_cast<uchar>(weighing.moving));
    const v_uint16x8 slope = v_setall_u16(static_cast<ushort>(weighing.slope));
    v_uint16x8 sums[3][2];
    for (auto& sum : sums) {
        sum[0] = sum[1] = v_setzero_u16();
    }
    v_uint8x16 own_weight = v_setall_u8(static_cast<uchar>(TOTAL_WEIGHT));
    for (const uchar* other : others) {
        v_uint8x16 theirs[3];
        v_uint8x16 their_alpha;
        v_load_deinterleave(other + 4 * x, theirs[0], theirs[1], theirs[2], their_alpha);
        const v_uint8x16 apart =
            v_max(v_max(v_absdiff(colour[0], theirs[0]), v_absdiff(colour[1], theirs[1])),
                  v_absdiff(colour[2], theirs[2]));
        v_uint16x8 falling[2];
        v_expand(moving - apart, falling[0], falling[1]);  // saturates at 0
        const v_uint8x16 weight_8 =
            v_min(full, v_pack(v_mul_wrap(falling[0], slope) >> SLOPE_BITS,
                               v_mul_wrap(falling[1], slope) >> SLOPE_BITS));
        own_weight = own_weight - weight_8;
        v_uint16x8 weight[2];
        v_expand(weight_8, weight[0], weight[1]);
        for (int c = 0; c < 3; ++c) {
            v_uint16x8 value[2];
            v_expand(theirs[c], value[0], value[1]);
            sums[c][0] += v_mul_wrap(weight[0], value[0]);
            sums[c][1] += v_mul_wrap(weight[1], value[1]);
        }
    }
    v_uint16x8 weight[2];
    v_expand(own_weight, weight[0], weight[1]);
    v_uint8x16 steadied[3];
    for (int c = 0; c < 3; ++c) {
        v_uint16x8 value[2];
        v_expand(colour[c], value[0], value[1]);
        steadied[c] = v_rshr_pack<WEIGHT_BITS>(sums[c][0] + v_mul_wrap(weight[0], value[0]),
                                               sums[c][1] + v_mul_wrap(weight[1], value[1]));
    }
    v_store_interleave(out + 4 * x, steadied[0], steadied[1], steadied[2], alpha);
}
#endif

// Steadies the pixel at `x` of the rows `own` and `others` into `out`.
void steady_1(const uchar* own, const std::vector<const uchar*>& others, const Weighing& weighing,
              int x, uchar* out) {
    const uchar* pixel = own + 4 * x;
    int own_weight = TOTAL_WEIGHT;
    int sums[3] = {};
    for (const uchar* row : others) {
        const uchar* other = row + 4 * x;
        const int falling = std::max(weighing.moving - difference(pixel, other), 0);
        const int weight = std::min((falling * weighing.slope) >> SLOPE_BITS, weighing.full);
        own_weight -= weight;
        for (int c = 0; c < 3; ++c) {
            sums[c] += weight * other[c];
        }
    }
    for (int c = 0; c < 3; ++c) {
        out[4 * x + c] =
            static_cast<uchar>((sums[c] + own_weight * pixel[c] + TOTAL_WEIGHT / 2) >> WEIGHT_BITS);
    }
    out[4 * x + 3] = pixel[3];
}

}  // namespace

std::vector<std::size_t> steadying_frames(std::size_t at, std::size_t count) {
    std::vector<std::size_t> frames;
    for (std::size_t step = 1; step <= STILL_FRAMES_EACH_WAY; ++step) {
        if (at >= step) {
            frames.push_back(at - step);
        }
        if (at + step < count) {
            frames.push_back(at + step);
        }
    }
    return frames;
}

cv::Mat steadied_frame(const cv::Mat& frame, const std::vector<cv::Mat>& neighbours) {
    CV_Assert(frame.type() == CV_8UC4);
    std::vector<const cv::Mat*> used;
    for (const cv::Mat& neighbour : neighbours) {
        if (neighbour.size() == frame.size() && neighbour.type() == frame.type() &&
            !frame.empty() && used.size() < STILL_MAX_NEIGHBOURS) {
            used.push_back(&neighbour);
        }
    }
    if (used.empty()) {
        return frame;
    }
    const int typical = largest_typical_difference(frame, used);
    const int still = STILL_NOISE_FACTOR * typical;
    const int full = TOTAL_WEIGHT / static_cast<int>(used.size() + 1);
    // The slope takes a neighbour from `full` at `still` to 0 at twice that.
    const Weighing weighing{full, 2 * still, ((full << SLOPE_BITS) + still / 2) / still};
    cv::Mat steadied(frame.size(), frame.type());
    std::vector<const uchar*> others(used.size());
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* own = frame.ptr<uchar>(y);
        for (std::size_t n = 0; n < used.size(); ++n) {
            others[n] = used[n]->ptr<uchar>(y);
        }
        uchar* out = steadied.ptr<uchar>(y);
        int x = 0;
#if CV_SIMD128
        for (; x + 16 <= frame.cols; x += 16) {
            steady_16(own, others, weighing, x, out);
        }
#endif
        for (; x < frame.cols; ++x) {
            steady_1(own, others, weighing, x, out);
        }
    }
    return steadied;
}

}  // namespace cliptile::fine
