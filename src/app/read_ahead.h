// The input preview's decoder during playback: it decodes on a thread of its own to the frame that
// the next playback tick will show, so that the tick takes a decoded frame instead of decoding on
// the GUI thread.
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
    // Opens `path` anew, on its own thread, seeks to `time` (seconds) as the preview seeks and
    // reads the frame there, which is frame `first`; it reads on from there when asked to.
    FrameReadAhead(std::filesystem::path path, double time, long long first);
    // Stops the thread, after the frame it is decoding.
    ~FrameReadAhead();

    // The position of the first frame it reads.
    const long long first;
    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;

    // The frame at position `target` (from 0), exactly as a seek to its time reads it, waiting
    // while it is decoded; then reads on to `next`, the frame the caller will ask for next (kept
    // when it is `target` itself, none when it is before). Nothing when `target` lies before the
    // frames read, more than `most_ahead` frames past them, or past where reading stopped: the end
    // of the video, a failed read, or the decoder's own frame count disagreeing with the frames
    // read.
    std::optional<cv::Mat> take(long long target, long long next, long long most_ahead);

  private:
    void work(const std::filesystem::path& path, double time);

    std::mutex mutex_;
    std::condition_variable changed_;
    long long wanted_;    // the position to read next; -1 when none is asked for
    long long position_;  // the position of the frame the decoder reads next
    std::optional<long long> held_position_;
    cv::Mat held_;        // the frame at held_position_
    bool ended_ = false;  // reading has stopped
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cliptile
