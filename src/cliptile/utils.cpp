// The shared helpers: video suffixes, the work folders' files, numbered names, the progress of
// items, white space and numbers in texts, and the conversion log.
#include "cliptile/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cliptile/errors.h"

namespace cliptile {

namespace fs = std::filesystem;

std::string path_suffix(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return name.substr(dot);
}

bool is_supported_video(const fs::path& path) {
    std::string suffix = path_suffix(path);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return std::find(SUPPORTED_VIDEO_EXTENSIONS.begin(), SUPPORTED_VIDEO_EXTENSIONS.end(),
                     suffix) != SUPPORTED_VIDEO_EXTENSIONS.end();
}

const fs::path& ensure_dir(const fs::path& path) {
    if (!path.empty()) {
        fs::create_directories(path);
    }
    return path;
}

void reset_numbered_pngs(const fs::path& target) {
    ensure_dir(target);
    const fs::path folder = target.empty() ? fs::path(".") : target;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".png") && !entry.is_directory()) {
            fs::remove(entry.path());
        }
    }
}

void write_file(const fs::path& path, std::string_view contents, const char* what) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw file_system_error(what, path, errno);
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        error = errno;
    } else if (written) {
        return;
    }
    throw file_system_error(what, path, error);
}

void replace_file(const fs::path& path, std::string_view contents, const char* what) {
    // A short name of its own: the final name may already be as long as a name can be.
    static std::atomic<unsigned> next{0};
    const fs::path temporary = path.parent_path() / (".cliptile-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(next++) + ".partial");
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0) {
        throw file_system_error(what, path, errno);
    }
    int error = 0;
    for (std::size_t done = 0; done < contents.size() && error == 0;) {
        const ssize_t count = ::write(file, contents.data() + done, contents.size() - done);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0 && ::fsync(file) != 0) {
        error = errno;
    }
    if (::close(file) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw file_system_error(what, path, error);
    }
}

std::vector<fs::path> png_files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code kind_error;
        if (entry->path().filename().string().ends_with(".png") &&
            entry->is_regular_file(kind_error)) {
            files.push_back(entry->path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& left, const fs::path& right) {
        return left.filename().native() < right.filename().native();
    });
    return files;
}

std::string numbered_png_name(long long position, std::string_view prefix) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04lld", position);
    std::string name(prefix);
    name += digits;
    name += ".png";
    return name;
}

void report_item_progress(const ProgressCallback& progress, std::size_t index, std::size_t count,
                          std::string_view label) {
    if (index == 1 || index % 10 == 0) {
        const double fraction =
            static_cast<double>(index) / static_cast<double>(std::max<std::size_t>(count, 1));
        std::string message(label);
        message += ' ' + std::to_string(index) + '/' + std::to_string(count);
        progress(fraction, message);
    }
}

namespace {

// The byte length of the white-space character at the start of `text`, or 0.
std::size_t white_space_length(std::string_view text) {
    static constexpr std::string_view multi_byte[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
        "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    if (text.empty()) {
        return 0;
    }
    const auto first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r') || (first >= 0x1c && first <= 0x1f)) {
        return 1;
    }
    for (const std::string_view space : multi_byte) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

// The byte length of the white-space character at the end of `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (white_space_length(tail) == length) {
            return length;
        }
    }
    return 0;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    while (const std::size_t length = white_space_length(text)) {
        text.remove_prefix(length);
    }
    while (const std::size_t length = trailing_white_space_length(text)) {
        text.remove_suffix(length);
    }
    return std::string(text);
}

std::string format_fixed(double value, int decimals) {
    // to_chars rounds like printf in the C locale, whatever locale the process has set.
    char text[512];
    const auto end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, end.ptr);
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::~Logger() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void Logger::set_file(const fs::path& log_file) {
    const std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    file_ = std::fopen(log_file.c_str(), "ab");
    if (file_ == nullptr) {
        throw file_system_error("cannot open the log file", log_file, errno);
    }
}

void Logger::info(std::string_view message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + length, sizeof stamp - length, ",%03d", static_cast<int>(millis));

    std::string line = stamp;
    line += " [INFO] ";
    line += message;
    line += '\n';

    const std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
}

void keep_freed_frames_in_heap() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int LARGEST_HEAP_BLOCK = 256 << 20;
        mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK);
        mallopt(M_TRIM_THRESHOLD, 2 * LARGEST_HEAP_BLOCK);
        // One heap for every thread. By default each thread that allocates gets a heap of its
        // own, and a frame freed in one is of no use to the others: 20 AI frames of a 1080p clip
        // held about 20 MB more at once (0.99 to 1.00 GB against 0.97 to 0.98 GB, with the
        // remover's helper), and a 720p conversion peaked at 203 MiB against 162 MiB, at the
        // same speed (paired runs). The threads allocate a few blocks a frame, so they seldom
        // wait for each other.
        mallopt(M_ARENA_MAX, 1);
    });
#endif
}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

Logger& configure_logger(const fs::path& log_file) {
    ensure_dir(log_file.parent_path());
    Logger& logger = Logger::instance();
    logger.set_file(log_file);
    return logger;
}

}  // namespace cliptile
