// Reading a video's frames by number: a decoder with the one rule by which the window's previews
// read on or seek.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace cliptile {

// Up to this many seconds of frames ahead of the frame read last, reading on, which decodes the
// frames between, is cheaper than a seek, which decodes from the key frame before the frame.
inline constexpr double READ_ON_SECONDS = 1.0;

// A video opened with OpenCV's FFmpeg backend and read by frame number. The frame at a number is
// always the one a seek to its time (CAP_PROP_POS_MSEC) gives: a frame up to READ_ON_SECONDS of
// frames ahead of the frame read last is read on, but only while the decoder's own frame counter
// agrees with the frames read; any other frame is sought. One thread at a time may use a reader.
//
// Its facts are read with get() and its state tested with isOpened(), as on cv::VideoCapture; the
// decoder cannot be moved any other way, so that the reader always knows where it stands.
class FrameReader : private cv::VideoCapture {
  public:
    // A reader of no video.
    FrameReader() = default;
    // Opens `path`; isOpened() tells whether that worked.
    explicit FrameReader(const std::filesystem::path& path);

    // Opens `path` in place of the video held; returns whether that worked.
    bool open(const std::filesystem::path& path);
    // Closes the video held, if any.
    void release() override;
    using cv::VideoCapture::get;
    using cv::VideoCapture::isOpened;

    // The frame rate, the frame count and the frame size as the decoder reports them (0 without
    // a video); a damaged file may report anything.
    double fps() const { return get(cv::CAP_PROP_FPS); }
    double frame_count() const { return get(cv::CAP_PROP_FRAME_COUNT); }
    double width() const { return get(cv::CAP_PROP_FRAME_WIDTH); }
    double height() const { return get(cv::CAP_PROP_FRAME_HEIGHT); }

    // The frame at `position` (from 0) as 8-bit BGR; empty when there is none there (past the
    // end, a negative position, no video) or it cannot be read. The frame read last is given
    // again without decoding; it shares its pixels with the frame the reader keeps, so the caller
    // must not write into it.
    cv::Mat read_frame(long long position);

    // The position of the frame read last, while the decoder's frame counter agrees that the next
    // frame it reads is the one after; -1 otherwise (nothing read, a failed read, a counter that
    // disagrees), and the next frame is then sought.
    long long last_read() const { return last_read_; }

  private:
    long long last_read_ = -1;
    cv::Mat last_frame_;  // the frame at last_read_ when it could be read, else empty
};

}  // namespace cliptile
