// The AI background remover's network on ONNX Runtime: a helper of ours run with Node
// (src/rembg-runtime/rembg-runtime.js, with the onnxruntime-node package the build installs
// beside it) that loads the model once and answers frames over a socket. rembg.cpp uses it when
// it is installed and OpenCV's dnn module otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include <opencv2/core.hpp>

namespace cliptile {

// The helper's script and the Node that runs it.
struct RembgHelper {
    std::filesystem::path node;
    std::filesystem::path script;
    friend bool operator==(const RembgHelper&, const RembgHelper&) = default;
};

// The helper, looked up anew on every call:
//  - the script: the file named by CLIPTILE_REMBG_HELPER when that variable is set and not empty
//    (a missing file there means no helper, which is how the OpenCV path is chosen on purpose),
//    otherwise rembg-runtime.js in the folder the build installs it into (build/rembg-runtime,
//    compiled in as CLIPTILE_REMBG_RUNTIME_DIR);
//  - the runtime: the folder node_modules/onnxruntime-node beside the script;
//  - Node: the file named by CLIPTILE_NODE when set and not empty (a missing file means none),
//    otherwise the first executable `node`, then `nodejs`, among the folders of PATH.
// Nothing when any of the three is missing.
std::optional<RembgHelper> find_rembg_helper();

// The file the helper loads for `model`: the runtime's copy of it that scripts/get-ai-model writes
// beside it (MODEL.runtime/network.onnx, the same network with its weights in a file of their
// own, which loads about a second sooner) while the copy's stamp (MODEL.runtime/source: the size
// and modification time in nanoseconds of the model it was made from) still matches `model`;
// otherwise `model` itself.
std::filesystem::path _rembg_runtime_model(const std::filesystem::path& model);

// How long the helper may stay silent before it counts as hung: loading the model takes a few
// seconds and a frame one to five on two cores, so these are well above either.
inline constexpr std::chrono::milliseconds REMBG_HELPER_START_TIMEOUT{120'000};
inline constexpr std::chrono::milliseconds REMBG_HELPER_FRAME_TIMEOUT{60'000};

struct RembgHelperTimeouts {
    std::chrono::milliseconds start = REMBG_HELPER_START_TIMEOUT;  // until the model is loaded
    std::chrono::milliseconds frame = REMBG_HELPER_FRAME_TIMEOUT;  // for each frame's answer
};

// One running helper with the network of one model. Every failure is a RuntimeFailure that says
// what happened (the helper could not start, exited or was killed, did not answer in time, wrote
// something that is not an answer, or reported an error of its own, such as an unreadable model);
// the helper is killed then, and every later call fails the same way. Not safe to call from two
// threads at once.
class RembgHelperProcess {
  public:
    // Starts `helper` on `model` and waits until it has loaded the network.
    RembgHelperProcess(const RembgHelper& helper, const std::filesystem::path& model,
                       RembgHelperTimeouts timeouts = {});
    // Closes the helper's input, which ends it, and waits for it briefly before killing it.
    ~RembgHelperProcess();
    RembgHelperProcess(const RembgHelperProcess&) = delete;
    RembgHelperProcess& operator=(const RembgHelperProcess&) = delete;

    // The network's mask output (1 x C x H x W float) for the 1 x 3 x side x side float blob
    // `input` (_rembg_input).
    cv::Mat predict(const cv::Mat& input);

  private:
    struct Header;
    [[noreturn]] void fail(const std::string& what);
    [[noreturn]] void fail_ended();
    [[noreturn]] void fail_reported(const Header& header, const std::string& context);
    // Waits until the socket is ready for `events` or the helper writes to its standard error
    // (kept as its last words); fails once `deadline` has passed.
    void wait_for(short events, std::chrono::steady_clock::time_point deadline);
    void send(const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    void receive(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    Header receive_header(std::chrono::steady_clock::time_point deadline);
    void keep_last_words();
    void stop(bool kill_now);

    std::filesystem::path model_;
    RembgHelperTimeouts timeouts_;
    std::chrono::milliseconds waited_for_{0};  // the timeout of the wait under way
    pid_t pid_ = -1;
    int socket_ = -1;         // the helper's standard input and output
    int errors_ = -1;         // the helper's standard error
    std::string last_words_;  // the end of what the helper wrote to its standard error
    std::optional<std::string> failure_;
};

}  // namespace cliptile
