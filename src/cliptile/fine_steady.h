// The fine keyer's view of a frame steadied in time: where the picture stands still, the frames
// before and after it show the same colours under fresh noise, and their mean measures each
// pixel's share of screen with less of that noise, so a still outline does not flicker from frame
// to frame. Where anything moves, the frame is left as it is.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace cliptile::fine {

// A pixel's difference from a neighbour's (the largest over its three colour channels) counts as
// noise up to STILL_NOISE_FACTOR times the typical difference between the frames, and as motion
// from twice that: between the two the neighbour's weight falls in a straight line to none.
inline constexpr int STILL_NOISE_FACTOR = 2;
// The typical difference is the median over a sparse grid of pixels (every STILL_SAMPLE_STEP-th
// of every STILL_SAMPLE_STEP-th row), the larger of the neighbours', taken as at least
// STILL_MIN_NOISE so that a clean frame still averages away its last levels of noise, and at most
// STILL_MAX_NOISE so that a frame that is mostly motion (a close-up) leaves every edge of any
// contrast alone.
inline constexpr int STILL_SAMPLE_STEP = 8;
inline constexpr int STILL_MIN_NOISE = 2;
inline constexpr int STILL_MAX_NOISE = 8;

// The weights are whole 64ths, a still neighbour's an equal share with the frame's own: beyond
// this many neighbours the shares would grow too coarse, and further ones are passed over.
inline constexpr std::size_t STILL_MAX_NEIGHBOURS = 7;

// A clip's frame is steadied against up to this many frames each way: each further one takes the
// flicker of a still outline down (on a still figure over a noisy screen, 0.13, 0.11 and 0.10 of a
// step a frame with one, two and three each way), leaves what moves alone, and costs a pass over
// the frame (at 1080p, three each way made the keyer a quarter slower than one).
inline constexpr std::size_t STILL_FRAMES_EACH_WAY = 2;

// The frames that frame `at` (from 0) of a clip of `count` is steadied against: up to
// STILL_FRAMES_EACH_WAY each way, within the clip, the nearest first. The rule is symmetric: frame
// a is among b's exactly when b is among a's, so a frame is used by as many others as it uses.
std::vector<std::size_t> steadying_frames(std::size_t at, std::size_t count);

// The BGRA `frame` with each pixel's colour the weighted mean of its own and those of the same
// pixel in `neighbours` (BGRA frames of the same clip before and after it; any of another
// size or type, and any past the first STILL_MAX_NEIGHBOURS, is passed over): a neighbour where
// the pixel stands still weighs as much as the frame, one where it moves nothing, and the frame
// keeps whatever weight its neighbours do not take (STILL_NOISE_FACTOR). Alpha is the frame's
// own. Without neighbours, the frame itself.
cv::Mat steadied_frame(const cv::Mat& frame, const std::vector<cv::Mat>& neighbours);

}  // namespace cliptile::fine
