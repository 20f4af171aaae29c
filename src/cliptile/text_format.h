// The texts that the window and the command-line converter share: times as typed and shown in
// the time boxes, and the cleaning of action names, which become file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cliptile {

// `seconds` as "HH:MM:SS.mmm": hours with at least two digits, milliseconds rounded to nearest
// with exact halves to even. A negative time counts as 0. "00:01:02.500" for 62.5.
std::string _format_time(double seconds);

// The seconds that `text` (UTF-8) gives: after trimming white space, either empty (0), a decimal
// number of seconds ("2", "2.5") that a double holds, or H:M:S with one or two digits each (up to
// nine for the hours, as _format_time writes them) and an optional fraction of one to three
// digits ("0:1:2.4" is 62.4). Any Unicode decimal digit counts by its value, so
// full-width digits do. Fails with BadValueError for any other text.
double _parse_time(std::string_view text);

// `name` made fit to be a file name: every run of \ / : * ? " < > | becomes one "_", then spaces,
// dots and underscores go from both ends. Nothing left gives "walk_down".
std::string _safe_name(std::string_view name);

// The longest action name in bytes of UTF-8: the longest file named after it,
// "{name}.frames.json", then stays within the 255 bytes a file name can have.
inline constexpr std::size_t MAX_ACTION_NAME_BYTES = 243;

// Fails with BadValueError when `name` cannot name the run's files: longer than
// MAX_ACTION_NAME_BYTES, or holding a control character (a line break, an escape, ...).
void check_action_name(std::string_view name);

// The action name as the atlas and JSON are named after it: `name` without white space at either
// end, cleaned like _safe_name but without the fallback. Fails with BadValueError
// "动作名称不能为空。" when nothing is left, and as check_action_name does.
std::string clean_action_name(std::string_view name);

}  // namespace cliptile
