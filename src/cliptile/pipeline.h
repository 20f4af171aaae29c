// The driver of one conversion run and its folder tree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cliptile/config.h"
#include "cliptile/memo.h"
#include "cliptile/normalize.h"
#include "cliptile/packing.h"
#include "cliptile/sheet.h"
#include "cliptile/stage.h"
#include "cliptile/utils.h"
#include "cliptile/video.h"

namespace cliptile {

// The folders of one run: `root` is the output folder and the others lie directly inside it,
// each named like its member.
struct WorkPaths {
    std::filesystem::path root;
    std::filesystem::path frames;      // sampled frames, frame0001.png, ...
    std::filesystem::path clean;       // frames left after de-duplication, 0001.png, ...
    std::filesystem::path alpha;       // frames with the background made transparent
    std::filesystem::path normalized;  // frames placed on the target canvas
    std::filesystem::path sprite;      // the atlas, its JSON description and preview.gif
    std::filesystem::path logs;        // convert.log
};

// The base name of the run's atlas and JSON files: `output_name` without white space at either
// end, or the video's file name without its last suffix when nothing is left.
std::string base_name(const ConvertConfig& config);

// Fails with BadValueError naming the setting and its range when `config` asks for more than a
// run can honour: a value above its MAX_ limit (config.h), a page size, extrusion or padding
// outside its range (MIN_PAGE_SIDE to MAX_PAGE_SIDE, 0 to MAX_EXTRUDE, 0 to MAX_PADDING, in
// either layout), an atlas whose single row (grid) or single frame (packed) alone would take more
// than IMAGE_MEMORY_BUDGET (check_atlas_budget), or a base name that cannot name files
// (check_action_name). Values below the other settings' ranges are left to the stages, which say
// how they read them.
void check_settings(const ConvertConfig& config);

// The first three stages of a conversion: the frames of config's range sampled into
// `paths.frames`, the near-duplicates dropped into `paths.clean` and the background removed into
// `paths.alpha`, which are made when missing. Stage i (0 to 2) reports through
// `progress_of_stage(i)`. Returns the transparent frames in order. With aids.memo, the bodies of
// the transparent frames are remembered for the stage after.
FrameList cut_out_frames(const ConvertConfig& config, const WorkPaths& paths,
                         const std::function<ProgressCallback(int)>& progress_of_stage,
                         const LogCallback& log, const StageAids& aids);

// What a finished conversion produced.
struct ConversionResult {
    std::filesystem::path sprite;       // the atlas (packed: its first page), in the sprite folder
    std::vector<FrameMetrics> metrics;  // one record per normalized frame
    std::optional<std::filesystem::path> json;   // the JSON description, when written
    std::optional<std::filesystem::path> gif;    // preview.gif, when written
    std::vector<ExportFile> exports;             // the exports asked for, in the order written
    FrameList frames;                            // the normalized frames, in the atlas's order
    std::vector<std::filesystem::path> pages{};  // the atlas's pages in order, the first `sprite`
    std::optional<PackedLayout> packed{};        // a packed atlas's pages and frames
};

// How a run uses the machine. Both modes give the same files, log, progress and failures.
enum class RunMode {
    accelerated,  // frames are encoded in the background; a stage reuses what the one before
                  // learned
    plain,        // each frame made, encoded and written in turn on the run's thread (the GIF's
                  // palettes are still made on several threads), nothing remembered between
                  // stages
};

// Runs the stages of one conversion in order, each reading the previous stage's files and writing
// its own folder, so that every intermediate result stays on disk.
//
// Building a pipeline checks the settings (check_settings), then creates the folder tree under
// config.output_dir and points the process-wide log at logs/convert.log; it fails with the file
// system's error when it cannot. Settings that fail the check leave the disk untouched. Before
// the frames are placed, a run whose atlas would take more than IMAGE_MEMORY_BUDGET is refused.
// A pipeline is used for one run, on one thread. Failures of the stages end run() unchanged and
// leave every file written so far.
class ConversionPipeline {
  public:
    // Once a stop is asked for through `stop`, run() ends at the next frame of whatever stage it
    // is in: the files written so far stay, whole, the log gets "转换已取消" and run() fails with
    // CancelledError.
    explicit ConversionPipeline(ConvertConfig settings, ProgressCallback on_progress = {},
                                LogCallback on_log = {}, RunMode mode = RunMode::accelerated,
                                std::stop_token stop = {});

    // Runs the five stages and returns what they produced. Stage i of the first four reports its
    // own fraction f as (i + f) / 5; the atlas stage reports nothing, and the run ends with
    // exactly 1.0.
    ConversionResult run();

    // Creates the output folder and the six folders inside it, and returns them.
    static WorkPaths _make_paths(const std::filesystem::path& output_dir);

    const ConvertConfig config;
    const ProgressCallback progress;  // does nothing when none was handed in
    const LogCallback log_callback;   // does nothing when none was handed in
    const WorkPaths paths;
    Logger& logger;
    const RunMode mode;
    const std::stop_token stop;

  private:
    static constexpr int STAGE_COUNT = 5;

    // The five stages, as run() describes them, without the log line of a stopped run.
    ConversionResult _run_stages();
    // Writes `message` to the log file, then hands it to log_callback.
    void _log(const std::string& message);
    // Reports (stage_index + local_value) / stage_count with `message`.
    void _stage_progress(int stage_index, int stage_count, double local_value,
                         const std::string& message);
    // The progress callback handed to stage `stage_index`.
    ProgressCallback _progress_of_stage(int stage_index);
    LogCallback _log_callback();
    // The help the stages of this run get: none in the plain mode.
    StageAids _aids();

    FrameMemo memo_;
};

}  // namespace cliptile
