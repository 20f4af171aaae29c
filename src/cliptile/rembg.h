// The AI background remover: a salient-object network (IS-Net, general use) run on the CPU, on
// ONNX Runtime when its helper is installed (rembg_runtime.h) and with OpenCV's dnn module
// otherwise. The model file is not part of the program; scripts/get-ai-model installs it into
// the user's data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace cliptile {

// The network takes a square image of this side, whatever the frame's size.
inline constexpr int REMBG_INPUT_SIDE = 1024;

// The model file, looked up anew on every call, in this order:
//  1. the file named by CLIPTILE_REMBG_MODEL when that variable is set and not empty; a missing
//     file there means no model, without looking further;
//  2. ${XDG_DATA_HOME:-~/.local/share}/cliptile/models/isnet-general-use.onnx;
//  3. ${U2NET_HOME:-~/.u2net}/isnet-general-use.onnx.
// Nothing when no regular file is found.
std::optional<std::filesystem::path> find_rembg_model();

// The log's line on which runtime runs the network, as rembg_cut_out would choose it now: ONNX
// Runtime, naming the helper's script, or OpenCV's dnn module. The keying stage logs it in the AI
// mode when a model is installed.
std::string rembg_runtime_description();

// A stretch of work that cuts out frames: a run's keying stage, a character's conversions, the key
// preview while it shows the remover's frames. The network loaded for it stays loaded until the
// last session ends; then the helper ends and OpenCV's network is freed, with the memory either
// holds (about 0.7 GiB for the helper, 0.7 to 0.9 GB for OpenCV's). A session may be ended on any
// thread; the ending waits for a frame under way.
class RembgSession {
  public:
    RembgSession();
    ~RembgSession();
    RembgSession(const RembgSession&) = delete;
    RembgSession& operator=(const RembgSession&) = delete;
};

// The BGRA `image` cut out by the network in `model`: its own colours, with the network's mask
// as straight alpha, at the image's size. The network runs on ONNX Runtime when find_rembg_helper
// finds the helper, otherwise on OpenCV's dnn module. Either way it is loaded on the first call
// and kept for later calls with the same file (and helper) until the last RembgSession ends (a
// call outside any session keeps it until then too); calls from several threads take turns at
// the network. Fails with RuntimeFailure when `model` cannot be read as a network, and
// when the helper fails (RembgHelperProcess); a call that was waiting for the helper as it failed
// fails with the same message, and the call after that starts a new helper.
cv::Mat rembg_cut_out(const cv::Mat& image, const std::filesystem::path& model);

// The network's input for the BGRA `image`: its colours (alpha is ignored) resampled to
// REMBG_INPUT_SIDE squared with resize_lanczos, whatever the aspect ratio, divided by the largest
// sample value of the resampled image (at least 1e-6), minus 0.5. A 1 x 3 x side x side float
// blob, planes in R, G, B order.
cv::Mat _rembg_input(const cv::Mat& image);

// The 8-bit mask of `size` from the network's output `prediction` (1 x C x H x W float): its
// channel 0 stretched so that its minimum becomes 0 and its maximum 1, times 255 and truncated,
// then resampled to `size` with resize_lanczos_grey. Values below REMBG_MASK_FLOOR become 0: the
// network leaves a faint haze far from the body, which would otherwise count as part of it. A map
// without contrast gives a mask of 0.
inline constexpr int REMBG_MASK_FLOOR = 8;
cv::Mat _rembg_mask(const cv::Mat& prediction, cv::Size size);

}  // namespace cliptile
