// The converter's progress on standard error.
#include "progress_display.h"

#include <algorithm>
#include <cmath>

namespace cliptile::cli {

namespace {

constexpr int BAR_WIDTH = 30;

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out, bool enabled, bool terminal)
    : out_(out), enabled_(enabled), terminal_(terminal) {}

void ProgressDisplay::show(double value, const std::string& message) {
    if (!enabled_) {
        return;
    }
    value_ = std::clamp(value, 0.0, 1.0);
    message_ = message;
    if (terminal_) {
        draw();
    } else {
        std::fprintf(out_, "[%3d%%] %s\n", static_cast<int>(std::floor(value_ * 100.0)),
                     message_.c_str());
        std::fflush(out_);
    }
}

void ProgressDisplay::clear() {
    if (drawn_) {
        std::fputs("\r\x1b[K", out_);
        std::fflush(out_);
        drawn_ = false;
    }
}

void ProgressDisplay::redraw() {
    if (enabled_ && terminal_ && !message_.empty()) {
        draw();
    }
}

void ProgressDisplay::finish() {
    if (drawn_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        drawn_ = false;
    }
    message_.clear();
}

void ProgressDisplay::draw() {
    const int filled = static_cast<int>(std::floor(value_ * BAR_WIDTH));
    const std::string bar = std::string(filled, '#') + std::string(BAR_WIDTH - filled, '-');
    std::fprintf(out_, "\r\x1b[K[%s] %3d%%  %s", bar.c_str(),
                 static_cast<int>(std::floor(value_ * 100.0)), message_.c_str());
    std::fflush(out_);
    drawn_ = true;
}

}  // namespace cliptile::cli
