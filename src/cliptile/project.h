// A character's project file: the actions of one character, each a clip with its own range,
// rates and keying, and the sheet settings they all share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cliptile/config.h"
#include "cliptile/errors.h"

namespace cliptile {

// The newest format of project file this program reads ("cliptile_project").
inline constexpr int PROJECT_FORMAT = 1;

// The suffix of a project file's name: "{character}.cliptile.json".
inline constexpr std::string_view PROJECT_FILE_SUFFIX = ".cliptile.json";

// A project file that cannot be used. what() is "{file}: {place}: {problem}", the place a key path
// such as `actions[2] "jump".tolerance`, or "{file}: {problem}" when the whole file is at fault.
class ProjectError : public BadValueError {
  public:
    using BadValueError::BadValueError;
};

// One action of a character: its name and the settings of its conversion.
struct ProjectAction {
    // Its name: the folder of its frames and the prefix of its frame names in the atlas.
    std::string name;
    // The sheet's settings with the action's own over them: video_path resolved against the
    // project file's folder, output_dir "{output_dir}/actions/{name}", output_name the name.
    ConvertConfig config;
};

// A character's project, read and checked.
struct CharacterProject {
    std::filesystem::path file;        // the project file, as given
    std::string character;             // the atlas's name
    std::filesystem::path output_dir;  // resolved against the project file's folder
    // The settings every action shares (sprite size, scale, columns, layout and packing, suspect
    // marking, JSON, GIF, exports); output_dir the project's, output_name the character, no video.
    ConvertConfig sheet;
    std::vector<ProjectAction> actions;  // in the file's order
};

// Reads the project file at `file`. Fails with ProjectError, before anything else is done, when
// the file cannot be read or is not JSON, when its format is newer than PROJECT_FORMAT, when a
// required key is missing or a key is unknown, when a value has the wrong type or lies outside
// its range (as check_settings and the converter's command line refuse it), when the character
// or an action is named what cannot name its files (check_action_name, or a name that cleaning
// would change) or two actions share a name (in any letter case), and when an action's video has
// no accepted suffix or is missing.
CharacterProject load_project(const std::filesystem::path& file);

// load_project of the project text `text`, read as if it were the file at `file`; the videos are
// looked for on the disk.
CharacterProject parse_project(std::string_view text, const std::filesystem::path& file);

// The text of the project file `file` that holds `project`. When the reader accepts it,
// parse_project(text, file) gives `project` back: the same names and settings, and paths that
// name the same files, each the very same path when it and `file` are absolute and lexically
// normal (as in a project read from an absolute `file`); project_text of that gives the same
// text.
//
// The keys are those the reader reads, in this order: "cliptile_project" (PROJECT_FORMAT),
// "character", "output_dir" only when project.output_dir differs from the default that the reader
// gives (output/{character} beside the file), "sheet" with every setting of project.sheet that
// the sheet holds ("pot" for power_of_two), and "actions" with, for each action, its "name",
// "video_path" and every setting of its config that an action holds. Settings of an action's
// config that belong to the sheet, its output_dir and its output_name are not written: the reader
// takes them from the sheet, the project's output_dir and the name. Every setting is written,
// default or not.
//
// Paths are made absolute against the current folder and lexically normal before they are
// compared: one inside the folder of `file` is written relative to it with '/' separators, any
// other (the folder itself too) absolute; a trailing separator stays. Whole numbers are written as
// integers, other numbers as the shortest text that reads back as the same double; choices by their
// own names; exports in the order of EXPORT_FORMATS; colours as [red, green, blue] and sprite_size
// as [width, height]. Objects are indented by 2 spaces a level, arrays of plain values stand on one
// line, text is UTF-8 as it is, and the text ends with a newline.
//
// Values are written as they are, even those the reader refuses (a name that cannot name files,
// a setting out of range, no actions: "actions": []). Fails with ProjectError at the place of a
// name or path that is not valid UTF-8 or of a number that is not finite, which JSON cannot hold.
std::string project_text(const CharacterProject& project, const std::filesystem::path& file);

// Writes project_text(project, file) to `file` whole: into a new file beside it, flushed to the
// disk, then renamed over it, so that when anything fails an existing file stays as it was and
// nothing else is left. The new file takes the usual permissions, and replaces a link at `file`
// rather than the file it points to. Fails with ProjectError, before anything is written, when
// `project` has no actions (the reader refuses such a file) or project_text fails; and with
// std::filesystem::filesystem_error ("cannot write the project file", naming `file` and the
// system's reason) when the file cannot be written.
void save_project(const CharacterProject& project, const std::filesystem::path& file);

// Whether `a` and `b` name the same action of a character: equal once their capitals are made
// small, since such names share a folder on a file system that ignores letter case.
bool same_action_name(std::string_view a, std::string_view b);

}  // namespace cliptile
