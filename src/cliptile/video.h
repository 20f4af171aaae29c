// Frame sampling: the first stage of a conversion.
#pragma once

#include <filesystem>
#include <vector>

#include "cliptile/config.h"
#include "cliptile/stage.h"

namespace cliptile {

// What the sampler works out from what the video reports and the settings, before decoding.
// Frame indices count from the first frame of the video; the end frame itself is not taken.
struct SamplingPlan {
    long long total = 0;        // reported frame count, truncated; 0 becomes 1
    double source_fps = 0.0;    // reported frame rate; 0 becomes 30
    double duration = 0.0;      // total / source_fps, seconds
    double start_sec = 0.0;     // max(0, trim_start)
    double end_sec = 0.0;       // trim_end (or the duration), raised to start, lowered to duration
    long long start_frame = 0;  // start_sec * source_fps, truncated
    long long end_frame = 0;    // end_sec * source_fps, truncated
    int sample_fps = 0;         // max(0, setting); 0 takes every candidate
    double keep_step = 1.0;     // source frames between two taken frames, at least 1
};

// The plan for a video that reports `reported_frame_count` frames at `reported_fps`.
SamplingPlan plan_sampling(double reported_frame_count, double reported_fps, double trim_start,
                           double trim_end, int sample_fps);

// Which frames of the range the sampler takes: frame n falls due when its offset from the start
// frame reaches the next target (targets 0, step, 2 step, ... less 0.0001), every frame when
// sample_fps is 0. Ask for the frames in increasing order and call take() for each frame taken.
class SampleClock {
  public:
    explicit SampleClock(const SamplingPlan& plan) : plan_(plan) {}
    // Whether frame `source_index` (from the video's first) lies in the range and falls due.
    bool due(long long source_index) const;
    // Moves the next target on by one step.
    void take() { next_offset_ += plan_.keep_step; }

  private:
    SamplingPlan plan_;
    double next_offset_ = 0.0;
};

// The frames the sampler takes by `plan` from a video that decodes every frame it reports, in
// order (positions from the video's first frame).
std::vector<long long> sampled_frames(const SamplingPlan& plan);

// Quiets the video library's own messages (FFmpeg's, which OpenCV passes on, and OpenCV's), so
// that a failure is told once, by the converter's own message. Call it at start-up, before any
// video is opened.
void silence_video_library_logs();

// Fails with BadValueError when `video_path` has no accepted video suffix, and then with
// MissingFileError when nothing is there.
void check_video_file(const std::filesystem::path& video_path);

// Decodes config.video_path from its first frame (no seeking) and writes the frames of the range
// [trim_start, trim_end) that fall due at sample_fps (SampleClock) into `frames_dir` as RGB PNG
// files named frame0001.png, frame0002.png, ...; decoding stops at the end frame.
// Reports the decoded share of the whole video on the 1st and every 10th file written.
//
// Returns the written files in video order, never empty. Fails, in this order, as
// check_video_file does (before `frames_dir` is touched), with RuntimeFailure when OpenCV cannot
// open the video (after the old frames were deleted) or, when no range was given, cannot decode a
// single frame of it, and with RuntimeFailure when no frame was taken.
// With aids, the frames are hashed and encoded on the writer's threads and their perceptual
// hashes remembered for de-duplication.
FrameList extract_frames(const ConvertConfig& config, const std::filesystem::path& frames_dir,
                         const ProgressCallback& progress, const LogCallback& log,
                         const StageAids& aids = {});

}  // namespace cliptile
