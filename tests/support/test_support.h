// Fixtures shared by the core's tests: temporary folders, generated clips and frames, log files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"

// Expects `statement` to throw `type` whose what() is exactly `message`.
#define EXPECT_THROW_MSG(statement, type, message)                    \
    try {                                                             \
        statement;                                                    \
        ADD_FAILURE() << "no exception from " #statement;             \
    } catch (const type& failure) {                                   \
        EXPECT_EQ(std::string(failure.what()), std::string(message)); \
    }

namespace cliptile::testing {

// Records what a stage reports through its callbacks.
struct Reports {
    std::vector<std::pair<double, std::string>> progress;
    std::vector<std::string> log;

    // Callbacks that append to this record, which must outlive them.
    ProgressCallback on_progress() {
        return [this](double value, const std::string& message) {
            progress.emplace_back(value, message);
        };
    }
    LogCallback on_log() {
        return [this](const std::string& message) { log.push_back(message); };
    }
};

// A fresh folder that is deleted with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets the environment variable `name` to `value`, or unsets it for nothing, until the object
// goes; then the variable is as it was before.
class EnvironmentOverride {
  public:
    EnvironmentOverride(std::string name, const std::optional<std::string>& value);
    ~EnvironmentOverride();
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The message of the AI mode when no remover is installed.
inline const std::string REMOVER_NOT_INSTALLED =
    "当前未安装 rembg，请改用绿幕/蓝幕抠图，或安装 requirements-rembg.txt。";

// The colour around the number pattern of a generated clip frame, in BGR order (RGB 200, 30, 30).
inline const cv::Scalar CLIP_BACKGROUND(30, 30, 200);

// Writes a clip of `frame_count` frames at `fps` frames per second; frame i (from 0) shows i as a
// row of black and white blocks along its top edge, on `background` (BGR). The suffix of `path`
// picks the container: ".avi" is written as Motion JPEG, ".mp4" as MPEG-4 Part 2.
void write_numbered_clip(const std::filesystem::path& path, int frame_count, double fps,
                         cv::Size size = {160, 120},
                         const cv::Scalar& background = CLIP_BACKGROUND);

// The number that write_numbered_clip drew into `frame` (BGR, as decoded).
int read_frame_number(const cv::Mat& frame);

// The numbers of the frames stored in the PNG files `paths`.
std::vector<int> read_frame_numbers(const std::vector<std::filesystem::path>& paths);

// Whether the 8-bit BGRA images `a` and `b` show the same picture: the same size, the same alpha
// everywhere and the same colour wherever alpha is above 0.
bool same_visible_pixels(const cv::Mat& a, const cv::Mat& b);

// The lines of a text file, without their line ends.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// The message part of each line of a conversion log ("<date> <time> [INFO] <message>").
std::vector<std::string> log_messages(const std::filesystem::path& log_file);

// The PNG files directly in `folder`, sorted by name.
std::vector<std::string> png_names(const std::filesystem::path& folder);

// Writes `text` to a new file at `path`.
void write_text(const std::filesystem::path& path, const std::string& text);

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// A stand-in for the AI remover's ONNX Runtime helper, written into `folder` as a Node script
// with an (empty) node_modules/onnxruntime-node beside it, so that find_rembg_helper takes it when
// CLIPTILE_REMBG_HELPER names it. `body` is JavaScript run after a prelude that defines
// header(tag, a, b, c) (a message header as a Buffer), ready() (writes the helper's "REDY") and
// leftHalfMask() (a "MASK" answer of 1 x 1024 x 1024 floats, 1 on the left half and 0 on the
// right). Returns the script's path.
std::filesystem::path write_fake_rembg_helper(const std::filesystem::path& folder,
                                              const std::string& body);

// The body of a stand-in helper that answers every frame with leftHalfMask() and notes each of
// its starts as a line "start", and each end of its input (which ends it) as a line "end", in
// the file "starts" beside it.
inline const char* const LEFT_HALF_REMBG_HELPER = R"(
require('fs').appendFileSync(__dirname + '/starts', 'start\n');
const frameBytes = 16 + 3 * 1024 * 1024 * 4;
let received = 0;
process.stdin.on('data', (chunk) => {
    received += chunk.length;
    while (received >= frameBytes) {
        received -= frameBytes;
        process.stdout.write(leftHalfMask());
    }
});
process.stdin.on('end', () => {
    require('fs').appendFileSync(__dirname + '/starts', 'end\n');
    process.exit(0);
});
ready();
)";

}  // namespace cliptile::testing
