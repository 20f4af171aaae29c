// The fine keyer, part 4 of 5: the alpha of every pixel near an edge (in a block that is not
// sure), from its share of screen against the local screen and its place between the screen and
// the foreground's colour, with the planes the refinement works on.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "cliptile/fine_blocks.h"
#include "cliptile/fine_models.h"

namespace cliptile::fine {

// The foreground's colour nearby is trusted where at least this much of its neighbourhood was
// opaque (ForegroundModel::support): lower trusts a colour made of fewer, further blocks.
inline constexpr float FOREGROUND_MIN_SUPPORT = 0.05F;
// A foreground colour closer than this to the screen (RGB distance) makes no line to place a
// pixel on: the place on a short line is mostly noise.
inline constexpr float FOREGROUND_MIN_DISTANCE = 40.0F;
// How much a pixel's place on a line from the screen to a foreground colour counts, by its
// distance from the line as a share of the line's length: fully up to `full`, not at all from
// `none`, linearly between.
struct LineFit {
    float full;
    float none;
};
// A pixel counts as a mixture of the screen and the foreground nearby by how near it lies to the
// line between them; what the frame's main colours say makes up the rest. Wider takes pixels of
// other colours (a strand of another colour, a second part of the figure) for mixtures of this
// one; a sharp limit lets the video's noise switch a pixel of a still soft edge from one estimate
// to the other from frame to frame, which flickers.
inline constexpr LineFit NEAR_FIT{0.075F, 0.225F};
// Against the frame's main colours, tried where the nearby colour does not fit fully, a pixel's
// place on a line caps its alpha by how near it lies: fully on the line, not at all a line's
// length away. Of the colours it fits, the one that places it furthest out is taken.
inline constexpr LineFit PALETTE_FIT{0.05F, 1.0F};
// On a line to a main colour, a pixel's step from the screen must also point along the line: its
// distance from the line is at most PALETTE_OFF_LINE_SINE of its distance from the screen (about
// the sine of 45 degrees). A share of the line's length alone admits pixels far off a long line,
// so that an opaque grey beside the screen, on the way from it to a white, was taken for a faint
// mixture of the white. Lower also turns away true mixtures that the video's noise moves off the
// line, near the screen most, and a pixel at an edge whose half-resolution chroma is mixed but
// whose brightness is the screen's, which lies off the line in just that way. The line to the
// foreground nearby needs no such check: its colour is the pixel's neighbours'.
inline constexpr float PALETTE_OFF_LINE_SINE = 0.7F;
// Brightness carries edges at full resolution where video's chroma has half: where the foreground
// nearby differs from the screen in brightness by more than LUMA_MIN (0..255), trusted fully
// LUMA_RAMP later, the pixel's brightness between the two gives alpha. A lower LUMA_MIN or a
// shorter ramp follows brightness on fainter contrasts, where noise, shading and a foreground
// colour taken from the wrong part of a figure move it more: on real edges that cost more than
// the sharper brightness gave.
inline const cv::Vec3f LUMA(0.114F, 0.587F, 0.299F);  // BGR weights of Rec. 601 luma
inline constexpr float LUMA_MIN = 35.0F;
inline constexpr float LUMA_RAMP = 80.0F;

// How much brightness decides the alpha of a mixture of the screen `screen` and the foreground
// colour `fore` (BGR): 0 up to a difference in brightness of LUMA_MIN, 1 from LUMA_MIN +
// LUMA_RAMP, linearly between.
float brightness_weight(const cv::Vec3f& screen, const cv::Vec3f& fore);

// The foreground's colour nearby at the blocks' place `block`, where enough of its neighbourhood
// is opaque to trust it (FOREGROUND_MIN_SUPPORT).
std::optional<cv::Vec3f> foreground_near(const FrameModels& frame, const Sampler::Place& block);

// The planes of alpha and brightness, which cover only the blocks near unsure ones. The pixels of
// unsure blocks have their own alpha, the refinements change the pixels of the blocks in
// `changed` (within a block of an unsure one) and read those of the blocks in `fitted` (a block
// further); every other block is sure and holds 0 or 1.
struct EdgePlanes {
    // CV_8U per block of the frame's grid, 255 or 0.
    cv::Mat changed;
    // The bounding rectangle of the fitted blocks, and its pixels (`area`); empty when every
    // block is sure and nothing is far from its neighbours.
    cv::Rect blocks;
    cv::Rect area;
    // The grid of `blocks` over `area`, and the changed and fitted blocks in it (views).
    BlockGrid grid;
    cv::Mat local_changed;
    cv::Mat local_fitted;
    // CV_32F over `area`: alpha (0..1) at every pixel, the sure blocks' 0 or 1 included, and the
    // brightness (0..1) at the pixels of the fitted blocks.
    cv::Mat alpha;
    cv::Mat guide;
    // Whether the frame shows `alpha` steepened (refine_with_guide, fine_refine.h).
    bool steepened = false;
};

// The planes of the BGRA `image` keyed with `frame` (all parts filled in). A pixel of an unsure
// block starts from its share of screen against the local screen, between the clip points; as
// near as it lies to the line between the local screen and the foreground's colour nearby
// (NEAR_FIT), its place on that line gives alpha instead (blended with its brightness between
// theirs where they differ in brightness, LUMA_MIN, and otherwise capped by the first); for the
// rest, the furthest out of its places on the lines to the frame's main colours caps it, as near
// as it lies to that line (PALETTE_FIT, PALETTE_OFF_LINE_SINE).
EdgePlanes mix_edges(const cv::Mat& image, const FrameModels& frame);

}  // namespace cliptile::fine
