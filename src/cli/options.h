// The command line of the headless converter.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cliptile/character.h"
#include "cliptile/config.h"

namespace cliptile::cli {

// A command line that cannot be run; what() names the argument at fault.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the command line asks for.
struct Command {
    enum class Action { convert, project, help, project_help, version };

    Action action = Action::convert;
    ConvertConfig config{"", ""};
    bool quiet = false;  // no progress on standard error
    // With Action::project: the project file and what to do with it.
    std::filesystem::path project_file{};
    CharacterRunOptions run{};
};

// The usage text that --help prints.
std::string usage_text();

// The usage text that "project --help" prints.
std::string project_usage_text();

// Reads the arguments after the program name. A first argument "project" reads the rest as a
// character's run (project_usage_text); otherwise they are one clip's conversion. Settings left out
// keep their defaults; the output folder defaults to output/<video name> under `working_dir` and
// the action name to the video's name, both cleaned. Fails with UsageError for an unknown option, a
// missing or unreadable value, a name that cleans to nothing, or an end time that is neither 0 nor
// after the start.
Command parse_command_line(const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_dir);

}  // namespace cliptile::cli
