// What a run remembers of its frames between two stages.
#include "cliptile/memo.h"

#include <utility>

namespace cliptile {

namespace fs = std::filesystem;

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

}  // namespace cliptile
