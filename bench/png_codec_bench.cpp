// The frame codec against OpenCV's PNG codec, on the frames a conversion writes: frames decoded
// from a clip (BGR) and the same frames keyed against green (BGRA). Every encoder gets the same
// frames; every file is decoded again and compared with the frame, so a figure is only printed
// for a codec that kept every pixel.
//
//   png_codec_bench CLIP [FRAMES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/keying.h"
#include "cliptile/png.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Encoder {
    const char* name;
    std::function<Bytes(const cv::Mat&)> encode;
};

Bytes encode_with_opencv(const cv::Mat& image, const std::vector<int>& parameters) {
    Bytes bytes;
    if (!cv::imencode(".png", image, bytes, parameters)) {
        std::fprintf(stderr, "OpenCV could not encode a frame\n");
        std::exit(1);
    }
    return bytes;
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Encodes every frame with every encoder and prints milliseconds and megabytes per frame, then
// decodes the frame codec's files with both decoders.
void measure(const char* title, const std::vector<cv::Mat>& frames,
             const std::vector<Encoder>& encoders) {
    const double count = static_cast<double>(frames.size());
    std::printf("%s (%dx%d, %zu frames)\n", title, frames[0].cols, frames[0].rows, frames.size());
    std::printf("  %-34s %9s %9s\n", "encoder", "ms/frame", "MB/frame");
    std::vector<Bytes> ours;
    for (const Encoder& encoder : encoders) {
        std::vector<Bytes> files;
        const auto start = Clock::now();
        for (const cv::Mat& frame : frames) {
            files.push_back(encoder.encode(frame));
        }
        const double elapsed = milliseconds_since(start);
        double megabytes = 0.0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            megabytes += static_cast<double>(files[i].size()) / 1e6;
            if (!same_pixels(cv::imdecode(files[i], cv::IMREAD_UNCHANGED), frames[i])) {
                std::printf("  %-34s changed the pixels of frame %zu\n", encoder.name, i + 1);
                std::exit(1);
            }
        }
        std::printf("  %-34s %9.1f %9.2f\n", encoder.name, elapsed / count, megabytes / count);
        if (ours.empty()) {
            ours = std::move(files);
        }
    }

    std::printf("  %-34s %9s\n", "decoder (the frame codec's files)", "ms/frame");
    const auto time_decoder = [&](const char* name,
                                  const std::function<cv::Mat(const Bytes&)>& decode) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (!same_pixels(decode(ours[i]), frames[i])) {
                std::printf("  %-34s changed the pixels of frame %zu\n", name, i + 1);
                std::exit(1);
            }
        }
        std::printf("  %-34s %9.1f\n", name, milliseconds_since(start) / count);
    };
    time_decoder("frame codec", [](const Bytes& bytes) { return *cliptile::decode_png(bytes); });
    time_decoder("OpenCV",
                 [](const Bytes& bytes) { return cv::imdecode(bytes, cv::IMREAD_UNCHANGED); });
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: png_codec_bench CLIP [FRAMES]\n");
        return 2;
    }
    const int wanted = argc > 2 ? std::atoi(argv[2]) : 20;
    cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    // Every 7th frame, so that the figure moves between the frames measured.
    for (int index = 0; static_cast<int>(frames.size()) < wanted && capture.read(frame); ++index) {
        if (index % 7 == 0) {
            frames.push_back(frame.clone());
        }
    }
    if (frames.empty()) {
        std::fprintf(stderr, "no frame could be read from %s\n", argv[1]);
        return 1;
    }
    std::vector<cv::Mat> keyed;
    for (const cv::Mat& colour : frames) {
        cv::Mat bgra;
        cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
        keyed.push_back(cliptile::remove_background(bgra, cliptile::KeySettings{}));
    }

    const std::vector<Encoder> encoders = {
        {"frame codec (Up, ISA-L level 2)",
         [](const cv::Mat& image) { return cliptile::encode_png(image); }},
        {"OpenCV default (Sub, zlib 1, RLE)",
         [](const cv::Mat& image) { return encode_with_opencv(image, {}); }},
        {"OpenCV zlib 1, default strategy",
         [](const cv::Mat& image) {
             return encode_with_opencv(image,
                                       {cv::IMWRITE_PNG_COMPRESSION, 1, cv::IMWRITE_PNG_STRATEGY,
                                        cv::IMWRITE_PNG_STRATEGY_DEFAULT});
         }},
        {"OpenCV fastest (level 0, stored)",
         [](const cv::Mat& image) {
             return encode_with_opencv(image, {cv::IMWRITE_PNG_COMPRESSION, 0});
         }},
    };
    measure("Sampled frames, BGR", frames, encoders);
    measure("Keyed frames, BGRA", keyed, encoders);
    return 0;
}
