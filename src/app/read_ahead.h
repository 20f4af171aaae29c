// The input preview's decoder during playback: on a thread of its own, with a frame reader of its
// own, it reads the frame that the next playback tick will show while the window waits for that
// tick, so that the tick takes a decoded frame instead of decoding on the GUI thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

namespace cliptile {

class FrameReadAhead {
  public:
    // Opens `path` on its own thread and reads frame `first` (from 0) there.
    FrameReadAhead(std::filesystem::path path, long long first);
    // Stops the thread, after the frame it is reading.
    ~FrameReadAhead();

    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;

    // When `target` is the frame asked for last, that frame (exactly as a seek to its time reads
    // it), waiting while it is read, or an empty one when there is none there (past the end) or
    // it cannot be read. Nothing when another frame was asked for last, which the caller then
    // reads itself. Then asks for `next`, the frame the caller will want next: read on when it
    // lies a little ahead, sought otherwise (the loop back to the start, a jump), by the reader's
    // rule; when `next` is `target` itself, the frame is kept.
    std::optional<cv::Mat> take(long long target, long long next);

  private:
    void work(const std::filesystem::path& path);

    std::mutex mutex_;
    std::condition_variable changed_;
    long long wanted_;  // the frame asked for last
    long long done_;    // the frame in held_; -1 while none
    cv::Mat held_;      // empty when frame done_ could not be read
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cliptile
