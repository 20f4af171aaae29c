// The fine keyer, part 5 of 5: the refinements of the alpha worked out near the edges (a guided
// filter against the brightness, the removal of specks and holes) and the keyed frame made from
// it, with the screen's part taken out of the colour of what stays partly transparent.
#pragma once

#include <algorithm>

#include <opencv2/core.hpp>

#include "cliptile/fine_mixture.h"
#include "cliptile/fine_models.h"

namespace cliptile::fine {

// Feather up to this fits alpha in windows of 3 x 3 pixels, more in windows of 5 x 5 (radius
// BLOCK / 2, the largest that keeps the windows of the changed blocks within the fitted ones): a
// larger window smooths an edge over more pixels and follows the brightness less closely.
inline constexpr int SMALL_WINDOW_FEATHER = 2;
// The guided filter's regularisation, in squared brightness units of 0..1: the larger, the more
// a window with little brightness contrast is smoothed (its alpha fitted by its mean) rather than
// made to follow the brightness.
inline constexpr double GUIDE_EPSILON = 1e-3;
// The guided filter's fit spreads an edge over its windows, and video's half-resolution chroma has
// spread it already: with feather, alpha is steepened back when the frame is made, so that up to
// FEATHER_FLOOR it shows as 0 (or a little more, FEATHER_FLOOR_CHROMA), from 1 - FEATHER_SHOULDER
// as 1, and linearly between. The shoulder is the wider because the spread lowers the pixels just
// inside a figure's outline more than it raises those outside. Larger values narrow soft edges
// further and clear more of a faint strand; smaller leave a lighter seam inside the outline and a
// halo outside.
inline constexpr float FEATHER_FLOOR = 0.07F;
inline constexpr float FEATHER_SHOULDER = 0.16F;
// Where the foreground nearby differs from the screen too little in brightness to guide the
// filter (brightness_weight 0, fine_mixture.h), the edge is the half-resolution chroma's alone and
// spreads the more: its floor is FEATHER_FLOOR_CHROMA, moving to FEATHER_FLOOR as brightness takes
// over. Higher clears more of a faint strand of such a colour.
inline constexpr float FEATHER_FLOOR_CHROMA = 0.12F;
// Steepening restores an edge that crosses from clear to opaque within a few pixels. Where alpha
// stays partial over a wider area (haze, smoke, a motion-blurred limb, a veil), the alpha measured
// is what the frame shows, and steepening would turn a haze of 0.8 opaque. So a pixel is steepened
// by how far the range of alpha (largest less least) over the blocks within PLATEAU_REACH of its
// own rises above PLATEAU_RANGE: fully where both clear and opaque lie that near, not at all where
// the range is PLATEAU_RANGE or less. What is not steepened keeps its alpha, but is cleared below
// FAINT_ALPHA and ramped up to twice it, which keeps the video's noise over the screen beside a
// haze clear. A wider reach or a lower range steepens more, a haze's edge and a broad blur among
// it; a narrower reach or a higher range leaves more of the edges themselves spread.
inline constexpr int PLATEAU_REACH = 2;  // blocks each way
inline constexpr float PLATEAU_RANGE = 0.7F;
inline constexpr float FAINT_ALPHA = 0.035F;
// Mixed colours are divided by their alpha down to this one: below it the division would mostly
// enlarge noise; lower restores fainter edges' colour more fully.
inline constexpr float UNMIX_MIN_ALPHA = 0.3F;

// With `feather` > 0, refines `edges.alpha` in the changed blocks by a guided filter against the
// brightness: in each window (SMALL_WINDOW_FEATHER) alpha is fitted as a linear function of the
// brightness, and each pixel takes the mean of its windows' fits. Beyond the changed blocks every
// window lies in sure blocks of one kind and would fit their constant alpha exactly. Then each
// pixel of the changed blocks takes the mean of its alpha and the alpha a pixel away each way
// along the edge (across alpha's gradient): an outline is smooth along its length, so this takes
// out noise the fit leaves without widening the edge. Marks the planes `steepened`
// (FEATHER_FLOOR) when it refines them.
void refine_with_guide(EdgePlanes& edges, int feather);

// With `edge_fix` e > 0, sets opaque specks (pixels that round to above 0 in 8 bits, connected to
// fewer than (2 e + 1)^2 others) in `edges.alpha` to 0 and transparent holes (below 255, likewise)
// to 1. Both can only lie in the changed blocks, so each group of those is searched in its
// rectangle and one block more; a region that touches that rectangle's border may reach beyond it
// and is kept. Thin strands are kept whole, since only a region's size counts.
void remove_specks_and_holes(EdgePlanes& edges, int edge_fix);

// `alpha` (0..1) steepened at an edge whose brightness weighs `brightness` (brightness_weight): 0
// up to its floor (FEATHER_FLOOR_CHROMA to FEATHER_FLOOR), 1 from 1 - FEATHER_SHOULDER, linear
// between.
inline float steepened_alpha(float alpha, float brightness) {
    const float floor = FEATHER_FLOOR_CHROMA + (FEATHER_FLOOR - FEATHER_FLOOR_CHROMA) * brightness;
    return std::clamp((alpha - floor) / (1.0F - floor - FEATHER_SHOULDER), 0.0F, 1.0F);
}

// `alpha` (0..1) as a pixel shows it where the alpha within PLATEAU_REACH ranges over `range`:
// steepened (steepened_alpha, with `brightness`) as far as the range exceeds PLATEAU_RANGE, and
// otherwise kept, cleared below FAINT_ALPHA and ramped up to twice it.
inline float shown_alpha(float alpha, float brightness, float range) {
    const float steep = std::clamp((range - PLATEAU_RANGE) / (1.0F - PLATEAU_RANGE), 0.0F, 1.0F);
    const float kept = alpha * std::clamp((alpha - FAINT_ALPHA) / FAINT_ALPHA, 0.0F, 1.0F);
    return steep * steepened_alpha(alpha, brightness) + (1 - steep) * kept;
}

// The keyed frame: a copy of the BGRA `image` whose alpha is at most the pixel's own and, in 8
// bits (rounded), 0 on the sure screen, the pixel's own on the sure foreground and `edges.alpha`
// in the changed blocks, steepened at edges when the planes say so (shown_alpha, with the
// brightness weight of the screen and the foreground nearby at the pixel's place, and the range
// sampled bilinearly from the blocks'). A pixel that is a mixture (its alpha before steepening
// below 1) and is not left transparent gets the foreground's colour back: the screen's part (the
// local screen) taken out of its colour within 0..255 by its alpha before steepening
// (UNMIX_MIN_ALPHA), and what remains of the screen's strongest channel above the other two cut
// to the larger of them.
cv::Mat compose(const cv::Mat& image, const FrameModels& frame, const EdgePlanes& edges);

}  // namespace cliptile::fine
