// cliptile-cli: converts one clip to a sprite sheet without the window.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cliptile/pipeline.h"
#include "cliptile/utils.h"
#include "cliptile/video.h"

#include "options.h"
#include "progress_display.h"

namespace {

using cliptile::cli::Command;

void print_summary(const cliptile::ConversionResult& result) {
    std::cout << "Atlas:  " << result.sprite.string() << '\n';
    if (result.json) {
        std::cout << "JSON:   " << result.json->string() << '\n';
    }
    if (result.gif) {
        std::cout << "GIF:    " << result.gif->string() << '\n';
    }
    for (const auto& file : result.exports) {
        std::cout << "Export: " << file.string() << '\n';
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

int convert(const Command& command) {
    cliptile::cli::ProgressDisplay display(stderr, !command.quiet, isatty(STDERR_FILENO) == 1);
    try {
        cliptile::check_video_file(command.config.video_path);
        cliptile::ConversionPipeline pipeline(
            command.config,
            [&](double value, const std::string& message) { display.show(value, message); },
            [&](const std::string& line) {
                display.clear();
                std::cout << line << std::endl;
                display.redraw();
            });
        const cliptile::ConversionResult result = pipeline.run();
        display.finish();
        print_summary(result);
        return 0;
    } catch (const std::exception& failure) {
        display.finish();
        std::cerr << "cliptile-cli: " << failure.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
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
        case Command::Action::version:
            std::cout << "cliptile-cli " << CLIPTILE_VERSION << '\n';
            return 0;
        case Command::Action::convert:
            break;
    }
    return convert(command);
}
