// The live key preview's keying: the frame asked for, read with a frame reader of the preview's
// own and keyed by the conversion's own keying over the result preview's checkerboard, on a
// thread of the preview's own. The input preview (video_input.h) asks and shows.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QObject>
#include <QSize>
#include <QString>
#include <opencv2/core.hpp>

#include "cliptile/chroma.h"

class QThreadPool;

namespace cliptile {

// The range and the sampling rate of the conversion the settings would start: the fine keyer's
// screen colour is found among the frames that conversion samples, as the conversion finds it.
struct ScreenSampling {
    double start = 0.0;  // seconds
    double end = 0.0;    // seconds; 0 for the end of the video
    int sample_fps = 0;  // 0 takes every frame
    friend bool operator==(const ScreenSampling&, const ScreenSampling&) = default;
};

// What the live key preview is asked to show: the frame of a video at a time, keyed with some
// settings, at the size of the picture in the input preview.
struct KeyPreviewRequest {
    // Which frame: the video file, the count of videos loaded so far and the time asked for.
    std::filesystem::path video_path;
    unsigned long long video = 0;
    double time = 0.0;
    KeySettings settings;
    // Where the fine keyer finds its screen colour, when it has to find one (settings.screen
    // unset, a green or blue screen); nothing otherwise.
    std::optional<ScreenSampling> screen_sampling;
    QSize size;
    // Counts the requests; a result is shown only as long as no later request supersedes it.
    unsigned long long number = 0;

    bool same_frame(const KeyPreviewRequest& other) const {
        return video == other.video && time == other.time;
    }
    bool same_keying(const KeyPreviewRequest& other) const {
        return same_frame(other) && settings == other.settings &&
               screen_sampling == other.screen_sampling;
    }
};

// What the keying thread keeps between requests: its reader of the video, and the frame it keyed
// last. Only that thread uses it.
struct KeyPreviewSource;

// Keys one request at a time, so that keying never waits for a conversion nor the window for
// keying: a request made meanwhile waits and is replaced by any later one. Lives on the GUI
// thread.
class KeyPreview : public QObject {
    Q_OBJECT

  public:
    KeyPreview();
    // Waits for the keying under way, whose result is then dropped.
    ~KeyPreview() override;

    // The request made last; one of no video (video 0) after forget().
    const KeyPreviewRequest& latest() const { return latest_; }
    // Numbers `request` after the latest and keys it: at once when nothing is being keyed, else
    // once the keying under way has finished, in place of any request waiting.
    void ask(KeyPreviewRequest request);
    // Drops the request waiting and makes sure that nothing asked for before is shown; the AI
    // remover's network, kept loaded while the preview shows its frames, is let go.
    void forget();

  Q_SIGNALS:
    // A request's frame (8-bit BGR; empty when its time could not be read) and its picture (the
    // keyed frame over the checkerboard, BGRA, at the request's size), or the keying's failure.
    // Emitted for the latest request, and while colour keys are asked for, also for an earlier
    // one of the same video, which a drag of the slider then shows a little behind.
    void keyed(const cv::Mat& frame, const cv::Mat& picture, const QString& failure);

  private:
    void _start(KeyPreviewRequest request);
    // Takes a finished request's results on the GUI thread and starts the request that waited.
    void _on_ready(const KeyPreviewRequest& request, const cv::Mat& frame, const cv::Mat& picture,
                   const QString& failure);

    // The preview's own thread (one).
    QThreadPool* pool_;
    std::shared_ptr<KeyPreviewSource> source_;
    KeyPreviewRequest latest_;
    // Whether a request is being keyed, and the one waiting for it.
    bool busy_ = false;
    std::optional<KeyPreviewRequest> waiting_;
};

}  // namespace cliptile
