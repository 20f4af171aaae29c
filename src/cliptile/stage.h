// What every stage of a conversion shares: the list of frames one stage hands the next, and the
// help a pipeline gives its stages.
#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include <opencv2/core.hpp>

namespace cliptile {

class FrameMemo;

// The PNG files of one stage in frame order.
using FrameList = std::vector<std::filesystem::path>;

// The help a pipeline gives its stages; a stage given none does the same work the plain way, one
// frame after the other on the calling thread. Either way it writes the same files, logs the same
// lines and reports the same progress, and fails the same way leaving the same files.
struct StageAids {
    // What the stages before learned about their frames, so that a stage need not decode them
    // again; used on the run's thread only.
    FrameMemo* memo = nullptr;
    // Threads that make and encode a stage's frames while the stage goes on (FrameWriter).
    int threads = 0;
    // Asks the stage to stop at its next frame; a stage given none runs to its end.
    std::stop_token stop;
};

// How a stop reaches a stage: it is checked before each frame a stage reads (read_stage_frame)
// and before each frame it writes (FrameWriter, whose every frame goes through one check), so a
// stage cannot forget it. A stopped stage fails with CancelledError; the files it wrote stay,
// whole, and no further frame is begun.

// Fails with CancelledError when a stop was asked for through `stop`.
void check_stop(const std::stop_token& stop);

// The stage's input frame at `path` as 8-bit BGRA (open_rgba), once check_stop(aids.stop) has
// passed.
cv::Mat read_stage_frame(const StageAids& aids, const std::filesystem::path& path);

}  // namespace cliptile
