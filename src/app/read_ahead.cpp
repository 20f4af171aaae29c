#include "app/read_ahead.h"

#include <opencv2/videoio.hpp>

namespace cliptile {

namespace fs = std::filesystem;

FrameReadAhead::FrameReadAhead(fs::path path, double time, long long first_frame)
    : first(first_frame), wanted_(first_frame), position_(first_frame) {
    thread_ = std::thread([this, path = std::move(path), time] { work(path, time); });
}

FrameReadAhead::~FrameReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::optional<cv::Mat> FrameReadAhead::take(long long target, long long next,
                                            long long most_ahead) {
    std::unique_lock lock(mutex_);
    if (held_position_ && *held_position_ < target) {
        held_position_.reset();  // passed over
        held_.release();
    }
    const long long oldest = held_position_.value_or(position_);
    if (target < oldest || target > position_ + most_ahead) {
        return std::nullopt;  // behind the frames read, or too far ahead to read on
    }
    if (held_position_ != target) {
        wanted_ = target;
        changed_.notify_all();
        changed_.wait(lock,
                      [&] { return ended_ || held_position_ == target || position_ > target; });
    }
    if (held_position_ != target) {
        return std::nullopt;
    }
    if (next == target) {
        return held_;  // shown again next time, so it is kept
    }
    cv::Mat frame = std::move(held_);
    held_position_.reset();
    wanted_ = next > target ? next : -1;
    changed_.notify_all();
    return frame;
}

void FrameReadAhead::work(const fs::path& path, double time) {
    // The same decoder, seek and frame count check as the preview's own reading.
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    bool read = capture.isOpened();
    if (read) {
        capture.set(cv::CAP_PROP_POS_MSEC, time * 1000.0);
    }
    for (bool first = true; read; first = false) {
        long long position = 0;
        bool wanted = false;
        {
            std::unique_lock lock(mutex_);
            // Nothing is read beyond the frame asked for, nor while a frame waits to be taken.
            changed_.wait(lock,
                          [&] { return stopping_ || (!held_position_ && wanted_ >= position_); });
            if (stopping_) {
                break;
            }
            position = position_;
            wanted = position == wanted_;
        }
        cv::Mat frame;
        if (first) {
            read = capture.read(frame);
        } else {
            read = capture.grab() && (!wanted || capture.retrieve(frame));
        }
        read = read && (!wanted || frame.type() == CV_8UC3) &&
               capture.get(cv::CAP_PROP_POS_FRAMES) == static_cast<double>(position + 1);
        const std::lock_guard lock(mutex_);
        position_ = position + 1;
        if (read && wanted && wanted_ == position) {
            held_position_ = position;
            held_ = std::move(frame);
        }
        changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

}  // namespace cliptile
