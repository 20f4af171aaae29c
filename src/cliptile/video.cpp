// Frame sampling: the plan worked out from what the video reports, and the frames taken from it.
#include "cliptile/video.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/errors.h"
#include "cliptile/frame_writer.h"
#include "cliptile/image.h"
#include "cliptile/memo.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

const char* const CANNOT_OPEN_MESSAGE = "Video cannot be opened. Please check the file and codec.";

// Truncates toward zero, saturating instead of overflowing; NaN gives 0.
long long truncate_to_index(double value) {
    constexpr double limit = 9.0e18;
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= limit) {
        return std::numeric_limits<long long>::max();
    }
    if (value <= -limit) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(value);
}

}  // namespace

SamplingPlan plan_sampling(double reported_frame_count, double reported_fps, double trim_start,
                           double trim_end, int sample_fps) {
    SamplingPlan plan;
    plan.total = truncate_to_index(reported_frame_count);
    if (plan.total == 0) {
        plan.total = 1;
    }
    // A rate that is not a number would poison every quantity below; it is read like a rate of 0.
    plan.source_fps = std::isfinite(reported_fps) && reported_fps != 0.0 ? reported_fps : 30.0;
    plan.duration = static_cast<double>(plan.total) / plan.source_fps;
    plan.start_sec = std::max(0.0, trim_start);
    plan.end_sec = trim_end > 0.0 ? trim_end : plan.duration;
    plan.end_sec = std::max(plan.end_sec, plan.start_sec);
    plan.end_sec = std::min(plan.end_sec, plan.duration);
    plan.start_frame = truncate_to_index(plan.start_sec * plan.source_fps);
    plan.end_frame = truncate_to_index(plan.end_sec * plan.source_fps);
    plan.sample_fps = std::max(0, sample_fps);
    plan.keep_step = plan.sample_fps == 0 ? 1.0 : std::max(1.0, plan.source_fps / plan.sample_fps);
    return plan;
}

bool SampleClock::due(long long source_index) const {
    if (source_index < plan_.start_frame || source_index >= plan_.end_frame) {
        return false;
    }
    const auto offset = static_cast<double>(source_index - plan_.start_frame);
    return plan_.sample_fps == 0 || offset + 0.0001 >= next_offset_;
}

std::vector<long long> sampled_frames(const SamplingPlan& plan) {
    std::vector<long long> frames;
    SampleClock clock(plan);
    for (long long index = std::max(0LL, plan.start_frame); index < plan.end_frame; ++index) {
        if (clock.due(index)) {
            frames.push_back(index);
            clock.take();
        }
    }
    return frames;
}

void silence_video_library_logs() {
    // OpenCV's FFmpeg backend takes FFmpeg's log level from here when it first opens a video;
    // -8 is FFmpeg's "quiet". A level the user set is kept.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

void check_video_file(const fs::path& video_path) {
    if (!is_supported_video(video_path)) {
        throw BadValueError("Unsupported video format: " + path_suffix(video_path));
    }
    if (!fs::exists(video_path)) {
        throw MissingFileError("Video does not exist: " + video_path.string());
    }
}

FrameList extract_frames(const ConvertConfig& config, const fs::path& frames_dir,
                         const ProgressCallback& progress, const LogCallback& log,
                         const StageAids& aids) {
    const fs::path& video_path = config.video_path;
    check_video_file(video_path);
    reset_numbered_pngs(frames_dir);

    // The FFmpeg backend is asked for by name so that a file name is never read as the pattern
    // of an image sequence.
    cv::VideoCapture capture(video_path.string(), cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        throw RuntimeFailure(CANNOT_OPEN_MESSAGE);
    }
    const SamplingPlan plan =
        plan_sampling(capture.get(cv::CAP_PROP_FRAME_COUNT), capture.get(cv::CAP_PROP_FPS),
                      config.trim_start, config.trim_end, config.sample_fps);

    log("Extracting frames: " + video_path.filename().string());
    log("Usable range: " + format_fixed(plan.start_sec, 2) + "s - " +
        format_fixed(plan.end_sec, 2) + "s, source FPS: " + format_fixed(plan.source_fps, 2) +
        ", sample FPS: " + (plan.sample_fps == 0 ? "all" : std::to_string(plan.sample_fps)));

    FrameList written;
    bool decoded_any = false;
    write_frames(aids, [&](FrameWriter& writer) {
        long long source_index = 0;
        SampleClock clock(plan);
        // grab() decodes every frame; only the frames taken are converted to pixels by
        // retrieve(), each into an image of its own, since the writer may still hold the last.
        while (true) {
            // The writer checks the stop before each frame taken; the frames passed over on the
            // way to the range's start are decoded all the same, and may take seconds.
            check_stop(aids.stop);
            if (!capture.grab()) {
                break;
            }
            decoded_any = true;
            if (source_index < plan.start_frame) {
                ++source_index;
                continue;
            }
            if (source_index >= plan.end_frame) {
                break;
            }
            if (!clock.due(source_index)) {
                ++source_index;
                continue;
            }
            cv::Mat frame;
            if (!capture.retrieve(frame) || frame.empty()) {
                break;
            }
            clock.take();
            ++source_index;
            const std::size_t count = written.size() + 1;
            const fs::path file =
                frames_dir / numbered_png_name(static_cast<long long>(count), "frame");
            written.push_back(file);
            // The next stage compares the frames' hashes; they are taken while the frame is
            // at hand.
            auto hash = std::make_shared<cv::Mat>();
            const bool remember = aids.memo != nullptr;
            const double fraction =
                std::min(1.0, static_cast<double>(source_index) / static_cast<double>(plan.total));
            writer.add(
                file,
                [frame, hash, remember] {
                    if (remember) {
                        *hash = perceptual_hash(frame);
                    }
                    return frame;
                },
                [&, file, hash, count, fraction] {
                    if (aids.memo) {
                        aids.memo->remember_hash(file, std::move(*hash));
                    }
                    if (count == 1 || count % 10 == 0) {
                        progress(fraction, "Extracted " + std::to_string(count) + " frames");
                    }
                });
        }
    });
    capture.release();

    log("Frame extraction complete: " + std::to_string(written.size()) + " PNG files");
    // A file of which not one frame decodes is no video, whatever the range; the range is to
    // blame only when the user gave one.
    const bool range_given = config.trim_start > 0.0 || config.trim_end > 0.0;
    if (written.empty() && !decoded_any && !range_given) {
        throw RuntimeFailure(CANNOT_OPEN_MESSAGE);
    }
    if (written.empty()) {
        throw RuntimeFailure("No frames were extracted. Check the usable time range.");
    }
    return written;
}

}  // namespace cliptile
