// The animated GIF preview of a sprite sheet.
#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include <opencv2/core.hpp>

namespace cliptile {

// The delay of each of `count` frames in hundredths of a second, the unit GIF stores, for a frame
// time of `frame_ms` milliseconds. Each frame ends at its exact time rounded to the nearest
// hundredth, so the animation keeps its rate overall (83 ms gives 8, 9, 8, 8, 9, 8, ...). Frame
// times below 20 ms give 2, the shortest delay that viewers honour.
std::vector<int> gif_delays(std::size_t count, int frame_ms);

// Writes the 8-bit BGRA `frames`, all of one size, as a GIF89a animation that repeats forever,
// each frame cleared before the next is drawn and lasting `frame_ms`. Every frame gets its own
// palette of up to 256 colours, dithered; pixels with alpha below 128 are transparent, the others
// opaque. The file gets the usual permissions. Fails with the file system's error naming `path`
// when it cannot be written.
// Between frames it stops, with CancelledError and no file written, once a stop is asked for
// through `stop`.
void write_gif(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, int frame_ms,
               const std::stop_token& stop = {});

}  // namespace cliptile
