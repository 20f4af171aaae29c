// The fine keyer, part 3 of 5: the screen as it is lit around each place, the blocks sorted by it
// into sure screen, sure foreground and unsure, and the foreground's own colour near each place.
// Also FrameModels, what the keyer has learned of a frame before it works out any pixel, which
// the later steps share.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/fine_blocks.h"
#include "cliptile/fine_share.h"

namespace cliptile::fine {

// A block holding at least this share of screen (against the screen's overall colour) counts as
// visible screen for the screen model: lower lets the model follow darker corners, but lets the
// mixed blocks of soft edges pull it towards the foreground's colour.
inline constexpr float VISIBLE_SCREEN_SHARE = 0.6F;
// The screen model is made at 1 / SCREEN_MODEL_STEP of the frame's size and smoothed over
// SCREEN_MODEL_SIGMA of its cells: finer follows uneven light more closely, and lets a smaller
// patch of stray screen-coloured pixels set the screen behind the foreground.
inline constexpr int SCREEN_MODEL_STEP = 16;
inline constexpr double SCREEN_MODEL_SIGMA = 2.0;
// The weight of the screen's overall colour in the model against the visible screen nearby (whose
// weight is the smoothed share of visible blocks, up to 1): where little screen is visible, the
// model falls back to the overall colour. Higher makes the model ignore uneven light; lower lets a
// few visible blocks behind a large figure decide alone.
inline constexpr float SCREEN_MODEL_PRIOR = 0.05F;

// A block is surely screen when its share against the local screen lies SURE_MARGIN beyond the
// clear point, and so is every block round it; likewise surely opaque below the opaque point.
// Sure blocks are 0 or 1 whole; the others are worked out pixel by pixel. A wider margin works
// out more blocks (slower, and pixels just inside a clip point may get a mixture's alpha), a
// narrower one lets noise make an edge block sure.
inline constexpr float SURE_MARGIN = 0.05F;
// Nor is a block sure when one of its pixels lies this far on the other side of the clip point:
// a hole of screen a pixel or two wide in the foreground, or a faint strand over the screen. Lower
// catches fainter strays, and leaves more blocks of noisy screen to work out.
inline constexpr float STRAY_SHARE = 0.25F;

// The foreground's colour near an edge is the mean of the opaque blocks within about this many
// blocks (a Gaussian's sigma): wider finds a colour for edges further from any opaque block, but
// mixes the colours of neighbouring parts of the figure.
inline constexpr double FOREGROUND_SIGMA = 1.5;
// The weight of black in that mean, only so that it stays defined where no opaque block lies near
// (where too little support rejects it, fine_mixture.h); larger would darken it near few blocks.
inline constexpr float FOREGROUND_PRIOR_WEIGHT = 1e-6F;
// Where the foreground's colour is not known nearby, the pixel is tried against the main colours
// of the frame's opaque blocks: the fullest cells of a histogram of PALETTE_CELLS per channel, at
// most PALETTE_SIZE of them, each holding at least 1 / PALETTE_MIN_SHARE_INVERSE of the blocks.
// More colours explain more mixtures, and more of them wrongly.
inline constexpr int PALETTE_CELLS = 8;
inline constexpr std::size_t PALETTE_SIZE = 8;
inline constexpr int PALETTE_MIN_SHARE_INVERSE = 200;

// The screen as lit around each place: the mean colour of the visible screen nearby.
struct ScreenModel {
    // CV_32FC3: the screen's BGR per cell, reduced(frame, SCREEN_MODEL_STEP) cells.
    cv::Mat cells;
    // CV_32FC3: the same per block of the frame's grid (bilinear from the cells).
    cv::Mat blocks;
    // Per pair, CV_32F per cell: the inverse of the screen's difference (fill_inverse_contrasts).
    std::vector<cv::Mat> inverses;
};

// The frame's blocks sorted against the local screen, each map one value per block.
struct BlockSort {
    // CV_32F: the share of screen of the block's mean colour against the local screen.
    cv::Mat share;
    // CV_8U, 255 or 0: surely screen, and surely opaque (each with every block round it).
    cv::Mat sure_screen;
    cv::Mat sure_opaque;
};

// The foreground's own colour near each block.
struct ForegroundModel {
    // CV_32FC3: the mean colour of the opaque blocks nearby, per block.
    cv::Mat near;
    // CV_32F: how much opaque block that mean rests on (the smoothed share of opaque blocks).
    cv::Mat support;
    // The frame's main opaque colours (BGR), fullest first.
    std::vector<cv::Vec3f> palette;
};

// What the keyer has learned of a frame before it works out any pixel, filled in this order by
// the steps of _apply_fine_key; each step reads only what the steps before it filled in.
struct FrameModels {
    // The screen colour given (BGR), its pairs (not empty), their inverse differences, and the
    // clip points of the tolerance (part 1).
    cv::Vec3f screen_bgr;
    std::vector<ChannelPair> pairs;
    std::vector<float> uniform;
    ClipPoints clip;
    // The frame's grid and its blocks (part 2).
    BlockGrid grid;
    BlockSummary blocks;
    // The models (part 3): model_screen, sort_blocks, model_foreground.
    ScreenModel screen;
    BlockSort sort;
    ForegroundModel foreground;
};

// The screen as lit around each place: the mean colour of the blocks that are visible screen
// (VISIBLE_SCREEN_SHARE against the overall screen), made per cell and smoothed, leaning on the
// overall screen where few are near (SCREEN_MODEL_PRIOR). Reads parts 1 and 2.
ScreenModel model_screen(const FrameModels& frame);

// The blocks sorted by their share against the local screen (SURE_MARGIN, STRAY_SHARE). Reads
// parts 1 and 2 and the screen model.
BlockSort sort_blocks(const FrameModels& frame);

// The foreground's colour near each block: the mean of the blocks at or below the opaque clip
// point (after an erosion, which drops those next to an edge) within about FOREGROUND_SIGMA
// blocks, and the frame's main colours among them. Reads the blocks, the clip points and the sort.
ForegroundModel model_foreground(const FrameModels& frame);

}  // namespace cliptile::fine
