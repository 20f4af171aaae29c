// What a stage learned about the frames it wrote, remembered so that the next stage need not
// decode them again; a run gives the same results without it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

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

}  // namespace cliptile
