// Linked into the test programs of a ThreadSanitizer build (CLIPTILE_TSAN) only. OpenCV hands its
// parallel loops (cv::parallel_for_, cv::Mat::forEach) to TBB's worker threads, and TBB is not
// built for ThreadSanitizer: the hand-over and the join are invisible to it, so every loop body
// would be reported as racing with its caller. OpenCV runs its loops on the calling thread here
// instead; the program's own threads are checked as they are.
#include <opencv2/core/utility.hpp>

namespace {

const bool opencv_serial = [] {
    cv::setNumThreads(0);
    return true;
}();

}  // namespace
