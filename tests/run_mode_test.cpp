// The accelerated run gives exactly what the plain run gives: every file, the log, the progress
// and the failures.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/pipeline.h"
#include "cliptile/utils.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a run left behind and reported.
struct Outcome {
    std::vector<std::pair<double, std::string>> progress;
    std::vector<std::string> log;
    std::string failure;  // empty for a run that finished
};

// Something done to a run's folder when the run reports progress with a message.
using Intrusion = std::function<void(const fs::path& root, const std::string& message)>;

Outcome run(const ConvertConfig& config, RunMode mode, const Intrusion& intrude) {
    Outcome outcome;
    try {
        ConversionPipeline pipeline(
            config,
            [&](double value, const std::string& message) {
                outcome.progress.emplace_back(value, message);
                if (intrude) {
                    intrude(config.output_dir, message);
                }
            },
            [&](const std::string& line) { outcome.log.push_back(line); }, mode);
        pipeline.run();
    } catch (const std::exception& failure) {
        // The message may name a file, which lies in this run's own folder.
        outcome.failure = failure.what();
        const std::string root = config.output_dir.string();
        for (auto at = outcome.failure.find(root); at != std::string::npos;
             at = outcome.failure.find(root)) {
            outcome.failure.replace(at, root.size(), "OUT");
        }
    }
    return outcome;
}

bool is_image(const fs::path& path) {
    try {
        read_image(path);
        return true;
    } catch (const RuntimeFailure&) {
        return false;
    }
}

// Every file under `a` has a twin under `b` with the same pixels (images) or bytes (others),
// and the other way round.
void expect_same_tree(const fs::path& a, const fs::path& b) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        names.push_back(fs::relative(entry.path(), a));
    }
    std::size_t count_b = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(b)) {
        ++count_b;
    }
    EXPECT_EQ(names.size(), count_b);
    for (const fs::path& name : names) {
        const fs::path left = a / name;
        const fs::path right = b / name;
        ASSERT_TRUE(fs::exists(right)) << name;
        if (fs::is_directory(left) || name.filename() == "convert.log") {
            continue;  // the log's time stamps differ; its messages are compared apart
        }
        if (name.extension() == ".png" && is_image(left)) {
            const cv::Mat pixels = read_image(left);
            const cv::Mat twin = read_image(right);
            ASSERT_EQ(pixels.type(), twin.type()) << name;
            ASSERT_EQ(pixels.size(), twin.size()) << name;
            EXPECT_EQ(cv::norm(pixels, twin, cv::NORM_INF), 0) << name;
        } else {
            EXPECT_EQ(testing::read_lines(left), testing::read_lines(right)) << name;
            EXPECT_EQ(fs::file_size(left), fs::file_size(right)) << name;
        }
    }
}

class RunModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three stretches: moving, still (duplicates), moving again.
        testing::write_numbered_clip(dir_ / "walk.avi", 30, 15, {160, 120}, {0, 255, 0});
    }

    ConvertConfig config(const std::string& name) const {
        ConvertConfig config(dir_ / "walk.avi", dir_ / name);
        config.sample_fps = 0;
        return config;
    }

    // Runs `config` into "plain" and "fast" output folders, with `prepare` applied to each first
    // and `intrude` on each progress report.
    void expect_same_runs(ConvertConfig settings,
                          const std::function<void(const fs::path&)>& prepare = {},
                          const Intrusion& intrude = {}) {
        ConvertConfig plain = settings;
        plain.output_dir = dir_ / "plain";
        ConvertConfig fast = settings;
        fast.output_dir = dir_ / "fast";
        if (prepare) {
            prepare(plain.output_dir);
            prepare(fast.output_dir);
        }
        const Outcome expected = run(plain, RunMode::plain, intrude);
        const Outcome actual = run(fast, RunMode::accelerated, intrude);
        EXPECT_EQ(actual.failure, expected.failure);
        if (prepare || intrude) {
            EXPECT_NE(expected.failure, "") << "the run was meant to fail";
        }
        EXPECT_EQ(actual.log, expected.log);
        EXPECT_EQ(actual.progress, expected.progress);
        std::vector<std::string> plain_log =
            testing::log_messages(plain.output_dir / "logs/convert.log");
        EXPECT_EQ(testing::log_messages(fast.output_dir / "logs/convert.log"), plain_log);
        expect_same_tree(plain.output_dir, fast.output_dir);
        fs::remove_all(plain.output_dir);
        fs::remove_all(fast.output_dir);
    }

    TempDir dir_;
};

TEST_F(RunModeTest, FinishedRunsMatch) {
    ConvertConfig settings = config("");
    expect_same_runs(settings);
    settings.dedupe_enabled = false;
    settings.sprite_size = {96, 64};
    expect_same_runs(settings);
}

TEST_F(RunModeTest, FailuresMatchAndLeaveTheSameFiles) {
    // A folder where a frame file should go makes that write fail, midway through a stage, while
    // the frames after it are being made.
    for (const char* blocked : {"frames/frame0013.png", "clean/0004.png", "alpha/0007.png",
                                "alpha/0001.png", "alpha/0012.png", "normalized/0005.png"}) {
        SCOPED_TRACE(blocked);
        expect_same_runs(config(""),
                         [&](const fs::path& root) { fs::create_directories(root / blocked); });
    }
    // A frame that cannot be read fails the keying midway, while the frames after it are keyed.
    expect_same_runs(config(""), {}, [](const fs::path& root, const std::string& message) {
        if (message == "Dedupe 30/30") {  // the last report before keying starts
            write_file(root / "clean/0006.png", "not an image");
        }
    });
    // AI mode without a model: the stage fails on its first frame.
    const testing::EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir_ / "none.onnx").string());
    ConvertConfig ai = config("");
    ai.background_mode = BackgroundMode::rembg;
    expect_same_runs(ai);
}

}  // namespace
}  // namespace cliptile
