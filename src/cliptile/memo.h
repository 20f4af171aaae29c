// What a conversion may do to spare work without changing any result: remember what a stage
// learned about the frames it wrote, so that the next stage need not decode them again, and
// encode frames on a thread of their own while the stage goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

#include "cliptile/image.h"

namespace cliptile {

// Facts about frames written during one run, by the written file's path. Used on the run's own
// thread only.
class FrameMemo {
  public:
    // The visible body of a transparent frame: its box, and its pixels cropped to the box.
    struct Body {
        std::optional<BBox> box;
        cv::Mat crop;
    };

    // The perceptual hash of the frame written to `path`, whose pixels the written file holds.
    void remember_hash(const std::filesystem::path& path, cv::Mat hash);
    // The hash remembered for `path`, or nothing.
    const cv::Mat* hash_of(const std::filesystem::path& path) const;

    void remember_body(const std::filesystem::path& path, Body body);
    // The body remembered for `path`, handed over and forgotten; nothing when none was.
    std::optional<Body> take_body(const std::filesystem::path& path);

  private:
    std::map<std::filesystem::path, cv::Mat> hashes_;
    std::map<std::filesystem::path, Body> bodies_;
};

// The help a pipeline gives its stages; a stage given none does the same work the plain way.
struct StageAids {
    FrameMemo* memo = nullptr;
    bool background_writes = false;
};

// Writes PNG frames in the order they are handed in, with write_png. In the background mode the
// frames are encoded and written on a thread of its own while the caller goes on, and a failed
// write stops the frames after it from being written; otherwise each write happens at once.
class FrameWriter {
  public:
    explicit FrameWriter(bool background);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Writes `image` to `path`; the image must not change afterwards.
    void write(std::filesystem::path path, cv::Mat image);
    // Waits until every frame handed in is written; rethrows the first failure. A caller that
    // fails itself calls it before passing its own failure on, so that the frames handed in
    // before are written, and a failure among them, which came first, is the one reported.
    void sync();

  private:
    struct Job {
        std::filesystem::path path;
        cv::Mat image;
    };

    void work();
    void wait_idle(std::unique_lock<std::mutex>& lock);

    const bool background_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace cliptile
