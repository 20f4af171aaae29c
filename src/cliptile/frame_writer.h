// How the four frame stages write their frames: in frame order, while the frames' pixels are made
// and encoded on a few threads, each frame checked against a stop first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/errors.h"
#include "cliptile/stage.h"

namespace cliptile {

// Writes the frames of one stage as PNG files (write_png) or byte-for-byte copies
// (copy_image_file), in the order they are added, on the stage's own thread. With threads, each
// frame's pixels are made and encoded (or its file read) on one of them while the stage goes on,
// and the frames that are ready are written whenever a frame is added. Without, each frame is
// made, encoded and written when it is added.
//
// A failure while making, encoding or writing a frame is the frame's own: every frame added
// before it is written first, nothing after it is written, and it reaches the stage from add()
// or finish(). The stage's files and failure are thus the same with threads or without.
//
// A stop asked for through the writer's token is checked before each frame is given to it (add,
// add_copy, after) and again before each frame is written: from then on it fails with
// CancelledError and writes nothing more, so a stage that writes through a writer stops before
// its next frame without a check of its own.
//
// Use it through write_frames(), which finishes it on every way out of the stage.
class FrameWriter {
  public:
    // Makes the frame's pixels; runs on one of the writer's threads when it has any.
    using Make = std::function<cv::Mat()>;
    // Told, on the stage's thread, that a frame's file is written, in frame order.
    using Written = std::function<void()>;

    // `stop`: see the class comment; a writer given none is never stopped.
    explicit FrameWriter(int threads, std::stop_token stop = {});
    // Waits for the frames being made and drops those not yet written.
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Writes the image `make` gives to `path`, then calls `written`.
    void add(std::filesystem::path path, Make make, Written written = {});
    // Copies the file `from` to `path`, then calls `written`.
    void add_copy(std::filesystem::path from, std::filesystem::path path, Written written = {});
    // Calls `action` on the stage's thread once every frame added before is written, as a
    // stage reports progress on frames it does not write.
    void after(Written action);

    // Writes every frame added; rethrows the first failure.
    void finish();

  private:
    struct Frame {
        std::filesystem::path path;       // empty for an action alone
        std::filesystem::path copy_from;  // empty unless the frame is a copy
        Make make;
        Written written;
        std::vector<std::uint8_t> bytes;
        std::exception_ptr failure;
        bool ready = false;
    };

    void queue(std::shared_ptr<Frame> frame);
    // Makes the frame's image (or reads its source) and encodes it; records a failure instead of
    // throwing.
    static void prepare(Frame& frame);
    // Writes the frames at the front that are ready; with `all`, waits for each in turn.
    void write_ready(bool all);
    void work();

    const int threads_;
    const std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Frame>> pending_;  // added and not written, in frame order
    std::deque<std::shared_ptr<Frame>> waiting_;  // added and not yet taken by a thread
    bool stopping_ = false;
    std::exception_ptr failure_;  // the first failure; nothing is written after it
    std::vector<std::thread> workers_;
};

// Runs `stage` with a writer of `aids.threads` threads that stops on `aids.stop`, then finishes
// the writer. When `stage`
// fails, the frames it added before are written all the same, and a failure among them, which
// came first, is the one passed on. A stage that was stopped (CancelledError) ends at once: the
// frames being made are waited for, and those not yet written are dropped.
template <typename Stage>
void write_frames(const StageAids& aids, Stage&& stage) {
    FrameWriter writer(aids.threads, aids.stop);
    try {
        stage(writer);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        writer.finish();
        throw;
    }
    writer.finish();
}

}  // namespace cliptile
