// A character's sheet: each action's clip cut out on its own, again only when what its frames
// depend on changed, then every action assembled at one scale and on one foot line into one atlas
// with an animation per action.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cliptile/config.h"
#include "cliptile/image.h"
#include "cliptile/normalize.h"
#include "cliptile/project.h"
#include "cliptile/stage.h"

namespace cliptile {

// The folders of a character's output: `root` is the project's output folder.
struct CharacterPaths {
    std::filesystem::path root;
    std::filesystem::path actions;     // one folder per action: frames, clean, alpha, its record
    std::filesystem::path normalized;  // one folder per action: its frames on the common canvas
    std::filesystem::path sprite;      // the atlas, its description, previews and exports
    std::filesystem::path logs;        // convert.log

    explicit CharacterPaths(const std::filesystem::path& output_dir);
    // The folder of action `name`.
    std::filesystem::path action(const std::string& name) const;
    // The record of action `name`: what its frames were made from, and their bodies.
    std::filesystem::path action_record(const std::string& name) const;
    // The record of the assembly: what the atlas was made from, and the files it wrote.
    std::filesystem::path assembly_record() const;
};

// What a run of a character does.
struct CharacterRunOptions {
    // The actions that may be converted, by name; empty: every action.
    std::vector<std::string> actions{};
    // Whether the character is assembled after them. It is, when every action is then up to date.
    bool assemble = true;
    // Whether actions are converted at all; without, assembling needs every action up to date.
    bool convert = true;
    // Whether every action taken and the assembly are made again, changed or not.
    bool force = false;
    // How many actions are converted at the same time; 0 or less: default_jobs.
    int jobs = 0;
};

// How many actions, of `pending`, are converted at the same time by default: one per core, at
// most two (so that the peak of memory stays within 1.5 times one action's), as far as the memory
// available holds them, and never more than there are.
int default_jobs(std::size_t pending);

// What a run did with each action.
enum class ActionOutcome {
    converted,  // its frames were made in this run
    reused,     // its frames were up to date and kept
    pending,    // it is not up to date and was not taken in this run
};

// What a run of a character did.
struct CharacterResult {
    // Every action of the project in order, with what the run did with it.
    std::vector<std::pair<std::string, ActionOutcome>> actions;
    // Whether the assembly was made in this run; it was kept when up to date.
    bool assembled = false;
    // The atlas's files in the order written (pages, description, previews, exports), when the
    // character is assembled and up to date; empty otherwise.
    std::vector<std::filesystem::path> files;
    // The normalized frames' records of every action in atlas order, when assembled in this run.
    std::vector<FrameMetrics> metrics;
};

// The run of one character's project.
//
// Each action is converted into "{output}/actions/{name}": its clip sampled into frames, cleaned
// of near-duplicates into clean, its background removed into alpha, as a single clip's conversion
// does. Its record, written last, holds the fingerprint of what the frames depend on (the video's
// bytes, the action's settings and the program's version) and each frame's body. An action whose
// record holds the fingerprint of now and whose frames are all there is up to date.
//
// Assembling measures the bodies of every action, scales them all by one factor that fits the
// largest of all on the canvas and places them on one foot line (normalize_frames) into
// "{output}/normalized/{name}", then writes one atlas named after the character in
// "{output}/sprite" with an animation per action in project order (build_sprite_sheet). Files
// that the previous assembly wrote and this one does not are deleted. Its record, written last,
// holds the fingerprint of the sheet settings and of every action and lists its files: an
// assembly with the fingerprint of now and all its files there is up to date and kept.
//
// The log goes to "{output}/logs/convert.log", or for a run that converts one action and does
// not assemble, to "convert.log" in that action's folder, so that such runs on several machines
// never share a file. Lines of an action begin with "[{name}] ".
class CharacterBuild {
  public:
    // Once a stop is asked for through `stop`, run() ends at the next frame of every action under
    // way: the files written so far stay, whole, the log gets "转换已取消" and run() fails with
    // CancelledError. `progress` and `log` are called on one thread at a time.
    CharacterBuild(CharacterProject project, ProgressCallback progress = {}, LogCallback log = {},
                   std::stop_token stop = {});

    // Converts the actions that `options` takes and that are not up to date, options.jobs at a
    // time, then assembles as `options` says. Fails with BadValueError naming an action that
    // `options` names and the project does not have, and, when it must assemble without
    // converting, naming the actions not up to date, before any work. A failing action stops the
    // others at their next frame and ends the run with its failure, after their records are in
    // place; the actions converted before stay up to date.
    CharacterResult run(const CharacterRunOptions& options);

    const CharacterProject project;
    const CharacterPaths paths;

  private:
    struct Impl;
    ProgressCallback progress_;
    LogCallback log_;
    std::stop_token stop_;
};

}  // namespace cliptile
