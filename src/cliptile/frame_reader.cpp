// The frame reader's rule: read on a little way, seek otherwise, and trust the decoder's frame
// counter only while it agrees.
#include "cliptile/frame_reader.h"

#include <algorithm>
#include <cmath>

namespace cliptile {

FrameReader::FrameReader(const std::filesystem::path& path) {
    open(path);
}

bool FrameReader::open(const std::filesystem::path& path) {
    last_read_ = -1;
    last_frame_.release();
    return cv::VideoCapture::open(path.string(), cv::CAP_FFMPEG);
}

void FrameReader::release() {
    last_read_ = -1;
    last_frame_.release();
    cv::VideoCapture::release();
}

cv::Mat FrameReader::read_frame(long long position) {
    if (position < 0 || !isOpened()) {
        return {};
    }
    if (position == last_read_ && !last_frame_.empty()) {
        return last_frame_;
    }
    const double rate = fps();
    const long long ahead = position - last_read_;
    const long long most_ahead = std::max(1LL, std::llround(READ_ON_SECONDS * rate));
    cv::Mat frame;
    bool read = true;
    if (last_read_ >= 0 && ahead > 0 && ahead <= most_ahead) {
        // The frames between are decoded but not converted.
        for (long long skipped = 1; skipped < ahead && read; ++skipped) {
            read = grab();
        }
        read = read && cv::VideoCapture::read(frame);
    } else {
        // The backend turns a time into the number of the frame nearest to it, which is
        // `position` again; without a rate it takes the number itself the same way.
        if (rate > 0.0) {
            set(cv::CAP_PROP_POS_MSEC, static_cast<double>(position) * 1000.0 / rate);
        } else {
            set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(position));
        }
        read = cv::VideoCapture::read(frame);
    }
    last_read_ =
        read && get(cv::CAP_PROP_POS_FRAMES) == static_cast<double>(position + 1) ? position : -1;
    last_frame_ = read && frame.type() == CV_8UC3 ? frame : cv::Mat();
    return last_frame_;
}

}  // namespace cliptile
