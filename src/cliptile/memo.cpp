#include "cliptile/memo.h"

#include <utility>

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// Frames waiting for the writer at most; the caller waits beyond that, which bounds memory.
constexpr std::size_t MAX_WAITING = 3;

}  // namespace

void FrameMemo::remember_hash(const fs::path& path, cv::Mat hash) {
    hashes_[path] = std::move(hash);
}

const cv::Mat* FrameMemo::hash_of(const fs::path& path) const {
    const auto found = hashes_.find(path);
    return found == hashes_.end() ? nullptr : &found->second;
}

void FrameMemo::remember_body(const fs::path& path, Body body) {
    bodies_[path] = std::move(body);
}

std::optional<FrameMemo::Body> FrameMemo::take_body(const fs::path& path) {
    const auto found = bodies_.find(path);
    if (found == bodies_.end()) {
        return std::nullopt;
    }
    Body body = std::move(found->second);
    bodies_.erase(found);
    return body;
}

FrameWriter::FrameWriter(bool background) : background_(background) {
    if (background_) {
        thread_ = std::thread([this] { work(); });
    }
}

FrameWriter::~FrameWriter() {
    if (background_) {
        {
            std::unique_lock lock(mutex_);
            wait_idle(lock);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

void FrameWriter::write(fs::path path, cv::Mat image) {
    if (!background_) {
        write_png(path, image);
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.size() < MAX_WAITING; });
    if (failure_) {
        return;  // nothing after a failed write is written; sync() reports it
    }
    jobs_.push_back({std::move(path), std::move(image)});
    changed_.notify_all();
}

void FrameWriter::sync() {
    if (!background_) {
        return;
    }
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void FrameWriter::wait_idle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void FrameWriter::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = !failure_;
        if (busy_) {
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_png(job.path, job.image);
            } catch (...) {
                failure = std::current_exception();
            }
            job = {};
            lock.lock();
            if (failure) {
                failure_ = failure;
                jobs_.clear();
            }
            busy_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace cliptile
