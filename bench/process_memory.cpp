// Runs a command and reads its memory while it runs, every 0.1 s: its own peak (VmHWM) and the
// most that it and all its descendants held at once (their VmRSS together).
//
//   process_memory REPORT COMMAND [ARG ...]
//
// Writes "PEAK_KIB TOGETHER_KIB" to REPORT when the command ends, and exits as the command did
// (128 + the signal when a signal ended it). The benchmark used to poll from the shell, which
// started several processes every 0.1 s: that took about half a core, and made the AI remover's
// conversions, which keep both cores busy, a third slower. Reading /proc from here costs next
// to nothing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The number after `field` in /proc/PID/status, in KiB; 0 when the process is gone.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return 0;
}

// The parent of every process now running.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> parent_of;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ...": the name may hold spaces and brackets, so read after the
        // last one.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
            parent_of[std::stoi(name)] = parent;
        }
    }
    return parent_of;
}

// The resident memory of `root` and all its descendants together, in KiB.
long tree_rss_kib(pid_t root) {
    const std::map<pid_t, pid_t> parent_of = parents();
    std::set<pid_t> tree{root};
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [pid, parent] : parent_of) {
            if (tree.contains(parent) && tree.insert(pid).second) {
                grown = true;
            }
        }
    }
    long total = 0;
    for (const pid_t pid : tree) {
        total += status_kib(pid, "VmRSS:");
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: process_memory REPORT COMMAND [ARG ...]\n");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("process_memory: fork");
        return 2;
    }
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror("process_memory: exec");
        ::_exit(127);
    }
    long peak = 0;
    long together = 0;
    int status = 0;
    while (true) {
        // The child is a zombie until it is waited for, so its /proc entry stays readable here.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        peak = std::max(peak, status_kib(child, "VmHWM:"));
        together = std::max(together, tree_rss_kib(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ofstream(argv[1]) << peak << ' ' << together << '\n';
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
