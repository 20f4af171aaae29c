// The frame writer: frames made and encoded on a few threads, written in frame order on the
// stage's thread.
#include "cliptile/frame_writer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "cliptile/image.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// Frames added and not yet written, per thread, beyond which add() waits for the oldest: this
// bounds the memory a stage holds.
constexpr std::size_t FRAMES_AHEAD_PER_THREAD = 2;

}  // namespace

FrameWriter::FrameWriter(int threads, std::stop_token stop)
    : threads_(std::max(0, threads)), stop_(std::move(stop)) {
    for (int i = 0; i < threads_; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

FrameWriter::~FrameWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void FrameWriter::add(fs::path path, Make make, Written written) {
    auto frame = std::make_shared<Frame>();
    frame->path = std::move(path);
    frame->make = std::move(make);
    frame->written = std::move(written);
    queue(std::move(frame));
}

void FrameWriter::add_copy(fs::path from, fs::path path, Written written) {
    auto frame = std::make_shared<Frame>();
    frame->path = std::move(path);
    frame->copy_from = std::move(from);
    frame->written = std::move(written);
    queue(std::move(frame));
}

void FrameWriter::after(Written action) {
    auto frame = std::make_shared<Frame>();
    frame->written = std::move(action);
    frame->ready = true;  // nothing to make
    queue(std::move(frame));
}

void FrameWriter::finish() {
    write_ready(true);
    const std::lock_guard lock(mutex_);
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void FrameWriter::queue(std::shared_ptr<Frame> frame) {
    check_stop(stop_);
    {
        const std::lock_guard lock(mutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (threads_ > 0 && !frame->ready) {
            waiting_.push_back(frame);
        }
        pending_.push_back(frame);
    }
    if (threads_ == 0 && !frame->ready) {
        prepare(*frame);
        frame->ready = true;
    }
    changed_.notify_all();
    write_ready(false);
}

void FrameWriter::prepare(Frame& frame) {
    try {
        if (!frame.copy_from.empty()) {
            frame.bytes = image_file_bytes(frame.copy_from);
        } else {
            frame.bytes = png_bytes(frame.make(), frame.path);
        }
    } catch (...) {
        frame.failure = std::current_exception();
    }
    frame.make = nullptr;  // what it held is no longer needed
}

void FrameWriter::write_ready(bool all) {
    const std::size_t ahead = all ? 0 : FRAMES_AHEAD_PER_THREAD * std::size_t(threads_);
    std::unique_lock lock(mutex_);
    while (!pending_.empty()) {
        if (!pending_.front()->ready) {
            if (pending_.size() <= ahead) {
                return;
            }
            changed_.wait(lock, [this] { return pending_.front()->ready; });
        }
        check_stop(stop_);
        const std::shared_ptr<Frame> frame = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        try {
            if (frame->failure) {
                std::rethrow_exception(frame->failure);
            }
            if (!frame->path.empty()) {
                write_file(frame->path,
                           std::string_view(reinterpret_cast<const char*>(frame->bytes.data()),
                                            frame->bytes.size()),
                           "cannot write the image");
                frame->bytes = {};
            }
            if (frame->written) {
                frame->written();
            }
        } catch (...) {
            lock.lock();
            failure_ = std::current_exception();
            pending_.clear();
            waiting_.clear();
            throw;
        }
        lock.lock();
    }
}

void FrameWriter::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        const std::shared_ptr<Frame> frame = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        prepare(*frame);
        lock.lock();
        frame->ready = true;
        changed_.notify_all();
    }
}

}  // namespace cliptile
