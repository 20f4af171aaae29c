// The fine keyer: a colour-difference matte against the screen's own colour, which it can find in
// the clip, with a smooth model of an unevenly lit screen, the foreground's colour taken from
// nearby to resolve soft edges, the edges refined against the full-resolution brightness, and the
// screen's tint taken out of what stays partly transparent. Its parts, to read in this order:
// fine_share.h, fine_blocks.h, fine_models.h, fine_mixture.h and fine_refine.h (namespace
// cliptile::fine); fine_matte.cpp runs them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"

namespace cliptile {

// The finder looks at frames shrunk to at most this width: more pixels find the colour no better
// on a screen that fills much of the frame, and take longer.
inline constexpr int FINDER_WIDTH = 160;

// The colour of the screen behind the clip's frames (8-bit BGR or BGRA), found from the frames
// themselves: among the pixels whose key channel (green, or blue for BackgroundMode::blue)
// clearly exceeds both others, the more saturated half, and of those the median of each channel.
// Pixels of any other hue take no part, so a character covering most of the frame changes little.
// Each frame wider than FINDER_WIDTH is first shrunk to that width (INTER_AREA). When no pixel has
// the key's hue, the pure key colour (0, 255, 0) or (0, 0, 255). A conversion hands it the
// samples of keying.h (screen_colour_for).
RgbColor find_screen_colour(const std::vector<cv::Mat>& frames, BackgroundMode mode);

// A copy of the BGRA `image` with a new alpha channel, keyed against a screen of about
// `screen_rgb`:
//  - every ordered pair of channels (a, b) on which the screen clearly differs (a over b)
//    measures how much screen a pixel holds: (pixel a - pixel b) / (screen a - screen b); the
//    least of these is the screen's share, so a foreground colour that breaks any of the screen's
//    orders stays opaque;
//  - the screen's colour is modelled locally, from the screen visible around each place, so a
//    darker corner keys like the centre;
//  - the share maps to alpha between two clip points that `tolerance` moves apart from the middle
//    (0 keeps everything but pure screen; 75 clips the lowest and highest 15 %); from 250 on they
//    meet at 0.5, and a share below it is opaque, at or above it transparent;
//  - the frame is sorted in blocks of 4 x 4 pixels: a block that is surely screen or surely
//    foreground, as is every block round it, is 0 or 1 whole, and only the others are worked out
//    pixel by pixel;
//  - there, a pixel that lies between the screen and the foreground's own colour (the opaque
//    pixels nearby, or else one of the frame's main opaque colours, when its step from the
//    screen points along the line to it) takes its place on that line as alpha, as far as it
//    lies near the line, and where the two differ in brightness its brightness decides, which
//    follows the full-resolution luma rather than the half-resolution chroma of compressed video;
//  - with `feather` f > 0, alpha is refined by a guided filter against the brightness, with
//    windows of 3 x 3 pixels for f up to 2 and 5 x 5 beyond, averaged along the edge over a
//    pixel each way, and then steepened (7 % and below
//    shows as 0, or up to 12 % where the foreground differs little from the screen in
//    brightness; 84 % and above as 1), which narrows the edge the filter and video's chroma
//    spread back towards the frame's own; where alpha stays partial over more than an edge's
//    width (a haze, smoke, a blur: clear and opaque not both within two blocks), it keeps the
//    alpha measured, with only its faintest values cleared;
//  - with `edge_fix` e > 0, opaque specks and transparent holes smaller than a square of side
//    2 e + 1 are removed, without thinning fine strands;
//  - a pixel that is a mixture and not left transparent gets the foreground's colour back: the
//    screen's part (by its alpha before steepening) is taken out of its colour, within 0..255, and
//    what remains of the screen's strongest channel above the other two is cut to the larger of
//    them. Opaque and transparent pixels keep their colour.
// Every share and alpha is measured on the image steadied against `neighbours`, the clip's frames
// before and after it (fine::steadying_frames, fine::steadied_frame), so that a still outline keeps
// its alpha from frame to frame; the colours are the image's own. Pixels keep at most their own
// alpha. A screen colour without a clearly strongest channel (grey) leaves nothing to measure: such
// a screen is keyed as _apply_chroma_key keys it. Safe to call on any thread.
cv::Mat _apply_fine_key(const cv::Mat& image, RgbColor screen_rgb, int tolerance, int feather,
                        int edge_fix, const std::vector<cv::Mat>& neighbours = {});

}  // namespace cliptile
