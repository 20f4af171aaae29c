// The fine keyer, part 2 of 5 (fine_blocks.h): the grid's rectangles, the blocks' means and share
// ranges in one pass over the frame, and the sampler's steps.
#include "cliptile/fine_blocks.h"

#include <array>
#include <cfloat>
#include <iterator>

namespace cliptile::fine {

namespace {

// summarise_blocks for exactly `Pairs` pairs, so that the inner loop has a fixed length.
template <std::size_t Pairs>
BlockSummary summarise(const cv::Mat& image, const BlockGrid& grid,
                       const std::vector<ChannelPair>& pairs, const std::vector<float>& inverse) {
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
    BlockSummary summary{cv::Mat(grid.blocks, CV_32FC3), cv::Mat(grid.blocks, CV_32FC2)};
    std::vector<Block> row_blocks(static_cast<std::size_t>(grid.blocks.width));
    for (int block_y = 0; block_y < grid.blocks.height; ++block_y) {
        const auto [top, bottom] = grid.row(block_y);
        for (Block& block : row_blocks) {
            block = {};
            std::fill(std::begin(block.least), std::end(block.least), 255);
            std::fill(std::begin(block.most), std::end(block.most), -255);
        }
        for (int y = top; y < bottom; ++y) {
            const uchar* row = image.ptr<uchar>(y);
            for_each_block(
                grid.blocks.width, grid.pixels.width, [&](int index, int left, int right) {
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
        auto* out = summary.means.ptr<cv::Vec3f>(block_y);
        auto* range = summary.extremes.ptr<cv::Vec2f>(block_y);
        for_each_block(grid.blocks.width, grid.pixels.width, [&](int index, int left, int right) {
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
