// The keying stage (chroma.h): the fine keyer's screen colour found once from a few frames, then
// every frame keyed on the frame writer's threads and written in order; the fine keyer's frames
// are read once each and shared with the neighbours that steady against them.
#include "cliptile/chroma.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/fine_steady.h"
#include "cliptile/frame_writer.h"
#include "cliptile/image.h"
#include "cliptile/memo.h"
#include "cliptile/rembg.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The frames of `frame_paths` the screen colour is found from, read and shrunk
// (screen_sample_positions, screen_sample).
std::vector<cv::Mat> screen_samples(const FrameList& frame_paths, const StageAids& aids) {
    std::vector<cv::Mat> samples;
    for (const std::size_t position : screen_sample_positions(frame_paths.size())) {
        samples.push_back(screen_sample(read_stage_frame(aids, frame_paths[position])));
    }
    return samples;
}

// The stage's input frames, each read on the first of the frames' tasks that asks for it and
// shared with the others. Frame i is used by its own task and by those of the frames it is
// steadied against, since those are steadied against it (fine::steadying_frames goes as far each
// way); each hands it back once every copy it took is gone, and the last to hand it back drops it.
// Dropping it under the lock, after every task that read it has handed it back, keeps the reads
// before the release in every thread's view, the sanitizer's included (OpenCV counts a matrix's
// copies inside its library).
class SharedFrames {
  public:
    explicit SharedFrames(const FrameList& paths) : paths_(paths) {}

    // Frame `index` (0-based) as 8-bit BGRA (open_rgba); fails as that does, for every task
    // that asks for it.
    cv::Mat take(std::size_t index) {
        std::shared_future<cv::Mat> frame;
        std::optional<std::promise<cv::Mat>> reading;
        {
            const std::lock_guard lock(lock_);
            Entry& entry = entries_[index];
            if (!entry.frame.valid()) {
                reading.emplace();
                entry.frame = reading->get_future().share();
                entry.users = 1 + fine::steadying_frames(index, paths_.size()).size();
            }
            frame = entry.frame;
        }
        if (reading) {
            try {
                reading->set_value(open_rgba(paths_[index]));
            } catch (...) {
                reading->set_exception(std::current_exception());
            }
        }
        return frame.get();
    }

    // Hands frame `index` back, taken before by this task, with no copy of it left.
    void give_back(std::size_t index) {
        const std::lock_guard lock(lock_);
        const auto entry = entries_.find(index);
        if (entry != entries_.end() && --entry->second.users == 0) {
            entries_.erase(entry);
        }
    }

  private:
    struct Entry {
        std::shared_future<cv::Mat> frame;
        std::size_t users = 0;  // how many tasks are still to hand it back
    };
    const FrameList& paths_;
    std::mutex lock_;
    std::map<std::size_t, Entry> entries_;  // guarded by lock_
};

// The frames one task takes from a SharedFrames, handed back when it ends, whether the task
// succeeded or failed; copies of them must be gone by then.
class TakenFrames {
  public:
    explicit TakenFrames(SharedFrames& shared) : shared_(shared) {}
    ~TakenFrames() {
        for (const std::size_t index : taken_) {
            shared_.give_back(index);
        }
    }
    TakenFrames(const TakenFrames&) = delete;
    TakenFrames& operator=(const TakenFrames&) = delete;

    cv::Mat take(std::size_t index) {
        taken_.push_back(index);
        return shared_.take(index);
    }

  private:
    SharedFrames& shared_;
    std::vector<std::size_t> taken_;
};

// Frame `at` of `count` keyed with `settings` against its neighbours in `shared`.
cv::Mat key_steadied(SharedFrames& shared, std::size_t at, std::size_t count,
                     const KeySettings& settings) {
    TakenFrames taken(shared);
    std::vector<cv::Mat> neighbours;  // after `taken`, so these copies go before the hand-back
    for (const std::size_t other : fine::steadying_frames(at, count)) {
        neighbours.push_back(taken.take(other));
    }
    return remove_background(taken.take(at), settings, neighbours);
}

// "RGB(r, g, b)".
std::string rgb_text(RgbColor colour) {
    return "RGB(" + std::to_string(colour.red) + ", " + std::to_string(colour.green) + ", " +
           std::to_string(colour.blue) + ")";
}

}  // namespace

FrameList chroma_key_frames(const FrameList& frame_paths, const fs::path& alpha_dir,
                            const ConvertConfig& config, const ProgressCallback& progress,
                            const LogCallback& log, const StageAids& aids) {
    reset_numbered_pngs(alpha_dir);
    log("开始抠图");
    const std::size_t count = frame_paths.size();
    KeySettings settings = key_settings_of(config);
    const bool ai_mode = config.background_mode == BackgroundMode::rembg;
    // Which runtime keys the frames; without a model none does, and the first frame says so.
    if (ai_mode && find_rembg_model()) {
        log(rembg_runtime_description());
    }
    // The network is loaded for this stage only: the later stages run without its memory.
    std::optional<RembgSession> ai_session;
    if (ai_mode) {
        ai_session.emplace();
    }
    if (settings.matte == MatteMethod::fine && !ai_mode) {
        const bool custom = settings.mode == BackgroundMode::custom;
        // A custom colour is taken as given, without reading a frame.
        settings.screen = screen_colour_for(
            settings, custom ? std::vector<cv::Mat>{} : screen_samples(frame_paths, aids));
        log("精细抠像，幕布颜色 " + rgb_text(*settings.screen) +
            (custom ? "（自定义颜色）" : "（从视频中识别）"));
    }
    // The fine keyer steadies each frame against the frames before and after it.
    const bool steadied = settings.matte == MatteMethod::fine && !ai_mode;
    SharedFrames shared(frame_paths);
    FrameList written;
    write_frames(aids, [&](FrameWriter& writer) {
        for (std::size_t i = 1; i <= count; ++i) {
            const fs::path file = alpha_dir / numbered_png_name(static_cast<long long>(i));
            written.push_back(file);
            // Normalization measures and crops every frame first; it finds them here.
            // The AI remover's helper holds most of a conversion's memory meanwhile, and its
            // seconds per frame leave no time to save: its frames are not kept for
            // normalization, which reads their files. The memory a frame leaves free stays in the
            // heap that all threads share, for the next frame: handing it back to the system
            // before each frame saved another 10 to 20 MB at once on 1080p frames, but made a
            // 10-frame conversion 4 % slower (paired runs).
            auto body = std::make_shared<FrameMemo::Body>();
            const bool remember = aids.memo != nullptr && !ai_mode;
            writer.add(
                file,
                [&settings, &shared, from = frame_paths[i - 1], body, remember, steadied, i,
                 count] {
                    cv::Mat keyed = steadied ? key_steadied(shared, i - 1, count, settings)
                                             : remove_background(open_rgba(from), settings);
                    if (remember) {
                        body->box = find_alpha_bbox(keyed);
                        if (body->box) {
                            body->crop = crop(keyed, *body->box);
                        }
                    }
                    return keyed;
                },
                [&, file, body, remember, i] {
                    if (remember) {
                        aids.memo->remember_body(file, std::move(*body));
                    }
                    // The remover takes seconds per frame, so then every frame is reported.
                    if (ai_mode || i == 1 || i % 10 == 0) {
                        progress(static_cast<double>(i) / static_cast<double>(count),
                                 "抠图中 " + std::to_string(i) + "/" + std::to_string(count));
                    }
                });
        }
    });
    log("抠图完成：" + std::to_string(written.size()) + " 张透明 PNG");
    return written;
}

}  // namespace cliptile
