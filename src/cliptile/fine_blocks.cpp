// The fine keyer, part 2 of 5 (fine_blocks.h): the grid's rectangles, the blocks' means and share
// ranges in one pass over the frame, and the sampler's steps.
#include "cliptile/fine_blocks.h"

#include <array>
#include <cfloat>
#include <cstdint>
#include <iterator>

#include <opencv2/core/hal/intrin.hpp>

namespace cliptile::fine {

namespace {

// The columns `first` .. `end` of the rows `top` .. `bottom` of the BGRA `image`, summed up each
// column: the colour sums (`sums`: B, G and R, `width` each) and the least and largest
// differences of two channels (`lows` and `highs`: B - G, B - R and G - R).
void gather_columns(const cv::Mat& image, int top, int bottom, int first, int end, int width,
                    std::uint16_t* sums, std::int16_t* lows, std::int16_t* highs) {
    for (int x = first; x < end; ++x) {
        int sum[3] = {0, 0, 0};
        int low[3] = {255, 255, 255};
        int high[3] = {-255, -255, -255};
        for (int y = top; y < bottom; ++y) {
            const uchar* pixel = image.ptr<uchar>(y) + 4 * x;
            const int difference[3] = {pixel[0] - pixel[1], pixel[0] - pixel[2],
                                       pixel[1] - pixel[2]};
            for (int c = 0; c < 3; ++c) {
                sum[c] += pixel[c];
                low[c] = std::min(low[c], difference[c]);
                high[c] = std::max(high[c], difference[c]);
            }
        }
        for (int c = 0; c < 3; ++c) {
            sums[c * width + x] = static_cast<std::uint16_t>(sum[c]);
            lows[c * width + x] = static_cast<std::int16_t>(low[c]);
            highs[c * width + x] = static_cast<std::int16_t>(high[c]);
        }
    }
}

// gather_columns for all `width` columns, 16 at a time where the processor has vector
// instructions.
void gather_row_of_blocks(const cv::Mat& image, int top, int bottom, int width, std::uint16_t* sums,
                          std::int16_t* lows, std::int16_t* highs) {
    int x = 0;
#if CV_SIMD128
    using namespace cv;
    for (; x + 16 <= width; x += 16) {
        // Each of the 16 columns as two halves of 8.
        v_uint16x8 sum[3][2];
        v_int16x8 low[3][2];
        v_int16x8 high[3][2];
        for (int c = 0; c < 3; ++c) {
            for (int half = 0; half < 2; ++half) {
                sum[c][half] = v_setzero_u16();
                low[c][half] = v_setall_s16(255);
                high[c][half] = v_setall_s16(-255);
            }
        }
        for (int y = top; y < bottom; ++y) {
            v_uint8x16 blue;
            v_uint8x16 green;
            v_uint8x16 red;
            v_uint8x16 alpha;
            v_load_deinterleave(image.ptr<uchar>(y) + 4 * x, blue, green, red, alpha);
            v_uint16x8 channel[3][2];
            v_expand(blue, channel[0][0], channel[0][1]);
            v_expand(green, channel[1][0], channel[1][1]);
            v_expand(red, channel[2][0], channel[2][1]);
            for (int half = 0; half < 2; ++half) {
                const v_int16x8 b = v_reinterpret_as_s16(channel[0][half]);
                const v_int16x8 g = v_reinterpret_as_s16(channel[1][half]);
                const v_int16x8 r = v_reinterpret_as_s16(channel[2][half]);
                const v_int16x8 difference[3] = {b - g, b - r, g - r};
                for (int c = 0; c < 3; ++c) {
                    sum[c][half] += channel[c][half];
                    low[c][half] = v_min(low[c][half], difference[c]);
                    high[c][half] = v_max(high[c][half], difference[c]);
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            for (int half = 0; half < 2; ++half) {
                const int at = c * width + x + 8 * half;
                v_store(reinterpret_cast<ushort*>(sums + at), sum[c][half]);
                v_store(reinterpret_cast<short*>(lows + at), low[c][half]);
                v_store(reinterpret_cast<short*>(highs + at), high[c][half]);
            }
        }
    }
#endif
    gather_columns(image, top, bottom, x, width, width, sums, lows, highs);
}

// Folds `width` columns of a row of blocks, from `columns`, into one value per block of the row
// (block_span), into `blocks`, by `fold`: the blocks before the last are BLOCK columns each, in a
// loop the compiler vectorises, the last takes the rest.
template <typename Value, typename Fold>
void gather_blocks(const Value* __restrict columns, int width, Value* __restrict blocks,
                   Fold fold) {
    static_assert(BLOCK == 4, "a block's four columns are folded by hand");
    const int count = reduced(cv::Size(width, 1), BLOCK).width;
    for (int block = 0; block + 1 < count; ++block) {
        const Value* four = columns + block * BLOCK;
        blocks[block] = static_cast<Value>(fold(fold(four[0], four[1]), fold(four[2], four[3])));
    }
    const Span last = block_span(count - 1, count, width);
    int value = columns[last.first];
    for (int x = last.first + 1; x < last.end; ++x) {
        value = fold(value, columns[x]);
    }
    blocks[count - 1] = static_cast<Value>(value);
}

// summarise_blocks for exactly `Pairs` pairs, so that the inner loop has a fixed length.
template <std::size_t Pairs>
BlockSummary summarise(const cv::Mat& image, const BlockGrid& grid,
                       const std::vector<ChannelPair>& pairs, const std::vector<float>& inverse) {
    std::array<ChannelPair, Pairs> pair;
    for (std::size_t i = 0; i < Pairs; ++i) {
        pair[i] = pairs[i];
    }
    // Per column of pixels within a row of blocks: the colour sums, and the least and largest
    // difference of each two channels (B - G, B - R, G - R), with fixed channels, many columns at
    // a time; the blocks then gather their columns, and each pair's differences are read off
    // those of its two channels (either way round).
    constexpr int SUMS = 3;
    constexpr int DIFFERENCES = 3;
    const int width = grid.pixels.width;
    std::vector<std::uint16_t> sums(static_cast<std::size_t>(SUMS * width));
    std::vector<std::int16_t> lows(static_cast<std::size_t>(DIFFERENCES * width));
    std::vector<std::int16_t> highs(static_cast<std::size_t>(DIFFERENCES * width));
    const auto blocks = static_cast<std::size_t>(grid.blocks.width);
    std::array<std::vector<std::uint16_t>, SUMS> block_sums;
    std::array<std::vector<std::int16_t>, DIFFERENCES> block_lows;
    std::array<std::vector<std::int16_t>, DIFFERENCES> block_highs;
    for (auto& plane : block_sums) {
        plane.resize(blocks);
    }
    for (int plane = 0; plane < DIFFERENCES; ++plane) {
        block_lows[plane].resize(blocks);
        block_highs[plane].resize(blocks);
    }
    // Where a pair's channels meet in the differences: which of the three, and whether reversed.
    std::array<int, Pairs> difference_of;
    std::array<bool, Pairs> reversed;
    for (std::size_t i = 0; i < Pairs; ++i) {
        const int low = std::min(pair[i].first, pair[i].second);
        const int high = std::max(pair[i].first, pair[i].second);
        difference_of[i] = low + high - 1;  // (0, 1) -> 0, (0, 2) -> 1, (1, 2) -> 2
        reversed[i] = pair[i].first > pair[i].second;
    }
    BlockSummary summary{cv::Mat(grid.blocks, CV_32FC3), cv::Mat(grid.blocks, CV_32FC2)};
    for (int block_y = 0; block_y < grid.blocks.height; ++block_y) {
        const auto [top, bottom] = grid.row(block_y);
        gather_row_of_blocks(image, top, bottom, width, sums.data(), lows.data(), highs.data());
        // The blocks' own sums, least and largest differences.
        for (int plane = 0; plane < SUMS; ++plane) {
            gather_blocks(sums.data() + plane * width, width, block_sums[plane].data(),
                          [](int a, int b) { return a + b; });
        }
        for (int plane = 0; plane < DIFFERENCES; ++plane) {
            gather_blocks(lows.data() + plane * width, width, block_lows[plane].data(),
                          [](int a, int b) { return std::min(a, b); });
            gather_blocks(highs.data() + plane * width, width, block_highs[plane].data(),
                          [](int a, int b) { return std::max(a, b); });
        }
        auto* out = summary.means.ptr<cv::Vec3f>(block_y);
        auto* range = summary.extremes.ptr<cv::Vec2f>(block_y);
        for_each_block(grid.blocks.width, grid.pixels.width, [&](int index, int left, int right) {
            const auto b = static_cast<std::size_t>(index);
            const int count = (right - left) * (bottom - top);
            const cv::Vec3f sum(static_cast<float>(block_sums[0][b]),
                                static_cast<float>(block_sums[1][b]),
                                static_cast<float>(block_sums[2][b]));
            // Dividing by a power of two is multiplying by its inverse, exactly.
            out[index] = count == BLOCK * BLOCK ? sum * (1.0F / (BLOCK * BLOCK))
                                                : sum / static_cast<float>(std::max(count, 1));
            float least = FLT_MAX;
            float most = FLT_MAX;
            for (std::size_t i = 0; i < Pairs; ++i) {
                const int d = difference_of[i];
                const int pair_least = reversed[i] ? -block_highs[d][b] : block_lows[d][b];
                const int pair_most = reversed[i] ? -block_lows[d][b] : block_highs[d][b];
                least = std::min(least, static_cast<float>(pair_least) * inverse[i]);
                most = std::min(most, static_cast<float>(pair_most) * inverse[i]);
            }
            range[index] = {least, most};
        });
    }
    return summary;
}

}  // namespace

cv::Size reduced(cv::Size size, int step) {
    return {std::max(1, (size.width + step / 2) / step),
            std::max(1, (size.height + step / 2) / step)};
}

cv::Rect BlockGrid::pixels_of(const cv::Rect& block_rect) const {
    if (block_rect.empty()) {
        return {};
    }
    return {cv::Point(column(block_rect.x).first, row(block_rect.y).first),
            cv::Point(column(block_rect.br().x - 1).end, row(block_rect.br().y - 1).end)};
}

BlockGrid BlockGrid::part(const cv::Rect& block_rect) const {
    return {pixels_of(block_rect).size(), block_rect.size()};
}

BlockGrid grid_over(cv::Size size) {
    return {size, reduced(size, BLOCK)};
}

BlockSummary summarise_blocks(const cv::Mat& image, const BlockGrid& grid,
                              const std::vector<ChannelPair>& pairs,
                              const std::vector<float>& inverse) {
    CV_Assert(image.type() == CV_8UC4 && image.size() == grid.pixels);
    // A screen has one to three pairs (six pairs would need each channel above the others).
    switch (pairs.size()) {
        case 1:
            return summarise<1>(image, grid, pairs, inverse);
        case 2:
            return summarise<2>(image, grid, pairs, inverse);
        default:
            CV_Assert(pairs.size() == 3);
            return summarise<3>(image, grid, pairs, inverse);
    }
}

std::vector<Sampler::Step> Sampler::axis(int full, int small) {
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

}  // namespace cliptile::fine
