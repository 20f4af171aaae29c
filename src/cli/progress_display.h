// The converter's progress on standard error: a bar redrawn in place on a terminal, plain lines
// elsewhere.
#pragma once

#include <cstdio>
#include <string>

namespace cliptile::cli {

class ProgressDisplay {
  public:
    // Writes to `out` when `enabled`; draws a bar when `terminal`.
    ProgressDisplay(std::FILE* out, bool enabled, bool terminal);

    // Shows `value` (0 to 1) with `message`.
    void show(double value, const std::string& message);
    // Takes the bar off the terminal line, so that other output can be written there.
    void clear();
    // Draws the bar again after clear().
    void redraw();
    // Ends the bar's line; later output starts on a fresh line.
    void finish();

  private:
    void draw();

    std::FILE* out_;
    bool enabled_;
    bool terminal_;
    bool drawn_ = false;
    double value_ = 0.0;
    std::string message_;
};

}  // namespace cliptile::cli
