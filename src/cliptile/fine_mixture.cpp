// The fine keyer, part 4 of 5 (fine_mixture.h): a pixel's share against the local screen, its
// place on a line from the screen to a foreground colour, and the planes near the edges.
#include "cliptile/fine_mixture.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

namespace cliptile::fine {

namespace {

// A pixel's place on the line from the screen to a foreground colour `fore`: 0 at the screen,
// 1 at the foreground, and how much that place counts (`fit`, above 0, LineFit).
struct Mixture {
    float between;
    cv::Vec3f fore;
    float fit;
};

// The place on the line from the screen `back` to `fore` of the pixel at `offset` from `back`, as
// `fit` weighs it, unless the line is shorter than FOREGROUND_MIN_DISTANCE, the place (0..1) lies
// no further out than `beyond`, the place counts for nothing, or the pixel lies further from the
// line than `most_sine` of its own distance from the screen (1 lets its step from the screen point
// anywhere).
std::optional<Mixture> on_line(const cv::Vec3f& offset, const cv::Vec3f& back,
                               const cv::Vec3f& fore, LineFit fit, float most_sine = 1.0F,
                               float beyond = -1.0F) {
    const cv::Vec3f span = fore - back;
    const float length = span.dot(span);  // squared, as the distance below
    if (length < FOREGROUND_MIN_DISTANCE * FOREGROUND_MIN_DISTANCE) {
        return std::nullopt;
    }
    const float between = offset.dot(span) / length;
    if (std::clamp(between, 0.0F, 1.0F) <= beyond) {
        return std::nullopt;
    }
    const cv::Vec3f aside = offset - span * between;
    const float off_line = aside.dot(aside);
    if (off_line >= fit.none * fit.none * length ||
        off_line > most_sine * most_sine * offset.dot(offset)) {
        return std::nullopt;
    }
    const float counts = off_line <= fit.full * fit.full * length
                             ? 1.0F
                             : (fit.none - std::sqrt(off_line / length)) / (fit.none - fit.full);
    return Mixture{std::clamp(between, 0.0F, 1.0F), fore, counts};
}

// The share of screen in `colour` (BGR) against the local screen at the model's place `cell`.
float local_share(const FrameModels& frame, const cv::Vec3f& colour, const Sampler::Place& cell) {
    float least = 0;
    for (std::size_t i = 0; i < frame.pairs.size(); ++i) {
        const ChannelPair pair = frame.pairs[i];
        const float share = (colour[pair.first] - colour[pair.second]) *
                            cell.sample<float>(frame.screen.inverses[i]);
        least = i == 0 ? share : std::min(least, share);
    }
    return least;
}

// The alpha of a pixel `colour` that lies on the line from the screen `back` to the foreground
// nearby (`near`): its place on the line, or where the two differ enough in brightness, mostly
// its brightness between theirs.
float alpha_on_near_line(const cv::Vec3f& colour, const cv::Vec3f& back, const Mixture& near,
                         float share_alpha) {
    const float luma_back = back.dot(LUMA);
    const float luma_span = near.fore.dot(LUMA) - luma_back;
    const float luma_weight = brightness_weight(back, near.fore);
    if (luma_weight > 0) {
        const float luma = std::clamp((colour.dot(LUMA) - luma_back) / luma_span, 0.0F, 1.0F);
        return luma_weight * luma + (1 - luma_weight) * near.between;
    }
    return std::min(share_alpha, near.between);
}

// The alpha `alpha` (from the share of screen) of a pixel at `offset` from the screen `back`,
// capped by its place on the line to one of the frame's main colours, as far as that place counts.
float palette_alpha(const FrameModels& frame, const cv::Vec3f& offset, const cv::Vec3f& back,
                    float alpha) {
    std::optional<Mixture> found;
    for (const cv::Vec3f& fore : frame.foreground.palette) {
        if (const std::optional<Mixture> tried =
                on_line(offset, back, fore, PALETTE_FIT, PALETTE_OFF_LINE_SINE,
                        found ? found->between : -1.0F)) {
            found = tried;
        }
    }
    if (!found) {
        return alpha;
    }
    return found->fit * std::min(alpha, found->between) + (1 - found->fit) * alpha;
}

// The alpha of one pixel `colour` (BGR) of a block that is not sure, at the model's place `cell`
// and the blocks' place `block` (see mix_edges).
float mixture_alpha(const FrameModels& frame, const cv::Vec3f& colour, const Sampler::Place& cell,
                    const Sampler::Place& block) {
    const float alpha = frame.clip.alpha(local_share(frame, colour, cell));
    if (alpha <= 0.0F) {
        return alpha;
    }
    const cv::Vec3f back = block.sample<cv::Vec3f>(frame.screen.blocks);
    const cv::Vec3f offset = colour - back;
    float near_alpha = 0.0F;
    float near_fit = 0.0F;
    if (const std::optional<cv::Vec3f> fore = foreground_near(frame, block)) {
        if (const std::optional<Mixture> near = on_line(offset, back, *fore, NEAR_FIT)) {
            near_alpha = alpha_on_near_line(colour, back, *near, alpha);
            near_fit = near->fit;
            if (near_fit >= 1.0F) {
                return near_alpha;
            }
        }
    }
    return near_fit * near_alpha + (1 - near_fit) * palette_alpha(frame, offset, back, alpha);
}

// Gives every pixel of the planes its block's sure value, 1 on sure foreground and else 0; the
// unsure blocks' pixels are worked out after. The speck search reads the sure blocks round the
// fitted ones too.
void fill_sure_values(EdgePlanes& edges, const cv::Mat& sure_opaque) {
    const cv::Mat opaque = sure_opaque(edges.blocks);
    const BlockGrid& grid = edges.grid;
    for_each_block(grid.blocks.height, grid.pixels.height, [&](int block_y, int top, int bottom) {
        const uchar* marks = opaque.ptr<uchar>(block_y);
        for (int y = top; y < bottom; ++y) {
            float* out = edges.alpha.ptr<float>(y);
            for_each_block(grid.blocks.width, grid.pixels.width,
                           [&](int block_x, int left, int right) {
                               std::fill(out + left, out + right, marks[block_x] ? 1.0F : 0.0F);
                           });
        }
    });
}

}  // namespace

float brightness_weight(const cv::Vec3f& screen, const cv::Vec3f& fore) {
    const float difference = std::abs(fore.dot(LUMA) - screen.dot(LUMA));
    return std::clamp((difference - LUMA_MIN) / LUMA_RAMP, 0.0F, 1.0F);
}

std::optional<cv::Vec3f> foreground_near(const FrameModels& frame, const Sampler::Place& block) {
    if (block.sample<float>(frame.foreground.support) < FOREGROUND_MIN_SUPPORT) {
        return std::nullopt;
    }
    return block.sample<cv::Vec3f>(frame.foreground.near);
}

EdgePlanes mix_edges(const cv::Mat& image, const FrameModels& frame) {
    EdgePlanes edges;
    const cv::Mat unsure = ~(frame.sort.sure_screen | frame.sort.sure_opaque);
    cv::Mat fitted;
    cv::dilate(unsure, edges.changed, cv::Mat());
    cv::dilate(edges.changed, fitted, cv::Mat());
    edges.blocks = cv::boundingRect(fitted);
    edges.area = frame.grid.pixels_of(edges.blocks);
    if (edges.area.empty()) {
        return edges;
    }
    edges.grid = frame.grid.part(edges.blocks);
    edges.local_changed = edges.changed(edges.blocks);
    edges.local_fitted = fitted(edges.blocks);
    edges.alpha.create(edges.area.size(), CV_32F);
    edges.guide.create(edges.area.size(), CV_32F);

    fill_sure_values(edges, frame.sort.sure_opaque);
    // The brightness of every pixel of the fitted blocks, and the alpha of those of unsure ones.
    const Sampler at_blocks(frame.grid.pixels, frame.grid.blocks);
    const Sampler at_cells(frame.grid.pixels, frame.screen.cells.size());
    const cv::Mat& sure_screen = frame.sort.sure_screen;
    const cv::Mat& sure_opaque = frame.sort.sure_opaque;
    for_each_pixel_in(edges.local_fitted, edges.grid, [&](int x, int y) {
        const int frame_x = x + edges.area.x;
        const int frame_y = y + edges.area.y;
        const uchar* pixel = image.ptr<uchar>(frame_y) + 4 * frame_x;
        const cv::Vec3f colour(pixel[0], pixel[1], pixel[2]);
        edges.guide.at<float>(y, x) = colour.dot(LUMA) / 255.0F;
        const int block_x = frame.grid.block_x(frame_x);
        const int block_y = frame.grid.block_y(frame_y);
        if (!sure_opaque.at<uchar>(block_y, block_x) && !sure_screen.at<uchar>(block_y, block_x)) {
            edges.alpha.at<float>(y, x) = mixture_alpha(
                frame, colour, at_cells.place(frame_x, frame_y), at_blocks.place(frame_x, frame_y));
        }
    });
    return edges;
}

}  // namespace cliptile::fine
