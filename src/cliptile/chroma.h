// Background removal: the third stage of a conversion, which keys every frame as keying.h says.
// It includes keying.h, so its users also see how one frame is keyed.
#pragma once

#include <filesystem>

#include "cliptile/config.h"
#include "cliptile/keying.h"
#include "cliptile/stage.h"

namespace cliptile {

// Makes the background of every frame in `frame_paths` transparent and writes the results to
// `alpha_dir` as 8-bit BGRA PNG files 0001.png, 0002.png, ... in input order, after deleting the
// PNG files already there. Each frame is keyed by remove_background with key_settings_of(config);
// with MatteMethod::fine, the screen colour is found once, before any frame is keyed, from the
// frames that screen_sample_positions picks (screen_colour_for), and logged, and each frame is
// keyed with the frames before and after it in `frame_paths` as its neighbours
// (fine::steadying_frames; each file is read once for all the frames that use it). Reports progress
// on the 1st and every 10th frame, and on every frame with the AI remover, which takes seconds per
// frame. Returns the written files in order. With aids, the frames are keyed and encoded on the
// writer's threads, and each one's body is remembered for normalization.
FrameList chroma_key_frames(const FrameList& frame_paths, const std::filesystem::path& alpha_dir,
                            const ConvertConfig& config, const ProgressCallback& progress,
                            const LogCallback& log, const StageAids& aids = {});

}  // namespace cliptile
