// The fixtures shared by the core's tests: temporary folders, generated clips, log files.
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/utils.h"

namespace cliptile::testing {

namespace fs = std::filesystem;

namespace {

constexpr int BLOCK = 16;
constexpr int BITS = 10;

}  // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cliptile-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

EnvironmentOverride::EnvironmentOverride(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* previous = std::getenv(name_.c_str())) {
        previous_ = previous;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

EnvironmentOverride::~EnvironmentOverride() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

void write_numbered_clip(const fs::path& path, int frame_count, double fps, cv::Size size,
                         const cv::Scalar& background) {
    const int fourcc = path.extension() == ".avi" ? cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
                                                  : cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, fourcc, fps, size);
    if (!writer.isOpened()) {
        throw std::runtime_error("cannot write the clip " + path.string());
    }
    cv::Mat frame(size, CV_8UC3);
    for (int number = 0; number < frame_count; ++number) {
        frame.setTo(background);
        for (int bit = 0; bit < BITS; ++bit) {
            const cv::Scalar shade =
                (number >> bit) & 1 ? cv::Scalar::all(255) : cv::Scalar::all(0);
            cv::rectangle(frame, cv::Rect(bit * BLOCK, 0, BLOCK, BLOCK), shade, cv::FILLED);
        }
        writer.write(frame);
    }
}

int read_frame_number(const cv::Mat& frame) {
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    int number = 0;
    for (int bit = 0; bit < BITS; ++bit) {
        const cv::Rect centre(bit * BLOCK + BLOCK / 4, BLOCK / 4, BLOCK / 2, BLOCK / 2);
        if (cv::mean(grey(centre))[0] > 128) {
            number |= 1 << bit;
        }
    }
    return number;
}

std::vector<int> read_frame_numbers(const std::vector<fs::path>& paths) {
    std::vector<int> numbers;
    for (const fs::path& path : paths) {
        numbers.push_back(read_frame_number(cv::imread(path.string(), cv::IMREAD_COLOR)));
    }
    return numbers;
}

bool same_visible_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != CV_8UC4 || b.type() != CV_8UC4) {
        return false;
    }
    for (int y = 0; y < a.rows; ++y) {
        for (int x = 0; x < a.cols; ++x) {
            const cv::Vec4b p = a.at<cv::Vec4b>(y, x);
            const cv::Vec4b q = b.at<cv::Vec4b>(y, x);
            if (p[3] != q[3] || (p[3] != 0 && p != q)) {
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> log_messages(const fs::path& log_file) {
    static const std::regex layout(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] (.*))");
    std::vector<std::string> messages;
    for (const std::string& line : read_lines(log_file)) {
        std::smatch match;
        if (!std::regex_match(line, match, layout)) {
            throw std::runtime_error("not a log line: " + line);
        }
        messages.push_back(match[1]);
    }
    return messages;
}

std::vector<std::string> png_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::path& file : png_files_in(folder)) {
        names.push_back(file.filename().string());
    }
    return names;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

fs::path write_fake_rembg_helper(const fs::path& folder, const std::string& body) {
    fs::create_directories(folder / "node_modules" / "onnxruntime-node");
    const fs::path script = folder / "fake-rembg-runtime.js";
    write_text(script, R"(
const header = (tag, a, b, c) => {
    const bytes = Buffer.alloc(16);
    bytes.write(tag, 0, 'latin1');
    bytes.writeUInt32LE(a, 4);
    bytes.writeUInt32LE(b, 8);
    bytes.writeUInt32LE(c, 12);
    return bytes;
};
const ready = () => process.stdout.write(header('REDY', 1, 0, 0));
const leftHalfMask = () => {
    const values = new Float32Array(1024 * 1024);
    for (let i = 0; i < values.length; ++i) {
        values[i] = i % 1024 < 512 ? 1 : 0;
    }
    return Buffer.concat([header('MASK', 1, 1024, 1024), Buffer.from(values.buffer)]);
};
)" + body);
    return script;
}

}  // namespace cliptile::testing
