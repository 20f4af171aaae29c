#include "cliptile/fine_matte.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cliptile/chroma.h"

namespace cliptile {

namespace {

// A screen's channel pair counts when its first channel exceeds the second by this much.
constexpr int MIN_PAIR_CONTRAST = 24;
// The finder takes pixels whose key channel exceeds both others by this much, and at least this
// bright, from frames shrunk to this width.
constexpr int FINDER_MIN_EXCESS = 24;
constexpr int FINDER_MIN_KEY = 40;
constexpr int FINDER_WIDTH = 160;
// A pixel holding at least this share of screen counts as visible screen for the screen model.
constexpr float VISIBLE_SCREEN_SHARE = 0.6F;
// The screen model is made at 1/16 of the frame's size and smoothed over this many of its cells;
// where little screen is visible nearby, it leans on the screen's overall colour with this weight.
constexpr int SCREEN_MODEL_STEP = 16;
constexpr double SCREEN_MODEL_SIGMA = 2.0;
constexpr float SCREEN_MODEL_PRIOR = 0.05F;
// The keyer sorts the frame in blocks of 4 x 4 pixels. A block is surely screen when its share
// of screen lies this far beyond the clip point, and so is every block around it; likewise
// surely opaque.
constexpr int BLOCK = 4;
constexpr float SURE_MARGIN = 0.05F;
// Nor is a block sure when one of its pixels lies this far on the other side of the clip point.
constexpr float STRAY_SHARE = 0.25F;
// The foreground's colour near an edge is the mean of the opaque blocks within about this many
// blocks.
constexpr double FOREGROUND_SIGMA = 1.5;
// The foreground colour is trusted where at least this share of its neighbourhood was opaque and
// it lies at least this far from the screen.
constexpr float FOREGROUND_MIN_SUPPORT = 0.05F;
constexpr float FOREGROUND_MIN_DISTANCE = 40.0F;
// A pixel counts as a mixture of screen and foreground when its distance from the line between
// them is at most this share of the line's length.
constexpr float OFF_LINE_SHARE = 0.15F;
// Brightness carries edges at full resolution where chroma has half: where the foreground nearby
// differs from the screen in brightness by LUMA_MIN, growing to full trust LUMA_RAMP later, the
// pixel's brightness between the two gives alpha.
const cv::Vec3f LUMA(0.114F, 0.587F, 0.299F);  // BGR weights of Rec. 601 luma
constexpr float LUMA_MIN = 20.0F;
constexpr float LUMA_RAMP = 40.0F;
// Where the foreground's colour is not known nearby, the pixel is tried against the main colours
// of the frame's opaque pixels: at most this many, each at least 1/200 of them.
constexpr std::size_t PALETTE_SIZE = 8;
constexpr int PALETTE_MIN_SHARE_INVERSE = 200;
// Against those main colours a pixel may lie further from the line; of the colours it fits, the
// one that leaves it most opaque is taken.
constexpr float PALETTE_OFF_LINE_SHARE = 0.35F;
// Mixed colours are divided by their alpha down to this one.
constexpr float UNMIX_MIN_ALPHA = 0.3F;
// The guided filter's regularisation, in squared brightness units of 0..1.
constexpr double GUIDE_EPSILON = 1e-3;

// One ordered pair of BGRA channel indices on which the screen's first channel exceeds its second.
struct ChannelPair {
    int first = 0;
    int second = 0;
};

// The pairs on which the screen differs clearly: by MIN_PAIR_CONTRAST, and by at least half its
// largest difference, since a pair of small difference measures mostly noise.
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

// The inverses of the screen `bgr`'s differences on the pairs, written to `out`.
const float* fill_inverse_contrasts(const std::vector<ChannelPair>& pairs, const cv::Vec3f& bgr,
                                    std::vector<float>& out) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out[i] =
            1.0F / std::max(bgr[pairs[i].first] - bgr[pairs[i].second], MIN_PAIR_CONTRAST / 2.0F);
    }
    return out.data();
}

std::vector<float> inverse_contrasts(const std::vector<ChannelPair>& pairs, const cv::Vec3f& bgr) {
    std::vector<float> out(pairs.size());
    fill_inverse_contrasts(pairs, bgr, out);
    return out;
}

// The share of screen in every pixel of the float BGR `image`: the least over the pairs of the
// pixel's difference over the screen's, the screen's given at each place by `inverses(x, y)`.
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

// A pixel's place on the line from the screen to a foreground colour `fore`: 0 at the screen,
// 1 at the foreground.
struct Mixture {
    float between;
    cv::Vec3f fore;
};

// Bilinear samples of a map made at a smaller size, at the places cv::resize would take them.
class Sampler {
  public:
    Sampler(cv::Size full, cv::Size small)
        : columns_(axis(full.width, small.width)), rows_(axis(full.height, small.height)) {}

    struct Place {
        int x0, y0, x1, y1;
        float fx, fy;
        template <typename T>
        T sample(const cv::Mat& map) const {
            const T* top = map.ptr<T>(y0);
            const T* bottom = map.ptr<T>(y1);
            const T upper = top[x0] * (1 - fx) + top[x1] * fx;
            const T lower = bottom[x0] * (1 - fx) + bottom[x1] * fx;
            return upper * (1 - fy) + lower * fy;
        }
    };

    Place place(int x, int y) const {
        const Step& column = columns_[static_cast<std::size_t>(x)];
        const Step& row = rows_[static_cast<std::size_t>(y)];
        return {column.first, row.first, column.second, row.second, column.fraction, row.fraction};
    }

  private:
    struct Step {
        int first;
        int second;
        float fraction;
    };

    static std::vector<Step> axis(int full, int small) {
        const float scale = static_cast<float>(small) / static_cast<float>(full);
        std::vector<Step> steps(static_cast<std::size_t>(full));
        for (int at = 0; at < full; ++at) {
            const float source = std::max((static_cast<float>(at) + 0.5F) * scale - 0.5F, 0.0F);
            const int first = std::min(static_cast<int>(source), small - 1);
            steps[static_cast<std::size_t>(at)] = {first, std::min(first + 1, small - 1),
                                                   source - static_cast<float>(first)};
        }
        return steps;
    }

    std::vector<Step> columns_;
    std::vector<Step> rows_;
};

// The mean of the float BGR `image`'s pixels under `weight` (CV_32F, 0..1), made at `size` and
// smoothed over `sigma` of its cells, leaning on `prior` with weight `prior_weight` where the
// weight around is small; also the smoothed weight itself, in `support`.
cv::Mat weighted_mean(const cv::Mat& image, const cv::Mat& weight, cv::Size size, double sigma,
                      const cv::Vec3f& prior, float prior_weight, cv::Mat* support = nullptr) {
    CV_Assert(image.type() == CV_32FC3 && weight.type() == CV_32F);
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
    const int side = 2 * static_cast<int>(std::ceil(2 * sigma)) + 1;
    cv::GaussianBlur(weighted, weighted, cv::Size(side, side), sigma, sigma, cv::BORDER_REPLICATE);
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

// Calls visit(block, left, right) for every block of a row (or column) of `width` pixels: the
// pixels [left, right) of each, the last block also taking the pixels beyond it.
template <typename Visit>
void for_each_block_of_row(int width, int blocks, Visit&& visit) {
    for (int block = 0; block < blocks; ++block) {
        const int left = block * BLOCK;
        visit(block, left, block + 1 == blocks ? width : std::min(left + BLOCK, width));
    }
}

// The mean colour of every block of the BGRA `image` as float BGR, one per block of `size`; the
// last row and column of blocks also take the pixels beyond them. Also, in `extremes` (CV_32FC2),
// bounds of the shares of screen among each block's pixels, measured on the first `Pairs` of
// `pairs` against one screen colour whose differences have the inverses `inverse`: the least share
// exactly, and an upper bound of the largest (the least over the pairs of each pair's largest).
template <std::size_t Pairs>
cv::Mat block_means(const cv::Mat& image, cv::Size size, const std::vector<ChannelPair>& pairs,
                    const std::vector<float>& inverse, cv::Mat& extremes) {
    std::array<ChannelPair, Pairs> pair;
    for (std::size_t i = 0; i < Pairs; ++i) {
        pair[i] = pairs[i];
    }
    // Per block: the colour sums, and each pair's least and largest difference.
    struct Block {
        int sum[3];
        int least[Pairs];
        int most[Pairs];
    };
    cv::Mat means(size, CV_32FC3);
    extremes.create(size, CV_32FC2);
    std::vector<Block> row_blocks(static_cast<std::size_t>(size.width));
    for (int block_y = 0; block_y < size.height; ++block_y) {
        const int top = block_y * BLOCK;
        const int bottom =
            block_y + 1 == size.height ? image.rows : std::min(top + BLOCK, image.rows);
        for (Block& block : row_blocks) {
            block = {};
            std::fill(std::begin(block.least), std::end(block.least), 255);
            std::fill(std::begin(block.most), std::end(block.most), -255);
        }
        for (int y = top; y < bottom; ++y) {
            const uchar* row = image.ptr<uchar>(y);
            for_each_block_of_row(image.cols, size.width, [&](int index, int left, int right) {
                Block& block = row_blocks[static_cast<std::size_t>(index)];
                for (int x = left; x < right; ++x) {
                    const uchar* pixel = row + 4 * x;
                    block.sum[0] += pixel[0];
                    block.sum[1] += pixel[1];
                    block.sum[2] += pixel[2];
                    for (std::size_t i = 0; i < Pairs; ++i) {
                        const int difference = pixel[pair[i].first] - pixel[pair[i].second];
                        block.least[i] = std::min(block.least[i], difference);
                        block.most[i] = std::max(block.most[i], difference);
                    }
                }
            });
        }
        auto* out = means.ptr<cv::Vec3f>(block_y);
        auto* range = extremes.ptr<cv::Vec2f>(block_y);
        for_each_block_of_row(image.cols, size.width, [&](int index, int left, int right) {
            const Block& block = row_blocks[static_cast<std::size_t>(index)];
            const float count = static_cast<float>((right - left) * (bottom - top));
            out[index] =
                cv::Vec3f(static_cast<float>(block.sum[0]), static_cast<float>(block.sum[1]),
                          static_cast<float>(block.sum[2])) /
                std::max(count, 1.0F);
            float least = FLT_MAX;
            float most = FLT_MAX;
            for (std::size_t i = 0; i < Pairs; ++i) {
                least = std::min(least, static_cast<float>(block.least[i]) * inverse[i]);
                most = std::min(most, static_cast<float>(block.most[i]) * inverse[i]);
            }
            range[index] = {least, most};
        });
    }
    return means;
}

cv::Size reduced(cv::Size size, int step) {
    return {std::max(1, (size.width + step / 2) / step),
            std::max(1, (size.height + step / 2) / step)};
}

// The clip points of the screen's share: at or below `opaque` a pixel keeps all of its alpha, at or
// above `clear` it is transparent. Tolerance 0 keeps all but pure screen; 75 sits in the middle.
struct ClipPoints {
    float opaque;
    float clear;
};

ClipPoints clip_points(int tolerance) {
    const float t = static_cast<float>(std::clamp(tolerance, 0, 250));
    return {0.15F * t / 75.0F, 1.0F - 0.15F * t / 75.0F};
}

// The main colours of the opaque pixels of the float BGR `image` under `opaque` (0 or 1): the
// means of the fullest cells of a coarse colour histogram, each holding a fair share of them.
std::vector<cv::Vec3f> foreground_palette(const cv::Mat& image, const cv::Mat& opaque) {
    constexpr int CELLS = 8;  // per channel
    constexpr float CELL = 256.0F / CELLS;
    std::vector<cv::Vec3f> sums(CELLS * CELLS * CELLS);
    std::vector<int> counts(sums.size(), 0);
    int total = 0;
    for (int y = 0; y < image.rows; ++y) {
        const auto* pixel = image.ptr<cv::Vec3f>(y);
        const auto* take = opaque.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (take[x] > 0.5F) {
                const auto index = [&](int c) {
                    return std::clamp(static_cast<int>(pixel[x][c] / CELL), 0, CELLS - 1);
                };
                const auto cell =
                    static_cast<std::size_t>((index(0) * CELLS + index(1)) * CELLS + index(2));
                sums[cell] += pixel[x];
                ++counts[cell];
                ++total;
            }
        }
    }
    std::vector<std::size_t> order(sums.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    std::vector<cv::Vec3f> palette;
    for (const std::size_t cell : order) {
        if (palette.size() == PALETTE_SIZE || counts[cell] * PALETTE_MIN_SHARE_INVERSE < total) {
            break;
        }
        palette.push_back(sums[cell] / counts[cell]);
    }
    return palette;
}

// The alpha of one pixel `colour` (BGR) of a block that is not sure. First the screen's share by
// the colour difference against the local screen; then, when the pixel lies on the line between
// the local screen and a foreground colour (the one nearby, or else one of the frame's main
// colours), its place on that line, and, where screen and the foreground nearby differ in
// brightness, its brightness between theirs.
float mixture_alpha(const cv::Vec3f& colour, const std::vector<ChannelPair>& pairs,
                    const Sampler::Place& model_place, const std::vector<cv::Mat>& small_inverse,
                    const Sampler::Place& block_place, const cv::Mat& screen,
                    const cv::Mat& foreground, const cv::Mat& support,
                    const std::vector<cv::Vec3f>& palette, ClipPoints clip, float gain) {
    float least = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const float share = (colour[pairs[i].first] - colour[pairs[i].second]) *
                            model_place.sample<float>(small_inverse[i]);
        least = i == 0 ? share : std::min(least, share);
    }
    const float alpha = std::clamp((clip.clear - least) * gain, 0.0F, 1.0F);
    if (alpha <= 0.0F) {
        return alpha;
    }

    const cv::Vec3f back = block_place.sample<cv::Vec3f>(screen);
    const cv::Vec3f offset = colour - back;
    const auto mixture = [&](const cv::Vec3f& fore, float most_off_line) -> std::optional<Mixture> {
        const cv::Vec3f span = fore - back;
        const float length = span.dot(span);
        if (length < FOREGROUND_MIN_DISTANCE * FOREGROUND_MIN_DISTANCE) {
            return std::nullopt;
        }
        const float between = offset.dot(span) / length;
        const cv::Vec3f aside = offset - span * between;
        const float off_line = aside.dot(aside) / length;
        if (off_line > most_off_line * most_off_line) {
            return std::nullopt;
        }
        return Mixture{std::clamp(between, 0.0F, 1.0F), fore};
    };
    if (block_place.sample<float>(support) >= FOREGROUND_MIN_SUPPORT) {
        if (const std::optional<Mixture> near =
                mixture(block_place.sample<cv::Vec3f>(foreground), OFF_LINE_SHARE)) {
            const float luma_back = back.dot(LUMA);
            const float luma_span = near->fore.dot(LUMA) - luma_back;
            const float luma_weight =
                std::clamp((std::abs(luma_span) - LUMA_MIN) / LUMA_RAMP, 0.0F, 1.0F);
            if (luma_weight > 0) {
                const float luma =
                    std::clamp((colour.dot(LUMA) - luma_back) / luma_span, 0.0F, 1.0F);
                return luma_weight * luma + (1 - luma_weight) * near->between;
            }
            return std::min(alpha, near->between);
        }
    }
    std::optional<Mixture> found;
    for (const cv::Vec3f& fore : palette) {
        const std::optional<Mixture> tried = mixture(fore, PALETTE_OFF_LINE_SHARE);
        if (tried && (!found || tried->between > found->between)) {
            found = tried;
        }
    }
    return found ? std::min(alpha, found->between) : alpha;
}

// Calls visit(x, y) for every pixel of a frame of `size` whose block is marked in `blocks` (one
// value per block; the last row and column of blocks also hold the pixels beyond them).
template <typename Visit>
void for_each_pixel_in(const cv::Mat& blocks, cv::Size size, Visit&& visit) {
    for_each_block_of_row(size.height, blocks.rows, [&](int block_y, int top, int bottom) {
        const uchar* row = blocks.ptr<uchar>(block_y);
        for_each_block_of_row(size.width, blocks.cols, [&](int block_x, int left, int right) {
            if (!row[block_x]) {
                return;
            }
            for (int y = top; y < bottom; ++y) {
                for (int x = left; x < right; ++x) {
                    visit(x, y);
                }
            }
        });
    });
}

// A guided filter of `alpha` (CV_32F, 0..1) against the brightness `guide` (CV_32F, 0..1), in
// place, with square windows of radius `Radius` (at most BLOCK / 2), cut at the frame's edge: in
// each window alpha is fitted as a linear function of the brightness, and each pixel takes the
// mean of its windows' fits. A window of constant alpha fits it exactly, so only the pixels of the
// blocks marked in `changed` (one value per block), those within a block of an unsure one, take
// new values. Their windows reach into the blocks of `fitted`, a block further, which fit their
// constant alpha; alpha and brightness are read there too.
template <int Radius>
void refine_with_guide(const cv::Mat& guide, cv::Mat& alpha, const cv::Mat& changed,
                       const cv::Mat& fitted) {
    static_assert(Radius >= 1 && 2 * Radius <= BLOCK);
    const cv::Size size = alpha.size();
    cv::Mat slope(size, CV_32F);
    cv::Mat offset(size, CV_32F);
    // Calls add(row, column) for every pixel of the window round (x, y) and returns how many it
    // holds: a fixed square inside the frame, cut at its edge.
    const auto each_in_window = [&](int x, int y, auto&& add) {
        if (x >= Radius && y >= Radius && x + Radius < size.width && y + Radius < size.height) {
            for (int v = y - Radius; v <= y + Radius; ++v) {
                for (int u = x - Radius; u <= x + Radius; ++u) {
                    add(v, u);
                }
            }
            return static_cast<float>((2 * Radius + 1) * (2 * Radius + 1));
        }
        const int left = std::max(x - Radius, 0);
        const int right = std::min(x + Radius, size.width - 1);
        const int top = std::max(y - Radius, 0);
        const int bottom = std::min(y + Radius, size.height - 1);
        for (int v = top; v <= bottom; ++v) {
            for (int u = left; u <= right; ++u) {
                add(v, u);
            }
        }
        return static_cast<float>((right - left + 1) * (bottom - top + 1));
    };
    // Beyond the changed blocks every window lies in sure blocks of one kind and fits its
    // constant alpha exactly.
    for_each_pixel_in(fitted & ~changed, size, [&](int x, int y) {
        slope.at<float>(y, x) = 0.0F;
        offset.at<float>(y, x) = alpha.at<float>(y, x);
    });
    for_each_pixel_in(changed, size, [&](int x, int y) {
        float sum_guide = 0;
        float sum_alpha = 0;
        float sum_product = 0;
        float sum_square = 0;
        const float count = each_in_window(x, y, [&](int v, int u) {
            const float g = guide.ptr<float>(v)[u];
            const float a = alpha.ptr<float>(v)[u];
            sum_guide += g;
            sum_alpha += a;
            sum_product += g * a;
            sum_square += g * g;
        });
        const float mean_guide = sum_guide / count;
        const float mean_alpha = sum_alpha / count;
        const float variance = sum_square / count - mean_guide * mean_guide;
        const float covariance = sum_product / count - mean_guide * mean_alpha;
        const float a = covariance / (variance + static_cast<float>(GUIDE_EPSILON));
        slope.at<float>(y, x) = a;
        offset.at<float>(y, x) = mean_alpha - a * mean_guide;
    });
    for_each_pixel_in(changed, size, [&](int x, int y) {
        float sum_slope = 0;
        float sum_offset = 0;
        const float count = each_in_window(x, y, [&](int v, int u) {
            sum_slope += slope.ptr<float>(v)[u];
            sum_offset += offset.ptr<float>(v)[u];
        });
        // The fits read alpha no more, so the result goes straight into it.
        alpha.at<float>(y, x) = sum_slope / count * guide.at<float>(y, x) + sum_offset / count;
    });
}

// In `alpha` (CV_32F, 0..1), sets opaque specks (pixels that round to above 0 in 8 bits,
// connected to fewer than `smallest` others) to 0 and transparent holes (below 255, likewise) to
// 1. Both can only lie in the blocks marked in `changed` (one value per block), so each group of
// those is searched in its rectangle and one block more; a region that touches the rectangle's
// border may reach beyond it and is kept.
void remove_specks_and_holes(cv::Mat& alpha, const cv::Mat& changed, int smallest) {
    cv::Mat groups;
    cv::Mat group_stats;
    cv::Mat centres;
    const int group_count =
        cv::connectedComponentsWithStats(changed, groups, group_stats, centres, 8, CV_32S);
    for (int group = 1; group < group_count; ++group) {
        const cv::Rect blocks(group_stats.at<int>(group, cv::CC_STAT_LEFT),
                              group_stats.at<int>(group, cv::CC_STAT_TOP),
                              group_stats.at<int>(group, cv::CC_STAT_WIDTH),
                              group_stats.at<int>(group, cv::CC_STAT_HEIGHT));
        const cv::Rect around = cv::Rect(cv::Point(blocks.x - 1, blocks.y - 1) * BLOCK,
                                         cv::Point(blocks.br().x + 1, blocks.br().y + 1) * BLOCK) &
                                cv::Rect(cv::Point(0, 0), alpha.size());
        cv::Mat part = alpha(around);
        for (const bool specks : {true, false}) {
            const cv::Mat mask = specks ? part > 0.5F / 255.0F : part < 254.5F / 255.0F;
            cv::Mat labels;
            cv::Mat stats;
            const int count =
                cv::connectedComponentsWithStats(mask, labels, stats, centres, 8, CV_32S);
            std::vector<uchar> remove(static_cast<std::size_t>(count), 0);
            bool any = false;
            for (int label = 1; label < count; ++label) {
                const int left = stats.at<int>(label, cv::CC_STAT_LEFT);
                const int top = stats.at<int>(label, cv::CC_STAT_TOP);
                const bool inside = left > 0 && top > 0 &&
                                    left + stats.at<int>(label, cv::CC_STAT_WIDTH) < part.cols &&
                                    top + stats.at<int>(label, cv::CC_STAT_HEIGHT) < part.rows;
                if (inside && stats.at<int>(label, cv::CC_STAT_AREA) < smallest) {
                    remove[static_cast<std::size_t>(label)] = 1;
                    any = true;
                }
            }
            if (!any) {
                continue;
            }
            for (int y = 0; y < part.rows; ++y) {
                const int* label = labels.ptr<int>(y);
                float* out = part.ptr<float>(y);
                for (int x = 0; x < part.cols; ++x) {
                    if (remove[static_cast<std::size_t>(label[x])]) {
                        out[x] = specks ? 0.0F : 1.0F;
                    }
                }
            }
        }
    }
}

// Takes the screen's part out of the colour of a pixel that is a mixture of the foreground, with
// share `alpha` (above 0), and the screen `screen` (BGR): the foreground's colour
// screen + (pixel - screen) / alpha, shortened to stay within 0..255, so that a soft edge keeps
// the foreground's colour instead of a tint of the screen. Below UNMIX_MIN_ALPHA the division would
// mostly enlarge noise, so it stops there, and whatever of the screen's strongest channel (`key`)
// is left above the other two is cut to the larger of them.
void unmix(uchar* bgr, const cv::Vec3f& screen, float alpha, int key) {
    // The step away from the screen is lengthened by 1 / alpha, but no further than keeps every
    // channel within 0..255, so that the colour keeps its hue where alpha came out too small.
    float stretch = 1.0F / std::max(alpha, UNMIX_MIN_ALPHA);
    for (int c = 0; c < 3; ++c) {
        const float step = static_cast<float>(bgr[c]) - screen[c];
        if (step > 0) {
            stretch = std::min(stretch, (255.0F - screen[c]) / step);
        } else if (step < 0) {
            stretch = std::min(stretch, -screen[c] / step);
        }
    }
    stretch = std::max(stretch, 1.0F);
    float colour[3];
    for (int c = 0; c < 3; ++c) {
        colour[c] = std::clamp(screen[c] + (static_cast<float>(bgr[c]) - screen[c]) * stretch, 0.0F,
                               255.0F);
    }
    colour[key] = std::min(colour[key], std::max(colour[(key + 1) % 3], colour[(key + 2) % 3]));
    for (int c = 0; c < 3; ++c) {
        bgr[c] = static_cast<uchar>(colour[c] + 0.5F);  // rounds
    }
}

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
                        int edge_fix) {
    CV_Assert(image.type() == CV_8UC4);
    const std::vector<ChannelPair> pairs = screen_pairs(screen_rgb);
    if (pairs.empty() || image.empty()) {
        return _apply_chroma_key(image, screen_rgb, tolerance, feather, edge_fix);
    }
    const cv::Size size = image.size();
    const cv::Vec3f screen_bgr(static_cast<float>(screen_rgb.blue),
                               static_cast<float>(screen_rgb.green),
                               static_cast<float>(screen_rgb.red));
    const ClipPoints clip = clip_points(tolerance);

    // The models are made from a copy of 4 x 4 blocks, in which a block that holds an edge has a
    // mixed colour and so counts neither as screen nor as foreground.
    const cv::Size block_size = reduced(size, BLOCK);
    const std::vector<float> uniform = inverse_contrasts(pairs, screen_bgr);
    cv::Mat extremes;
    // A screen has one to three pairs (six pairs would need each channel above the others).
    const cv::Mat blocks =
        pairs.size() == 1   ? block_means<1>(image, block_size, pairs, uniform, extremes)
        : pairs.size() == 2 ? block_means<2>(image, block_size, pairs, uniform, extremes)
                            : block_means<3>(image, block_size, pairs, uniform, extremes);

    // The screen as it is lit around each place: the mean colour of the visible screen nearby.
    cv::Mat share = screen_share(blocks, pairs, [&](int, int) { return uniform.data(); });
    cv::Mat visible;
    cv::threshold(share, visible, VISIBLE_SCREEN_SHARE, 1.0, cv::THRESH_BINARY);
    const cv::Mat small_screen = weighted_mean(blocks, visible, reduced(size, SCREEN_MODEL_STEP),
                                               SCREEN_MODEL_SIGMA, screen_bgr, SCREEN_MODEL_PRIOR);
    cv::Mat screen;  // per block
    cv::resize(small_screen, screen, block_size, 0, 0, cv::INTER_LINEAR);
    std::vector<cv::Mat> small_inverse(pairs.size());
    {
        cv::Mat planes[3];
        cv::split(small_screen, planes);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            cv::Mat contrast = planes[pairs[i].first] - planes[pairs[i].second];
            cv::max(contrast, MIN_PAIR_CONTRAST / 2.0, contrast);
            cv::divide(1.0, contrast, small_inverse[i]);
        }
    }

    // Each block's share of screen against the local screen sorts it: surely screen, surely
    // opaque (each with all of its neighbours), or to be worked out pixel by pixel.
    std::vector<float> local(pairs.size());
    share = screen_share(blocks, pairs, [&](int x, int y) {
        return fill_inverse_contrasts(pairs, screen.at<cv::Vec3f>(y, x), local);
    });
    cv::Mat sure_screen = share >= clip.clear + SURE_MARGIN;
    cv::Mat sure_opaque = share <= clip.opaque - SURE_MARGIN;
    // A block is not sure when one of its pixels strays from its mean, such as a hole of screen a
    // pixel or two wide in the foreground or a faint strand over the screen. The pixels' shares
    // were measured against the overall screen; against the local one they scale by the ratio of
    // the two screens' differences.
    for (int y = 0; y < block_size.height; ++y) {
        const auto* range = extremes.ptr<cv::Vec2f>(y);
        const auto* local_screen = screen.ptr<cv::Vec3f>(y);
        uchar* screen_row = sure_screen.ptr<uchar>(y);
        uchar* opaque_row = sure_opaque.ptr<uchar>(y);
        for (int x = 0; x < block_size.width; ++x) {
            fill_inverse_contrasts(pairs, local_screen[x], local);
            const float scale = uniform[0] > 0 ? local[0] / uniform[0] : 1.0F;
            if (range[x][0] * scale < clip.clear - STRAY_SHARE) {
                screen_row[x] = 0;
            }
            if (range[x][1] * scale > clip.opaque + STRAY_SHARE) {
                opaque_row[x] = 0;
            }
        }
    }
    cv::erode(sure_screen, sure_screen, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::erode(sure_opaque, sure_opaque, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);

    // The foreground's own colour near an edge: the mean of the opaque blocks nearby, and the
    // frame's main opaque colours for places with none.
    cv::Mat opaque;
    cv::threshold(share, opaque, clip.opaque, 1.0, cv::THRESH_BINARY_INV);
    cv::erode(opaque, opaque, cv::Mat());
    cv::Mat support;
    const cv::Mat foreground =
        weighted_mean(blocks, opaque, block_size, FOREGROUND_SIGMA, cv::Vec3f(), 1e-6F, &support);
    const std::vector<cv::Vec3f> palette = foreground_palette(blocks, opaque);

    // Alpha and brightness are worked out only near the unsure blocks: the pixels of unsure blocks
    // (`unsure`) get their own alpha, refinements change those within a block of them
    // (`changed`) and read up to a block further (`fitted`); a sure block holds 0 or 1.
    const cv::Mat unsure = ~(sure_screen | sure_opaque);
    cv::Mat changed;
    cv::Mat fitted;
    cv::dilate(unsure, changed, cv::Mat());
    cv::dilate(changed, fitted, cv::Mat());
    // The planes cover only the rectangle of those blocks (`area`, in pixels; the last row and
    // column of blocks reach the frame's edge), in coordinates of their own.
    const cv::Rect fitted_blocks = cv::boundingRect(fitted);
    const cv::Rect area(
        cv::Point(fitted_blocks.x * BLOCK, fitted_blocks.y * BLOCK),
        cv::Point(
            fitted_blocks.br().x == block_size.width ? size.width : fitted_blocks.br().x * BLOCK,
            fitted_blocks.br().y == block_size.height ? size.height
                                                      : fitted_blocks.br().y * BLOCK));
    const cv::Mat local_changed = changed(fitted_blocks);
    const cv::Mat local_fitted = fitted(fitted_blocks);
    cv::Mat alpha(area.size(), CV_32F);
    cv::Mat guide(area.size(), CV_32F);
    const Sampler at_blocks(size, block_size);
    const Sampler at_model(size, small_screen.size());
    const float gain = 1.0F / (clip.clear - clip.opaque);
    for_each_pixel_in(local_fitted, area.size(), [&](int x, int y) {
        const int frame_x = x + area.x;
        const int frame_y = y + area.y;
        const uchar* pixel = image.ptr<uchar>(frame_y) + 4 * frame_x;
        const cv::Vec3f colour(pixel[0], pixel[1], pixel[2]);
        guide.at<float>(y, x) = colour.dot(LUMA) / 255.0F;
        const int block_x = std::min(frame_x / BLOCK, block_size.width - 1);
        const int block_y = std::min(frame_y / BLOCK, block_size.height - 1);
        float& out = alpha.at<float>(y, x);
        if (sure_opaque.at<uchar>(block_y, block_x)) {
            out = 1.0F;
        } else if (sure_screen.at<uchar>(block_y, block_x)) {
            out = 0.0F;
        } else {
            out = mixture_alpha(colour, pairs, at_model.place(frame_x, frame_y), small_inverse,
                                at_blocks.place(frame_x, frame_y), screen, foreground, support,
                                palette, clip, gain);
        }
    });
    if (feather > 0 && !area.empty()) {
        if (feather <= 2) {
            refine_with_guide<1>(guide, alpha, local_changed, local_fitted);
        } else {
            refine_with_guide<BLOCK / 2>(guide, alpha, local_changed, local_fitted);
        }
    }
    if (edge_fix > 0 && !area.empty()) {
        remove_specks_and_holes(alpha, local_changed, (2 * edge_fix + 1) * (2 * edge_fix + 1));
    }

    // In 8 bits, and at most the pixel's own alpha: 0 on sure screen, the pixel's own alpha on sure
    // foreground.
    const int key = static_cast<int>(std::max_element(screen_bgr.val, screen_bgr.val + 3) -
                                     screen_bgr.val);  // the screen's strongest channel
    cv::Mat result(size, CV_8UC4);
    const cv::Mat cleared = sure_screen & ~changed;
    for (int y = 0; y < size.height; ++y) {
        const int block_y = std::min(y / BLOCK, block_size.height - 1);
        const uchar* clear_row = cleared.ptr<uchar>(block_y);
        const uchar* changed_row = changed.ptr<uchar>(block_y);
        // The row of the planes, when the frame's row lies in their rectangle.
        const float* computed =
            y >= area.y && y < area.br().y ? alpha.ptr<float>(y - area.y) : nullptr;
        uchar* out = result.ptr<uchar>(y);
        std::memcpy(out, image.ptr<uchar>(y), static_cast<std::size_t>(size.width) * 4);
        for_each_block_of_row(size.width, block_size.width, [&](int block, int left, int right) {
            if (clear_row[block]) {
                for (int x = left; x < right; ++x) {
                    std::uint32_t pixel;  // B, G, R, A from the lowest byte
                    std::memcpy(&pixel, out + 4 * x, 4);
                    pixel &= 0x00FFFFFFU;
                    std::memcpy(out + 4 * x, &pixel, 4);
                }
            } else if (changed_row[block]) {
                for (int x = left; x < right; ++x) {
                    const float share = std::clamp(computed[x - area.x], 0.0F, 1.0F);
                    const auto value = static_cast<uchar>(share * 255.0F + 0.5F);  // rounds
                    if (value > 0 && value < 255) {
                        unmix(out + 4 * x, at_blocks.place(x, y).sample<cv::Vec3f>(screen), share,
                              key);
                    }
                    out[4 * x + 3] = std::min(out[4 * x + 3], value);
                }
            }
        });
    }
    return result;
}

}  // namespace cliptile
