// The pipeline: the settings' limits, the folder tree, and the five stages run in order.
#include "cliptile/pipeline.h"

#include <algorithm>
#include <thread>

#include "cliptile/chroma.h"
#include "cliptile/dedupe.h"
#include "cliptile/errors.h"
#include "cliptile/sheet.h"
#include "cliptile/text_format.h"
#include "cliptile/video.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// "{setting} must be at most {limit}: {value}" when `value` is above `limit`.
void check_at_most(const char* setting, int value, int limit, const char* unit = "") {
    if (value > limit) {
        throw BadValueError(std::string(setting) + " must be at most " + std::to_string(limit) +
                            unit + ": " + std::to_string(value) + unit);
    }
}

// "{setting} must be between {lowest} and {highest}: {value}" when `value` is outside them.
void check_between(const char* setting, int value, int lowest, int highest) {
    if (value < lowest || value > highest) {
        throw BadValueError(std::string(setting) + " must be between " + std::to_string(lowest) +
                            " and " + std::to_string(highest) + ": " + std::to_string(value));
    }
}

ConvertConfig checked(ConvertConfig config) {
    check_settings(config);
    return config;
}

}  // namespace

void check_settings(const ConvertConfig& config) {
    const PixelSize size = config.sprite_size;
    if (size.width > MAX_SPRITE_SIDE || size.height > MAX_SPRITE_SIDE) {
        throw BadValueError("Sprite size must be at most " + std::to_string(MAX_SPRITE_SIDE) +
                            " x " + std::to_string(MAX_SPRITE_SIDE) + ": " +
                            std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    check_at_most("Columns", config.columns, MAX_COLUMNS);
    check_at_most("Scale", config.scale_percent, MAX_SCALE_PERCENT, "%");
    check_at_most("Tolerance", config.tolerance, MAX_TOLERANCE);
    check_at_most("Feather", config.feather, MAX_FEATHER);
    check_at_most("Edge fix", config.edge_fix, MAX_EDGE_FIX);
    check_at_most("Sample FPS", config.sample_fps, MAX_SAMPLE_FPS);
    check_at_most("FPS", config.fps, MAX_FPS);
    // A page side, an extrusion or a padding outside its range is never meant, in either layout.
    check_between("Max size", config.max_size, MIN_PAGE_SIDE, MAX_PAGE_SIDE);
    check_between("Extrude", config.extrude, 0, MAX_EXTRUDE);
    check_between("Padding", config.padding, 0, MAX_PADDING);
    // A grid atlas is always a whole row wide, however few frames the run keeps; a packed one
    // holds at least one frame.
    const int fewest_frames = config.layout == SheetLayout::grid ? std::max(1, config.columns) : 1;
    check_atlas_budget(static_cast<std::size_t>(fewest_frames), config);
    check_action_name(base_name(config));
}

FrameList cut_out_frames(const ConvertConfig& config, const WorkPaths& paths,
                         const std::function<ProgressCallback(int)>& progress_of_stage,
                         const LogCallback& log, const StageAids& aids) {
    keep_freed_frames_in_heap();
    const FrameList sampled = extract_frames(config, paths.frames, progress_of_stage(0), log, aids);
    // The sampler's frames and codec buffers, freed, stay in the heap; what the next stage does
    // not need of them is handed back to the system between the stages.
    release_free_memory();
    const FrameList clean =
        remove_duplicate_frames(sampled, paths.clean, config.dedupe_enabled,
                                config.duplicate_threshold, progress_of_stage(1), log, aids);
    FrameList transparent =
        chroma_key_frames(clean, paths.alpha, config, progress_of_stage(2), log, aids);
    release_free_memory();
    return transparent;
}

std::string base_name(const ConvertConfig& config) {
    std::string name = trim_white_space(config.output_name);
    if (name.empty()) {
        name = config.video_path.filename().string();
        name.resize(name.size() - path_suffix(config.video_path).size());
    }
    return name;
}

ConversionPipeline::ConversionPipeline(ConvertConfig settings, ProgressCallback on_progress,
                                       LogCallback on_log, RunMode run_mode,
                                       std::stop_token stop_token)
    : config(checked(std::move(settings))),
      progress(on_progress ? std::move(on_progress) : [](double, const std::string&) {}),
      log_callback(on_log ? std::move(on_log) : [](const std::string&) {}),
      paths(_make_paths(config.output_dir)),
      logger(configure_logger(paths.logs / "convert.log")),
      mode(run_mode),
      stop(std::move(stop_token)) {
    keep_freed_frames_in_heap();
}

WorkPaths ConversionPipeline::_make_paths(const fs::path& output_dir) {
    const WorkPaths paths{
        .root = output_dir,
        .frames = output_dir / "frames",
        .clean = output_dir / "clean",
        .alpha = output_dir / "alpha",
        .normalized = output_dir / "normalized",
        .sprite = output_dir / "sprite",
        .logs = output_dir / "logs",
    };
    for (const fs::path* folder : {&paths.root, &paths.frames, &paths.clean, &paths.alpha,
                                   &paths.normalized, &paths.sprite, &paths.logs}) {
        ensure_dir(*folder);
    }
    return paths;
}

ConversionResult ConversionPipeline::run() {
    try {
        return _run_stages();
    } catch (const CancelledError& stopped) {
        _log(stopped.what());
        throw;
    }
}

ConversionResult ConversionPipeline::_run_stages() {
    _log("转换任务开始");
    const FrameList transparent = cut_out_frames(
        config, paths, [this](int stage) { return _progress_of_stage(stage); }, _log_callback(),
        _aids());
    check_atlas_budget(transparent.size(), config);
    NormalizedFrames normalized = normalize_frames(transparent, paths.normalized, config,
                                                   _progress_of_stage(3), _log_callback(), _aids());
    release_free_memory();
    const SpriteSheetFiles files =
        build_sprite_sheet(normalized.frames, paths.sprite, base_name(config), config,
                           normalized.metrics, _log_callback(), _aids());
    release_free_memory();
    _stage_progress(4, STAGE_COUNT, 1.0, "转换完成");
    _log("转换任务完成");
    return {
        .sprite = files.atlas,
        .metrics = std::move(normalized.metrics),
        .json = files.json,
        .gif = files.gif,
        .exports = files.exports,
        .frames = std::move(normalized.frames),
        .pages = files.pages,
        .packed = files.packed,
    };
}

void ConversionPipeline::_log(const std::string& message) {
    logger.info(message);
    log_callback(message);
}

void ConversionPipeline::_stage_progress(int stage_index, int stage_count, double local_value,
                                         const std::string& message) {
    progress((stage_index + local_value) / stage_count, message);
}

ProgressCallback ConversionPipeline::_progress_of_stage(int stage_index) {
    return [this, stage_index](double value, const std::string& message) {
        _stage_progress(stage_index, STAGE_COUNT, value, message);
    };
}

StageAids ConversionPipeline::_aids() {
    if (mode == RunMode::plain) {
        return {.stop = stop};
    }
    // One thread per core, at most four: each holds frames under way, and memory stays bounded.
    constexpr unsigned MAX_THREADS = 4;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return {
        .memo = &memo_, .threads = static_cast<int>(std::min(cores, MAX_THREADS)), .stop = stop};
}

LogCallback ConversionPipeline::_log_callback() {
    return [this](const std::string& message) { _log(message); };
}

}  // namespace cliptile
