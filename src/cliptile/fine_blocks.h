// The fine keyer, part 2 of 5: the frame seen in blocks of BLOCK x BLOCK pixels. Which pixels
// make each block (block_span, the one rule for both axes), what each block holds (its mean colour
// and the range of its pixels' shares), and bilinear samples of maps made per block or coarser.
#pragma once

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/fine_share.h"

namespace cliptile::fine {

// The side of a block. Larger blocks leave fewer, larger areas to work out pixel by pixel and
// model the screen and foreground more coarsely; the guided filter's windows (fine_refine.h) must
// fit in half a block each way.
inline constexpr int BLOCK = 4;

// The pixels [first, end) of one block along one axis.
struct Span {
    int first = 0;
    int end = 0;
};

// Block `block` of the `blocks` along an axis of `pixels` pixels: BLOCK pixels from
// block * BLOCK, cut at the axis's end; the last block also takes every pixel beyond the others.
inline Span block_span(int block, int blocks, int pixels) {
    const int first = block * BLOCK;
    return {first, block + 1 == blocks ? pixels : std::min(first + BLOCK, pixels)};
}

// The block, of the `blocks` along an axis, that holds pixel `pixel` (0 or more).
inline int block_of(int pixel, int blocks) {
    return std::min(pixel / BLOCK, blocks - 1);
}

// `size` divided by `step` on each axis, rounded to the nearest, at least 1.
cv::Size reduced(cv::Size size, int step);

// Blocks laid over pixels: `blocks` of them over `pixels`, by block_span on both axes. A frame's
// grid has reduced(frame, BLOCK) blocks; part() gives the grid of some of its blocks.
struct BlockGrid {
    cv::Size pixels;
    cv::Size blocks;

    Span column(int block_x) const { return block_span(block_x, blocks.width, pixels.width); }
    Span row(int block_y) const { return block_span(block_y, blocks.height, pixels.height); }
    int block_x(int x) const { return block_of(x, blocks.width); }
    int block_y(int y) const { return block_of(y, blocks.height); }

    // The pixels of the blocks in `block_rect` (which lies in the grid); empty when it is.
    cv::Rect pixels_of(const cv::Rect& block_rect) const;
    // The grid of the blocks in `block_rect` (not empty) over their pixels, in coordinates whose
    // origin is its first pixel: its spans are the grid's own, moved.
    BlockGrid part(const cv::Rect& block_rect) const;
};

// The grid of blocks of a frame of `size`.
BlockGrid grid_over(cv::Size size);

// Calls visit(block, first, end) for every block along an axis of `blocks` blocks over `pixels`
// pixels, with its span.
template <typename Visit>
void for_each_block(int blocks, int pixels, Visit&& visit) {
    for (int block = 0; block < blocks; ++block) {
        const Span span = block_span(block, blocks, pixels);
        visit(block, span.first, span.end);
    }
}

// Calls visit(x, y) for every pixel of the grid's blocks marked in `marks` (CV_8U, one value per
// block, the grid's block size), row by row of blocks.
template <typename Visit>
void for_each_pixel_in(const cv::Mat& marks, const BlockGrid& grid, Visit&& visit) {
    for_each_block(grid.blocks.height, grid.pixels.height, [&](int block_y, int top, int bottom) {
        const uchar* row = marks.ptr<uchar>(block_y);
        for_each_block(grid.blocks.width, grid.pixels.width, [&](int block_x, int left, int right) {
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

// What a frame's blocks hold, one value per block of its grid.
struct BlockSummary {
    // CV_32FC3: the mean colour (BGR) of the block's pixels.
    cv::Mat means;
    // CV_32FC2: bounds of the shares of screen among the block's pixels, measured against one
    // screen colour: the least share exactly, and an upper bound of the largest (the least over
    // the pairs of each pair's largest difference times its inverse).
    cv::Mat extremes;
};

// The summary of the BGRA `image` over `grid` (its grid_over), the shares measured on `pairs`
// (one to three) against a screen whose differences on them have the inverses `inverse`.
BlockSummary summarise_blocks(const cv::Mat& image, const BlockGrid& grid,
                              const std::vector<ChannelPair>& pairs,
                              const std::vector<float>& inverse);

// Bilinear samples, at a frame's pixels, of a map made at a smaller size (per block, or per cell
// of the screen model), at the places cv::resize with INTER_LINEAR would take them.
class Sampler {
  public:
    Sampler(cv::Size full, cv::Size small)
        : columns_(axis(full.width, small.width)), rows_(axis(full.height, small.height)) {}

    // Where one pixel falls on the map: its four neighbours and the fractions between them.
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

    static std::vector<Step> axis(int full, int small);

    std::vector<Step> columns_;
    std::vector<Step> rows_;
};

}  // namespace cliptile::fine
