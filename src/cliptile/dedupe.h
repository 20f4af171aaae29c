// Near-duplicate removal: the second stage of a conversion.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

#include "cliptile/config.h"
#include "cliptile/stage.h"

namespace cliptile {

// Similarity of two perceptual hashes of the same size: 1 - differing bits / all bits, so 1.0 for
// identical hashes. The bit count is taken from `current_hash`.
double _similarity(const cv::Mat& current_hash, const cv::Mat& previous_hash);

// With `enabled`, writes to `clean_dir` every frame whose similarity to the last frame kept is
// below `threshold` (the first frame is always kept), as 0001.png, 0002.png, ... without gaps;
// fails with RuntimeFailure when nothing is kept, which only an empty input gives. Without
// `enabled`, writes every frame. Either way a written frame holds the input's pixels in the
// input's own format. Old PNG files in `clean_dir` are deleted first. Reports progress on the 1st
// and every 10th input frame. Returns the written files in order.
//
// With aids, a frame whose hash the sampler remembered is not decoded, and is kept by copying its
// file, which holds the same bytes that writing its pixels again would give.
FrameList remove_duplicate_frames(const FrameList& frame_paths,
                                  const std::filesystem::path& clean_dir, bool enabled,
                                  double threshold, const ProgressCallback& progress,
                                  const LogCallback& log, const StageAids& aids = {});

}  // namespace cliptile
