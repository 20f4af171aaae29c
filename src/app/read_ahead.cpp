// Playback's read-ahead: a reader on a thread of its own that reads the frame of the next tick.
#include "app/read_ahead.h"

#include <utility>

#include "cliptile/frame_reader.h"

namespace cliptile {

namespace fs = std::filesystem;

FrameReadAhead::FrameReadAhead(fs::path path, long long first) : wanted_(first), done_(-1) {
    thread_ = std::thread([this, path = std::move(path)] { work(path); });
}

FrameReadAhead::~FrameReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::optional<cv::Mat> FrameReadAhead::take(long long target, long long next) {
    std::unique_lock lock(mutex_);
    std::optional<cv::Mat> frame;
    if (wanted_ == target) {
        changed_.wait(lock, [&] { return done_ == target; });
        frame = held_;
    }
    if (next != wanted_) {
        // held_ stays until the thread replaces it: a later call may ask for that frame again.
        wanted_ = next;
        changed_.notify_all();
    }
    return frame;
}

void FrameReadAhead::work(const fs::path& path) {
    FrameReader reader(path);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || done_ != wanted_; });
        if (stopping_) {
            return;
        }
        const long long position = wanted_;
        lock.unlock();
        cv::Mat frame = reader.read_frame(position);
        lock.lock();
        // A frame asked for meanwhile replaces this one, which is dropped.
        if (wanted_ == position) {
            done_ = position;
            held_ = std::move(frame);
            changed_.notify_all();
        }
    }
}

}  // namespace cliptile
