// The packed layout's page area and packing time, on the normalized frames of real runs: each
// run's frames trimmed and shared as a packed conversion does, packed with every heuristic and
// with power-of-two sides, beside the grid atlas the same frames make; then 1,000 of those
// rectangles, packed and timed. Writes each set of rectangles with the areas found, for
// bench/maxrects/pack.mjs to pack the same rectangles.
//
//   packing_bench OUT_DIR NAME=NORMALIZED_FOLDER...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cliptile/image.h"
#include "cliptile/packing.h"
#include "cliptile/sheet.h"
#include "cliptile/utils.h"

namespace {

namespace fs = std::filesystem;
using cliptile::ConvertConfig;
using cliptile::PackingHeuristic;
using Clock = std::chrono::steady_clock;

struct Heuristic {
    PackingHeuristic value;
    const char* name;
};

const Heuristic HEURISTICS[] = {
    {PackingHeuristic::best_short_side, "short side"},
    {PackingHeuristic::best_area, "area"},
    {PackingHeuristic::bottom_left, "bottom-left"},
    {PackingHeuristic::contact_point, "contact"},
};

double total_area(const cliptile::RectPacking& packing) {
    double area = 0;
    for (const cv::Size& page : packing.pages) {
        area += static_cast<double>(page.area());
    }
    return area;
}

std::string pages_text(const cliptile::RectPacking& packing) {
    std::string text;
    for (const cv::Size& page : packing.pages) {
        if (!text.empty()) {
            text += '+';
        }
        text += std::to_string(page.width) + "x" + std::to_string(page.height);
    }
    return text;
}

ConvertConfig settings(bool power_of_two) {
    ConvertConfig config("", "");
    config.layout = cliptile::SheetLayout::packed;
    config.power_of_two = power_of_two;
    return config;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Packs `rects` (the distinct trimmed rectangles of `frames` frames) with every heuristic and
// with power-of-two sides, prints a row of the table, adds each heuristic's area to `totals`
// and writes the rectangles with the areas found to `file` for pack.mjs.
void report(const std::string& name, const std::vector<cv::Size>& rects, std::size_t frames,
            bool synthetic, const fs::path& file, std::vector<double>& totals) {
    const ConvertConfig plain = settings(false);
    const ConvertConfig pot = settings(true);
    const cliptile::AtlasLayout grid =
        cliptile::atlas_layout(frames, plain.columns, plain.sprite_size);
    double trimmed_area = 0;
    for (const cv::Size& rect : rects) {
        trimmed_area += static_cast<double>(rect.area());
    }
    std::printf("%-13s %6zu %6zu %9.0f %9.0f", name.c_str(), frames, rects.size(),
                grid.size().area() / 1000.0, trimmed_area / 1000.0);
    nlohmann::json areas = nlohmann::json::object();
    for (std::size_t h = 0; h < std::size(HEURISTICS); ++h) {
        const double area = total_area(cliptile::pack_rects(rects, plain, HEURISTICS[h].value));
        totals[h] += area;
        areas[HEURISTICS[h].name] = area;
        std::printf(" %12.0f", area / 1000.0);
    }
    const cliptile::RectPacking ours = cliptile::pack_rects(rects, plain);
    const cliptile::RectPacking ours_pot = cliptile::pack_rects(rects, pot);
    std::printf(" %12.0f  %s (%s)\n", total_area(ours_pot) / 1000.0, pages_text(ours).c_str(),
                pages_text(ours_pot).c_str());

    nlohmann::json description = {
        {"clip", name},
        {"synthetic", synthetic},
        {"frames", frames},
        {"gridArea", grid.size().area()},
        {"maxSize", plain.max_size},
        {"extrude", plain.extrude},
        {"padding", plain.padding},
        {"rects", nlohmann::json::array()},
        {"area", total_area(ours)},
        {"potArea", total_area(ours_pot)},
        {"heuristicAreas", areas},
    };
    for (const cv::Size& rect : rects) {
        description["rects"].push_back({rect.width, rect.height});
    }
    std::ofstream(file) << description.dump(1) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: packing_bench OUT_DIR NAME=NORMALIZED_FOLDER...\n");
        return 2;
    }
    const fs::path out_dir = argv[1];
    fs::create_directories(out_dir);
    const ConvertConfig plain = settings(false);
    std::printf(
        "Packed with max size %d, extrude %d, padding %d; areas in thousands of texels; "
        "grid: the grid atlas of %d columns.\n",
        plain.max_size, plain.extrude, plain.padding, plain.columns);
    std::printf("%-13s %6s %6s %9s %9s", "clip", "frames", "rects", "grid", "trimmed");
    for (const Heuristic& heuristic : HEURISTICS) {
        std::printf(" %12s", heuristic.name);
    }
    std::printf(" %12s  %s\n", "short, pot", "pages (power of two)");

    std::vector<cv::Size> every_rect;
    std::vector<double> totals(std::size(HEURISTICS), 0.0);
    for (int a = 2; a < argc; ++a) {
        const std::string argument = argv[a];
        const std::string name = argument.substr(0, argument.find('='));
        const fs::path folder = argument.substr(argument.find('=') + 1);
        std::vector<cv::Mat> trimmed;
        for (const fs::path& file : cliptile::png_files_in(folder)) {
            trimmed.push_back(cliptile::trim_frame(cliptile::open_rgba(file)).pixels);
        }
        if (trimmed.empty()) {
            std::fprintf(stderr, "no frames in %s\n", folder.c_str());
            return 1;
        }
        // The rectangles a packed conversion packs: one for each distinct trimmed frame.
        const std::vector<std::size_t> first = cliptile::first_identical(trimmed);
        std::vector<cv::Size> rects;
        for (std::size_t i = 0; i < trimmed.size(); ++i) {
            if (first[i] == i) {
                rects.push_back(trimmed[i].size());
            }
        }
        every_rect.insert(every_rect.end(), rects.begin(), rects.end());
        report(name, rects, trimmed.size(), false, out_dir / (name + ".json"), totals);
    }
    std::printf("%-13s %6s %6s %9s %9s", "all clips", "", "", "", "");
    for (const double total : totals) {
        std::printf(" %12.0f", total / 1000.0);
    }
    std::printf("\n");

    // 1,000 rectangles: the clips' own, repeated in turn.
    std::vector<cv::Size> thousand;
    for (std::size_t i = 0; thousand.size() < 1000; ++i) {
        thousand.push_back(every_rect[i % every_rect.size()]);
    }
    std::vector<double> ignored(std::size(HEURISTICS), 0.0);
    report("1,000 rects", thousand, thousand.size(), true, out_dir / "thousand.json", ignored);
    std::printf("\n");
    for (const bool power_of_two : {false, true}) {
        std::vector<double> times;
        for (int run = 0; run < 3; ++run) {
            const auto start = Clock::now();
            (void)cliptile::pack_rects(thousand, settings(power_of_two));
            times.push_back(seconds_since(start));
        }
        std::sort(times.begin(), times.end());
        std::printf("Packing 1,000 rectangles, power-of-two sides %s: %.3f s (median of 3)\n",
                    power_of_two ? "on" : "off", times[1]);
    }
    return 0;
}
