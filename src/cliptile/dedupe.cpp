// Near-duplicate removal: each frame's perceptual hash against the last frame kept.
#include "cliptile/dedupe.h"

#include <string>

#include "cliptile/errors.h"
#include "cliptile/frame_writer.h"
#include "cliptile/image.h"
#include "cliptile/memo.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

double _similarity(const cv::Mat& current_hash, const cv::Mat& previous_hash) {
    const double bits = static_cast<double>(current_hash.total() * current_hash.elemSize() * 8);
    const double distance = cv::norm(current_hash, previous_hash, cv::NORM_HAMMING);
    return 1.0 - distance / bits;
}

FrameList remove_duplicate_frames(const FrameList& frame_paths, const fs::path& clean_dir,
                                  bool enabled, double threshold, const ProgressCallback& progress,
                                  const LogCallback& log, const StageAids& aids) {
    reset_numbered_pngs(clean_dir);
    const std::size_t count = frame_paths.size();
    FrameList kept;
    const auto remembered = [&](const fs::path& path) {
        return aids.memo ? aids.memo->hash_of(path) : nullptr;
    };
    write_frames(aids, [&](FrameWriter& writer) {
        // A frame that this run wrote through write_png would be encoded again to the very same
        // bytes, so its file is copied instead; another one is written from its pixels.
        const auto keep = [&](const fs::path& from, const cv::Mat& pixels) {
            const fs::path to = clean_dir / numbered_png_name(kept.size() + 1);
            if (pixels.empty()) {
                writer.add_copy(from, to);
            } else {
                writer.add(to, [pixels] { return pixels; });
            }
            kept.push_back(to);
        };
        const auto report = [&](std::size_t i, const char* label) {
            writer.after(
                [&progress, i, count, label] { report_item_progress(progress, i, count, label); });
        };

        if (!enabled) {
            log("Duplicate removal disabled; keeping sampled frames");
            for (std::size_t i = 1; i <= count; ++i) {
                const fs::path& from = frame_paths[i - 1];
                keep(from, remembered(from) ? cv::Mat() : read_image(from));
                report(i, "Copying");
            }
            return;
        }

        log("Removing near-duplicate frames: threshold " + format_fixed(threshold * 100.0, 0) +
            "%");
        cv::Mat previous_hash;
        for (std::size_t i = 1; i <= count; ++i) {
            const fs::path& from = frame_paths[i - 1];
            const cv::Mat* known_hash = remembered(from);
            const cv::Mat frame = known_hash ? cv::Mat() : read_image(from);
            cv::Mat current_hash = known_hash ? *known_hash : perceptual_hash(frame);
            if (previous_hash.empty() || _similarity(current_hash, previous_hash) < threshold) {
                keep(from, frame);
                previous_hash = std::move(current_hash);
            }
            report(i, "Dedupe");
        }
    });
    if (!enabled) {
        return kept;
    }
    log("Dedupe complete: " + std::to_string(count) + " -> " + std::to_string(kept.size()));
    if (kept.empty()) {
        throw RuntimeFailure(
            "No frames remained after dedupe. Disable dedupe or use a lighter threshold.");
    }
    return kept;
}

}  // namespace cliptile
