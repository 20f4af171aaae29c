// Measures the window's input preview on a clip: how fast its playback runs against real time,
// how it follows a slider drag with the live key preview off (the plain frame) and on (the frame
// keyed with the default settings), and how long keying one frame takes. Playback runs from the
// start for 8 s of wall time, looping back to the start as often as the clip is short. The drag
// moves the slider 20 units every 16 ms, as a quick hand does; a 1 ms watchdog timer measures the
// longest time the GUI thread went without running its event loop.
//
//   QT_QPA_PLATFORM=offscreen input_preview_bench CLIP [--playback-only]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <opencv2/imgproc.hpp>

#include "cliptile/keying.h"

#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"

namespace {

using cliptile::SpriteSheetQtApp;

struct Drag {
    double longest_block_ms = 0;
    double p99_block_ms = 0;
    double seconds = 0;
    int positions = 0;
    int pictures = 0;
    // From the end of the drag to the last picture.
    double settle_seconds = 0;
};

// Drags the slider from 0 to 980, then waits until no new picture has come for 3 s.
Drag drag(QApplication& app, SpriteSheetQtApp& window) {
    Drag result;
    std::vector<double> gaps;
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0;
    qint64 last_picture = window.input_preview->pixmap().cacheKey();
    qint64 drag_end = -1;
    qint64 last_picture_at = 0;

    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back((now - last_tick) / 1e6);
        last_tick = now;
        const qint64 picture = window.input_preview->pixmap().cacheKey();
        if (picture != last_picture) {
            ++result.pictures;
            last_picture = picture;
            last_picture_at = now;
        }
    });
    // Its own loop: quitting the application's would close the window.
    QEventLoop loop;
    int value = 0;
    QTimer mover;
    QObject::connect(&mover, &QTimer::timeout, [&] {
        value += 20;
        if (value > 980) {  // the last position still has a frame to show
            mover.stop();
            drag_end = clock.nsecsElapsed();
            return;
        }
        window.time_slider->setValue(value);
        ++result.positions;
    });
    window.time_slider->setValue(0);
    app.processEvents();
    last_tick = clock.nsecsElapsed();
    QTimer settled;
    QObject::connect(&settled, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (drag_end >= 0 && now - std::max(drag_end, last_picture_at) > 3'000'000'000) {
            loop.quit();
        }
    });
    watchdog.start(1);
    mover.start(16);
    settled.start(100);
    loop.exec();
    watchdog.stop();

    result.seconds = drag_end / 1e9;
    result.settle_seconds = std::max<qint64>(0, last_picture_at - drag_end) / 1e9;
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        result.longest_block_ms = gaps.back();
        result.p99_block_ms = gaps[gaps.size() * 99 / 100];
    }
    return result;
}

// How long playback runs, in seconds of wall time.
constexpr double PLAYBACK_SECONDS = 8.0;

// Playback's speed against real time: the video time the slider moved over, over the wall time,
// from pressing play and once playing (from the first move after half a second of video, which
// leaves out opening the decoders), both read when the slider moves. A loop back to the start
// counts the units from the last position to 1000 and then the new position.
struct Playback {
    double from_start = 0.0;
    double once_playing = 0.0;
    int loops = 0;
};

Playback playback_speed(SpriteSheetQtApp& window) {
    window.time_slider->setValue(0);
    QEventLoop loop;
    QElapsedTimer clock;
    const double unit_seconds = window.video_duration / 1000.0;
    int last = 0;
    long long units = 0;
    Playback speed;
    long long settled_units = -1;
    double settled_wall = 0.0;
    long long moved_units = 0;
    double moved_wall = 0.0;
    const QMetaObject::Connection moved =
        QObject::connect(window.time_slider, &QSlider::valueChanged, [&](int value) {
            if (value < last) {
                units += 1000 - last + value;
                ++speed.loops;
            } else {
                units += value - last;
            }
            last = value;
            moved_units = units;
            moved_wall = clock.nsecsElapsed() / 1e9;
            if (settled_units < 0 && units * unit_seconds >= 0.5) {
                settled_units = units;
                settled_wall = moved_wall;
            }
        });
    QTimer::singleShot(static_cast<int>(PLAYBACK_SECONDS * 1000.0), &loop, &QEventLoop::quit);
    clock.start();
    window._play_video();
    loop.exec();
    window._stop_video();
    QObject::disconnect(moved);
    if (moved_wall > 0.0) {
        speed.from_start = moved_units * unit_seconds / moved_wall;
    }
    if (settled_units >= 0 && moved_wall > settled_wall) {
        speed.once_playing =
            (moved_units - settled_units) * unit_seconds / (moved_wall - settled_wall);
    }
    return speed;
}

void print(const char* what, const Drag& drag) {
    std::printf(
        "%-28s longest GUI block %6.1f ms, 99th percentile %5.1f ms; %d pictures for %d "
        "slider positions in %.1f s, the last %.1f s after the drag\n",
        what, drag.longest_block_ms, drag.p99_block_ms, drag.pictures, drag.positions, drag.seconds,
        drag.settle_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool playback_only = argc == 3 && std::string(argv[2]) == "--playback-only";
    if (argc != 2 && !playback_only) {
        std::fprintf(stderr, "usage: input_preview_bench CLIP [--playback-only]\n");
        return 2;
    }
    SpriteSheetQtApp window;
    window.resize(1536, 980);
    window.show();
    app.processEvents();
    window._set_video(cliptile::qtext(argv[1]));
    if (window.preview_frame.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::printf("clip %s: %dx%d, preview picture %dx%d\n", argv[1], window.video_width,
                window.video_height, window.input_preview->width(), window.input_preview->height());

    const Playback playback = playback_speed(window);
    std::printf(
        "playback: %.3f of real time once playing, %.3f from pressing play, %d loops back to the "
        "start in %.0f s\n",
        playback.once_playing, playback.from_start, playback.loops, PLAYBACK_SECONDS);
    if (playback_only) {
        return 0;
    }

    // Keying one frame with the default settings, as the key preview's thread does.
    cv::Mat bgra;
    cv::cvtColor(window.preview_frame, bgra, cv::COLOR_BGR2BGRA);
    const cliptile::KeySettings settings = window._read_key_settings();
    const int runs = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        cv::Mat keyed = cliptile::remove_background(bgra, settings);
    }
    const double key_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        runs;
    std::printf("keying one frame (off the GUI thread): %.1f ms\n", key_ms);

    print("drag, key preview off:", drag(app, window));
    window.key_preview_check->setChecked(true);
    print("drag, key preview on:", drag(app, window));
    return 0;
}
