// The fine keyer, part 3 of 5 (fine_models.h): a weighted mean smoothed over a neighbourhood,
// which makes both the screen and the foreground model, the blocks' sort and the palette.
#include "cliptile/fine_models.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace cliptile::fine {

namespace {

// How weighted_mean smooths: made at `size` (cv::INTER_AREA), blurred with a Gaussian of `sigma`
// of its cells, leaning on `prior` with weight `prior_weight` where the weight around is small.
struct Smoothing {
    cv::Size size;
    double sigma = 0;
    cv::Vec3f prior;
    float prior_weight = 0;
};

// The mean of the float BGR `image`'s pixels under `weight` (CV_32F, 0..1), smoothed as
// `smoothing` says; also the smoothed weight itself, in `support` when given.
cv::Mat weighted_mean(const cv::Mat& image, const cv::Mat& weight, const Smoothing& smoothing,
                      cv::Mat* support = nullptr) {
    CV_Assert(image.type() == CV_32FC3 && weight.type() == CV_32F);
    const cv::Size size = smoothing.size;
    cv::Mat weighted(image.size(), CV_32FC4);  // colour times weight, and the weight
    for (int y = 0; y < image.rows; ++y) {
        const auto* pixel = image.ptr<cv::Vec3f>(y);
        const float* w = weight.ptr<float>(y);
        auto* out = weighted.ptr<cv::Vec4f>(y);
        for (int x = 0; x < image.cols; ++x) {
            out[x] = {pixel[x][0] * w[x], pixel[x][1] * w[x], pixel[x][2] * w[x], w[x]};
        }
    }
    if (size != image.size()) {
        cv::resize(weighted, weighted, size, 0, 0, cv::INTER_AREA);
    }
    // The kernel reaches two sigmas each way.
    const double sigma = smoothing.sigma;
    const int side = 2 * static_cast<int>(std::ceil(2 * sigma)) + 1;
    cv::GaussianBlur(weighted, weighted, cv::Size(side, side), sigma, sigma, cv::BORDER_REPLICATE);
    const cv::Vec3f& prior = smoothing.prior;
    const float prior_weight = smoothing.prior_weight;
    cv::Mat mean(size, CV_32FC3);
    if (support) {
        support->create(size, CV_32F);
    }
    for (int y = 0; y < size.height; ++y) {
        const auto* in = weighted.ptr<cv::Vec4f>(y);
        auto* out = mean.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            const float total = in[x][3] + prior_weight;
            out[x] = {(in[x][0] + prior[0] * prior_weight) / total,
                      (in[x][1] + prior[1] * prior_weight) / total,
                      (in[x][2] + prior[2] * prior_weight) / total};
        }
        if (support) {
            auto* kept = support->ptr<float>(y);
            for (int x = 0; x < size.width; ++x) {
                kept[x] = in[x][3];
            }
        }
    }
    return mean;
}

// The main colours of the opaque blocks of the float BGR `image` under `opaque` (0 or 1): the
// means of the fullest cells of a coarse colour histogram, each holding a fair share of them.
std::vector<cv::Vec3f> foreground_palette(const cv::Mat& image, const cv::Mat& opaque) {
    constexpr float CELL = 256.0F / PALETTE_CELLS;
    std::vector<cv::Vec3f> sums(PALETTE_CELLS * PALETTE_CELLS * PALETTE_CELLS);
    std::vector<int> counts(sums.size(), 0);
    int total = 0;
    for (int y = 0; y < image.rows; ++y) {
        const auto* pixel = image.ptr<cv::Vec3f>(y);
        const auto* take = opaque.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (take[x] > 0.5F) {
                const auto index = [&](int c) {
                    return std::clamp(static_cast<int>(pixel[x][c] / CELL), 0, PALETTE_CELLS - 1);
                };
                const auto cell = static_cast<std::size_t>(
                    (index(0) * PALETTE_CELLS + index(1)) * PALETTE_CELLS + index(2));
                sums[cell] += pixel[x];
                ++counts[cell];
                ++total;
            }
        }
    }
    std::vector<std::size_t> order(sums.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    std::vector<cv::Vec3f> palette;
    for (const std::size_t cell : order) {
        // Fullest first, so an empty cell ends the colours (every cell is empty when no block is
        // opaque).
        if (palette.size() == PALETTE_SIZE || counts[cell] == 0 ||
            counts[cell] * PALETTE_MIN_SHARE_INVERSE < total) {
            break;
        }
        palette.push_back(sums[cell] / counts[cell]);
    }
    return palette;
}

}  // namespace

ScreenModel model_screen(const FrameModels& frame) {
    const cv::Mat& means = frame.blocks.means;
    // The blocks in which the screen is visible, against its overall colour. Their means are
    // those of whole blocks, in which an edge mixes its colours, so an edge counts as neither
    // screen nor foreground.
    const cv::Mat share =
        screen_share(means, frame.pairs, [&](int, int) { return frame.uniform.data(); });
    cv::Mat visible;
    cv::threshold(share, visible, VISIBLE_SCREEN_SHARE, 1.0, cv::THRESH_BINARY);
    ScreenModel model;
    model.cells = weighted_mean(means, visible,
                                {reduced(frame.grid.pixels, SCREEN_MODEL_STEP), SCREEN_MODEL_SIGMA,
                                 frame.screen_bgr, SCREEN_MODEL_PRIOR});
    cv::resize(model.cells, model.blocks, frame.grid.blocks, 0, 0, cv::INTER_LINEAR);
    cv::Mat planes[3];
    cv::split(model.cells, planes);
    model.inverses.resize(frame.pairs.size());
    for (std::size_t i = 0; i < frame.pairs.size(); ++i) {
        cv::Mat contrast = planes[frame.pairs[i].first] - planes[frame.pairs[i].second];
        cv::max(contrast, static_cast<double>(MIN_LOCAL_CONTRAST), contrast);
        cv::divide(1.0, contrast, model.inverses[i]);
    }
    return model;
}

BlockSort sort_blocks(const FrameModels& frame) {
    const std::vector<ChannelPair>& pairs = frame.pairs;
    const ClipPoints clip = frame.clip;
    BlockSort sort;
    std::vector<float> local(pairs.size());
    sort.share = screen_share(frame.blocks.means, pairs, [&](int x, int y) {
        return fill_inverse_contrasts(pairs, frame.screen.blocks.at<cv::Vec3f>(y, x), local);
    });
    sort.sure_screen = sort.share >= clip.clear + SURE_MARGIN;
    sort.sure_opaque = sort.share <= clip.opaque - SURE_MARGIN;
    // A block with a stray pixel is not sure. The pixels' shares were measured against the
    // overall screen; against the local one they scale by the ratio of the two screens'
    // differences.
    for (int y = 0; y < frame.grid.blocks.height; ++y) {
        const auto* range = frame.blocks.extremes.ptr<cv::Vec2f>(y);
        const auto* local_screen = frame.screen.blocks.ptr<cv::Vec3f>(y);
        uchar* screen_row = sort.sure_screen.ptr<uchar>(y);
        uchar* opaque_row = sort.sure_opaque.ptr<uchar>(y);
        for (int x = 0; x < frame.grid.blocks.width; ++x) {
            fill_inverse_contrasts(pairs, local_screen[x], local);
            const float scale = frame.uniform[0] > 0 ? local[0] / frame.uniform[0] : 1.0F;
            if (range[x][0] * scale < clip.clear - STRAY_SHARE) {
                screen_row[x] = 0;
            }
            if (range[x][1] * scale > clip.opaque + STRAY_SHARE) {
                opaque_row[x] = 0;
            }
        }
    }
    cv::erode(sort.sure_screen, sort.sure_screen, cv::Mat(), cv::Point(-1, -1), 1,
              cv::BORDER_REPLICATE);
    cv::erode(sort.sure_opaque, sort.sure_opaque, cv::Mat(), cv::Point(-1, -1), 1,
              cv::BORDER_REPLICATE);
    return sort;
}

ForegroundModel model_foreground(const FrameModels& frame) {
    cv::Mat opaque;
    cv::threshold(frame.sort.share, opaque, frame.clip.opaque, 1.0, cv::THRESH_BINARY_INV);
    cv::erode(opaque, opaque, cv::Mat());
    ForegroundModel model;
    model.near =
        weighted_mean(frame.blocks.means, opaque,
                      {frame.grid.blocks, FOREGROUND_SIGMA, cv::Vec3f(), FOREGROUND_PRIOR_WEIGHT},
                      &model.support);
    model.palette = foreground_palette(frame.blocks.means, opaque);
    return model;
}

}  // namespace cliptile::fine
