// The AI background remover's helper process (rembg_runtime.h): where it is found, how it is
// started, and the messages exchanged with it, each checked before it is believed.
#include "cliptile/rembg_runtime.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cliptile/errors.h"

extern char** environ;

namespace cliptile {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* HELPER_FILE_NAME = "rembg-runtime.js";
constexpr const char* RUNTIME_PACKAGE = "node_modules/onnxruntime-node";
// The helper's protocol (see rembg-runtime.js): a 16-byte header of a tag and three 32-bit
// little-endian numbers, then the message's bytes.
constexpr std::size_t HEADER_BYTES = 16;
constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The largest answer believed: a mask of up to this side and this many values in all. The
// network gives 1 x 1024 x 1024; anything beyond these is garbage, not a mask.
constexpr std::uint32_t MAX_MASK_SIDE = 8192;
constexpr std::uint64_t MAX_MASK_VALUES = 16 * 1024 * 1024;
constexpr std::uint32_t MAX_FAILURE_BYTES = 64 * 1024;
// How much of the helper's standard error is kept for a failure's message.
constexpr std::size_t LAST_WORDS_BYTES = 2048;
// How long a helper whose input was closed, or whose output ended, may take to exit.
constexpr std::chrono::milliseconds EXIT_GRACE{2000};
constexpr std::chrono::milliseconds EXIT_POLL{10};

const std::string HELPER_NAME = "ONNX Runtime 抠图进程";

// glibc's malloc in the helper hands every block of more than 128 KiB to the system, and back to
// it when freed. Left to itself, it raises that threshold to 32 MiB as soon as one large block is
// freed, so the copies ONNX Runtime makes of the weights while loading the network (about 180
// MiB, freed once the session is made) stay in the heap, resident and of no use to the arena of
// the network's activations, which asks the system for its blocks. Measured on the real network
// on two cores, over the 20 frames of three conversions each: the helper's peak is 0.93 to 0.94
// GiB instead of 1.07 to 1.09 GiB, at the same speed per frame within the machine's noise.
// Every block so handed out is faulted in page by page as the load copies the weights, which made
// loading about 2.5 s longer (4.9 s against 2.2 s alone). Asking for transparent huge pages on
// them as well (the kernel's setting here is "madvise") takes loading to 3.0 s and the first
// frame from 1.8 to 1.4 s, for the same peak (759 MiB against 750 alone); a conversion of 10 or
// 20 frames ends about 2 s sooner (0.89 and 0.92 times the wall time, paired runs). A larger
// threshold loads faster still but keeps more of the copies: 4 MiB took 1.8 s and 816 MiB.
// Tunables the user has set come after, and win.
constexpr const char* HELPER_MALLOC_TUNABLES =
    "glibc.malloc.mmap_threshold=131072:glibc.malloc.hugetlb=1";

std::optional<fs::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return fs::path(value);
}

bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

std::optional<fs::path> find_node() {
    if (std::optional<fs::path> chosen = environment_path("CLIPTILE_NODE")) {
        return is_file(*chosen) ? chosen : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    for (const char* name : {"node", "nodejs"}) {
        std::string_view folders(path);
        while (true) {
            const std::size_t end = std::min(folders.find(':'), folders.size());
            const std::string_view folder = folders.substr(0, end);
            if (!folder.empty()) {
                const fs::path candidate = fs::path(folder) / name;
                if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
            }
            if (end == folders.size()) {
                break;
            }
            folders.remove_prefix(end + 1);
        }
    }
    return std::nullopt;
}

void put_u32(char* to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        to[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::uint32_t get_u32(const char* from) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(from[i])) << (8 * i);
    }
    return value;
}

// The bytes of `text` as they can be shown: printable ASCII as it is, the rest as \xNN.
std::string shown(std::string_view text) {
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            result += c;
        } else {
            constexpr const char* digits = "0123456789abcdef";
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        }
    }
    return result;
}

// The last non-empty line of `text`.
std::string last_line(const std::string& text) {
    std::size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string::npos) {
        return {};
    }
    const std::size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000.0);
}

// The milliseconds left until `deadline`, for poll(): 0 once it has passed.
int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
}

// The converter's environment for the helper, with HELPER_MALLOC_TUNABLES.
std::vector<std::string> helper_environment() {
    constexpr std::string_view name = "GLIBC_TUNABLES=";
    std::string tunables = std::string(name) + HELPER_MALLOC_TUNABLES;
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with(name)) {
            if (text.size() > name.size()) {
                tunables += ':';
                tunables += text.substr(name.size());
            }
        } else {
            entries.emplace_back(text);
        }
    }
    entries.push_back(std::move(tunables));
    return entries;
}

void set_non_blocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

fs::path _rembg_runtime_model(const fs::path& model) {
    const fs::path copy = fs::path(model) += ".runtime";
    struct stat status {};
    if (::stat(model.c_str(), &status) != 0) {
        return model;
    }
    std::ifstream stamp(copy / "source");
    std::string written;
    std::getline(stamp, written);
    const long long modified =
        static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000LL + status.st_mtim.tv_nsec;
    const std::string expected = std::to_string(status.st_size) + ' ' + std::to_string(modified);
    if (!stamp || written != expected || !is_file(copy / "network.onnx") ||
        !is_file(copy / "weights.bin")) {
        return model;
    }
    return copy / "network.onnx";
}

std::optional<RembgHelper> find_rembg_helper() {
    fs::path script;
    if (std::optional<fs::path> chosen = environment_path("CLIPTILE_REMBG_HELPER")) {
        script = *chosen;
    } else {
        script = fs::path(CLIPTILE_REMBG_RUNTIME_DIR) / HELPER_FILE_NAME;
    }
    std::error_code ignored;
    if (!is_file(script) || !fs::is_directory(script.parent_path() / RUNTIME_PACKAGE, ignored)) {
        return std::nullopt;
    }
    std::optional<fs::path> node = find_node();
    if (!node) {
        return std::nullopt;
    }
    return RembgHelper{*node, script};
}

struct RembgHelperProcess::Header {
    std::string tag;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
};

RembgHelperProcess::RembgHelperProcess(const RembgHelper& helper, const fs::path& model,
                                       RembgHelperTimeouts timeouts)
    : model_(model), timeouts_(timeouts) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw RuntimeFailure("无法启动" + HELPER_NAME + "（" + std::strerror(errno) + "）");
    }
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(sockets[0]);
        ::close(sockets[1]);
        throw RuntimeFailure("无法启动" + HELPER_NAME + "（" + std::strerror(error) + "）");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::string node = helper.node.string();
    std::string script = helper.script.string();
    std::string model_text = _rembg_runtime_model(model).string();
    char* const arguments[] = {node.data(), script.data(), model_text.data(), nullptr};
    std::vector<std::string> environment = helper_environment();
    std::vector<char*> environment_pointers;
    for (std::string& entry : environment) {
        environment_pointers.push_back(entry.data());
    }
    environment_pointers.push_back(nullptr);
    // A group of its own, so that Ctrl+C in the terminal reaches only the converter, which stops
    // the run as it asks; the helper ends when its input does. It starts with no signal blocked,
    // whatever the converter's thread holds back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    const int spawned = ::posix_spawn(&pid_, node.c_str(), &actions, &attributes, arguments,
                                      environment_pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sockets[1]);
    ::close(errors[1]);
    socket_ = sockets[0];
    errors_ = errors[0];
    if (spawned != 0) {
        pid_ = -1;
        fail("无法启动" + HELPER_NAME + "：" + node + "（" + std::strerror(spawned) + "）");
    }
    set_non_blocking(socket_);
    set_non_blocking(errors_);

    waited_for_ = timeouts_.start;
    const Header ready = receive_header(Clock::now() + timeouts_.start);
    if (ready.tag == "FAIL") {
        fail_reported(ready, "抠图模型无法载入：" + model_.string());
    }
    if (ready.tag != "REDY" || ready.a != PROTOCOL_VERSION) {
        fail(HELPER_NAME + "的应答无法识别（启动时收到 “" + shown(ready.tag) + "” " +
             std::to_string(ready.a) + "）");
    }
}

RembgHelperProcess::~RembgHelperProcess() {
    stop(false);
}

void RembgHelperProcess::stop(bool kill_now) {
    if (pid_ > 0) {
        if (!kill_now && socket_ >= 0) {
            ::shutdown(socket_, SHUT_WR);  // the end of its input ends the helper
            const Clock::time_point deadline = Clock::now() + EXIT_GRACE;
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() >= deadline) {
                    kill_now = true;
                    break;
                }
                std::this_thread::sleep_for(EXIT_POLL);
            }
            if (!kill_now) {
                pid_ = -1;
            }
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    for (int* fd : {&socket_, &errors_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void RembgHelperProcess::fail(const std::string& what) {
    std::string message = what;
    const std::string words = last_line(last_words_);
    if (!words.empty()) {
        message += "：" + words;
    }
    stop(true);
    failure_ = message;
    throw RuntimeFailure(message);
}

void RembgHelperProcess::fail_ended() {
    // The helper closed its output: it has exited or is about to.
    int status = 0;
    pid_t ended = 0;
    const Clock::time_point deadline = Clock::now() + EXIT_GRACE;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        keep_last_words();
        std::this_thread::sleep_for(EXIT_POLL);
    }
    keep_last_words();
    if (ended == pid_) {
        pid_ = -1;
        if (WIFSIGNALED(status)) {
            fail(HELPER_NAME + "意外退出（被信号 " + std::to_string(WTERMSIG(status)) + " 终止）");
        }
        fail(HELPER_NAME + "意外退出（退出码 " + std::to_string(WEXITSTATUS(status)) + "）");
    }
    fail(HELPER_NAME + "关闭了输出，已终止它");
}

void RembgHelperProcess::fail_reported(const Header& header, const std::string& context) {
    if (header.a > MAX_FAILURE_BYTES) {
        fail(HELPER_NAME + "的应答无法识别（错误信息长 " + std::to_string(header.a) + " 字节）");
    }
    std::string reason(header.a, '\0');
    receive(reason.data(), reason.size(), Clock::now() + waited_for_);
    fail(context + "（" + reason + "）");
}

void RembgHelperProcess::keep_last_words() {
    if (errors_ < 0) {
        return;
    }
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(errors_, buffer, sizeof buffer)) > 0) {
        last_words_.append(buffer, static_cast<std::size_t>(count));
        if (last_words_.size() > LAST_WORDS_BYTES) {
            last_words_.erase(0, last_words_.size() - LAST_WORDS_BYTES);
        }
    }
    if (count == 0) {  // the helper closed its standard error
        ::close(errors_);
        errors_ = -1;
    }
}

void RembgHelperProcess::wait_for(short events, Clock::time_point deadline) {
    pollfd polled[2] = {{socket_, events, 0}, {errors_, POLLIN, 0}};
    if (::poll(polled, errors_ >= 0 ? 2 : 1, millis_until(deadline)) == 0) {
        fail(HELPER_NAME + " " + seconds_text(waited_for_) + " 秒内没有应答，已终止它");
    }
    keep_last_words();
}

void RembgHelperProcess::send(const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            fail_ended();
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail("无法向" + HELPER_NAME + "发送画面（" + std::strerror(errno) + "）");
        }
        wait_for(POLLOUT, deadline);
    }
}

void RembgHelperProcess::receive(char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t got = ::recv(socket_, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0 || errno == ECONNRESET) {
            fail_ended();
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail("无法读取" + HELPER_NAME + "的应答（" + std::strerror(errno) + "）");
        }
        wait_for(POLLIN, deadline);
    }
}

RembgHelperProcess::Header RembgHelperProcess::receive_header(Clock::time_point deadline) {
    std::array<char, HEADER_BYTES> bytes{};
    receive(bytes.data(), bytes.size(), deadline);
    return {std::string(bytes.data(), 4), get_u32(&bytes[4]), get_u32(&bytes[8]),
            get_u32(&bytes[12])};
}

cv::Mat RembgHelperProcess::predict(const cv::Mat& input) {
    if (failure_) {
        throw RuntimeFailure(*failure_);
    }
    CV_Assert(input.type() == CV_32F && input.dims == 4 && input.size[0] == 1 &&
              input.isContinuous());
    waited_for_ = timeouts_.frame;
    const Clock::time_point deadline = Clock::now() + timeouts_.frame;
    std::array<char, HEADER_BYTES> header{'B', 'L', 'O', 'B'};
    for (int i = 0; i < 3; ++i) {
        put_u32(&header[4 + 4 * i], static_cast<std::uint32_t>(input.size[i + 1]));
    }
    send(header.data(), header.size(), deadline);
    send(input.ptr<char>(), input.total() * input.elemSize(), deadline);

    const Header answer = receive_header(deadline);
    if (answer.tag == "FAIL") {
        fail_reported(answer, "ONNX Runtime 抠图失败");
    }
    if (answer.tag != "MASK") {
        fail(HELPER_NAME + "的应答无法识别（收到 “" + shown(answer.tag) + "”）");
    }
    const std::uint64_t values = std::uint64_t{answer.a} * answer.b * answer.c;
    if (values < 1 || values > MAX_MASK_VALUES || answer.b > MAX_MASK_SIDE ||
        answer.c > MAX_MASK_SIDE) {
        fail(HELPER_NAME + "的应答无法识别（遮罩尺寸 " + std::to_string(answer.a) + "×" +
             std::to_string(answer.b) + "×" + std::to_string(answer.c) + "）");
    }
    const int dims[] = {1, static_cast<int>(answer.a), static_cast<int>(answer.b),
                        static_cast<int>(answer.c)};
    cv::Mat prediction(4, dims, CV_32F);
    receive(prediction.ptr<char>(), prediction.total() * prediction.elemSize(), deadline);
    return prediction;
}

}  // namespace cliptile
