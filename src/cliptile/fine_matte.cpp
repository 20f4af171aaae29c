// The fine keyer's entry (fine_matte.h): the screen colour found in a clip, and _apply_fine_key,
// which runs the keyer's parts (fine_share.h to fine_refine.h) one after the other.
#include "cliptile/fine_matte.h"

#include <algorithm>
#include <array>

#include <opencv2/imgproc.hpp>

#include "cliptile/fine_blocks.h"
#include "cliptile/fine_mixture.h"
#include "cliptile/fine_models.h"
#include "cliptile/fine_refine.h"
#include "cliptile/fine_share.h"
#include "cliptile/fine_steady.h"
#include "cliptile/standard_key.h"

namespace cliptile {

namespace {

// The finder takes pixels whose key channel exceeds both others by FINDER_MIN_EXCESS and is at
// least FINDER_MIN_KEY bright: higher keeps more spill and shadow out of the median, and finds
// nothing on a pale or dim screen.
constexpr int FINDER_MIN_EXCESS = 24;
constexpr int FINDER_MIN_KEY = 40;

}  // namespace

RgbColor find_screen_colour(const std::vector<cv::Mat>& frames, BackgroundMode mode) {
    const int key = mode == BackgroundMode::blue ? 0 : 1;  // BGR index
    const int first_other = key == 0 ? 1 : 0;
    const int second_other = 2;
    struct Candidate {
        int excess;
        cv::Vec3b bgr;
    };
    std::vector<Candidate> candidates;
    for (const cv::Mat& frame : frames) {
        CV_Assert(frame.type() == CV_8UC3 || frame.type() == CV_8UC4);
        if (frame.empty()) {
            continue;
        }
        cv::Mat small = frame;
        if (frame.cols > FINDER_WIDTH) {
            const int height = std::max(1, frame.rows * FINDER_WIDTH / frame.cols);
            cv::resize(frame, small, cv::Size(FINDER_WIDTH, height), 0, 0, cv::INTER_AREA);
        }
        const int channels = small.channels();
        for (int y = 0; y < small.rows; ++y) {
            const uchar* pixel = small.ptr<uchar>(y);
            for (int x = 0; x < small.cols; ++x, pixel += channels) {
                const int excess = pixel[key] - std::max(pixel[first_other], pixel[second_other]);
                if (excess >= FINDER_MIN_EXCESS && pixel[key] >= FINDER_MIN_KEY) {
                    candidates.push_back({excess, {pixel[0], pixel[1], pixel[2]}});
                }
            }
        }
    }
    if (candidates.empty()) {
        return mode == BackgroundMode::blue ? RgbColor{0, 0, 255} : RgbColor{0, 255, 0};
    }
    // The more saturated half: spill and greenish foreground sit in the other.
    const auto middle = candidates.begin() + static_cast<std::ptrdiff_t>(candidates.size() / 2);
    std::nth_element(candidates.begin(), middle, candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.excess < b.excess; });
    std::array<std::vector<uchar>, 3> channels;
    for (auto it = middle; it != candidates.end(); ++it) {
        for (int c = 0; c < 3; ++c) {
            channels[c].push_back(it->bgr[c]);
        }
    }
    std::array<int, 3> median{};
    for (int c = 0; c < 3; ++c) {
        auto& values = channels[c];
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), at, values.end());
        median[c] = *at;
    }
    return {median[2], median[1], median[0]};
}

cv::Mat _apply_fine_key(const cv::Mat& image, RgbColor screen_rgb, int tolerance, int feather,
                        int edge_fix, const std::vector<cv::Mat>& neighbours) {
    using namespace fine;
    CV_Assert(image.type() == CV_8UC4);
    FrameModels frame;
    // 1. What the share of screen is measured on, and where it is clipped.
    frame.pairs = screen_pairs(screen_rgb);
    if (frame.pairs.empty() || image.empty()) {
        return _apply_chroma_key(image, screen_rgb, tolerance, feather, edge_fix);
    }
    frame.screen_bgr =
        cv::Vec3f(static_cast<float>(screen_rgb.blue), static_cast<float>(screen_rgb.green),
                  static_cast<float>(screen_rgb.red));
    frame.uniform = inverse_contrasts(frame.pairs, frame.screen_bgr);
    frame.clip = clip_points(tolerance);
    // What alpha is measured on; the colours stay the image's own.
    const cv::Mat measured = steadied_frame(image, neighbours);
    // 2. The frame in blocks.
    frame.grid = grid_over(image.size());
    frame.blocks = summarise_blocks(measured, frame.grid, frame.pairs, frame.uniform);
    // 3. The screen as lit at each place, the blocks sorted by it, and the foreground's colour.
    frame.screen = model_screen(frame);
    frame.sort = sort_blocks(frame);
    frame.foreground = model_foreground(frame);
    // 4. The alpha of the pixels near edges.
    EdgePlanes edges = mix_edges(measured, frame);
    // 5. Refined, and the frame made with it.
    refine_with_guide(edges, feather);
    remove_specks_and_holes(edges, edge_fix);
    return compose(image, frame, edges);
}

}  // namespace cliptile
