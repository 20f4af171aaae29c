// A character's run: the actions' records, which actions are up to date, their conversion side by
// side, and the assembly of every action into one atlas.
#include "cliptile/character.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cliptile/errors.h"
#include "cliptile/fingerprint.h"
#include "cliptile/memo.h"
#include "cliptile/pipeline.h"
#include "cliptile/rembg.h"
#include "cliptile/sheet.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The program's version, part of every fingerprint: frames made by another version are made again.
const std::string PROGRAM_VERSION = CLIPTILE_VERSION;

// The stages of one action's conversion: sampling, de-duplication and keying.
constexpr int ACTION_STAGES = 3;
// Threads that make and encode frames, for all the actions under way together: one per core, at
// most four, as for a single clip.
constexpr unsigned MAX_FRAME_THREADS = 4;
// What one action's conversion takes at its peak, with room to spare: 400 MB for a 1080p clip
// here. The default number of jobs keeps their sum within the memory available.
constexpr std::uint64_t ACTION_PEAK_BYTES = std::uint64_t(600) << 20;
// The most actions converted at once by default. Each adds its decoder and its frames under way,
// though the frame threads are shared: on ten actions of real clips here, two at once took 1.3 to
// 1.4 times the memory of one at a time, three 1.47 and four 1.49 times; and one action already
// keeps two cores busy.
constexpr unsigned MAX_DEFAULT_JOBS = 2;

// An action's record: the fingerprint of what its frames were made from, its transparent frames'
// file names in order and each frame's body.
struct ActionRecord {
    std::string fingerprint;
    std::vector<std::string> frames;
    std::vector<std::optional<BBox>> bodies;
};

// The assembly's record: the fingerprint of what the atlas was made from, the files it wrote
// (relative to the output folder) and the actions whose normalized frames it placed.
struct AssemblyRecord {
    std::string fingerprint;
    std::vector<std::string> files;
    std::vector<std::string> actions;
};

// The JSON at `path`, or nothing when it is missing or cannot be read as JSON.
std::optional<Json> read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Json value = Json::parse(in, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

std::string json_text(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

// The record at `path`, or nothing when it is missing or not one.
std::optional<ActionRecord> read_action_record(const fs::path& path) {
    const std::optional<Json> json = read_json(path);
    try {
        if (!json) {
            return std::nullopt;
        }
        ActionRecord record{
            .fingerprint = json->at("fingerprint").dump(), .frames = {}, .bodies = {}};
        record.frames = json->at("frames").get<std::vector<std::string>>();
        for (const Json& body : json->at("bodies")) {
            if (body.is_null()) {
                record.bodies.emplace_back();
            } else {
                const auto sides = body.get<std::vector<int>>();
                record.bodies.push_back(BBox{sides.at(0), sides.at(1), sides.at(2), sides.at(3)});
            }
        }
        if (record.bodies.size() != record.frames.size()) {
            return std::nullopt;
        }
        return record;
    } catch (const Json::exception&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

void write_action_record(const fs::path& path, const ActionRecord& record) {
    Json bodies = Json::array();
    for (const std::optional<BBox>& body : record.bodies) {
        bodies.push_back(body ? Json::array({body->left, body->top, body->right, body->bottom})
                              : Json());
    }
    const Json json = {
        {"fingerprint", Json::parse(record.fingerprint)},
        {"frames", record.frames},
        {"bodies", std::move(bodies)},
    };
    replace_file(path, json_text(json), "cannot write the action's record");
}

std::optional<AssemblyRecord> read_assembly_record(const fs::path& path) {
    const std::optional<Json> json = read_json(path);
    try {
        if (!json) {
            return std::nullopt;
        }
        return AssemblyRecord{
            .fingerprint = json->at("fingerprint").dump(),
            .files = json->at("files").get<std::vector<std::string>>(),
            .actions = json->at("actions").get<std::vector<std::string>>(),
        };
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void write_assembly_record(const fs::path& path, const AssemblyRecord& record) {
    const Json json = {
        {"fingerprint", Json::parse(record.fingerprint)},
        {"files", record.files},
        {"actions", record.actions},
    };
    replace_file(path, json_text(json), "cannot write the character's record");
}

bool all_exist(const fs::path& folder, const std::vector<std::string>& files) {
    return std::all_of(files.begin(), files.end(), [&](const std::string& file) {
        std::error_code error;
        return fs::is_regular_file(folder / file, error);
    });
}

// A file's path relative to `root`, with forward slashes, as records keep it.
std::string relative_name(const fs::path& file, const fs::path& root) {
    return file.lexically_relative(root).generic_string();
}

// The names in `names` joined with "、", or "无" for none.
std::string listed(const std::vector<std::string>& names) {
    if (names.empty()) {
        return "无";
    }
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : "、") + name;
    }
    return text;
}

}  // namespace

CharacterPaths::CharacterPaths(const fs::path& output_dir)
    : root(output_dir),
      actions(output_dir / "actions"),
      normalized(output_dir / "normalized"),
      sprite(output_dir / "sprite"),
      logs(output_dir / "logs") {}

fs::path CharacterPaths::action(const std::string& name) const {
    return actions / name;
}

fs::path CharacterPaths::action_record(const std::string& name) const {
    return action(name) / "action.json";
}

fs::path CharacterPaths::assembly_record() const {
    return root / "character.json";
}

int default_jobs(std::size_t pending) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_bytes = sysconf(_SC_PAGESIZE);
    std::uint64_t by_memory = cores;
    if (pages > 0 && page_bytes > 0) {
        by_memory = std::uint64_t(pages) * std::uint64_t(page_bytes) / ACTION_PEAK_BYTES;
    }
    const std::uint64_t jobs =
        std::min<std::uint64_t>({cores, MAX_DEFAULT_JOBS, by_memory, pending});
    return static_cast<int>(std::max<std::uint64_t>(1, jobs));
}

// One run: what it found, what it reports and the work itself.
struct CharacterBuild::Impl {
    const CharacterBuild& build;
    const CharacterRunOptions& options;
    Logger& logger;
    std::mutex report_mutex;
    // Stops every action under way: asked for by the caller, or by an action that failed.
    std::stop_source halt;
    std::stop_callback<std::function<void()>> forward_stop;

    // Per action of the project, in order: its fingerprint now, its record, and what this run
    // does with it.
    std::vector<std::string> fingerprints;
    std::vector<std::optional<ActionRecord>> records;
    std::vector<ActionOutcome> plan;
    // The actions to convert, by index.
    std::vector<std::size_t> to_convert;

    // The assembly: whether this run makes it, keeps it, and what it was and is made from.
    bool assembling = false;
    bool assembly_current = false;
    std::optional<AssemblyRecord> previous;
    std::string assembly_fingerprint_now;

    // Progress: every action converted counts ACTION_STAGES units, the assembly one.
    std::vector<double> done;
    double assembly_done = 0.0;
    double total_units = 0.0;

    Impl(const CharacterBuild& owner, const CharacterRunOptions& run_options, Logger& log_file)
        : build(owner),
          options(run_options),
          logger(log_file),
          forward_stop(owner.stop_, [this] { halt.request_stop(); }) {}

    void log(const std::string& line) {
        const std::lock_guard lock(report_mutex);
        logger.info(line);
        build.log_(line);
    }

    LogCallback action_log(const std::string& name) {
        return [this, prefix = "[" + name + "] "](const std::string& line) { log(prefix + line); };
    }

    void progress(double* slot, double value, const std::string& message) {
        const std::lock_guard lock(report_mutex);
        *slot = value;
        double sum = assembly_done;
        for (const double part : done) {
            sum += part;
        }
        build.progress_(total_units > 0 ? std::min(1.0, sum / total_units) : 0.0, message);
    }

    const std::vector<ProjectAction>& actions() const { return build.project.actions; }

    bool up_to_date(std::size_t index) const {
        const std::optional<ActionRecord>& record = records[index];
        return record && record->fingerprint == fingerprints[index] &&
               all_exist(build.paths.action(actions()[index].name) / "alpha", record->frames);
    }

    void check_names() const {
        for (const std::string& name : options.actions) {
            const bool known = std::any_of(actions().begin(), actions().end(),
                                           [&](const ProjectAction& a) { return a.name == name; });
            if (!known) {
                throw BadValueError("The project has no action named \"" + name + "\".");
            }
        }
    }

    // Reads every action's record and fingerprint and decides what to do with each.
    void survey() {
        for (const ProjectAction& action : actions()) {
            fingerprints.push_back(action_fingerprint(action.config, PROGRAM_VERSION));
            records.push_back(read_action_record(build.paths.action_record(action.name)));
        }
        for (std::size_t i = 0; i < actions().size(); ++i) {
            const bool taken =
                options.actions.empty() || std::find(options.actions.begin(), options.actions.end(),
                                                     actions()[i].name) != options.actions.end();
            if (options.convert && taken && (options.force || !up_to_date(i))) {
                plan.push_back(ActionOutcome::converted);
                to_convert.push_back(i);
            } else {
                plan.push_back(up_to_date(i) ? ActionOutcome::reused : ActionOutcome::pending);
            }
        }
        done.assign(actions().size(), 0.0);
    }

    // The names of the actions whose plan is `outcome`.
    std::vector<std::string> names_of(ActionOutcome outcome) const {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < actions().size(); ++i) {
            if (plan[i] == outcome) {
                names.push_back(actions()[i].name);
            }
        }
        return names;
    }

    // Decides whether the run assembles and whether the assembly there is up to date; fails when
    // it must assemble without converting and an action is not up to date.
    void plan_assembly() {
        const std::vector<std::string> behind = names_of(ActionOutcome::pending);
        if (options.assemble && !options.convert && !behind.empty()) {
            throw BadValueError("These actions are not converted or not up to date: " +
                                listed(behind) + ". Convert them before assembling.");
        }
        assembling = options.assemble && behind.empty();
        previous = read_assembly_record(build.paths.assembly_record());
        std::vector<AssembledAction> listed_actions;
        for (std::size_t i = 0; i < actions().size(); ++i) {
            listed_actions.push_back({.name = actions()[i].name,
                                      .fps = actions()[i].config.fps,
                                      .fingerprint = fingerprints[i]});
        }
        assembly_fingerprint_now =
            assembly_fingerprint(build.project.sheet, listed_actions, PROGRAM_VERSION);
        assembly_current = !options.force && previous &&
                           previous->fingerprint == assembly_fingerprint_now &&
                           to_convert.empty() && all_exist(build.paths.root, previous->files);
        total_units = static_cast<double>(ACTION_STAGES * to_convert.size()) +
                      (assembling && !assembly_current ? 1.0 : 0.0);
    }

    int frame_threads(int jobs) const {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        return std::max(1, static_cast<int>(std::min(cores, MAX_FRAME_THREADS)) / jobs);
    }

    // Converts action `index` into its folder and writes its record.
    void convert_action(std::size_t index, int threads) {
        const ProjectAction& action = actions()[index];
        const fs::path folder = build.paths.action(action.name);
        // While its frames change, no record claims them.
        fs::remove(build.paths.action_record(action.name));
        records[index].reset();
        WorkPaths work{.root = folder,
                       .frames = folder / "frames",
                       .clean = folder / "clean",
                       .alpha = folder / "alpha",
                       .normalized = {},
                       .sprite = {},
                       .logs = {}};
        for (const fs::path* made : {&work.root, &work.frames, &work.clean, &work.alpha}) {
            ensure_dir(*made);
        }
        const LogCallback log_line = action_log(action.name);
        log_line("开始转换");
        FrameMemo memo;
        const StageAids aids{.memo = &memo, .threads = threads, .stop = halt.get_token()};
        const auto progress_of_stage = [this, index, &action](int stage) -> ProgressCallback {
            return
                [this, index, stage, name = action.name](double value, const std::string& message) {
                    progress(&done[index], stage + value, name + "：" + message);
                };
        };
        const FrameList alpha =
            cut_out_frames(action.config, work, progress_of_stage, log_line, aids);

        ActionRecord record{.fingerprint = fingerprints[index], .frames = {}, .bodies = {}};
        for (const fs::path& frame : alpha) {
            std::optional<FrameMemo::Body> body = memo.take_body(frame);
            record.bodies.push_back(body ? body->box
                                         : find_alpha_bbox(read_stage_frame(aids, frame)));
            record.frames.push_back(frame.filename().string());
        }
        write_action_record(build.paths.action_record(action.name), record);
        records[index] = std::move(record);
        log_line("转换完成：" + std::to_string(alpha.size()) + " 帧");
    }

    // Converts the actions to convert, `jobs` at a time; the first failure ends the others.
    void convert_all(int jobs) {
        std::atomic<std::size_t> next{0};
        std::mutex failure_mutex;
        std::exception_ptr failure;
        const int threads = frame_threads(jobs);
        // Actions cut out by the AI remover share one loading of its network.
        std::optional<RembgSession> ai_session;
        if (std::any_of(to_convert.begin(), to_convert.end(), [this](std::size_t index) {
                return actions()[index].config.background_mode == BackgroundMode::rembg;
            })) {
            ai_session.emplace();
        }
        const auto work = [&] {
            while (!halt.stop_requested()) {
                const std::size_t k = next++;
                if (k >= to_convert.size()) {
                    return;
                }
                try {
                    convert_action(to_convert[k], threads);
                } catch (...) {
                    const std::lock_guard lock(failure_mutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                    halt.request_stop();
                }
            }
        };
        {
            std::vector<std::jthread> workers;
            for (int j = 1; j < jobs; ++j) {
                workers.emplace_back(work);
            }
            work();
        }
        if (build.stop_.stop_requested()) {
            throw CancelledError();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // Normalizes every action at one scale and writes the character's atlas; returns its files
    // and the frames' records.
    std::pair<std::vector<std::string>, std::vector<FrameMetrics>> assemble(int threads) {
        const CharacterPaths& paths = build.paths;
        cv::Size common_body(1, 1);
        std::size_t frame_count = 0;
        for (const std::optional<ActionRecord>& record : records) {
            for (const std::optional<BBox>& body : record->bodies) {
                if (body) {
                    common_body.width = std::max(common_body.width, body->width());
                    common_body.height = std::max(common_body.height, body->height());
                }
            }
            frame_count += record->frames.size();
        }
        check_atlas_budget(frame_count, build.project.sheet);
        log("开始组装角色 " + build.project.character + "：" + std::to_string(actions().size()) +
            " 个动作，" + std::to_string(frame_count) + " 帧");

        const StageAids aids{.memo = nullptr, .threads = threads, .stop = halt.get_token()};
        FrameList frames;
        std::vector<FrameMetrics> metrics;
        std::vector<SheetAnimation> animations;
        const double action_count = static_cast<double>(actions().size());
        for (std::size_t i = 0; i < actions().size(); ++i) {
            const ProjectAction& action = actions()[i];
            FrameList alpha;
            for (const std::string& file : records[i]->frames) {
                alpha.push_back(paths.action(action.name) / "alpha" / file);
            }
            NormalizedFrames normalized = normalize_frames(
                alpha, paths.normalized / action.name, action.config,
                [this, i, action_count, name = action.name](double value,
                                                            const std::string& message) {
                    progress(&assembly_done, (i + value) / action_count, name + "：" + message);
                },
                action_log(action.name), aids, common_body);
            frames.insert(frames.end(), normalized.frames.begin(), normalized.frames.end());
            metrics.insert(metrics.end(), normalized.metrics.begin(), normalized.metrics.end());
            animations.push_back(
                {.name = action.name, .frame_count = alpha.size(), .fps = action.config.fps});
        }
        const SpriteSheetFiles sheet = build_sprite_sheet(
            frames, paths.sprite, build.project.character, build.project.sheet, metrics,
            [this](const std::string& line) { log(line); }, aids, animations);

        std::vector<std::string> files;
        const auto add = [&](const fs::path& file) {
            files.push_back(relative_name(file, paths.root));
        };
        for (const fs::path& page : sheet.pages) {
            add(page);
        }
        if (sheet.json) {
            add(*sheet.json);
        }
        for (const fs::path& gif : sheet.gifs) {
            add(gif);
        }
        for (const ExportFile& file : sheet.exports) {
            add(file.path);
        }
        if (previous) {
            remove_left_over(*previous, files);
        }
        return {std::move(files), std::move(metrics)};
    }

    // Assembles the character into `result` as planned, keeps the assembly there when it is up
    // to date, or says why it is not assembled.
    void assemble_or_keep(CharacterResult& result) {
        const CharacterPaths& paths = build.paths;
        if (assembling && assembly_current) {
            log("角色图集未改变，沿用已有的文件");
            for (const std::string& file : previous->files) {
                result.files.push_back(paths.root / file);
            }
        } else if (assembling) {
            fs::remove(paths.assembly_record());
            auto [files, metrics] = assemble(frame_threads(1));
            write_assembly_record(paths.assembly_record(), {.fingerprint = assembly_fingerprint_now,
                                                            .files = files,
                                                            .actions = names_of_all()});
            for (const std::string& file : files) {
                result.files.push_back(paths.root / file);
            }
            result.metrics = std::move(metrics);
            result.assembled = true;
            log("角色组装完成：" + build.project.character);
        } else if (options.assemble) {
            log("角色未组装：这些动作还没有转换或已过时：" +
                listed(names_of(ActionOutcome::pending)));
        }
    }

    std::vector<std::string> names_of_all() const {
        std::vector<std::string> names;
        for (const ProjectAction& action : actions()) {
            names.push_back(action.name);
        }
        return names;
    }

    // Deletes what the previous assembly wrote and this one did not: its files, and the
    // normalized frames of actions no longer in the project.
    void remove_left_over(const AssemblyRecord& previous,
                          const std::vector<std::string>& files) const {
        const std::vector<std::string> placed = names_of_all();
        for (const std::string& file : previous.files) {
            if (std::find(files.begin(), files.end(), file) == files.end()) {
                std::error_code ignored;
                fs::remove(build.paths.root / file, ignored);
            }
        }
        for (const std::string& name : previous.actions) {
            if (std::find(placed.begin(), placed.end(), name) == placed.end()) {
                const fs::path folder = build.paths.normalized / name;
                reset_numbered_pngs(folder);
                std::error_code ignored;
                fs::remove(folder, ignored);  // only when nothing else is left in it
            }
        }
    }
};

CharacterBuild::CharacterBuild(CharacterProject character, ProgressCallback progress,
                               LogCallback log, std::stop_token stop)
    : project(std::move(character)),
      paths(project.output_dir),
      progress_(progress ? std::move(progress) : [](double, const std::string&) {}),
      log_(log ? std::move(log) : [](const std::string&) {}),
      stop_(std::move(stop)) {}

CharacterResult CharacterBuild::run(const CharacterRunOptions& options) {
    const bool one_job = options.convert && !options.assemble && options.actions.size() == 1;
    const fs::path log_file = one_job ? paths.action(options.actions.front()) / "convert.log"
                                      : paths.logs / "convert.log";
    Impl run(*this, options, configure_logger(log_file));
    run.check_names();
    run.survey();
    run.plan_assembly();
    try {
        run.log("角色 " + project.character + " 开始：" + std::to_string(project.actions.size()) +
                " 个动作");
        for (const std::string& name : run.names_of(ActionOutcome::reused)) {
            run.log("[" + name + "] 未改变，沿用已有的帧");
        }
        if (!run.to_convert.empty()) {
            const int jobs = options.jobs > 0 ? options.jobs : default_jobs(run.to_convert.size());
            run.convert_all(std::min(jobs, static_cast<int>(run.to_convert.size())));
        }
        run.log("转换的动作：" + listed(run.names_of(ActionOutcome::converted)) + "；沿用的动作：" +
                listed(run.names_of(ActionOutcome::reused)));

        CharacterResult result;
        for (std::size_t i = 0; i < project.actions.size(); ++i) {
            result.actions.emplace_back(project.actions[i].name, run.plan[i]);
        }
        run.assemble_or_keep(result);
        {
            const std::lock_guard lock(run.report_mutex);
            progress_(1.0, "转换完成");
        }
        return result;
    } catch (const CancelledError& stopped) {
        run.log(stopped.what());
        throw;
    }
}

}  // namespace cliptile
