// What the stages, the pipeline and the window share: accepted video suffixes, the work folders'
// file helpers, the numbered frame names and the conversion log.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cliptile/config.h"

namespace cliptile {

// Accepted video suffixes, lower case with the dot. Compare a lower-cased path_suffix() with them.
inline constexpr std::array<std::string_view, 4> SUPPORTED_VIDEO_EXTENSIONS = {".avi", ".mov",
                                                                               ".mp4", ".webm"};

// The last suffix of the file name, with its dot and letter case as written: "clip.tar.MP4" gives
// ".MP4". Empty when the name has no dot after its first character or ends in a dot.
std::string path_suffix(const std::filesystem::path& path);

// Whether the lower-cased suffix of `path` is one of SUPPORTED_VIDEO_EXTENSIONS.
bool is_supported_video(const std::filesystem::path& path);

// Creates `path` and every missing parent; an existing folder is no failure, an empty path stands
// for the current folder. Returns `path` unchanged. Fails with the file system's error.
const std::filesystem::path& ensure_dir(const std::filesystem::path& path);

// Makes sure `target` exists, then deletes every file directly in it whose name ends in ".png".
// Other files and subfolders stay.
void reset_numbered_pngs(const std::filesystem::path& target);

// Writes `contents` to `path`, replacing any file there; a new file gets the usual permissions.
// Fails with the file system's error, saying `what` failed and naming `path`.
void write_file(const std::filesystem::path& path, std::string_view contents,
                const char* what = "cannot write the file");

// Writes `contents` to a new file in the folder of `path`, flushes it to the disk, then renames it
// to `path`: when anything fails, the file that was at `path` stays as it was, whole, and the new
// file is removed. A new file gets the usual permissions. Fails like write_file.
void replace_file(const std::filesystem::path& path, std::string_view contents,
                  const char* what = "cannot write the file");

// The PNG files directly in `folder`, sorted by name, which for numbered frames is frame order;
// none when the folder cannot be read.
std::vector<std::filesystem::path> png_files_in(const std::filesystem::path& folder);

// The file name of the frame at 1-based `position` of a stage's output: at least four digits with
// leading zeros, then ".png", after `prefix` ("0012.png", "frame0001.png", "12345.png").
std::string numbered_png_name(long long position, std::string_view prefix = {});

// A stage's report on item `index` (from 1) of `count`: on the first item and every tenth it
// calls `progress` with index / max(count, 1) and "{label} {index}/{count}".
void report_item_progress(const ProgressCallback& progress, std::size_t index, std::size_t count,
                          std::string_view label);

// `text` without the white space at either end; white space is every Unicode white-space
// character (ASCII blanks and controls \t to \r and \x1c to \x1f, no-break and ideographic
// spaces, ...). `text` is UTF-8.
std::string trim_white_space(std::string_view text);

// `value` with `decimals` digits after the point, rounded to nearest with exact halves to even:
// format_fixed(2.5, 0) is "2", format_fixed(0.125, 2) is "0.12".
std::string format_fixed(double value, int decimals);

// Frames of several megabytes are allocated and freed all through a run. By default glibc maps
// each from the kernel and unmaps it when freed, so every frame costs page faults and zero-filled
// pages; this keeps freed blocks in the heap instead, so that the memory of one frame serves the
// next (once per process; nothing without glibc). All threads share the one heap, which is handed
// back to the system, with release_free_memory, where a run's working set shrinks.
void keep_freed_frames_in_heap();

// Hands the free memory of every heap (each thread's too) back to the system.
void release_free_memory();

// The process-wide conversion log. Each entry is one line appended to the current log file:
// "2025-03-14 09:26:53,589 [INFO] message", local time, UTF-8. Nothing goes to the console.
// Safe to call from any thread.
class Logger {
  public:
    // The one logger of the process, named "cliptile".
    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }

    // Drops the current log file, then appends every later entry to `log_file` (created when
    // missing, never truncated). Fails with the file system's error when it cannot be opened;
    // the logger then has no file and writes nothing.
    void set_file(const std::filesystem::path& log_file);

    // Appends one INFO entry to the current log file, if any.
    void info(std::string_view message);

  private:
    Logger() = default;
    ~Logger();

    std::string name_ = "cliptile";
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// Points the process-wide logger at `log_file`, creating its folder first, and returns it.
Logger& configure_logger(const std::filesystem::path& log_file);

}  // namespace cliptile
