// The live key preview's thread: its reader, the screen colour it finds as a conversion does, and
// the keyed frame it keeps for the next request of the same keying.
#include "app/key_preview.h"

#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include <QMetaObject>
#include <QThreadPool>
#include <opencv2/imgproc.hpp>

#include "cliptile/frame_reader.h"
#include "cliptile/image.h"
#include "cliptile/rembg.h"
#include "cliptile/video.h"

#include "app/pictures.h"
#include "app/qt_text.h"

namespace cliptile {

struct KeyPreviewSource {
    // The reader of the video loaded `video`-th.
    unsigned long long video = 0;
    FrameReader reader;
    // The frame read last keyed (BGRA) with the settings of `keyed_for`.
    cv::Mat keyed;
    KeyPreviewRequest keyed_for;
    // Keeps the AI remover's network loaded while the preview shows the remover's frames.
    std::optional<RembgSession> ai_session;
    // The fine keyer's screen colour found for `screen_for`.
    std::optional<RgbColor> screen;
    KeyPreviewRequest screen_for;

    // The frame of `request`, the one a seek to its time gives; empty when there is none.
    cv::Mat read(const KeyPreviewRequest& request) {
        if (video != request.video) {
            reader.open(request.video_path);
            video = request.video;
        }
        return reader.read_frame(std::llround(request.time * reader.fps()));
    }

    // The screen colour a conversion of the request's range and rate would find: in the frames
    // at screen_sample_positions among those the sampler takes (before de-duplication, which may
    // drop one of them), shrunk by screen_sample. Found once per video, range, rate and key.
    RgbColor screen_colour(const KeyPreviewRequest& request) {
        const bool same = screen && screen_for.video == request.video &&
                          screen_for.screen_sampling == request.screen_sampling &&
                          screen_for.settings.mode == request.settings.mode;
        if (!same) {
            const ScreenSampling& range = *request.screen_sampling;
            const std::vector<long long> sampled = sampled_frames(plan_sampling(
                reader.frame_count(), reader.fps(), range.start, range.end, range.sample_fps));
            std::vector<cv::Mat> samples;
            for (const std::size_t position : screen_sample_positions(sampled.size())) {
                const cv::Mat frame = reader.read_frame(sampled[position]);
                if (!frame.empty()) {
                    samples.push_back(screen_sample(frame));
                }
            }
            screen = screen_colour_for(request.settings, samples);
            screen_for = request;
        }
        return *screen;
    }

    // `frame` keyed as `request` asks, kept for the next request of the same keying.
    cv::Mat key(const cv::Mat& frame_bgr, const KeyPreviewRequest& request) {
        if (request.settings.mode != BackgroundMode::rembg) {
            ai_session.reset();
        } else if (!ai_session) {
            ai_session.emplace();
        }
        if (keyed.empty() || !request.same_keying(keyed_for)) {
            KeySettings settings = request.settings;
            if (request.screen_sampling) {
                settings.screen = screen_colour(request);
            }
            cv::Mat bgra;
            cv::cvtColor(frame_bgr, bgra, cv::COLOR_BGR2BGRA);
            keyed = remove_background(bgra, settings);
            keyed_for = request;
        }
        return keyed;
    }
};

KeyPreview::KeyPreview() : pool_(new QThreadPool(this)) {
    pool_->setMaxThreadCount(1);
}

KeyPreview::~KeyPreview() {
    pool_->waitForDone();
}

void KeyPreview::ask(KeyPreviewRequest request) {
    request.number = latest_.number + 1;
    latest_ = request;
    if (busy_) {
        waiting_ = std::move(request);
        return;
    }
    _start(std::move(request));
}

void KeyPreview::_start(KeyPreviewRequest request) {
    busy_ = true;
    if (!source_) {
        source_ = std::make_shared<KeyPreviewSource>();
    }
    pool_->start([this, source = source_, request = std::move(request)] {
        cv::Mat frame;
        cv::Mat picture;
        QString failure;
        try {
            frame = source->read(request);
            if (!frame.empty()) {
                const cv::Mat keyed = source->key(frame, request);
                const cv::Size size(request.size.width(), request.size.height());
                picture = checker_image(size.width, size.height);
                composite_over(picture, resize_lanczos(keyed, size), {0, 0});
            }
        } catch (const std::exception& caught) {
            failure = qtext(caught.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, request, frame, picture, failure] {
                _on_ready(request, frame, picture, failure);
            },
            Qt::QueuedConnection);
    });
}

void KeyPreview::_on_ready(const KeyPreviewRequest& request, const cv::Mat& frame,
                           const cv::Mat& picture, const QString& failure) {
    busy_ = false;
    // While the slider is dragged, a colour key shows each frame it finishes, a little behind;
    // the AI remover's result is shown only for the frame still asked for.
    const bool colour_keys = request.settings.mode != BackgroundMode::rembg &&
                             latest_.settings.mode != BackgroundMode::rembg;
    const bool wanted = latest_.video != 0 && request.video == latest_.video &&
                        (request.number == latest_.number || colour_keys);
    if (wanted) {
        Q_EMIT keyed(frame, picture, failure);
    }
    if (waiting_) {
        KeyPreviewRequest next = std::move(*waiting_);
        waiting_.reset();
        _start(std::move(next));
    }
}

void KeyPreview::forget() {
    waiting_.reset();
    // Asks for nothing, under a new number, so that no keying under way is shown.
    KeyPreviewRequest nothing;  // of no video
    nothing.number = latest_.number + 1;
    latest_ = nothing;
    // The AI remover's network is let go on the keying thread, once a frame under way is keyed.
    if (source_) {
        pool_->start([source = source_] { source->ai_session.reset(); });
    }
}

}  // namespace cliptile
