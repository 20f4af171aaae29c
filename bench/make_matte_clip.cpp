// Writes the frames of a matte benchmark clip to standard output as raw BGR24 (640x360, 29 frames
// at 30 fps), for an encoder to read, and the true alpha of every frame to TRUTH_DIR as 8-bit grey
// PNG files 0001.png, 0002.png, ... A figure drifts across an unevenly lit screen (brighter in the
// middle, darker in the corners) and waves one arm fast: every frame is the mean of 16 renders over
// a half-frame shutter, so the waving arm leaves a blur of fractional alpha 15 to 20 px long. Its
// body has soft edges, its hair a fuzzy outline and partly transparent strands 1 to 3 px wide, and
// the other hand holds a thin, partly transparent light bar. There is no shadow, so the screen is
// the only background. Each pixel is alpha * figure + (1 - alpha) * screen in 8-bit values, as a
// camera gives them, with the true alpha rounded to 1/255, plus sensor noise. The same colour and
// frame always give the same pixels.
//
//   make_matte_clip green|blue TRUTH_DIR | ffmpeg -f rawvideo -pix_fmt bgr24 -s 640x360 ...
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;
constexpr int FPS = 30;
constexpr int FRAMES = 29;
constexpr int SUPERSAMPLE = 4;  // shapes are drawn 4 times larger and averaged down
constexpr int SHUTTER_SAMPLES = 16;
constexpr double SHUTTER = 0.5 / FPS;  // a half-frame (180 degree) shutter

// Colours in BGR, as OpenCV keeps them.
const cv::Scalar SKIN(140, 170, 225);
const cv::Scalar SHIRT(45, 50, 190);
const cv::Scalar TROUSERS(55, 60, 70);
const cv::Scalar HAIR(30, 40, 60);
const cv::Scalar STRANDS(60, 100, 150);
const cv::Scalar LIGHT_BAR(190, 235, 255);

// The figure's colour and coverage so far, premultiplied: colour = sum of layer colour * alpha.
struct Layers {
    cv::Mat colour;  // CV_32FC3
    cv::Mat alpha;   // CV_32F
};

// The coverage of a shape, 0..1, over the rectangle `rect` of the frame.
struct Coverage {
    cv::Rect rect;
    cv::Mat cover;  // CV_32F, rect.size()
};

// Shapes drawn at the supersampled size, given in frame pixels. Only the rectangle they touch is
// cleared and averaged down, which keeps the 16 renders of a frame quick.
class Canvas {
  public:
    Canvas() : mask_(HEIGHT * SUPERSAMPLE, WIDTH * SUPERSAMPLE, CV_8U, cv::Scalar(0)) {}

    Canvas& clear() {
        if (!dirty_.empty()) {
            mask_(scaled(dirty_)).setTo(0);
        }
        dirty_ = cv::Rect();
        return *this;
    }

    Canvas& line(cv::Point2d from, cv::Point2d to, double width) {
        touch(from, width / 2);
        touch(to, width / 2);
        cv::line(mask_, at(from), at(to), 255, px(width));
        return *this;
    }
    Canvas& circle(cv::Point2d centre, double radius) {
        touch(centre, radius);
        cv::circle(mask_, at(centre), px(radius), 255, cv::FILLED);
        return *this;
    }
    Canvas& ellipse(cv::Point2d centre, cv::Size2d axes, double angle, double from, double to) {
        touch(centre, std::max(axes.width, axes.height));
        cv::ellipse(mask_, at(centre), cv::Size(px(axes.width), px(axes.height)), angle, from, to,
                    255, cv::FILLED);
        return *this;
    }
    Canvas& polyline(const std::vector<cv::Point2d>& points, double width) {
        std::vector<cv::Point> scaled_points;
        for (const cv::Point2d& p : points) {
            touch(p, width / 2);
            scaled_points.push_back(at(p));
        }
        cv::polylines(mask_, scaled_points, false, 255, px(width));
        return *this;
    }

    // The coverage of what was drawn since clear(), blurred by a Gaussian of `soften` px (none
    // at 0).
    Coverage coverage(double soften) const {
        const int margin = static_cast<int>(std::ceil(3 * soften)) + 1;
        const cv::Rect rect =
            (dirty_ + cv::Point(-margin, -margin) + cv::Size(2 * margin, 2 * margin)) &
            cv::Rect(0, 0, WIDTH, HEIGHT);
        Coverage result{rect, {}};
        cv::resize(mask_(scaled(rect)), result.cover, rect.size(), 0, 0, cv::INTER_AREA);
        result.cover.convertTo(result.cover, CV_32F, 1.0 / 255);
        if (soften > 0) {
            cv::GaussianBlur(result.cover, result.cover, cv::Size(0, 0), soften);
        }
        return result;
    }

  private:
    static cv::Point at(cv::Point2d p) {
        return {static_cast<int>(std::lround(p.x * SUPERSAMPLE)),
                static_cast<int>(std::lround(p.y * SUPERSAMPLE))};
    }
    static int px(double length) {
        return std::max(1, static_cast<int>(std::lround(length * SUPERSAMPLE)));
    }
    static cv::Rect scaled(cv::Rect r) {
        return {r.x * SUPERSAMPLE, r.y * SUPERSAMPLE, r.width * SUPERSAMPLE,
                r.height * SUPERSAMPLE};
    }
    // Grows the drawn rectangle by a disc round `p`, in whole frame pixels inside the frame.
    void touch(cv::Point2d p, double radius) {
        const int x0 = static_cast<int>(std::floor(p.x - radius)) - 2;
        const int y0 = static_cast<int>(std::floor(p.y - radius)) - 2;
        const int x1 = static_cast<int>(std::ceil(p.x + radius)) + 3;
        const int y1 = static_cast<int>(std::ceil(p.y + radius)) + 3;
        cv::Rect r = cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1)) & cv::Rect(0, 0, WIDTH, HEIGHT);
        dirty_ = dirty_.empty() ? r : (dirty_ | r);
    }

    cv::Mat mask_;
    cv::Rect dirty_;
};

// Lays a layer of `colour` with coverage `cover` times `opacity` over the layers below it.
void lay(Layers& layers, const Coverage& cover, const cv::Scalar& colour, double opacity) {
    const cv::Vec3f paint(static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                          static_cast<float>(colour[2]));
    for (int y = 0; y < cover.rect.height; ++y) {
        const float* c = cover.cover.ptr<float>(y);
        cv::Vec3f* out = layers.colour.ptr<cv::Vec3f>(y + cover.rect.y) + cover.rect.x;
        float* alpha = layers.alpha.ptr<float>(y + cover.rect.y) + cover.rect.x;
        for (int x = 0; x < cover.rect.width; ++x) {
            const float a = c[x] * static_cast<float>(opacity);
            out[x] = paint * a + out[x] * (1 - a);
            alpha[x] = a + alpha[x] * (1 - a);
        }
    }
}

cv::Point2d limb_end(cv::Point2d from, double length, double angle) {
    return from + cv::Point2d(length * std::sin(angle), length * std::cos(angle));
}

// The figure at time `t` seconds, alone.
Layers render_figure(double t, Canvas& canvas) {
    Layers layers{cv::Mat(HEIGHT, WIDTH, CV_32FC3, cv::Scalar::all(0)),
                  cv::Mat(HEIGHT, WIDTH, CV_32F, cv::Scalar(0))};
    const double x = WIDTH * (0.42 + 0.16 * t);  // drifts right, about 3.4 px a frame
    const double bob = 3.0 * std::sin(2 * CV_PI * 1.2 * t);
    const cv::Point2d hip(x, 215 + bob);
    const cv::Point2d neck(x, 120 + bob);
    const cv::Point2d head(x, 92 + bob);
    const cv::Point2d shoulder_back(x + 22, 132 + bob);
    const cv::Point2d shoulder_front(x - 22, 132 + bob);

    // The back arm, bent, holding the light bar up.
    const cv::Point2d elbow = limb_end(shoulder_back, 42, -0.9);
    const cv::Point2d hand = limb_end(elbow, 40, -2.4 + 0.15 * std::sin(2 * CV_PI * 0.8 * t));
    lay(layers, canvas.clear().line(shoulder_back, elbow, 11).coverage(0.7), SHIRT, 1.0);
    lay(layers, canvas.clear().line(elbow, hand, 9).circle(hand, 6).coverage(0.7), SKIN, 1.0);

    // The light bar: 2 px wide, 90 px long, three quarters opaque.
    const double bar_angle = 2.7 + 0.1 * std::sin(2 * CV_PI * 0.8 * t);
    canvas.clear().line(limb_end(hand, -8, bar_angle), limb_end(hand, 90, bar_angle), 2.0);
    lay(layers, canvas.coverage(0), LIGHT_BAR, 0.75);

    // Legs, torso and head, with soft edges.
    for (const double side : {-1.0, 1.0}) {
        const cv::Point2d top = hip + cv::Point2d(9 * side, 0);
        lay(layers, canvas.clear().line(top, limb_end(top, 118, 0.12 * side), 17).coverage(0.8),
            TROUSERS, 1.0);
    }
    lay(layers, canvas.clear().ellipse((neck + hip) * 0.5, {31, 58}, 0, 0, 360).coverage(0.8),
        SHIRT, 1.0);
    lay(layers, canvas.clear().circle(head, 24).coverage(0.8), SKIN, 1.0);

    // Hair: a mass with a fuzzy outline, and strands blowing out to the side, 1 to 3 px wide.
    canvas.clear().ellipse(head - cv::Point2d(0, 10), {27, 18}, 0, 180, 360);
    canvas.ellipse(head - cv::Point2d(-6, 4), {24, 12}, 10, 0, 360);
    lay(layers, canvas.coverage(2.0), HAIR, 1.0);
    for (int strand = 0; strand < 9; ++strand) {
        const double width = 1.0 + (strand % 3);
        const double start = -2.7 + 0.16 * strand;  // angle round the head's centre
        cv::Point2d p = head + cv::Point2d(25 * std::cos(start), 25 * std::sin(start));
        std::vector<cv::Point2d> curve{p};
        for (int step = 1; step <= 12; ++step) {
            const double s = step / 12.0;
            const double wave = 0.5 * std::sin(2 * CV_PI * (0.9 * t + 0.13 * strand) + 3 * s);
            const double heading = CV_PI + 0.1 + 0.6 * s + 0.25 * wave - 0.04 * strand;
            p += cv::Point2d(5.5 * std::cos(heading), -5.5 * std::sin(heading));
            curve.push_back(p);
        }
        lay(layers, canvas.clear().polyline(curve, width).coverage(0), STRANDS,
            0.55 + 0.1 * (strand % 3));
    }

    // The front arm waves fast: straight, sleeve then forearm and hand.
    const double swing = 0.3 + 1.1 * std::sin(2 * CV_PI * 1.8 * t);
    const cv::Point2d front_elbow = limb_end(shoulder_front, 44, swing);
    const cv::Point2d front_hand = limb_end(front_elbow, 46, swing);
    lay(layers, canvas.clear().line(shoulder_front, front_elbow, 12).coverage(0.7), SHIRT, 1.0);
    lay(layers, canvas.clear().line(front_elbow, front_hand, 9).circle(front_hand, 7).coverage(0.7),
        SKIN, 1.0);
    return layers;
}

// The screen of `colour` (BGR), brighter in the middle (1.15 times) than in the corners (0.7).
cv::Mat lit_screen(const cv::Scalar& colour) {
    cv::Mat screen(HEIGHT, WIDTH, CV_32FC3);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            const double dx = (x + 0.5) / WIDTH - 0.5;
            const double dy = (y + 0.5) / HEIGHT - 0.5;
            const double light = 1.15 - 0.9 * (dx * dx + dy * dy);
            screen.at<cv::Vec3f>(y, x) = cv::Vec3f(static_cast<float>(colour[0] * light),
                                                   static_cast<float>(colour[1] * light),
                                                   static_cast<float>(colour[2] * light));
        }
    }
    return screen;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string colour = argc == 3 ? argv[1] : "";
    if (colour != "green" && colour != "blue") {
        std::fprintf(stderr, "usage: make_matte_clip green|blue TRUTH_DIR\n");
        return 2;
    }
    const std::string truth_dir = argv[2];
    const cv::Mat screen =
        lit_screen(colour == "green" ? cv::Scalar(70, 190, 60) : cv::Scalar(190, 70, 40));
    Canvas canvas;
    for (int i = 0; i < FRAMES; ++i) {
        // The mean of the renders over the shutter: premultiplied colour and coverage.
        Layers frame{cv::Mat(HEIGHT, WIDTH, CV_32FC3, cv::Scalar::all(0)),
                     cv::Mat(HEIGHT, WIDTH, CV_32F, cv::Scalar(0))};
        for (int k = 0; k < SHUTTER_SAMPLES; ++k) {
            const double t =
                static_cast<double>(i) / FPS + SHUTTER * ((k + 0.5) / SHUTTER_SAMPLES - 0.5);
            const Layers sample = render_figure(t, canvas);
            frame.colour += sample.colour / SHUTTER_SAMPLES;
            frame.alpha += sample.alpha / SHUTTER_SAMPLES;
        }

        // The true alpha in 1/255 steps, and the figure's own colour under it.
        cv::Mat truth;
        frame.alpha.convertTo(truth, CV_8U, 255.0);
        cv::Mat out(HEIGHT, WIDTH, CV_8UC3);
        cv::RNG rng(colour == "green" ? 1000 + i : 2000 + i);
        cv::Mat noise(HEIGHT, WIDTH, CV_32FC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 3.0);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                const float coverage = frame.alpha.at<float>(y, x);
                const float a = truth.at<uchar>(y, x) / 255.0f;
                const cv::Vec3f figure =
                    coverage > 0 ? frame.colour.at<cv::Vec3f>(y, x) / coverage : cv::Vec3f();
                const cv::Vec3f pixel =
                    a * figure + (1 - a) * screen.at<cv::Vec3f>(y, x) + noise.at<cv::Vec3f>(y, x);
                for (int c = 0; c < 3; ++c) {
                    out.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(pixel[c]);
                }
            }
        }

        char name[16];
        std::snprintf(name, sizeof name, "%04d.png", i + 1);
        if (!cv::imwrite(truth_dir + "/" + name, truth)) {
            std::fprintf(stderr, "make_matte_clip: cannot write %s/%s\n", truth_dir.c_str(), name);
            return 1;
        }
        if (std::fwrite(out.data, 1, out.total() * out.elemSize(), stdout) !=
            out.total() * out.elemSize()) {
            return 1;
        }
    }
    return 0;
}
