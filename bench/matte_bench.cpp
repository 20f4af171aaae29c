// The keyers' matte quality on clips with a known matte (bench/make_matte_clip), as the
// alpha-matting benchmarks measure it: the sum over a frame's pixels of |alpha - truth|, alpha in
// 0..1, in thousands, the mean over the clip's frames; "soft part" is the share of that sum on
// pixels whose true alpha is neither 0 nor 1. Also the time per frame at the clip's size and for a
// 1920x1080 frame (the clip's middle frame enlarged, keyed 20 times), all on one thread.
//
// Before measuring, it checks the truth: a frame given its true alpha must score 0.
//
//   matte_bench green CLIP TRUTH_DIR [blue CLIP TRUTH_DIR ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cliptile/fine_matte.h"
#include "cliptile/keying.h"

namespace {

using cliptile::BackgroundMode;
using cliptile::KeySettings;
using Clock = std::chrono::steady_clock;

// A way of keying a frame: the BGRA frame and the clip's screen colour in, the keyed BGRA out.
using KeyFunction = std::function<cv::Mat(const cv::Mat& bgra, BackgroundMode mode)>;

struct Method {
    std::string name;
    KeyFunction key;
};

struct Clip {
    std::string name;
    BackgroundMode mode;
    std::vector<cv::Mat> frames;  // BGRA, opaque
    std::vector<cv::Mat> truths;  // 8-bit alpha
};

struct Score {
    double error = 0;  // thousands per frame
    double soft = 0;   // of which on pixels of fractional truth
};

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "matte_bench: %s\n", message.c_str());
    std::exit(1);
}

Clip load_clip(const std::string& colour, const std::string& path, const std::string& truth_dir) {
    if (colour != "green" && colour != "blue") {
        fail("the screen colour must be green or blue, not " + colour);
    }
    Clip clip{colour, colour == "green" ? BackgroundMode::green : BackgroundMode::blue, {}, {}};
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        fail("cannot open " + path);
    }
    cv::Mat bgr;
    while (capture.read(bgr)) {
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        clip.frames.push_back(bgra);
        char name[16];
        std::snprintf(name, sizeof name, "/%04zu.png", clip.frames.size());
        cv::Mat truth = cv::imread(truth_dir + name, cv::IMREAD_GRAYSCALE);
        if (truth.empty() || truth.size() != bgra.size()) {
            fail("no true alpha of the clip's size in " + truth_dir + name);
        }
        clip.truths.push_back(truth);
    }
    char name[16];
    std::snprintf(name, sizeof name, "/%04zu.png", clip.frames.size() + 1);
    if (clip.frames.empty() || std::filesystem::exists(truth_dir + name)) {
        fail(path + " has " + std::to_string(clip.frames.size()) + " frames, fewer than " +
             truth_dir + " has mattes");
    }
    return clip;
}

// The sum of |alpha - truth| over the frame, alpha in 0..1, and the part of it where the truth is
// fractional.
Score frame_error(const cv::Mat& keyed, const cv::Mat& truth) {
    CV_Assert(keyed.type() == CV_8UC4 && keyed.size() == truth.size());
    long long total = 0;
    long long soft = 0;
    for (int y = 0; y < truth.rows; ++y) {
        const uchar* pixel = keyed.ptr<uchar>(y);
        const uchar* t = truth.ptr<uchar>(y);
        for (int x = 0; x < truth.cols; ++x) {
            const int difference = std::abs(pixel[4 * x + 3] - t[x]);
            total += difference;
            if (t[x] != 0 && t[x] != 255) {
                soft += difference;
            }
        }
    }
    return {total / 255.0 / 1000.0, soft / 255.0 / 1000.0};
}

// The mean error over the clip's frames, and the milliseconds per frame the keying took.
Score measure(const Clip& clip, const KeyFunction& key, double* ms_per_frame = nullptr) {
    Score score;
    double ms = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        const auto start = Clock::now();
        const cv::Mat keyed = key(clip.frames[i], clip.mode);
        ms += milliseconds_since(start);
        const Score frame = frame_error(keyed, clip.truths[i]);
        score.error += frame.error;
        score.soft += frame.soft;
    }
    const double count = static_cast<double>(clip.frames.size());
    if (ms_per_frame) {
        *ms_per_frame = ms / count;
    }
    return {score.error / count, score.soft / count};
}

// Milliseconds per key of the clip's middle frame enlarged to 1920x1080, the mean of 20 after one
// that warms the caches up.
double ms_per_1080p_frame(const Clip& clip, const KeyFunction& key) {
    cv::Mat large;
    cv::resize(clip.frames[clip.frames.size() / 2], large, cv::Size(1920, 1080), 0, 0,
               cv::INTER_LINEAR);
    key(large, clip.mode);
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        key(large, clip.mode);
    }
    return milliseconds_since(start) / 20;
}

// A frame given its true alpha scores 0 on every frame, or the figures mean nothing.
void check_truth(const Clip& clip) {
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        cv::Mat perfect = clip.frames[i].clone();
        cv::insertChannel(clip.truths[i], perfect, 3);
        if (frame_error(perfect, clip.truths[i]).error != 0) {
            fail("the true matte of frame " + std::to_string(i + 1) + " of " + clip.name +
                 " does not score 0");
        }
    }
}

KeySettings standard(BackgroundMode mode) {
    KeySettings settings;
    settings.mode = mode;
    return settings;
}

std::string describe(const KeySettings& s) {
    return "tolerance " + std::to_string(s.tolerance) + ", feather " + std::to_string(s.feather) +
           ", edge_fix " + std::to_string(s.edge_fix);
}

// The standard keyer's settings of least error on the clip, over a grid round its defaults.
KeySettings best_of_grid(const Clip& clip) {
    KeySettings best = standard(clip.mode);
    double least = measure(clip, [&](const cv::Mat& f, BackgroundMode) {
                       return cliptile::remove_background(f, best);
                   }).error;
    for (const int tolerance : {45, 60, 75, 90, 110}) {
        for (const int feather : {0, 1, 2, 4}) {
            for (const int edge_fix : {0, 1, 2}) {
                KeySettings settings = standard(clip.mode);
                settings.tolerance = tolerance;
                settings.feather = feather;
                settings.edge_fix = edge_fix;
                const double error = measure(clip, [&](const cv::Mat& f, BackgroundMode) {
                                         return cliptile::remove_background(f, settings);
                                     }).error;
                if (error < least) {
                    least = error;
                    best = settings;
                }
            }
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: matte_bench green|blue CLIP TRUTH_DIR ...\n");
        return 2;
    }
    cv::setNumThreads(1);  // every figure is for one core
#ifdef __GLIBC__
    // Freed frames stay in the heap for the next, as a conversion keeps them (pipeline.cpp).
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
    std::vector<Clip> clips;
    for (int i = 1; i + 2 < argc; i += 3) {
        clips.push_back(load_clip(argv[i], argv[i + 1], argv[i + 2]));
        check_truth(clips.back());
    }

    std::map<BackgroundMode, KeySettings> tuned;
    std::map<BackgroundMode, cliptile::RgbColor> screens;  // found as a conversion finds it
    for (const Clip& clip : clips) {
        tuned[clip.mode] = getenv("MATTE_BENCH_NO_GRID") ? standard(clip.mode) : best_of_grid(clip);
        screens[clip.mode] = cliptile::find_screen_colour(clip.frames, clip.mode);
    }

    // The methods compared, each keying a frame against the clip's screen colour.
    const std::vector<Method> methods{
        {"standard",
         [](const cv::Mat& f, BackgroundMode mode) {
             return cliptile::remove_background(f, standard(mode));
         }},
        {"standard, best of grid",
         [&](const cv::Mat& f, BackgroundMode mode) {
             return cliptile::remove_background(f, tuned.at(mode));
         }},
        {"fine",
         [&](const cv::Mat& f, BackgroundMode mode) {
             KeySettings settings = standard(mode);
             settings.matte = cliptile::MatteMethod::fine;
             settings.screen = screens.at(mode);
             return cliptile::remove_background(f, settings);
         }},
    };

    std::printf(
        "Matte error: sum of |alpha - truth| per frame (alpha 0..1), thousands, mean over\n"
        "the frames; time per frame on one thread. The true mattes score 0.\n");
    for (const Clip& clip : clips) {
        const cv::Size size = clip.frames[0].size();
        const Score opaque = measure(clip, [](const cv::Mat& f, BackgroundMode) { return f; });
        std::printf("\n%s (%dx%d, %zu frames; keeping every pixel scores %.2f)\n",
                    clip.name.c_str(), size.width, size.height, clip.frames.size(), opaque.error);
        std::printf("  best of grid: %s\n", describe(tuned.at(clip.mode)).c_str());
        const cliptile::RgbColor screen = screens.at(clip.mode);
        std::printf("  screen colour found: RGB(%d, %d, %d)\n", screen.red, screen.green,
                    screen.blue);
        std::printf("  %-26s %8s %10s %12s %12s\n", "method", "error", "soft part", "ms/frame",
                    "ms at 1080p");
        for (const Method& method : methods) {
            double ms = 0;
            const Score score = measure(clip, method.key, &ms);
            std::printf("  %-26s %8.2f %10.2f %12.2f %12.1f\n", method.name.c_str(), score.error,
                        score.soft, ms, ms_per_1080p_frame(clip, method.key));
        }
    }
    return 0;
}
