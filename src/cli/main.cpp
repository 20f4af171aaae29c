// cliptile-cli: converts one clip to a sprite sheet without the window, or all the actions of a
// character from its project file.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cliptile/character.h"
#include "cliptile/errors.h"
#include "cliptile/pipeline.h"
#include "cliptile/utils.h"
#include "cliptile/video.h"

#include "options.h"
#include "progress_display.h"

namespace {

using cliptile::cli::Command;

// The exit status of a program ended by Ctrl+C: 128 + SIGINT.
constexpr int INTERRUPTED_STATUS = 130;

// Holds Ctrl+C (SIGINT) back from every thread of the process; call it first in main, before
// any thread starts, since threads inherit the mask. InterruptWatch then receives it.
void hold_back_interrupts() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

// While it lives, a first Ctrl+C asks `run` to stop at its next frame, and a second one ends the
// program at once.
class InterruptWatch {
  public:
    explicit InterruptWatch(std::stop_source run)
        : thread_([run](std::stop_token done) mutable {
              sigset_t interrupt;
              sigemptyset(&interrupt);
              sigaddset(&interrupt, SIGINT);
              const timespec poll{0, 100'000'000};
              while (!done.stop_requested()) {
                  if (sigtimedwait(&interrupt, nullptr, &poll) != SIGINT) {
                      continue;
                  }
                  if (run.stop_requested()) {
                      std::_Exit(INTERRUPTED_STATUS);
                  }
                  run.request_stop();
              }
          }) {}

  private:
    std::jthread thread_;
};

void print_summary(const cliptile::ConversionResult& result) {
    std::cout << "Atlas:  " << result.sprite.string() << '\n';
    for (std::size_t page = 1; page < result.pages.size(); ++page) {
        std::cout << "Page:   " << result.pages[page].string() << '\n';
    }
    if (result.json) {
        std::cout << "JSON:   " << result.json->string() << '\n';
    }
    if (result.gif) {
        std::cout << "GIF:    " << result.gif->string() << '\n';
    }
    for (const auto& file : result.exports) {
        std::cout << "Export: " << file.path.string() << '\n';
    }
    std::cout << "Frames: " << result.metrics.size() << '\n';
    int suspects = 0;
    for (std::size_t i = 0; i < result.metrics.size(); ++i) {
        if (result.metrics[i].is_suspect) {
            if (suspects++ == 0) {
                std::cout << "Suspect frames:\n";
            }
            std::cout << "  " << cliptile::numbered_png_name(static_cast<long long>(i + 1)) << "  "
                      << result.metrics[i].reason << '\n';
        }
    }
    if (suspects == 0) {
        std::cout << "Suspect frames: none\n";
    }
    std::cout.flush();
}

// Runs `work` with the converter's progress display, log lines on standard output and Ctrl+C
// asking it to stop; `work` prints its summary when it is done. Returns the exit status: 0 done,
// 130 stopped, 1 failed (the failure on standard error).
int run_with_progress(
    const Command& command,
    const std::function<void(const cliptile::ProgressCallback&, const cliptile::LogCallback&,
                             std::stop_token, const std::function<void()>& finish)>& work) {
    cliptile::cli::ProgressDisplay display(stderr, !command.quiet, isatty(STDERR_FILENO) == 1);
    std::stop_source stop;
    const InterruptWatch interrupts(stop);
    try {
        work([&](double value, const std::string& message) { display.show(value, message); },
             [&](const std::string& line) {
                 display.clear();
                 std::cout << line << std::endl;
                 display.redraw();
             },
             stop.get_token(), [&] { display.finish(); });
        return 0;
    } catch (const cliptile::CancelledError& stopped) {
        display.finish();
        std::cerr << "cliptile-cli: " << stopped.what() << '\n';
        return INTERRUPTED_STATUS;
    } catch (const std::exception& failure) {
        display.finish();
        std::cerr << "cliptile-cli: " << failure.what() << '\n';
        return 1;
    }
}

int convert(const Command& command) {
    return run_with_progress(command, [&](const auto& progress, const auto& log,
                                          std::stop_token stop, const auto& finish) {
        cliptile::check_video_file(command.config.video_path);
        cliptile::ConversionPipeline pipeline(command.config, progress, log,
                                              cliptile::RunMode::accelerated, std::move(stop));
        const cliptile::ConversionResult result = pipeline.run();
        finish();
        print_summary(result);
    });
}

// "walk, run" or "none".
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text.empty() ? "none" : text;
}

void print_character_summary(const cliptile::CharacterProject& project,
                             const cliptile::CharacterResult& result) {
    std::vector<std::string> converted;
    std::vector<std::string> reused;
    std::vector<std::string> pending;
    for (const auto& [name, outcome] : result.actions) {
        switch (outcome) {
            case cliptile::ActionOutcome::converted:
                converted.push_back(name);
                break;
            case cliptile::ActionOutcome::reused:
                reused.push_back(name);
                break;
            case cliptile::ActionOutcome::pending:
                pending.push_back(name);
                break;
        }
    }
    std::cout << "Character: " << project.character << '\n'
              << "Converted: " << joined(converted) << '\n'
              << "Reused:    " << joined(reused) << '\n';
    if (!pending.empty()) {
        std::cout << "Not up to date: " << joined(pending) << '\n';
    }
    if (result.files.empty()) {
        std::cout << "Atlas:     not assembled\n";
    } else {
        std::cout << "Atlas:     " << (result.assembled ? "assembled" : "up to date") << '\n';
        for (const auto& file : result.files) {
            std::cout << "File:      " << file.string() << '\n';
        }
    }
    int suspects = 0;
    for (const cliptile::FrameMetrics& record : result.metrics) {
        suspects += record.is_suspect ? 1 : 0;
    }
    if (result.assembled) {
        std::cout << "Frames:    " << result.metrics.size() << " (" << suspects << " suspect)\n";
    }
    std::cout.flush();
}

// Runs the character of the project file `command.project_file`.
int build_character(const Command& command) {
    std::optional<cliptile::CharacterProject> loaded;
    try {
        loaded = cliptile::load_project(command.project_file);
        for (const std::string& name : command.run.actions) {
            const bool known = std::any_of(loaded->actions.begin(), loaded->actions.end(),
                                           [&](const auto& action) { return action.name == name; });
            if (!known) {
                throw cliptile::BadValueError(command.project_file.string() +
                                              ": no action is named \"" + name + "\"");
            }
        }
    } catch (const cliptile::BadValueError& failure) {
        std::cerr << "cliptile-cli: " << failure.what() << '\n';
        return 2;
    } catch (const std::exception& failure) {
        std::cerr << "cliptile-cli: " << failure.what() << '\n';
        return 1;
    }
    const cliptile::CharacterProject& project = *loaded;
    return run_with_progress(command, [&](const auto& progress, const auto& log,
                                          std::stop_token stop, const auto& finish) {
        cliptile::CharacterBuild build(project, progress, log, std::move(stop));
        const cliptile::CharacterResult result = build.run(command.run);
        finish();
        print_character_summary(project, result);
    });
}

}  // namespace

int main(int argc, char** argv) {
    hold_back_interrupts();
    cliptile::silence_video_library_logs();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Command command;
    try {
        command = cliptile::cli::parse_command_line(arguments, std::filesystem::current_path());
    } catch (const cliptile::cli::UsageError& error) {
        std::cerr << "cliptile-cli: " << error.what() << "\n"
                  << "Try 'cliptile-cli --help' for more information.\n";
        return 2;
    }
    switch (command.action) {
        case Command::Action::help:
            std::cout << cliptile::cli::usage_text();
            return 0;
        case Command::Action::project_help:
            std::cout << cliptile::cli::project_usage_text();
            return 0;
        case Command::Action::project:
            return build_character(command);
        case Command::Action::version:
            std::cout << "cliptile-cli " << CLIPTILE_VERSION << '\n';
            return 0;
        case Command::Action::convert:
            break;
    }
    return convert(command);
}
