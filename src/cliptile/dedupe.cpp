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
                                  const LogCallback& log, const StageAids& aids) {
    reset_numbered_pngs(clean_dir);
    const std::size_t count = frame_paths.size();
    FrameList kept;
    // A frame that this run wrote through write_png would be encoded again to the very same
    // bytes, so its file is copied instead.
    const auto keep = [&](const fs::path& from, const fs::path& to, const cv::Mat* pixels) {
        if (pixels) {
            write_png(to, *pixels);
        } else {
            copy_image_file(from, to);
        }
        kept.push_back(to);
    };
    const auto remembered = [&](const fs::path& path) {
        return aids.memo ? aids.memo->hash_of(path) : nullptr;
    };

    if (!enabled) {
        log("Duplicate removal disabled; keeping sampled frames");
        for (std::size_t i = 1; i <= count; ++i) {
            const fs::path& from = frame_paths[i - 1];
            const fs::path file = clean_dir / numbered_png_name(i);
            if (remembered(from)) {
                keep(from, file, nullptr);
            } else {
                const cv::Mat frame = read_image(from);
                keep(from, file, &frame);
            }
            report_item_progress(progress, i, count, "Copying");
        }
        return kept;
    }

    log("Removing near-duplicate frames: threshold " + format_fixed(threshold * 100.0, 0) + "%");
    cv::Mat previous_hash;
    for (std::size_t i = 1; i <= count; ++i) {
        const fs::path& from = frame_paths[i - 1];
        const cv::Mat* known_hash = remembered(from);
        const cv::Mat frame = known_hash ? cv::Mat() : read_image(from);
        cv::Mat current_hash = known_hash ? *known_hash : perceptual_hash(frame);
        if (previous_hash.empty() || _similarity(current_hash, previous_hash) < threshold) {
            keep(from, clean_dir / numbered_png_name(kept.size() + 1),
                 known_hash ? nullptr : &frame);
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
