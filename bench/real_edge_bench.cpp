// The keyers against ffmpeg's chromakey filter on real soft edges: clips made by
// make_real_edge_clip (real cut-outs over a generated screen, with their true alpha and the
// figure's own colour), keyed by the standard keyer at its defaults and at the best settings of a
// grid, by the fine keyer at its defaults (each frame steadied against its neighbours, as a
// conversion keys it, and each frame alone), and by ffmpeg's chromakey and despill filters at the
// best similarity and blend of a grid, against the screen colour the fine keyer finds. Prints per
// clip and keyer, each also as a ratio to ffmpeg's:
//  - error: the sum over a frame of |alpha - truth|, alpha in 0..1, in thousands, the mean over the
//    frames; squared error: the same sum of (alpha - truth)^2;
//  - tint: the share (percent) of the visible edge pixels (alpha at least 16 within 3 px of the
//    truth's half-alpha outline, or of fractional truth) whose key channel stands more than 12
//    above both others where the figure's own colour does not;
//  - flicker, on the still clips (whose truth does not change): the mean over that 3 px band of
//    |change of alpha| from one frame to the next, in 1/255 steps;
//  - the milliseconds per frame at the clip's size and for a 1920x1080 frame on one thread (for
//    ffmpeg, its user time with the filters less its time without them);
// and where the error lies: the error split by the truth's value (0, up to 1/4, 1/4 to 3/4, from
// 3/4, 1).
//
//   real_edge_bench NAME green|blue CLIP DIR [NAME green|blue CLIP DIR ...]
//
// DIR holds the clip's truth/NNNN.png and foreground/NNNN.png. ffmpeg must be on the PATH.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "cliptile/fine_steady.h"
#include "cliptile/keying.h"

namespace fs = std::filesystem;

namespace {

using cliptile::BackgroundMode;
using cliptile::KeySettings;
using Clock = std::chrono::steady_clock;

constexpr int BANDS = 5;  // truth 0, (0, 1/4], (1/4, 3/4), [3/4, 1), 1
const char* const BAND_NAMES[BANDS] = {"0", "(0, .25]", "(.25, .75)", "[.75, 1)", "1"};

struct Clip {
    std::string name;
    BackgroundMode mode = BackgroundMode::green;
    std::string path;
    std::vector<cv::Mat> frames;       // BGRA, opaque
    std::vector<cv::Mat> truths;       // 8-bit alpha
    std::vector<cv::Mat> foregrounds;  // BGR, the figure's own colour
    std::vector<cv::Mat> bands;        // within 3 px of the truth's half-alpha outline
    cliptile::RgbColor screen{};       // as the fine keyer finds it
};

struct Scores {
    double error = 0;
    double squared = 0;
    double tint = 0;
    double flicker = 0;
    std::array<double, BANDS> split{};         // error by the truth's value
    std::array<double, BANDS> signed_split{};  // the sum of alpha - truth there
};

struct Row {
    std::string keyer;
    std::string setting;
    Scores scores;
    double ms = 0;
    double ms_1080p = 0;
    cv::Mat middle;  // the clip's middle frame keyed
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "real_edge_bench: %s\n", message.c_str());
    std::exit(1);
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string numbered(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.png", n);
    return name;
}

int band_of(int truth) {
    if (truth == 0) {
        return 0;
    }
    if (truth == 255) {
        return 4;
    }
    if (4 * truth <= 255) {
        return 1;
    }
    return 4 * truth < 3 * 255 ? 2 : 3;
}

Clip load_clip(const std::string& name, const std::string& colour, const std::string& path,
               const fs::path& dir) {
    if (colour != "green" && colour != "blue") {
        fail("the screen colour must be green or blue, not " + colour);
    }
    Clip clip;
    clip.name = name;
    clip.mode = colour == "green" ? BackgroundMode::green : BackgroundMode::blue;
    clip.path = path;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        fail("cannot open " + path);
    }
    cv::Mat bgr;
    while (capture.read(bgr)) {
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        const std::string file = numbered(static_cast<int>(clip.frames.size()) + 1);
        cv::Mat truth = cv::imread((dir / "truth" / file).string(), cv::IMREAD_GRAYSCALE);
        cv::Mat foreground = cv::imread((dir / "foreground" / file).string(), cv::IMREAD_COLOR);
        if (truth.size() != bgra.size() || foreground.size() != bgra.size()) {
            fail("no truth and foreground of the clip's size for " + file + " in " + dir.string());
        }
        cv::Mat inside = truth >= 128;
        cv::Mat grown;
        cv::Mat shrunk;
        cv::dilate(inside, grown, cv::Mat::ones(7, 7, CV_8U));
        cv::erode(inside, shrunk, cv::Mat::ones(7, 7, CV_8U));
        clip.frames.push_back(bgra);
        clip.truths.push_back(truth);
        clip.foregrounds.push_back(foreground);
        clip.bands.push_back(grown & ~shrunk);
    }
    if (clip.frames.size() < 2 ||
        fs::exists(dir / "truth" / numbered(static_cast<int>(clip.frames.size()) + 1))) {
        fail(path + " has " + std::to_string(clip.frames.size()) + " frames, not as many as " +
             dir.string() + " has mattes");
    }
    clip.screen = cliptile::find_screen_colour(clip.frames, clip.mode);
    return clip;
}

// Only the error, for choosing the best of a grid.
double error_of(const Clip& clip, const std::vector<cv::Mat>& keyed) {
    double total = 0;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        cv::Mat alpha;
        cv::extractChannel(keyed[i], alpha, 3);
        total += cv::norm(alpha, clip.truths[i], cv::NORM_L1);
    }
    return total / 255.0 / 1000.0 / static_cast<double>(keyed.size());
}

Scores score(const Clip& clip, const std::vector<cv::Mat>& keyed) {
    if (keyed.size() != clip.frames.size()) {
        fail("a keyer gave " + std::to_string(keyed.size()) + " frames of " + clip.name + ", not " +
             std::to_string(clip.frames.size()));
    }
    const int key = clip.mode == BackgroundMode::green ? 1 : 0;
    const auto tinted = [key](const uchar* bgr) {
        return bgr[key] > std::max(bgr[(key + 1) % 3], bgr[(key + 2) % 3]) + 12;
    };
    Scores scores;
    long long edge = 0;
    long long tint = 0;
    double flicker = 0;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        const cv::Mat& truth = clip.truths[i];
        double flicker_sum = 0;
        long long band_pixels = 0;
        for (int y = 0; y < truth.rows; ++y) {
            const uchar* pixel = keyed[i].ptr<uchar>(y);
            const uchar* before = i > 0 ? keyed[i - 1].ptr<uchar>(y) : nullptr;
            const uchar* t = truth.ptr<uchar>(y);
            const uchar* t_before = i > 0 ? clip.truths[i - 1].ptr<uchar>(y) : nullptr;
            const uchar* figure = clip.foregrounds[i].ptr<uchar>(y);
            const uchar* band = clip.bands[i].ptr<uchar>(y);
            for (int x = 0; x < truth.cols; ++x) {
                const int a = pixel[4 * x + 3];
                const double difference = (a - t[x]) / 255.0;
                scores.error += std::abs(difference);
                scores.squared += difference * difference;
                scores.split[band_of(t[x])] += std::abs(difference);
                scores.signed_split[band_of(t[x])] += difference;
                const bool on_edge = band[x] != 0 || (t[x] != 0 && t[x] != 255);
                if (on_edge && a >= 16) {
                    ++edge;
                    if (tinted(pixel + 4 * x) && !tinted(figure + 3 * x)) {
                        ++tint;
                    }
                }
                if (band[x] != 0 && before) {
                    flicker_sum += std::abs((a - before[4 * x + 3]) - (t[x] - t_before[x]));
                    ++band_pixels;
                }
            }
        }
        if (i > 0 && band_pixels > 0) {
            flicker += flicker_sum / static_cast<double>(band_pixels);
        }
    }
    const double frames = static_cast<double>(keyed.size());
    scores.error /= 1000.0 * frames;
    scores.squared /= 1000.0 * frames;
    for (int b = 0; b < BANDS; ++b) {
        scores.split[b] /= 1000.0 * frames;
        scores.signed_split[b] /= 1000.0 * frames;
    }
    scores.tint = edge == 0 ? 0.0 : 100.0 * static_cast<double>(tint) / static_cast<double>(edge);
    scores.flicker = flicker / (frames - 1);
    return scores;
}

// The truth's own change on the band, in 1/255 steps per frame.
double truth_change(const Clip& clip) {
    double change = 0;
    for (std::size_t i = 1; i < clip.truths.size(); ++i) {
        cv::Mat difference;
        cv::absdiff(clip.truths[i], clip.truths[i - 1], difference);
        change += cv::mean(difference, clip.bands[i])[0];
    }
    return change / static_cast<double>(clip.truths.size() - 1);
}

// A keyer of one frame, given the clip's frames before and after it that a conversion steadies it
// against.
using KeyFunction = std::function<cv::Mat(const cv::Mat&, const std::vector<cv::Mat>&)>;

// The frames that a conversion steadies frame `i` of `frames` against.
std::vector<cv::Mat> neighbours_of(const std::vector<cv::Mat>& frames, std::size_t i) {
    std::vector<cv::Mat> neighbours;
    for (const std::size_t other : cliptile::fine::steadying_frames(i, frames.size())) {
        neighbours.push_back(frames[other]);
    }
    return neighbours;
}

std::vector<cv::Mat> key_all(const Clip& clip, const KeyFunction& key) {
    std::vector<cv::Mat> keyed;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        keyed.push_back(key(clip.frames[i], neighbours_of(clip.frames, i)));
    }
    return keyed;
}

// The least of three passes' milliseconds per frame over the clip.
double ms_per_frame(const Clip& clip, const KeyFunction& key) {
    double least = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = Clock::now();
        key_all(clip, key);
        least =
            std::min(least, milliseconds_since(start) / static_cast<double>(clip.frames.size()));
    }
    return least;
}

cv::Mat enlarged(const cv::Mat& frame) {
    cv::Mat large;
    cv::resize(frame, large, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    return large;
}

cv::Mat enlarged_middle(const Clip& clip) {
    return enlarged(clip.frames[clip.frames.size() / 2]);
}

// Milliseconds per key of the clip's middle frame enlarged to 1920x1080, with its neighbours
// enlarged alike: the least of three batches of 8 keys, after one that warms the caches up.
double ms_per_1080p_frame(const Clip& clip, const KeyFunction& key) {
    const cv::Mat large = enlarged_middle(clip);
    std::vector<cv::Mat> neighbours = neighbours_of(clip.frames, clip.frames.size() / 2);
    for (cv::Mat& neighbour : neighbours) {
        neighbour = enlarged(neighbour);
    }
    key(large, neighbours);
    double least = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < 8; ++i) {
            key(large, neighbours);
        }
        least = std::min(least, milliseconds_since(start) / 8);
    }
    return least;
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

// The keyer of `settings` as a conversion runs it, each frame with its neighbours; with `alone`,
// each frame without them.
Row measure_keyer(const Clip& clip, const std::string& name, const KeySettings& settings,
                  bool alone = false) {
    const KeyFunction key = [&](const cv::Mat& f, const std::vector<cv::Mat>& neighbours) {
        return cliptile::remove_background(f, settings,
                                           alone ? std::vector<cv::Mat>{} : neighbours);
    };
    const std::vector<cv::Mat> keyed = key_all(clip, key);
    Row row{name, describe(settings), score(clip, keyed), 0, 0, keyed[keyed.size() / 2]};
    row.ms = ms_per_frame(clip, key);
    row.ms_1080p = ms_per_1080p_frame(clip, key);
    return row;
}

KeySettings best_of_grid(const Clip& clip) {
    KeySettings best = standard(clip.mode);
    double least = error_of(clip, key_all(clip, [&](const cv::Mat& f, const std::vector<cv::Mat>&) {
                                return cliptile::remove_background(f, best);
                            }));
    for (const int tolerance : {45, 60, 75, 90, 110}) {
        for (const int feather : {0, 1, 2, 4}) {
            for (const int edge_fix : {0, 1, 2}) {
                KeySettings settings = standard(clip.mode);
                settings.tolerance = tolerance;
                settings.feather = feather;
                settings.edge_fix = edge_fix;
                const double error = error_of(
                    clip, key_all(clip, [&](const cv::Mat& f, const std::vector<cv::Mat>&) {
                        return cliptile::remove_background(f, settings);
                    }));
                if (error < least) {
                    least = error;
                    best = settings;
                }
            }
        }
    }
    return best;
}

// ffmpeg's chromakey filter against the clip's screen colour, and its despill filter when
// `despill` (which leaves alpha as it is).
std::string ffmpeg_filter(const Clip& clip, double similarity, double blend, bool despill) {
    char filter[160];
    std::snprintf(filter, sizeof filter,
                  "chromakey=color=0x%02X%02X%02X:similarity=%.3f:blend=%.3f", clip.screen.red,
                  clip.screen.green, clip.screen.blue, similarity, blend);
    if (!despill) {
        return filter;
    }
    return std::string(filter) +
           (clip.mode == BackgroundMode::green ? ",despill=type=green" : ",despill=type=blue");
}

std::vector<cv::Mat> ffmpeg_key(const Clip& clip, const std::string& filter) {
    const std::string command = "ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -i '" +
                                clip.path + "' -vf '" + filter +
                                ",format=bgra' -f rawvideo -pix_fmt bgra -";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        fail("cannot run " + command);
    }
    std::vector<cv::Mat> keyed;
    const cv::Size size = clip.frames[0].size();
    for (;;) {
        cv::Mat frame(size, CV_8UC4);
        if (std::fread(frame.data, 1, frame.total() * 4, pipe) != frame.total() * 4) {
            break;
        }
        keyed.push_back(frame);
    }
    if (pclose(pipe) != 0) {
        fail("ffmpeg failed: " + command);
    }
    return keyed;
}

// ffmpeg's user time in milliseconds for `arguments`, the lesser of two runs.
double ffmpeg_user_ms(const std::string& arguments) {
    const std::string command =
        "ffmpeg -hide_banner -nostats -nostdin -benchmark -threads 1 -filter_threads 1 " +
        arguments + " -f null - 2>&1";
    double least = 1e30;
    for (int run = 0; run < 2; ++run) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            fail("cannot run " + command);
        }
        char line[512];
        double seconds = -1;
        while (std::fgets(line, sizeof line, pipe)) {
            const char* found = std::strstr(line, "utime=");
            if (found) {
                seconds = std::atof(found + 6);
            }
        }
        if (pclose(pipe) != 0 || seconds < 0) {
            fail("ffmpeg gave no time: " + command);
        }
        least = std::min(least, seconds * 1000);
    }
    return least;
}

// ffmpeg's milliseconds per frame for the filters: its time with them less its time without,
// over `frames` frames of `input`.
double ffmpeg_ms(const std::string& input, const std::string& filter, int frames) {
    const double with = ffmpeg_user_ms(input + " -vf '" + filter + ",format=bgra'");
    const double without = ffmpeg_user_ms(input + " -vf format=bgra");
    return std::max(0.0, with - without) / frames;
}

Row measure_ffmpeg(const Clip& clip, const fs::path& scratch) {
    double best_similarity = 0;
    double best_blend = 0;
    double least = 1e30;
    for (const double similarity : {0.04, 0.06, 0.08, 0.1, 0.13, 0.17, 0.25}) {
        for (const double blend : {0.0, 0.03, 0.05, 0.08, 0.12, 0.2}) {
            std::vector<cv::Mat> keyed =
                ffmpeg_key(clip, ffmpeg_filter(clip, similarity, blend, false));
            if (keyed.size() != clip.frames.size()) {
                fail("ffmpeg gave " + std::to_string(keyed.size()) + " frames of " + clip.name);
            }
            const double error = error_of(clip, keyed);
            if (error < least) {
                least = error;
                best_similarity = similarity;
                best_blend = blend;
            }
        }
    }
    const std::string filter = ffmpeg_filter(clip, best_similarity, best_blend, true);
    char setting[64];
    std::snprintf(setting, sizeof setting, "similarity %.2f, blend %.2f", best_similarity,
                  best_blend);
    const std::vector<cv::Mat> keyed = ffmpeg_key(clip, filter);
    Row row{"ffmpeg chromakey + despill", setting, score(clip, keyed), 0, 0,
            keyed[keyed.size() / 2]};

    // 4 passes over the clip, and 12 of the enlarged middle frame, from a raw file.
    const int frames = static_cast<int>(clip.frames.size());
    row.ms = ffmpeg_ms("-stream_loop 3 -i '" + clip.path + "'", filter, 4 * frames);
    cv::Mat bgr;
    cv::cvtColor(enlarged_middle(clip), bgr, cv::COLOR_BGRA2BGR);
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    const fs::path raw = scratch / "real-edge-1080p.yuv";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(yuv.data),
               static_cast<std::streamsize>(yuv.total() * yuv.elemSize()));
    row.ms_1080p = ffmpeg_ms(
        "-stream_loop 11 -f rawvideo -pix_fmt yuv420p -s 1920x1080 -i '" + raw.string() + "'",
        filter, 12);
    fs::remove(raw);
    return row;
}

std::string ratio(double value, double reference) {
    if (reference <= 0) {
        return "-";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", value / reference);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: real_edge_bench NAME green|blue CLIP DIR ...\n");
        return 2;
    }
    cv::setNumThreads(1);  // every figure is for one core
#ifdef __GLIBC__
    // Freed frames stay in the heap for the next, as a conversion keeps them (pipeline.cpp).
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
    std::vector<Clip> clips;
    for (int i = 1; i + 3 < argc; i += 4) {
        clips.push_back(load_clip(argv[i], argv[i + 1], argv[i + 2], argv[i + 3]));
    }

    std::vector<std::vector<Row>> rows;
    for (const Clip& clip : clips) {
        std::fprintf(stderr, "Keying %s ...\n", clip.name.c_str());
        KeySettings fine = standard(clip.mode);
        fine.matte = cliptile::MatteMethod::fine;
        fine.screen = clip.screen;
        rows.push_back({measure_keyer(clip, "standard, defaults", standard(clip.mode)),
                        measure_keyer(clip, "standard, best of grid", best_of_grid(clip)),
                        measure_keyer(clip, "fine, defaults", fine),
                        measure_keyer(clip, "fine, frames alone", fine, true),
                        measure_ffmpeg(clip, fs::path(clip.path).parent_path())});
        rows.back()[2].setting = "";
        rows.back()[3].setting = "";
    }

    // With REAL_EDGE_BENCH_FRAMES=DIR, the middle frame of every clip as each keyer keys it,
    // and its truth, for looking at.
    if (const char* dir = std::getenv("REAL_EDGE_BENCH_FRAMES")) {
        fs::create_directories(dir);
        for (std::size_t c = 0; c < clips.size(); ++c) {
            std::string stem = clips[c].name;
            std::replace(stem.begin(), stem.end(), ' ', '-');
            cv::imwrite((fs::path(dir) / (stem + "-truth.png")).string(),
                        clips[c].truths[clips[c].truths.size() / 2]);
            const char* const keyers[] = {"standard", "standard-grid", "fine", "fine-alone",
                                          "ffmpeg"};
            for (std::size_t k = 0; k < rows[c].size(); ++k) {
                cv::imwrite((fs::path(dir) / (stem + "-" + keyers[k] + ".png")).string(),
                            rows[c][k].middle);
            }
        }
    }

    std::printf(
        "Error and squared error: sums over a frame (alpha 0..1), thousands, mean over the "
        "frames;\n"
        "tint: %% of visible edge pixels; flicker (on the still clips): mean |change of alpha| on\n"
        "the outline's 3 px band, 1/255 steps; ms per frame on one thread. x ffmpeg: the ratio\n"
        "to ffmpeg's figure.\n\n");
    std::printf(
        "| Clip | Keyer | Error | x ffmpeg | Squared | x ffmpeg | Tint %% | x ffmpeg | Flicker | "
        "x ffmpeg | ms | x ffmpeg | ms 1080p | x ffmpeg |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const Row& ff = rows[c].back();
        const bool still = truth_change(clips[c]) == 0;
        for (const Row& row : rows[c]) {
            const Scores& s = row.scores;
            char flicker[16] = "-";
            if (still) {
                std::snprintf(flicker, sizeof flicker, "%.2f", s.flicker);
            }
            std::printf(
                "| %s | %s | %.2f | %s | %.2f | %s | %.1f | %s | %s | %s | %.1f | %s | %.0f | %s "
                "|\n",
                clips[c].name.c_str(), row.keyer.c_str(), s.error,
                ratio(s.error, ff.scores.error).c_str(), s.squared,
                ratio(s.squared, ff.scores.squared).c_str(), s.tint,
                ratio(s.tint, ff.scores.tint).c_str(), flicker,
                still ? ratio(s.flicker, ff.scores.flicker).c_str() : "-", row.ms,
                ratio(row.ms, ff.ms).c_str(), row.ms_1080p,
                ratio(row.ms_1080p, ff.ms_1080p).c_str());
        }
    }

    std::printf(
        "\nSettings (screen colour as the fine keyer finds it, also ffmpeg's key colour):\n");
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const Clip& clip = clips[c];
        std::printf(
            "  %s: %dx%d, %zu frames, screen RGB(%d, %d, %d), truth's own flicker %.2f;\n"
            "    standard best of grid: %s; ffmpeg: %s\n",
            clip.name.c_str(), clip.frames[0].cols, clip.frames[0].rows, clip.frames.size(),
            clip.screen.red, clip.screen.green, clip.screen.blue, truth_change(clip),
            rows[c][1].setting.c_str(), rows[c].back().setting.c_str());
    }

    // One table of a split of the error by the truth's value, `format` printing each part.
    const auto print_split = [&](const char* title, auto split_of, const char* format) {
        std::printf("%s", title);
        std::printf("| Clip | Keyer |");
        for (const char* band : BAND_NAMES) {
            std::printf(" %s |", band);
        }
        std::printf("\n|---|---|---|---|---|---|---|\n");
        for (std::size_t c = 0; c < clips.size(); ++c) {
            for (const Row& row : rows[c]) {
                std::printf("| %s | %s |", clips[c].name.c_str(), row.keyer.c_str());
                for (const double part : split_of(row)) {
                    std::printf(format, part);
                }
                std::printf("\n");
            }
        }
    };
    print_split(
        "\nWhere the error lies: error (thousands per frame) by the truth's value\n\n",
        [](const Row& row) { return row.scores.split; }, " %.2f |");
    print_split(
        "\nThe same split signed: the sum of alpha - truth (thousands per frame), below 0 "
        "where the keyer\nleaves the figure too clear, above 0 where it leaves too much "
        "screen\n\n",
        [](const Row& row) { return row.scores.signed_split; }, " %+.2f |");
    return 0;
}
