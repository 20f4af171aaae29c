// Compares the alpha channels of two folders of PNG frames (RGBA) written by two runs of the same
// clip, as the AI remover's runtimes are compared: the mean absolute difference in levels of 255,
// over every pixel of every frame both folders hold under the same name, and the largest frame's.
//
//   alpha_difference FOLDER_A FOLDER_B
//
// Prints "frames N mean M worst-frame W max X" and exits 2 on a wrong command line, 1 when the
// folders share no frame of one size.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: alpha_difference FOLDER_A FOLDER_B\n");
        return 2;
    }
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() == ".png" &&
            fs::exists(fs::path(argv[2]) / entry.path().filename())) {
            names.push_back(entry.path().filename());
        }
    }
    std::sort(names.begin(), names.end());
    double total = 0.0;
    double pixels = 0.0;
    double worst_frame = 0.0;
    double largest = 0.0;
    std::size_t frames = 0;
    for (const fs::path& name : names) {
        const cv::Mat a = cv::imread((fs::path(argv[1]) / name).string(), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread((fs::path(argv[2]) / name).string(), cv::IMREAD_UNCHANGED);
        if (a.empty() || a.size() != b.size() || a.channels() != 4 || b.channels() != 4) {
            continue;
        }
        cv::Mat alpha_a;
        cv::Mat alpha_b;
        cv::extractChannel(a, alpha_a, 3);
        cv::extractChannel(b, alpha_b, 3);
        cv::Mat difference;
        cv::absdiff(alpha_a, alpha_b, difference);
        const double sum = cv::sum(difference)[0];
        double high = 0.0;
        cv::minMaxLoc(difference, nullptr, &high);
        total += sum;
        pixels += static_cast<double>(difference.total());
        worst_frame = std::max(worst_frame, sum / static_cast<double>(difference.total()));
        largest = std::max(largest, high);
        ++frames;
    }
    if (frames == 0) {
        std::fprintf(stderr, "alpha_difference: no frame of one size in both folders\n");
        return 1;
    }
    std::printf("frames %zu mean %.3f worst-frame %.3f max %.0f\n", frames, total / pixels,
                worst_frame, largest);
    return 0;
}
