#include "cliptile/dedupe.h"

#include <string>

#include <opencv2/img_hash.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

double _similarity(const cv::Mat& current_hash, const cv::Mat& previous_hash) {
    const double bits = static_cast<double>(current_hash.total() * current_hash.elemSize() * 8);
    const double distance = cv::norm(current_hash, previous_hash, cv::NORM_HAMMING);
    return 1.0 - distance / bits;
}

cv::Mat perceptual_hash(const cv::Mat& image) {
    // PHash turns a colour image grey with OpenCV's BGR weights, which is the order held here.
    cv::Mat hash;
    cv::img_hash::PHash::create()->compute(to_bgr8(image), hash);
    return hash;
}

FrameList remove_duplicate_frames(const FrameList& frame_paths, const fs::path& clean_dir,
                                  bool enabled, double threshold, const ProgressCallback& progress,
                                  const LogCallback& log) {
    reset_numbered_pngs(clean_dir);
    const std::size_t count = frame_paths.size();
    FrameList kept;

    if (!enabled) {
        log("Duplicate removal disabled; keeping sampled frames");
        for (std::size_t i = 1; i <= count; ++i) {
            const fs::path file = clean_dir / numbered_png_name(i);
            write_png(file, read_image(frame_paths[i - 1]));
            kept.push_back(file);
            report_item_progress(progress, i, count, "Copying");
        }
        return kept;
    }

    log("Removing near-duplicate frames: threshold " + format_fixed(threshold * 100.0, 0) + "%");
    cv::Mat previous_hash;
    for (std::size_t i = 1; i <= count; ++i) {
        const cv::Mat frame = read_image(frame_paths[i - 1]);
        cv::Mat current_hash = perceptual_hash(frame);
        if (previous_hash.empty() || _similarity(current_hash, previous_hash) < threshold) {
            const fs::path file = clean_dir / numbered_png_name(kept.size() + 1);
            write_png(file, frame);
            kept.push_back(file);
            previous_hash = std::move(current_hash);
        }
        report_item_progress(progress, i, count, "Dedupe");
    }
    log("Dedupe complete: " + std::to_string(count) + " -> " + std::to_string(kept.size()));
    if (kept.empty()) {
        throw RuntimeFailure(
            "No frames remained after dedupe. Disable dedupe or use a lighter threshold.");
    }
    return kept;
}

}  // namespace cliptile
