// Measures the coloured fringe a key leaves round cut-outs: for PNG files (RGBA) or folders of
// them, the share of the visible pixels lying within 3 pixels of a fully transparent one whose key
// channel stands more than 12 above both other channels.
//
//   fringe_share green|blue PATH...
//
// Prints one line per path (a folder counts all of its PNG files together) and exits 2 on a
// wrong command line.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

struct Count {
    long long edge = 0;
    long long fringe = 0;
};

void count_image(const cv::Mat& bgra, int key, Count& count) {
    cv::Mat alpha;
    cv::extractChannel(bgra, alpha, 3);
    cv::Mat near_transparent;
    cv::dilate(alpha == 0, near_transparent, cv::Mat::ones(7, 7, CV_8U));
    for (int y = 0; y < bgra.rows; ++y) {
        const auto* pixel = bgra.ptr<cv::Vec4b>(y);
        const auto* near = near_transparent.ptr<uchar>(y);
        for (int x = 0; x < bgra.cols; ++x) {
            const cv::Vec4b p = pixel[x];
            if (p[3] == 0 || near[x] == 0) {
                continue;
            }
            ++count.edge;
            if (p[key] > std::max(p[(key + 1) % 3], p[(key + 2) % 3]) + 12) {
                ++count.fringe;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "green" && mode != "blue")) {
        std::fprintf(stderr, "usage: fringe_share green|blue PATH...\n");
        return 2;
    }
    const int key = mode == "green" ? 1 : 0;
    for (int i = 2; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::directory_iterator(argv[i])) {
                if (entry.path().extension() == ".png") {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.emplace_back(argv[i]);
        }
        Count count;
        for (const fs::path& file : files) {
            const cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
            if (image.type() != CV_8UC4) {
                std::fprintf(stderr, "not an 8-bit RGBA PNG: %s\n", file.c_str());
                return 1;
            }
            count_image(image, key, count);
        }
        const double share = count.edge == 0 ? 0.0 : 100.0 * count.fringe / count.edge;
        std::printf("%6.2f %%  of %lld edge pixels  %s\n", share, count.edge, argv[i]);
    }
    return 0;
}
