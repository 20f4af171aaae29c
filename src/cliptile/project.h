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

}  // namespace cliptile
