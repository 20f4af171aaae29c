// What every stage of a conversion shares: the list of frames one stage hands the next, and the
// help a pipeline gives its stages.
#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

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
    // Asks the stage to stop at its next frame (check_stop); a stage given none runs to its end.
    std::stop_token stop;
};

// Fails with CancelledError when a stop was asked for through `stop`. Stages call it before each
// frame: the files they wrote stay, whole, and no further frame is begun.
void check_stop(const std::stop_token& stop);

}  // namespace cliptile
