// Lays the AI remover's cut-outs of a real clip over a generated screen, for the real-edge matte
// benchmark (scripts/bench-real-edge): reads a conversion's folder made with --background rembg
// (its original frames frames/frameNNNN.png and cut-outs alpha/NNNN.png, taken as the true alpha)
// and writes OUT_DIR/green/NNNN.png and OUT_DIR/blue/NNNN.png, the figure over a green and a blue
// screen, OUT_DIR/truth/NNNN.png, the true alpha, and OUT_DIR/foreground/NNNN.png, the figure's
// own colour.
//
// The figure's colour at a soft edge is not the original pixel, which holds the original
// background (or the screen's spill) in proportion to 1 - alpha: the background is estimated
// under the figure from the clear pixels round it and taken out of the pixels of at least half
// alpha, and the fainter pixels take the colour of the nearest of those (clean_foreground). Each
// pixel of the composite is alpha * figure + (1 - alpha) * screen, plus sensor noise, as a camera
// gives it; the screen is brighter in the middle (1.15 times) than in the corners (0.7), as in
// make_matte_clip.
//
// WIDTH (0 keeps the clip's size) shrinks the frames, alpha and premultiplied colour alike. With
// STILL_FRAMES the first cut-out is laid STILL_FRAMES times, each over freshly noised screen, for
// measuring flicker where nothing moves.
//
//   make_real_edge_clip CONVERSION_DIR OUT_DIR [WIDTH [STILL_FRAMES]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "make_real_edge_clip: %s\n", message.c_str());
    std::exit(1);
}

std::string numbered(const std::string& prefix, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.png", prefix.c_str(), n);
    return name;
}

// The screen of `colour` (BGR), brighter in the middle than in the corners.
cv::Mat lit_screen(cv::Size size, const cv::Scalar& colour) {
    cv::Mat screen(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const double dx = (x + 0.5) / size.width - 0.5;
            const double dy = (y + 0.5) / size.height - 0.5;
            const double light = 1.15 - 0.9 * (dx * dx + dy * dy);
            screen.at<cv::Vec3f>(y, x) = cv::Vec3f(static_cast<float>(colour[0] * light),
                                                   static_cast<float>(colour[1] * light),
                                                   static_cast<float>(colour[2] * light));
        }
    }
    return screen;
}

// `colour` (CV_32FC3) where `known` (8-bit mask) is set, and elsewhere the colour of the nearest
// known pixels, spread outward by normalized Gaussian blurs of growing size.
cv::Mat spread(const cv::Mat& colour, const cv::Mat& known) {
    cv::Mat weight;
    known.convertTo(weight, CV_32F, 1.0 / 255);
    cv::Mat weight3;
    cv::cvtColor(weight, weight3, cv::COLOR_GRAY2BGR);
    const cv::Mat weighted = weight3.mul(colour);
    cv::Mat result = colour.clone();
    cv::Mat filled = known.clone();
    for (const double sigma : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0}) {
        cv::Mat sum;
        cv::Mat total;
        cv::GaussianBlur(weighted, sum, cv::Size(0, 0), sigma);
        cv::GaussianBlur(weight, total, cv::Size(0, 0), sigma);
        for (int y = 0; y < colour.rows; ++y) {
            for (int x = 0; x < colour.cols; ++x) {
                const float w = total.at<float>(y, x);
                if (filled.at<uchar>(y, x) == 0 && w > 1e-3f) {
                    result.at<cv::Vec3f>(y, x) = sum.at<cv::Vec3f>(y, x) / w;
                    filled.at<uchar>(y, x) = 255;
                }
            }
        }
    }
    return result;
}

// The figure's own colour (CV_32FC3) in the 8-bit BGR `frame` under the 8-bit `alpha`: the original
// background is taken as the colour of the clear pixels (alpha 0, shrunk by 2 px) spread under the
// figure, and taken out of every pixel of at least half alpha, figure = (pixel - (1 - alpha) *
// background) / alpha, clamped to 0..255; pixels of less alpha take the colour of the nearest of
// those.
cv::Mat clean_foreground(const cv::Mat& frame, const cv::Mat& alpha) {
    cv::Mat colour;
    frame.convertTo(colour, CV_32FC3);
    cv::Mat clear;
    cv::erode(alpha == 0, clear, cv::Mat::ones(5, 5, CV_8U));
    const cv::Mat background = spread(colour, clear);
    cv::Mat figure = colour.clone();
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const float a = alpha.at<uchar>(y, x) / 255.0f;
            if (a >= 0.5f) {
                const cv::Vec3f unmixed =
                    (colour.at<cv::Vec3f>(y, x) - (1 - a) * background.at<cv::Vec3f>(y, x)) / a;
                for (int c = 0; c < 3; ++c) {
                    figure.at<cv::Vec3f>(y, x)[c] = std::clamp(unmixed[c], 0.0f, 255.0f);
                }
            }
        }
    }
    return spread(figure, alpha >= 128);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr,
                     "usage: make_real_edge_clip CONVERSION_DIR OUT_DIR [WIDTH [STILL_FRAMES]]\n");
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path out = argv[2];
    const int width = argc >= 4 ? std::atoi(argv[3]) : 0;
    const int still = argc >= 5 ? std::atoi(argv[4]) : 0;
    for (const char* dir : {"green", "blue", "truth", "foreground"}) {
        fs::create_directories(out / dir);
    }

    std::vector<cv::Mat> frames;
    std::vector<cv::Mat> alphas;
    for (int n = 1;; ++n) {
        const fs::path file = source / "alpha" / numbered("", n);
        if (!fs::exists(file)) {
            break;
        }
        const cv::Mat cutout = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        const cv::Mat frame =
            cv::imread((source / "frames" / numbered("frame", n)).string(), cv::IMREAD_COLOR);
        if (cutout.type() != CV_8UC4 || frame.size() != cutout.size()) {
            fail("no frame of the cut-out's size for " + numbered("", n) + " in " +
                 source.string());
        }
        cv::Mat alpha;
        cv::extractChannel(cutout, alpha, 3);
        frames.push_back(frame);
        alphas.push_back(alpha);
        if (still > 0) {
            break;
        }
    }
    if (frames.empty()) {
        fail("no cut-outs in " + (source / "alpha").string());
    }

    const cv::Size full = frames[0].size();
    const cv::Size size =
        width > 0 ? cv::Size(width, (full.height * width + full.width / 2) / full.width) : full;
    const cv::Mat screens[2] = {lit_screen(size, cv::Scalar(70, 190, 60)),
                                lit_screen(size, cv::Scalar(190, 70, 40))};
    const char* const screen_names[2] = {"green", "blue"};
    cv::Mat truth;
    cv::Mat figure;  // CV_32FC3
    for (int i = 0; i < (still > 0 ? still : static_cast<int>(frames.size())); ++i) {
        if (still == 0 || i == 0) {
            // Premultiplied colour and alpha, shrunk together.
            cv::Mat alpha;
            alphas[i].convertTo(alpha, CV_32F, 1.0 / 255);
            cv::Mat alpha3;
            cv::cvtColor(alpha, alpha3, cv::COLOR_GRAY2BGR);
            cv::Mat premultiplied = clean_foreground(frames[i], alphas[i]).mul(alpha3);
            if (size != full) {
                cv::resize(premultiplied, premultiplied, size, 0, 0, cv::INTER_AREA);
                cv::resize(alpha, alpha, size, 0, 0, cv::INTER_AREA);
            }
            alpha.convertTo(truth, CV_8U, 255.0);
            cv::cvtColor(cv::max(alpha, 1e-6f), alpha3, cv::COLOR_GRAY2BGR);
            figure = premultiplied / alpha3;
        }
        const std::string name = numbered("", i + 1);
        cv::Mat foreground;
        figure.convertTo(foreground, CV_8UC3);
        if (!cv::imwrite((out / "truth" / name).string(), truth) ||
            !cv::imwrite((out / "foreground" / name).string(), foreground)) {
            fail("cannot write " + name + " under " + out.string());
        }
        for (int s = 0; s < 2; ++s) {
            cv::RNG rng(1000 * (s + 1) + i);
            cv::Mat noise(size, CV_32FC3);
            rng.fill(noise, cv::RNG::NORMAL, 0, 3.0);
            cv::Mat composite(size, CV_8UC3);
            for (int y = 0; y < size.height; ++y) {
                for (int x = 0; x < size.width; ++x) {
                    const float a = truth.at<uchar>(y, x) / 255.0f;
                    const cv::Vec3f pixel = a * figure.at<cv::Vec3f>(y, x) +
                                            (1 - a) * screens[s].at<cv::Vec3f>(y, x) +
                                            noise.at<cv::Vec3f>(y, x);
                    for (int c = 0; c < 3; ++c) {
                        composite.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(pixel[c]);
                    }
                }
            }
            if (!cv::imwrite((out / screen_names[s] / name).string(), composite)) {
                fail("cannot write " + name + " under " + out.string());
            }
        }
    }
    return 0;
}
