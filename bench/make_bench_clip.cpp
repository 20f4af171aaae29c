// Writes the frames of a benchmark clip to standard output as raw BGR24, for an encoder to read:
// a jointed figure with a soft shadow on an unevenly lit green screen that walks across, bobs,
// holds still for a stretch and walks on, with sensor noise on every frame as a camera gives it.
//
//   make_bench_clip WIDTH HEIGHT FPS SECONDS | ffmpeg -f rawvideo -pix_fmt bgr24 ...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/imgproc.hpp>

namespace {

const cv::Scalar SCREEN(20, 235, 30);
const cv::Scalar SKIN(120, 160, 215);
const cv::Scalar SHIRT(40, 40, 200);
const cv::Scalar TROUSERS(90, 50, 30);
const cv::Scalar SHOES(25, 25, 25);
const cv::Scalar HAIR(20, 30, 50);

struct Pose {
    double x;      // horizontal centre, pixels
    double bob;    // vertical lift, pixels
    double swing;  // limb angle, radians
};

// Walks from 20 % to 50 % of the width in the first 40 %, holds still until 70 %, then walks on.
Pose pose_at(double t, double seconds, int width) {
    const double walk_end = 0.4 * seconds;
    const double hold_end = 0.7 * seconds;
    const double speed = 0.3 * width / walk_end;
    const double step = 2.0 * CV_PI * 1.6;  // strides per second
    if (t < walk_end) {
        return {0.2 * width + speed * t, 6.0 * std::abs(std::sin(step * t)),
                0.5 * std::sin(step * t)};
    }
    if (t < hold_end) {
        return {0.5 * width, 0.0, 0.0};
    }
    const double u = t - hold_end;
    return {0.5 * width + speed * u, 6.0 * std::abs(std::sin(step * u)), 0.5 * std::sin(step * u)};
}

cv::Point2d rotate(cv::Point2d origin, double length, double angle) {
    return origin + cv::Point2d(length * std::sin(angle), length * std::cos(angle));
}

void draw_limb(cv::Mat& frame, cv::Point2d from, double length, double angle, int thickness,
               const cv::Scalar& colour, double scale) {
    const cv::Point2d to = rotate(from, length * scale, angle);
    cv::line(frame, from, to, colour, static_cast<int>(thickness * scale), cv::LINE_AA);
}

// The screen, brighter in the middle than at the edges.
cv::Mat lit_screen(cv::Size size) {
    cv::Mat light(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const double dx = (x - size.width / 2.0) / size.width;
            const double dy = (y - size.height / 2.0) / size.height;
            light.at<float>(y, x) = static_cast<float>(1.0 - 0.35 * (dx * dx + dy * dy));
        }
    }
    cv::Mat screen(size, CV_32FC3, SCREEN);
    cv::Mat light3;
    cv::merge(std::vector<cv::Mat>(3, light), light3);
    screen = screen.mul(light3);
    screen.convertTo(screen, CV_8UC3);
    return screen;
}

void draw_frame(cv::Mat& frame, const cv::Mat& screen, const Pose& pose, cv::RNG& rng) {
    const double scale = frame.rows / 1080.0;
    const double ground = frame.rows * 0.9;
    screen.copyTo(frame);

    // A soft shadow under the feet darkens the screen.
    cv::Mat shadow(frame.size(), CV_32F, cv::Scalar(0));
    cv::ellipse(shadow, cv::Point2d(pose.x, ground), cv::Size2d(150 * scale, 28 * scale), 0, 0, 360,
                cv::Scalar(0.55), cv::FILLED, cv::LINE_AA);
    const int blur = static_cast<int>(41 * scale) | 1;
    cv::GaussianBlur(shadow, shadow, cv::Size(blur, blur), 0);
    cv::Mat shade;
    cv::merge(std::vector<cv::Mat>(3, 1.0f - shadow), shade);
    frame.convertTo(frame, CV_32FC3);
    frame = frame.mul(shade);
    frame.convertTo(frame, CV_8UC3);

    const cv::Point2d hip(pose.x, ground - 430 * scale - pose.bob * scale);
    const cv::Point2d shoulder = hip - cv::Point2d(0, 300 * scale);
    draw_limb(frame, hip, 420, pose.swing, 46, TROUSERS, scale);
    draw_limb(frame, hip, 420, -pose.swing, 46, TROUSERS, scale);
    for (const double side : {pose.swing, -pose.swing}) {
        const cv::Point2d foot = rotate(hip, 420 * scale, side);
        cv::ellipse(frame, foot + cv::Point2d(18 * scale, 0), cv::Size2d(38 * scale, 16 * scale), 0,
                    0, 360, SHOES, cv::FILLED, cv::LINE_AA);
    }
    cv::ellipse(frame, (hip + shoulder) * 0.5, cv::Size2d(80 * scale, 170 * scale), 0, 0, 360,
                SHIRT, cv::FILLED, cv::LINE_AA);
    draw_limb(frame, shoulder + cv::Point2d(0, 20 * scale), 300, -0.8 * pose.swing, 34, SHIRT,
              scale);
    draw_limb(frame, shoulder + cv::Point2d(0, 20 * scale), 300, 0.8 * pose.swing, 34, SKIN, scale);
    const cv::Point2d head = shoulder - cv::Point2d(0, 90 * scale);
    cv::circle(frame, head, static_cast<int>(72 * scale), SKIN, cv::FILLED, cv::LINE_AA);
    cv::ellipse(frame, head - cv::Point2d(0, 30 * scale), cv::Size2d(74 * scale, 46 * scale), 0,
                180, 360, HAIR, cv::FILLED, cv::LINE_AA);

    cv::Mat noise(frame.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::add(frame, noise, frame, cv::noArray(), CV_8UC3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_bench_clip WIDTH HEIGHT FPS SECONDS\n");
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const int fps = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (width <= 0 || height <= 0 || fps <= 0 || seconds <= 0) {
        std::fprintf(stderr, "make_bench_clip: the sizes, rate and length must be positive\n");
        return 2;
    }
    cv::Mat frame(height, width, CV_8UC3);
    const cv::Mat screen = lit_screen(frame.size());
    cv::RNG rng(1234);
    const int count = static_cast<int>(std::lround(seconds * fps));
    for (int i = 0; i < count; ++i) {
        draw_frame(frame, screen, pose_at(static_cast<double>(i) / fps, seconds, width), rng);
        if (std::fwrite(frame.data, 1, frame.total() * frame.elemSize(), stdout) !=
            frame.total() * frame.elemSize()) {
            return 1;
        }
    }
    return 0;
}
