// How a stop reaches the stages: the check made before each frame read or written.
#include "cliptile/stage.h"

#include "cliptile/errors.h"
#include "cliptile/image.h"

namespace cliptile {

void check_stop(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw CancelledError();
    }
}

cv::Mat read_stage_frame(const StageAids& aids, const std::filesystem::path& path) {
    check_stop(aids.stop);
    return open_rgba(path);
}

}  // namespace cliptile
