// The AI background remover: where its model is found, and the network run on one frame.
#include "cliptile/rembg.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/rembg_runtime.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

constexpr const char* MODEL_FILE_NAME = "isnet-general-use.onnx";
// The network's mask among its outputs; the others are coarser side outputs.
constexpr const char* MASK_OUTPUT = "output";

// The value of the environment variable `name` as a path; nothing when it is unset or empty.
std::optional<fs::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return fs::path(value);
}

// The folder named by `variable`, else `fallback` under the home folder.
std::optional<fs::path> folder_of(const char* variable, const char* fallback) {
    if (std::optional<fs::path> folder = environment_path(variable)) {
        return folder;
    }
    if (std::optional<fs::path> home = environment_path("HOME")) {
        return *home / fallback;
    }
    return std::nullopt;
}

bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// One network for the whole process, read from `file`. forward() is not safe to call from two
// threads at once, so every use holds the lock.
struct LoadedNetwork {
    fs::path file;
    cv::dnn::Net net;
    std::string output;  // the layer whose output is the mask; empty for the last layer
};
std::mutex network_lock;
std::optional<LoadedNetwork> loaded_network;  // guarded by network_lock

LoadedNetwork read_network(const fs::path& model) {
    const auto failure = [&](const std::string& reason) {
        return RuntimeFailure("抠图模型无法载入：" + model.string() + "（" + reason + "）");
    };
    LoadedNetwork loaded{model, {}, {}};
    try {
        loaded.net = cv::dnn::readNetFromONNX(model.string());
    } catch (const cv::Exception& error) {
        throw failure(error.err);
    }
    if (loaded.net.empty()) {
        throw failure("文件中没有网络");
    }
    loaded.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    loaded.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    if (loaded.net.getLayerId(MASK_OUTPUT) >= 0) {
        loaded.output = MASK_OUTPUT;
    }
    return loaded;
}

// The network's mask output for the blob `input`, with OpenCV's network of `model`.
cv::Mat predict_with_opencv(const cv::Mat& input, const fs::path& model) {
    const std::lock_guard lock(network_lock);
    if (!loaded_network || loaded_network->file != model) {
        loaded_network.reset();  // frees the old network before the new one is read
        loaded_network = read_network(model);
    }
    loaded_network->net.setInput(input);
    // The output lives in the network's buffers, which the next call overwrites.
    return loaded_network->net.forward(loaded_network->output).clone();
}

// One helper for the whole process, started for one helper and model and kept for later calls
// with the same: a conversion loads the model once, and so does the key preview while it is on.
// The helper answers one frame at a time, so every exchange holds the lock; the frames' pre- and
// post-processing go on meanwhile on the other threads.
struct RunningHelper {
    RembgHelper helper;
    fs::path model;
    std::unique_ptr<RembgHelperProcess> process;
};
std::mutex helper_lock;
std::optional<RunningHelper> running_helper;  // guarded by helper_lock
// How often a helper failed, and the last failure's message (guarded by helper_lock). A call
// that waited for the lock while the helper failed fails with it rather than starting another:
// the run is ending with that failure anyway.
std::atomic<unsigned long long> helper_failures{0};
std::string last_helper_failure;

cv::Mat predict_with_helper(const cv::Mat& input, const fs::path& model,
                            const RembgHelper& helper) {
    const unsigned long long failures_before = helper_failures.load();
    const std::lock_guard lock(helper_lock);
    if (helper_failures.load() != failures_before) {
        throw RuntimeFailure(last_helper_failure);
    }
    try {
        if (!running_helper || running_helper->helper != helper || running_helper->model != model) {
            running_helper.reset();  // ends the old helper before the new one loads its model
            running_helper =
                RunningHelper{helper, model, std::make_unique<RembgHelperProcess>(helper, model)};
        }
        return running_helper->process->predict(input);
    } catch (const RuntimeFailure& failure) {
        running_helper.reset();
        last_helper_failure = failure.what();
        ++helper_failures;
        throw;
    }
}

// The network's mask output for the blob `input`, with the network of `model`, on ONNX Runtime
// when its helper is installed and on OpenCV's dnn module otherwise.
cv::Mat predict(const cv::Mat& input, const fs::path& model) {
    if (const std::optional<RembgHelper> helper = find_rembg_helper()) {
        return predict_with_helper(input, model, *helper);
    }
    return predict_with_opencv(input, model);
}

std::mutex resampling_lock;  // see rembg_cut_out

// How many sessions are open (guarded by session_lock, which is taken before the networks'
// locks, never after).
std::mutex session_lock;
int open_sessions = 0;

}  // namespace

RembgSession::RembgSession() {
    const std::lock_guard lock(session_lock);
    ++open_sessions;
}

RembgSession::~RembgSession() {
    const std::lock_guard lock(session_lock);
    if (--open_sessions > 0) {
        return;
    }
    {
        const std::lock_guard helper(helper_lock);
        running_helper.reset();  // ends the helper once its frame under way is answered
    }
    const std::lock_guard network(network_lock);
    loaded_network.reset();
}

std::optional<fs::path> find_rembg_model() {
    if (std::optional<fs::path> chosen = environment_path("CLIPTILE_REMBG_MODEL")) {
        return is_file(*chosen) ? chosen : std::nullopt;
    }
    if (const auto data = folder_of("XDG_DATA_HOME", ".local/share")) {
        const fs::path model = *data / "cliptile" / "models" / MODEL_FILE_NAME;
        if (is_file(model)) {
            return model;
        }
    }
    if (const auto shared = folder_of("U2NET_HOME", ".u2net")) {
        const fs::path model = *shared / MODEL_FILE_NAME;
        if (is_file(model)) {
            return model;
        }
    }
    return std::nullopt;
}

cv::Mat _rembg_input(const cv::Mat& image) {
    CV_Assert(image.type() == CV_8UC4);
    constexpr int side = REMBG_INPUT_SIDE;
    // The frame's colour, opaque: premultiplying by 255 changes nothing.
    const cv::Mat colour = resize_lanczos_opaque(image, {side, side});

    double largest = 0.0;
    cv::minMaxLoc(colour.reshape(1), nullptr, &largest);
    const double scale = 1.0 / std::max(largest, 1e-6);

    const int dims[] = {1, 3, side, side};
    cv::Mat blob(4, dims, CV_32F);
    for (int plane = 0; plane < 3; ++plane) {
        cv::Mat channel;
        cv::extractChannel(colour, channel, 2 - plane);  // R, G, B out of B, G, R
        cv::Mat target(side, side, CV_32F, blob.ptr<float>(0, plane));
        channel.convertTo(target, CV_32F, scale, -0.5);
    }
    return blob;
}

cv::Mat _rembg_mask(const cv::Mat& prediction, cv::Size size) {
    CV_Assert(prediction.type() == CV_32F && prediction.dims == 4 && prediction.size[0] >= 1 &&
              prediction.size[1] >= 1 && prediction.isContinuous());
    const int rows = prediction.size[2];
    const int cols = prediction.size[3];
    const cv::Mat map(rows, cols, CV_32F, const_cast<float*>(prediction.ptr<float>(0, 0)));

    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(map, &low, &high);
    cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
    if (high > low) {
        for (int y = 0; y < rows; ++y) {
            const float* from = map.ptr<float>(y);
            uchar* to = mask.ptr<uchar>(y);
            for (int x = 0; x < cols; ++x) {
                to[x] = static_cast<uchar>((from[x] - low) / (high - low) * 255.0);  // truncates
            }
        }
    }

    cv::Mat resized = resize_lanczos_grey(mask, size);
    resized.setTo(0, resized < REMBG_MASK_FLOOR);
    return resized;
}

std::string rembg_runtime_description() {
    if (const std::optional<RembgHelper> helper = find_rembg_helper()) {
        return "AI 抠图使用 ONNX Runtime（" + helper->script.string() + "）";
    }
    return "AI 抠图使用 OpenCV dnn（未安装 ONNX Runtime）";
}

cv::Mat rembg_cut_out(const cv::Mat& image, const fs::path& model) {
    CV_Assert(image.type() == CV_8UC4);
    // Resampling a frame to the network's input and its mask back takes about 20 MB of floats
    // for a 1080p frame. One frame at a time is resampled, so that two frames' never add up on
    // top of the network's memory; the network's second per frame leaves time enough.
    cv::Mat input;
    {
        const std::lock_guard lock(resampling_lock);
        input = _rembg_input(image);
    }
    cv::Mat prediction = predict(input, model);
    input.release();
    cv::Mat alpha;
    {
        const std::lock_guard lock(resampling_lock);
        alpha = _rembg_mask(prediction, image.size());
    }
    prediction.release();
    cv::Mat result = image.clone();
    cv::insertChannel(alpha, result, 3);
    return result;
}

}  // namespace cliptile
