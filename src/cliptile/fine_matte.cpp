#include "cliptile/fine_matte.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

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
// The foreground's colour near an edge is the mean of the opaque pixels within about this many
// pixels, gathered at 1/4 of the frame's size.
constexpr int FOREGROUND_STEP = 4;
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

// A pixel's place on the line from the screen to a foreground colour `fore`: `between` 0 at the
// screen, 1 at the foreground, and its squared distance from the line over the line's length.
struct Mixture {
    float between;
    float off_line;
    cv::Vec3f fore;
};

// Bilinear samples of a map made at a smaller size, at the places cv::resize would take them.
class Sampler {
  public:
    Sampler(cv::Size full, cv::Size small)
        : small_(small),
          scale_x_(static_cast<float>(small.width) / static_cast<float>(full.width)),
          scale_y_(static_cast<float>(small.height) / static_cast<float>(full.height)) {}

    struct Place {
        int x0, y0, x1, y1;
        float fx, fy;
        template <typename T>
        T sample(const cv::Mat& map) const {
            const T top = map.at<T>(y0, x0) * (1 - fx) + map.at<T>(y0, x1) * fx;
            const T bottom = map.at<T>(y1, x0) * (1 - fx) + map.at<T>(y1, x1) * fx;
            return top * (1 - fy) + bottom * fy;
        }
    };

    Place place(int x, int y) const {
        const auto axis = [](int at, float scale, int length, int& first, int& second,
                             float& fraction) {
            const float source = std::max((static_cast<float>(at) + 0.5F) * scale - 0.5F, 0.0F);
            first = std::min(static_cast<int>(source), length - 1);
            second = std::min(first + 1, length - 1);
            fraction = source - static_cast<float>(first);
        };
        Place p{};
        axis(x, scale_x_, small_.width, p.x0, p.x1, p.fx);
        axis(y, scale_y_, small_.height, p.y0, p.y1, p.fy);
        return p;
    }

  private:
    cv::Size small_;
    float scale_x_;
    float scale_y_;
};

// The mean of `image`'s (CV_32F, any channels) pixels under `weight` (CV_32F, 0..1), smoothed
// over `sigma` cells of `size`, leaning on `prior` with weight `prior_weight` where the weight
// around is small; also the smoothed weight itself.
cv::Mat weighted_mean(const cv::Mat& image, const cv::Mat& weight, cv::Size size, double sigma,
                      const cv::Scalar& prior, float prior_weight, cv::Mat* support = nullptr) {
    cv::Mat weighted;
    cv::Mat channel_weight;
    cv::Mat weights[4] = {weight, weight, weight, weight};
    cv::merge(weights, static_cast<std::size_t>(image.channels()), channel_weight);
    cv::multiply(image, channel_weight, weighted);
    cv::Mat small_weighted;
    cv::Mat small_weight;
    cv::resize(weighted, small_weighted, size, 0, 0, cv::INTER_AREA);
    cv::resize(weight, small_weight, size, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(small_weighted, small_weighted, cv::Size(), sigma, sigma,
                     cv::BORDER_REPLICATE);
    cv::GaussianBlur(small_weight, small_weight, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    cv::Mat numerator = small_weighted + prior * prior_weight;
    cv::Mat denominator = small_weight + prior_weight;
    cv::Mat denominators[4] = {denominator, denominator, denominator, denominator};
    cv::Mat channel_denominator;
    cv::merge(denominators, static_cast<std::size_t>(image.channels()), channel_denominator);
    cv::Mat mean;
    cv::divide(numerator, channel_denominator, mean);
    if (support) {
        *support = small_weight;
    }
    return mean;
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

    // The models are made from a quarter-size copy, in which a block that holds an edge has a
    // mixed colour and so counts neither as screen nor as foreground.
    const cv::Size quarter_size = reduced(size, FOREGROUND_STEP);
    cv::Mat quarter;
    cv::resize(image, quarter, quarter_size, 0, 0, cv::INTER_AREA);
    cv::cvtColor(quarter, quarter, cv::COLOR_BGRA2BGR);
    quarter.convertTo(quarter, CV_32F);

    // The screen as it is lit around each place: the mean colour of the visible screen nearby.
    const std::vector<float> uniform = inverse_contrasts(pairs, screen_bgr);
    cv::Mat share = screen_share(quarter, pairs, [&](int, int) { return uniform.data(); });
    cv::Mat visible;
    cv::threshold(share, visible, VISIBLE_SCREEN_SHARE, 1.0, cv::THRESH_BINARY);
    const cv::Mat small_screen =
        weighted_mean(quarter, visible, reduced(size, SCREEN_MODEL_STEP), SCREEN_MODEL_SIGMA,
                      cv::Scalar(screen_bgr[0], screen_bgr[1], screen_bgr[2]), SCREEN_MODEL_PRIOR);
    cv::Mat screen;  // at quarter size
    cv::resize(small_screen, screen, quarter_size, 0, 0, cv::INTER_LINEAR);

    // The foreground's own colour near an edge: the mean of the opaque blocks nearby.
    std::vector<float> local(pairs.size());
    share = screen_share(quarter, pairs, [&](int x, int y) {
        const cv::Vec3f& s = screen.at<cv::Vec3f>(y, x);
        return fill_inverse_contrasts(pairs, s, local);
    });
    cv::Mat opaque;
    cv::threshold(share, opaque, clip.opaque, 1.0, cv::THRESH_BINARY_INV);
    cv::Mat near_edge;  // blocks within two of one that is not opaque
    cv::threshold(share, near_edge, clip.opaque, 255, cv::THRESH_BINARY);
    near_edge.convertTo(near_edge, CV_8U);
    cv::dilate(near_edge, near_edge, cv::Mat(), cv::Point(-1, -1), 2);
    cv::erode(opaque, opaque, cv::Mat());
    cv::Mat support;
    const cv::Mat foreground = weighted_mean(quarter, opaque, quarter_size, FOREGROUND_SIGMA,
                                             cv::Scalar::all(0), 1e-6F, &support);

    // Alpha from the share of screen against the local screen.
    std::vector<cv::Mat> inverse(pairs.size());
    {
        cv::Mat planes[3];
        cv::split(small_screen, planes);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            cv::Mat contrast = planes[pairs[i].first] - planes[pairs[i].second];
            cv::max(contrast, MIN_PAIR_CONTRAST / 2.0, contrast);
            cv::divide(1.0, contrast, contrast);
            cv::resize(contrast, inverse[i], size, 0, 0, cv::INTER_LINEAR);
        }
    }
    cv::Mat alpha(size, CV_32F);
    const float gain = 1.0F / (clip.clear - clip.opaque);
    for (int y = 0; y < size.height; ++y) {
        const uchar* pixel = image.ptr<uchar>(y);
        float* out = alpha.ptr<float>(y);
        const float* inv0 = inverse[0].ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            const uchar* p = pixel + 4 * x;
            float least = static_cast<float>(p[pairs[0].first] - p[pairs[0].second]) * inv0[x];
            for (std::size_t i = 1; i < pairs.size(); ++i) {
                least = std::min(least, static_cast<float>(p[pairs[i].first] - p[pairs[i].second]) *
                                            inverse[i].ptr<float>(y)[x]);
            }
            out[x] = std::clamp((clip.clear - least) * gain, 0.0F, 1.0F);
        }
    }

    // Near the edge, the pixel's place between the local screen and the foreground's own colour,
    // where it lies close to the line between them (a shade of the foreground does not).
    const std::vector<cv::Vec3f> palette = foreground_palette(quarter, opaque);
    const Sampler at_quarter(size, quarter_size);
    for (int y = 0; y < size.height; ++y) {
        const uchar* pixel = image.ptr<uchar>(y);
        auto* out = alpha.ptr<float>(y);
        const uchar* near_row =
            near_edge.ptr<uchar>(std::min(y / FOREGROUND_STEP, quarter_size.height - 1));
        for (int x = 0; x < size.width; ++x) {
            if (out[x] <= 0.0F ||
                !near_row[std::min(x / FOREGROUND_STEP, quarter_size.width - 1)]) {
                continue;
            }
            const Sampler::Place place = at_quarter.place(x, y);
            const cv::Vec3f back = place.sample<cv::Vec3f>(screen);
            const cv::Vec3f colour(pixel[4 * x], pixel[4 * x + 1], pixel[4 * x + 2]);
            const cv::Vec3f offset = colour - back;
            // The place between screen and `fore`, when the pixel lies close to that line.
            const auto mixture = [&](const cv::Vec3f& fore,
                                     float most_off_line) -> std::optional<Mixture> {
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
                return Mixture{std::clamp(between, 0.0F, 1.0F), off_line, fore};
            };
            std::optional<Mixture> found;
            if (place.sample<float>(support) >= FOREGROUND_MIN_SUPPORT) {
                found = mixture(place.sample<cv::Vec3f>(foreground), OFF_LINE_SHARE);
            }
            bool local = found.has_value();
            if (!found) {
                for (const cv::Vec3f& fore : palette) {
                    const std::optional<Mixture> tried = mixture(fore, PALETTE_OFF_LINE_SHARE);
                    if (tried && (!found || tried->between > found->between)) {
                        found = tried;
                    }
                }
            }
            if (!found) {
                continue;
            }
            const float luma_back = back.dot(LUMA);
            const float luma_span = found->fore.dot(LUMA) - luma_back;
            const float luma_weight =
                local ? std::clamp((std::abs(luma_span) - LUMA_MIN) / LUMA_RAMP, 0.0F, 1.0F) : 0.0F;
            if (luma_weight > 0) {
                const float luma =
                    std::clamp((colour.dot(LUMA) - luma_back) / luma_span, 0.0F, 1.0F);
                out[x] = luma_weight * luma + (1 - luma_weight) * found->between;
            } else {
                out[x] = std::min(out[x], found->between);
            }
        }
    }

    // Edges that follow the full-resolution brightness.
    if (feather > 0) {
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
        grey.convertTo(grey, CV_32F, 1.0 / 255.0);
        cv::ximgproc::guidedFilter(grey, alpha, alpha, (feather + 1) / 2, GUIDE_EPSILON);
    }

    cv::Mat alpha8;
    alpha.convertTo(alpha8, CV_8U, 255.0);  // rounds and saturates

    if (edge_fix > 0) {
        // Specks and holes smaller than the square go; fine strands keep their shape.
        const int smallest = (2 * edge_fix + 1) * (2 * edge_fix + 1);
        for (const bool specks : {true, false}) {
            cv::Mat mask = specks ? alpha8 > 0 : alpha8 < 255;
            cv::Mat labels;
            cv::Mat stats;
            cv::Mat centroids;
            const int count =
                cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
            std::vector<uchar> remove(static_cast<std::size_t>(count), 0);
            bool any = false;
            for (int label = 1; label < count; ++label) {
                if (stats.at<int>(label, cv::CC_STAT_AREA) < smallest) {
                    remove[static_cast<std::size_t>(label)] = 1;
                    any = true;
                }
            }
            if (!any) {
                continue;
            }
            for (int y = 0; y < size.height; ++y) {
                const int* label = labels.ptr<int>(y);
                uchar* out = alpha8.ptr<uchar>(y);
                for (int x = 0; x < size.width; ++x) {
                    if (remove[static_cast<std::size_t>(label[x])]) {
                        out[x] = specks ? 0 : 255;
                    }
                }
            }
        }
    }

    cv::Mat own_alpha;
    cv::extractChannel(image, own_alpha, 3);
    cv::min(alpha8, own_alpha, alpha8);
    cv::Mat result = image.clone();
    cv::insertChannel(alpha8, result, 3);
    return result;
}

}  // namespace cliptile
