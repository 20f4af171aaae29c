// The AI background remover: where its model is looked up, the network's input and the mask made
// of its output on small arrays, its ONNX Runtime helper (stand-ins that fail every way a helper
// can, and the same masks as OpenCV's on a small generated network and on the real one where
// installed), the runtime it falls back to, and, when the model is installed, whole frames
// through the background removal stage.
#include "cliptile/rembg.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/chroma.h"
#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/keying.h"
#include "cliptile/rembg_runtime.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::EnvironmentOverride;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Each case builds its own small home in a temporary folder and sets all four variables the lookup
// depends on, so a model installed on the machine cannot change the result. The rule under test: a
// non-empty CLIPTILE_REMBG_MODEL decides alone, then comes the data folder, then the shared one.
TEST(RembgModelTest, LookupOrder) {
    const char* const home_data = "home/.local/share/cliptile/models/isnet-general-use.onnx";
    const char* const home_shared = "home/.u2net/isnet-general-use.onnx";
    const char* const data = "data/cliptile/models/isnet-general-use.onnx";
    const char* const shared = "shared/isnet-general-use.onnx";
    const char* const chosen = "chosen.onnx";
    struct Case {
        const char* what;
        std::vector<const char*> files;
        std::optional<std::string> model_variable;   // CLIPTILE_REMBG_MODEL
        std::optional<std::string> data_variable;    // XDG_DATA_HOME
        std::optional<std::string> shared_variable;  // U2NET_HOME
        // Empty when the lookup must find nothing; otherwise relative to the case's temporary
        // folder, like the entries of `files`.
        std::optional<std::string> found;
    };
    // A named file that is missing ends the search although both home folders hold a model: the
    // name is an order, not a first guess. In the folder case "home" does exist, as the parent of
    // home_data, so that case shows that existing is not enough and a file is needed.
    const Case cases[] = {
        {"the named file first", {chosen, home_data}, "chosen.onnx", {}, {}, chosen},
        {"a named file that is missing", {home_data, home_shared}, "none.onnx", {}, {}, {}},
        {"a named folder", {home_data}, "home", {}, {}, {}},
        {"an empty name counts as none", {home_data}, "", {}, {}, home_data},
        {"the data folder before the shared one", {home_data, home_shared}, {}, {}, {}, home_data},
        {"the shared folder", {home_shared}, {}, {}, {}, home_shared},
        {"XDG_DATA_HOME moves the data folder", {data, home_data}, {}, "data", {}, data},
        {"XDG_DATA_HOME without the model", {home_data, home_shared}, {}, "data", {}, home_shared},
        {"U2NET_HOME moves the shared folder", {shared, home_shared}, {}, {}, "shared", shared},
        {"nothing installed", {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // A fresh folder per case, so a file written for one case cannot satisfy the lookup of the
        // next.
        TempDir dir;
        for (const char* file : c.files) {
            fs::create_directories((dir / file).parent_path());
            testing::write_text(dir / file, "model");
        }
        // Keeps three states apart: no value, an empty value and a name. An empty name must pass
        // through as it is; joined to the folder it would become the folder's own path, and the
        // case of the empty name would test something else.
        const auto in_dir =
            [&](const std::optional<std::string>& name) -> std::optional<std::string> {
            if (!name || name->empty()) {
                return name;
            }
            return (dir / *name).string();
        };
        // HOME is set in every case because both default folders hang off it. The overrides are
        // declared after `dir`, so they are undone before the folder is removed.
        const EnvironmentOverride home("HOME", (dir / "home").string());
        const EnvironmentOverride model("CLIPTILE_REMBG_MODEL", in_dir(c.model_variable));
        const EnvironmentOverride data_home("XDG_DATA_HOME", in_dir(c.data_variable));
        const EnvironmentOverride shared_home("U2NET_HOME", in_dir(c.shared_variable));

        const std::optional<fs::path> found = find_rembg_model();
        // Comparing optionals checks both at once: whether a model was found and, if so, that it
        // is this very path.
        const std::optional<fs::path> expected =
            c.found ? std::optional<fs::path>(dir / *c.found) : std::nullopt;
        EXPECT_EQ(found, expected) << c.what;
    }
}

TEST(RembgModelTest, UnreadableModelFailsNamingIt) {
    TempDir dir;
    testing::write_text(dir / "broken.onnx", "not a network");
    const EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir / "broken.onnx").string());
    // The check ends at the opening bracket, leaving the reason behind it free. No helper is
    // chosen here, so the runtime that reports the failure depends on the machine, and the start
    // of the message has to be the same either way.
    try {
        _rembg_remove(cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(255)));
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeFailure& failure) {
        const std::string expected = "抠图模型无法载入：" + (dir / "broken.onnx").string() + "（";
        EXPECT_TRUE(std::string(failure.what()).starts_with(expected)) << failure.what();
    }
}

// The value of plane `plane` (0 R, 1 G, 2 B) of the network input `blob` at (x, y). Values are
// 32-bit floats, so they are compared to within 1e-6.
float input_at(const cv::Mat& blob, int plane, int x, int y) {
    // The pointer is to the first sample of the plane, whose rows follow one another without gaps,
    // so row y begins y * REMBG_INPUT_SIDE floats further on. This holds only for a blob of
    // exactly that side.
    return blob.ptr<float>(0, plane)[y * REMBG_INPUT_SIDE + x];
}

TEST(RembgInputTest, PlanarRgbDividedByTheBrightestSample) {
    // A uniform 2 x 7 frame, RGB (200, 50, 100); its alpha, 0 in places, must not count.
    cv::Mat image(7, 2, CV_8UC4, cv::Scalar(100, 50, 200, 255));
    // `at` takes the row first: this is the top left pixel, and the next line changes row 3,
    // column 1. If alpha hid or weighted the colour, these two pixels would disturb an otherwise
    // uniform plane.
    image.at<cv::Vec4b>(0, 0)[3] = 0;
    image.at<cv::Vec4b>(3, 1)[3] = 128;

    const cv::Mat blob = _rembg_input(image);
    // Type and number of dimensions are asserted, not just expected, because the typed pointer
    // reads below would be meaningless on another layout.
    ASSERT_EQ(blob.type(), CV_32F);
    ASSERT_EQ(blob.dims, 4);
    EXPECT_EQ((std::array{blob.size[0], blob.size[1], blob.size[2], blob.size[3]}),
              (std::array{1, 3, REMBG_INPUT_SIDE, REMBG_INPUT_SIDE}));
    // The three channels differ on purpose: planes left in the image's blue, green, red order
    // would begin with 100 / 200 - 0.5 = 0 instead of 0.5.
    const float expected[] = {0.5f, -0.25f, 0.0f};  // 200 / 200, 50 / 200, 100 / 200, less 0.5
    for (int plane = 0; plane < 3; ++plane) {
        // A header over the plane's own memory, without a copy. The constructor wants a non-const
        // pointer, hence the cast; the values are only read.
        const cv::Mat values(REMBG_INPUT_SIDE, REMBG_INPUT_SIDE, CV_32F,
                             const_cast<float*>(blob.ptr<float>(0, plane)));
        double low = 0;
        double high = 0;
        // When the lowest and the highest value both equal the expected one, so does every sample
        // between them, including those under the pixels with changed alpha.
        cv::minMaxLoc(values, &low, &high);
        EXPECT_NEAR(low, expected[plane], 1e-6) << "plane " << plane;
        EXPECT_NEAR(high, expected[plane], 1e-6) << "plane " << plane;
    }
}

TEST(RembgInputTest, StretchedToTheSquareAndScaledAfterTheResample) {
    // 8 x 2: the left half red 200, the right half blue 100. Stretched to the square, the step
    // between the halves rings above 200, and that brightest sample becomes 0.5.
    cv::Mat image(2, 8, CV_8UC4, cv::Scalar(0, 0, 200, 255));
    // Columns 4 to 7. The scalar is in blue, green, red order, so 100 is blue, and red falls to 0
    // there.
    image(cv::Rect(4, 0, 4, 2)).setTo(cv::Scalar(100, 0, 0, 255));

    const cv::Mat blob = _rembg_input(image);
    double high = 0;
    // Flattened to one row because minMaxLoc accepts at most two dimensions; the maximum is then
    // taken over all three planes together.
    cv::minMaxLoc(blob.reshape(1, 1), nullptr, &high);
    EXPECT_NEAR(high, 0.5, 1e-6);
    // Far from the step the red is still 200, so the value is 200 / peak - 0.5, with the peak
    // above 200. Had the division come before the resample, by the frame's own 200, this would be
    // exactly 0.5 and the check below would fail.
    const float red_far_left = input_at(blob, 0, 0, 0);
    EXPECT_LT(red_far_left, 0.5f) << "ringing made a brighter sample than the frame's 200";
    // Red is 0 on the far right and blue is 0 on the far left. Zero divided by the peak is still
    // zero, so both are exactly -0.5 and need no tolerance.
    EXPECT_EQ(input_at(blob, 0, REMBG_INPUT_SIDE - 1, 0), -0.5f);
    EXPECT_EQ(input_at(blob, 2, 0, 0), -0.5f);
    // The peak is not known here, but it cancels out: with 0.5 added back the two samples are 100
    // / peak and 200 / peak, so one must be half the other. That also shows that one divisor
    // serves all planes; a peak per channel would break the ratio.
    EXPECT_NEAR(input_at(blob, 2, REMBG_INPUT_SIDE - 1, 0) + 0.5f, (red_far_left + 0.5f) / 2, 1e-6)
        << "blue 100 against red 200";
    // Both rows of the frame are alike, so every row of the square reads the same.
    for (int plane = 0; plane < 3; ++plane) {
        const float* values = blob.ptr<float>(0, plane);
        for (int y = 1; y < REMBG_INPUT_SIDE; ++y) {
            // An assertion, so that a resampling error stops at the first differing row instead of
            // reporting each row of the square.
            ASSERT_TRUE(
                std::equal(values, values + REMBG_INPUT_SIDE, values + y * REMBG_INPUT_SIDE))
                << "plane " << plane << " row " << y;
        }
    }
}

// The brightest sample is 0 here, and dividing by it would give NaN. The input must instead be 0 -
// 0.5 everywhere, which the equal minimum and maximum show.
TEST(RembgInputTest, BlackImageGivesMinusOneHalf) {
    const cv::Mat blob = _rembg_input(cv::Mat(3, 5, CV_8UC4, cv::Scalar(0, 0, 0, 255)));
    double low = 0;
    double high = 0;
    cv::minMaxLoc(blob.reshape(1, 1), &low, &high);
    EXPECT_EQ(low, -0.5);
    EXPECT_EQ(high, -0.5);
}

// A 1 x channels x rows x cols network output holding `values` row by row in each channel.
cv::Mat prediction(int channels, int rows, int cols, const std::vector<float>& values) {
    const int dims[] = {1, channels, rows, cols};
    cv::Mat blob(4, dims, CV_32F);
    // `values` must hold exactly channels x rows x cols numbers: the copy runs to the end of
    // `values`, not of the blob, and a shorter list would leave the rest of the blob unset. With 2
    // channels of 1 x 5, the first five numbers are channel 0.
    std::copy(values.begin(), values.end(), blob.ptr<float>());
    return blob;
}

std::vector<int> mask_values(const cv::Mat& mask) {
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. The values are widened to int so that a mismatch prints as numbers, not characters.
    EXPECT_EQ(mask.type(), CV_8UC1);
    return std::vector<int>(mask.begin<uchar>(), mask.end<uchar>());
}

TEST(RembgMaskTest, ChannelZeroStretchedToFullRangeAndTruncated) {
    struct Case {
        const char* what;
        cv::Mat prediction;
        std::vector<int> mask;
    };
    // If channel 1 counted, its values of 90 and -90 would widen the range and change every
    // expected number. With no contrast the range is 0, so the stretch has nothing to divide by
    // and the mask has to come out empty. In the last case 0.5 * 255 = 127.5 truncates to 127,
    // where rounding would give 128.
    const Case cases[] = {
        // (x + 3) / 8 * 255: 0, 63.75, 127.5, 191.25, 255.
        {"stretched", prediction(1, 1, 5, {-3, -1, 1, 3, 5}), {0, 63, 127, 191, 255}},
        {"channel 1 plays no part",
         prediction(2, 1, 5, {-3, -1, 1, 3, 5, 90, -90, 90, -90, 90}),
         {0, 63, 127, 191, 255}},
        {"no contrast", prediction(1, 1, 5, {0.7f, 0.7f, 0.7f, 0.7f, 0.7f}), {0, 0, 0, 0, 0}},
        // A faint haze stays off the mask: 7.65 truncates to 7, below the floor; 8.67 to 8.
        {"faint values", prediction(1, 1, 5, {0, 0.03f, 0.034f, 0.5f, 1}), {0, 0, 8, 127, 255}},
    };
    for (const Case& c : cases) {
        // The size is width, then height, and equals the prediction's own 5 x 1, so each mask
        // value stands for one number of the table.
        EXPECT_EQ(mask_values(_rembg_mask(c.prediction, {5, 1})), c.mask) << c.what;
    }
}

TEST(RembgMaskTest, ResampledToTheFrameSize) {
    // 8 x 4, the left half 0 and the right half 1, to 16 x 6: wider and of another aspect ratio.
    std::vector<float> values;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            values.push_back(x < 4 ? 0.0f : 1.0f);
        }
    }
    // Mind the order: `prediction` takes rows before columns (4, 8), while the mask size is width
    // before height (16, 6).
    const cv::Mat mask = _rembg_mask(prediction(1, 4, 8, values), {16, 6});
    ASSERT_EQ(mask.size(), cv::Size(16, 6));
    EXPECT_EQ(mask.at<uchar>(0, 0), 0);
    // The step between columns 3 and 4 of 8 falls between columns 7 and 8 of 16. Interpolation
    // softens it, so the two neighbours are only held to their side of the middle, while the
    // outermost columns must reach the full 0 and 255.
    EXPECT_LT(mask.at<uchar>(0, 7), 128);
    EXPECT_GT(mask.at<uchar>(0, 8), 128);
    EXPECT_EQ(mask.at<uchar>(0, 15), 255);
    for (int y = 1; y < 6; ++y) {
        // The prediction does not change from top to bottom, so any difference between rows would
        // come from the vertical resample.
        EXPECT_EQ(cv::norm(mask.row(y), mask.row(0), cv::NORM_INF), 0) << y;
    }
}

// A cartoon character, outlined in black, standing in the middle of a 360 x 480 frame full of
// coloured discs and squares.
cv::Mat character_frame() {
    // A fixed seed, so the background is the same on every run and the thresholds of the tests
    // that use this frame keep their meaning.
    cv::RNG rng(7);
    cv::Mat frame(480, 360, CV_8UC3, cv::Scalar(150, 160, 170));
    for (int i = 0; i < 400; ++i) {
        // Each channel stays between 60 and 229, so no background shape is as dark as the
        // outline's 20.
        const cv::Scalar colour(rng.uniform(60, 230), rng.uniform(60, 230), rng.uniform(60, 230));
        const cv::Point at(rng.uniform(0, 360), rng.uniform(0, 480));
        if (i % 2 == 0) {
            cv::rectangle(frame, cv::Rect(at, cv::Size(rng.uniform(6, 30), rng.uniform(6, 30))),
                          colour, cv::FILLED);
        } else {
            cv::circle(frame, at, rng.uniform(4, 18), colour, cv::FILLED, cv::LINE_AA);
        }
    }
    const cv::Scalar skin(150, 190, 240);
    const cv::Scalar shirt(40, 40, 200);
    const cv::Scalar trousers(90, 60, 40);
    const cv::Scalar outline(20, 20, 20);
    const auto part = [&](const cv::Rect& box, const cv::Scalar& colour) {
        // The outline straddles the edge of the box; filling the box afterwards covers its inner
        // half and leaves a border of about 4 pixels outside. The order of the two calls matters.
        cv::rectangle(frame, box, outline, 8);
        cv::rectangle(frame, box, colour, cv::FILLED);
    };
    // The head's outline is a disc of radius 46; the skin disc of radius 42 drawn later leaves a
    // ring 4 pixels wide.
    cv::circle(frame, {180, 115}, 46, outline, cv::FILLED, cv::LINE_AA);
    part({140, 290, 34, 150}, trousers);  // legs
    part({186, 290, 34, 150}, trousers);
    part({100, 165, 30, 120}, shirt);  // arms
    part({230, 165, 30, 120}, shirt);
    // Drawn after the limbs so that the shirt covers where they join: the legs begin at y = 290
    // and the body reaches down to 300.
    part({128, 160, 104, 140}, shirt);  // body
    cv::circle(frame, {180, 115}, 42, skin, cv::FILLED, cv::LINE_AA);
    cv::circle(frame, {166, 108}, 5, outline, cv::FILLED);
    cv::circle(frame, {194, 108}, 5, outline, cv::FILLED);
    // Image y grows downwards, so the arc from 0 to 180 degrees is the lower half of the ellipse,
    // a smile.
    cv::ellipse(frame, {180, 128}, {14, 8}, 0, 0, 180, outline, 3);
    return frame;
}

TEST(RembgModelTest, CutsOutACharacterOnABusyBackground) {
    if (!find_rembg_model()) {
        GTEST_SKIP() << "the AI model is not installed (scripts/get-ai-model installs it)";
    }
    TempDir dir;
    const cv::Mat frame = character_frame();
    cv::Mat mirrored;
    // Mirrored left to right. The second frame differs from the first, so a stage that wrote the
    // same result twice would fail the colour check below.
    cv::flip(frame, mirrored, 1);
    const FrameList frames = {dir / "0001.png", dir / "0002.png"};
    write_png(frames[0], frame);
    write_png(frames[1], mirrored);
    ConvertConfig config("a.mp4", "out");
    config.background_mode = BackgroundMode::rembg;
    testing::Reports reports;

    const FrameList written =
        chroma_key_frames(frames, dir / "alpha", config, reports.on_progress(), reports.on_log());

    ASSERT_EQ(written.size(), 2u);
    const std::vector<std::pair<double, std::string>> progress = {{0.5, "抠图中 1/2"},
                                                                  {1.0, "抠图中 2/2"}};
    EXPECT_EQ(reports.progress, progress) << "every frame is reported";
    // One point each in the head, the body, both arms and both legs. The figure and these points
    // are symmetric about x = 180 (115 and 245, 157 and 203), so the same list serves the mirrored
    // frame. The background points are paired the same way.
    const cv::Point body[] = {{180, 100}, {180, 230}, {115, 230},
                              {245, 230}, {157, 400}, {203, 400}};
    const cv::Point background[] = {{20, 20},   {340, 20}, {20, 460},
                                    {340, 460}, {60, 240}, {300, 240}};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const cv::Mat cut = read_image(written[i]);
        ASSERT_EQ(cut.type(), CV_8UC4);
        ASSERT_EQ(cut.size(), frame.size());
        cv::Mat colour;
        cv::cvtColor(cut, colour, cv::COLOR_BGRA2BGR);
        // No tolerance: PNG is lossless, and colours multiplied by alpha would differ wherever the
        // mask is not full. The check covers transparent pixels too, whose colour must also
        // survive.
        EXPECT_EQ(cv::norm(colour, i == 0 ? frame : mirrored, cv::NORM_INF), 0)
            << "the frame's own colours, straight";
        for (const cv::Point& point : body) {
            // A network's mask is soft, so the limits of 200 here and 30 below leave room for
            // values near, but not at, the two ends.
            EXPECT_GE(cut.at<cv::Vec4b>(point)[3], 200) << "frame " << i + 1 << " body " << point;
        }
        for (const cv::Point& point : background) {
            EXPECT_LE(cut.at<cv::Vec4b>(point)[3], 30)
                << "frame " << i + 1 << " background " << point;
        }
    }
}

// The helper of a stand-in script, where Node is installed.
std::optional<RembgHelper> fake_helper(const fs::path& folder, const std::string& body) {
    // The variable is set only until this function returns. The helper is looked up within that
    // time, and the caller starts it from the returned value, without the variable.
    const EnvironmentOverride chosen("CLIPTILE_REMBG_HELPER",
                                     testing::write_fake_rembg_helper(folder, body).string());
    return find_rembg_helper();
}

// A frame's network input, as a conversion sends it.
cv::Mat some_input() {
    return _rembg_input(cv::Mat(48, 64, CV_8UC4, cv::Scalar(40, 120, 200, 255)));
}

TEST(RembgHelperTest, EveryFailureEndsInAClearErrorWithoutHanging) {
    struct Case {
        const char* what;
        std::string body;  // after write_fake_rembg_helper's prelude
        // True when the constructor of RembgHelperProcess must throw; false when it must succeed
        // and the first predict must throw.
        bool while_loading;
        std::string message;  // what the failure's message holds
    };
    const std::string helper = "ONNX Runtime 抠图进程";
    // The cases cover an exit, a signal, silence, a reported failure and unreadable answers,
    // before and after ready(). The garbage is quoted by its first four bytes only. The huge mask
    // must be refused on its header, since its 100000 x 100000 values are never sent. The short
    // answer stops after 1000 bytes with exit code 0, which must still count as a failure.
    const Case cases[] = {
        {"exits while loading", "console.error('cannot load'); process.exit(3);", true,
         helper + "意外退出（退出码 3）：cannot load"},
        {"cannot read the model",
         "const why = Buffer.from('no graph');"
         "process.stdout.write(Buffer.concat([header('FAIL', why.length, 0, 0), why]));",
         true, "（no graph）"},
        {"never gets ready", "setInterval(() => {}, 1000);", true,
         helper + " 3 秒内没有应答，已终止它"},
        {"exits mid-run",
         "ready(); process.stdin.once('data', () => {"
         "console.error('out of memory'); process.exit(7); });",
         false, helper + "意外退出（退出码 7）：out of memory"},
        {"is killed mid-run",
         "ready(); process.stdin.once('data', () => process.kill(process.pid, 'SIGKILL'));", false,
         helper + "意外退出（被信号 9 终止）"},
        {"never answers", "ready(); process.stdin.on('data', () => {});", false,
         helper + " 1 秒内没有应答，已终止它"},
        {"writes garbage",
         "ready(); process.stdin.once('data', () => "
         "process.stdout.write('Segmentation fault (core dumped)\\n'));",
         false, helper + "的应答无法识别（收到 “Segm”）"},
        {"claims a huge mask",
         "ready(); process.stdin.once('data', () => "
         "process.stdout.write(header('MASK', 1, 100000, 100000)));",
         false, helper + "的应答无法识别（遮罩尺寸 1×100000×100000）"},
        {"answers short",
         "ready(); process.stdin.once('data', () => {"
         "process.stdout.write(leftHalfMask().subarray(0, 1000)); process.exit(0); });",
         false, helper + "意外退出（退出码 0）"},
        {"fails a frame",
         "ready(); process.stdin.once('data', () => { const why = Buffer.from('bad input');"
         "process.stdout.write(Buffer.concat([header('FAIL', why.length, 0, 0), why])); });",
         false, "ONNX Runtime 抠图失败（bad input）"},
    };
    const RembgHelperTimeouts timeouts{.start = std::chrono::seconds(3),
                                       .frame = std::chrono::seconds(1)};
    // Well above the timeouts, and far below what a hang would take.
    const auto bound = std::chrono::seconds(8);
    const cv::Mat input = some_input();
    for (const Case& c : cases) {
        TempDir dir;
        const std::optional<RembgHelper> helper_found = fake_helper(dir.path(), c.body);
        if (!helper_found) {
            GTEST_SKIP() << "Node is not installed (scripts/test installs it)";
        }
        const fs::path model = dir / "model.onnx";
        const Clock::time_point start = Clock::now();
        std::string message;
        try {
            RembgHelperProcess process(*helper_found, model, timeouts);
            EXPECT_FALSE(c.while_loading) << c.what << ": started";
            try {
                // The first predict must fail. The second must throw the same message again, which
                // shows that a failed process keeps its reason and is not quietly restarted.
                process.predict(input);
                ADD_FAILURE() << c.what << ": no failure";
            } catch (const RuntimeFailure& failure) {
                message = failure.what();
            }
            try {
                process.predict(input);
                ADD_FAILURE() << c.what << ": answered after failing";
            } catch (const RuntimeFailure& failure) {
                EXPECT_EQ(failure.what(), message) << c.what << ": the same failure again";
            }
        } catch (const RuntimeFailure& failure) {
            EXPECT_TRUE(c.while_loading) << c.what << ": " << failure.what();
            message = failure.what();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        // By now the process object has been destroyed, so the time covers loading, both calls and
        // the shutdown; a hang in any of them would exceed the bound.
        EXPECT_LT(Clock::now() - start, bound) << c.what;
    }
}

// A stand-in helper of `body` in a folder "helper" and a stand-in model, both chosen through the
// environment while it lives.
struct StandInHelper {
    // Declared first because the initialisers of the two overrides write files into it. Members
    // are destroyed in reverse order, so the environment is restored before the folder goes.
    TempDir dir;
    EnvironmentOverride helper;
    EnvironmentOverride model;

    explicit StandInHelper(const std::string& body = testing::LEFT_HALF_REMBG_HELPER)
        : helper("CLIPTILE_REMBG_HELPER",
                 testing::write_fake_rembg_helper(dir / "helper", body).string()),
          model("CLIPTILE_REMBG_MODEL", stand_in_model(dir.path()).string()) {}

    // Static, so that it can run in the constructor's initialiser list without relying on members
    // that are still being built.
    static fs::path stand_in_model(const fs::path& folder) {
        testing::write_text(folder / "model.onnx", "the stand-in does not read it");
        return folder / "model.onnx";
    }
};

TEST(RembgHelperTest, FramesOfARunShareOneHelper) {
    const StandInHelper stand_in;
    // The lookup must follow the construction of `stand_in`, which points the environment at the
    // script. What can still be missing then is Node.
    if (!find_rembg_helper()) {
        GTEST_SKIP() << "Node is not installed (scripts/test installs it)";
    }
    const fs::path& dir = stand_in.dir.path();
    const int dims[] = {1, 1, REMBG_INPUT_SIDE, REMBG_INPUT_SIDE};
    cv::Mat left_half(4, dims, CV_32F, cv::Scalar(0));
    cv::Mat(REMBG_INPUT_SIDE, REMBG_INPUT_SIDE, CV_32F, left_half.ptr<float>())
        .colRange(0, REMBG_INPUT_SIDE / 2)
        .setTo(1);

    // Landscape, portrait, then the first size again: a change of frame size must not start a new
    // helper, nor leave a mask of the earlier size.
    for (const cv::Size size : {cv::Size(64, 48), cv::Size(30, 90), cv::Size(64, 48)}) {
        const cv::Mat frame(size, CV_8UC4, cv::Scalar(40, 120, 200, 255));
        const cv::Mat cut = _rembg_remove(frame);
        cv::Mat alpha;
        cv::extractChannel(cut, alpha, 3);
        // The expected mask goes through _rembg_mask too, so the softened edge from the resample
        // is the same on both sides and the difference can be exactly 0.
        EXPECT_EQ(cv::norm(alpha, _rembg_mask(left_half, size), cv::NORM_INF), 0) << size;
    }
    EXPECT_EQ(testing::read_text(dir / "helper" / "starts"), "start\n") << "one start for all";
}

TEST(RembgHelperTest, TheHelperEndsWithTheLastSessionAndAfterAKeyingStage) {
    const StandInHelper stand_in;
    if (!find_rembg_helper()) {
        GTEST_SKIP() << "Node is not installed (scripts/test installs it)";
    }
    const fs::path& dir = stand_in.dir.path();
    const cv::Mat frame(48, 64, CV_8UC4, cv::Scalar(40, 120, 200, 255));
    const auto helper_log = [&] { return testing::read_text(dir / "helper" / "starts"); };

    {
        const RembgSession run;
        _rembg_remove(frame);
        {
            // A second session inside the first. Closing it must not stop the helper, because the
            // outer one is still open; only the last to close may do that.
            const RembgSession preview;
            _rembg_remove(frame);
        }
        EXPECT_EQ(helper_log(), "start\n") << "kept while a session is open";
        _rembg_remove(frame);
    }
    // The log is read straight after the scope closes, so closing the last session has to wait
    // until the helper has really finished.
    EXPECT_EQ(helper_log(), "start\nend\n") << "ended with the last session";

    const fs::path png = dir / "0001.png";
    write_png(png, cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 200, 30)));
    ConvertConfig config("a.mp4", "out");
    config.background_mode = BackgroundMode::rembg;
    testing::Reports reports;
    chroma_key_frames({png}, dir / "alpha", config, reports.on_progress(), reports.on_log());
    // No session is open around this call, so the second start and end both belong to the keying
    // stage itself.
    EXPECT_EQ(helper_log(), "start\nend\nstart\nend\n") << "loaded for the stage only";
}

TEST(RembgHelperTest, HelperStartsWithSmallMallocThresholdHugePagesAndTheUsersTunablesAfter) {
    const StandInHelper stand_in(std::string("require('fs').writeFileSync(__dirname + '/tunables', "
                                             "process.env.GLIBC_TUNABLES || '(none)');\n") +
                                 testing::LEFT_HALF_REMBG_HELPER);
    if (!find_rembg_helper()) {
        GTEST_SKIP() << "Node is not installed (scripts/test installs it)";
    }
    const fs::path& dir = stand_in.dir.path();
    // Has to be set before the first frame, since a process receives its environment when it is
    // started.
    const EnvironmentOverride users("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=65536");

    _rembg_remove(cv::Mat(32, 32, CV_8UC4, cv::Scalar(40, 120, 200, 255)));
    EXPECT_EQ(testing::read_text(dir / "helper" / "tunables"),
              "glibc.malloc.mmap_threshold=131072:glibc.malloc.hugetlb=1:"
              "glibc.malloc.trim_threshold=65536");
}

TEST(RembgHelperTest, TheRunLogsItsRuntimeAndFallsBackToOpenCv) {
    TempDir dir;
    // Gets ready, then exits on the first frame, so the stage fails after the runtime has been
    // chosen and logged.
    const fs::path helper_script =
        testing::write_fake_rembg_helper(dir / "dying",
                                         "ready(); process.stdin.once('data', "
                                         "() => process.exit(5));");
    testing::write_text(dir / "bare" / "rembg-runtime.js", "");  // no onnxruntime-node beside it
    testing::write_text(dir / "broken.onnx", "not a network");
    // A model that cannot be read makes the OpenCV cases fail as well. Each failure then tells
    // which runtime did the work: an exit code for the helper, the model's name for OpenCV.
    const EnvironmentOverride model("CLIPTILE_REMBG_MODEL", (dir / "broken.onnx").string());
    const fs::path frame = dir / "0001.png";
    write_png(frame, cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 200, 30)));
    ConvertConfig config("a.mp4", "out");
    config.background_mode = BackgroundMode::rembg;

    const std::string opencv = "AI 抠图使用 OpenCV dnn（未安装 ONNX Runtime）";
    const std::string unreadable = "抠图模型无法载入：" + (dir / "broken.onnx").string();
    struct Case {
        const char* what;
        std::optional<std::string> helper;  // CLIPTILE_REMBG_HELPER
        std::optional<std::string> node;    // CLIPTILE_NODE
        std::string log;
        std::string failure;
    };
    // The first case also shows that the fallback belongs to the choice of runtime only: a helper
    // that dies on a frame ends the run with its own error, not with a second try on OpenCV.
    const Case cases[] = {
        {"the helper",
         helper_script.string(),
         {},
         "AI 抠图使用 ONNX Runtime（" + helper_script.string() + "）",
         "ONNX Runtime 抠图进程意外退出（退出码 5）"},
        {"no helper", (dir / "none.js").string(), {}, opencv, unreadable},
        {"no runtime beside the helper",
         (dir / "bare" / "rembg-runtime.js").string(),
         {},
         opencv,
         unreadable},
        {"no Node", helper_script.string(), (dir / "none").string(), opencv, unreadable},
    };
    // The override lives only as long as this if statement, so it is gone before the cases set the
    // variable themselves.
    if (const EnvironmentOverride chosen("CLIPTILE_REMBG_HELPER", helper_script.string());
        !find_rembg_helper()) {
        GTEST_SKIP() << "Node is not installed (scripts/test installs it)";
    }
    for (const Case& c : cases) {
        const EnvironmentOverride helper("CLIPTILE_REMBG_HELPER", c.helper);
        const EnvironmentOverride node("CLIPTILE_NODE", c.node);
        testing::Reports reports;
        try {
            chroma_key_frames({frame}, dir / "alpha", config, reports.on_progress(),
                              reports.on_log());
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const RuntimeFailure& failure) {
            EXPECT_TRUE(std::string(failure.what()).starts_with(c.failure))
                << c.what << ": " << failure.what();
        }
        // The whole log is compared: the runtime is named once, before the failure, and the
        // failure adds no line of its own.
        const std::vector<std::string> log = {"开始抠图", c.log};
        EXPECT_EQ(reports.log, log) << c.what;
    }
}

// The alpha of `frame` cut out by the network in `model` on the runtime that `helper` chooses
// (CLIPTILE_REMBG_HELPER; nothing for the installed one).
cv::Mat alpha_on(const cv::Mat& frame, const fs::path& model,
                 const std::optional<std::string>& helper) {
    const EnvironmentOverride chosen("CLIPTILE_REMBG_HELPER", helper);
    cv::Mat alpha;
    cv::extractChannel(rembg_cut_out(frame, model), alpha, 3);
    return alpha;
}

// Makes the small stand-in network at `file`, and its runtime copy as scripts/get-ai-model does;
// false when python3-onnx is missing.
bool make_tiny_network(const fs::path& file) {
    // The second script runs only if the first succeeded, so the exit status is 0 only when both
    // the network and its copy were made.
    const std::string make = std::string("/usr/bin/python3 ") + CLIPTILE_TINY_MODEL_SCRIPT + " " +
                             file.string() + " 2>/dev/null && /usr/bin/python3 " +
                             CLIPTILE_AI_MODEL_SCRIPT + " cut " + file.string() + " >/dev/null";
    return std::system(make.c_str()) == 0;
}

TEST(RembgRuntimeTest, TheHelperLoadsTheRuntimeCopyOnlyWhileItMatchesTheModel) {
    TempDir dir;
    const fs::path model = dir / "tiny.onnx";
    if (!make_tiny_network(model)) {
        GTEST_SKIP() << "python3-onnx is not installed";
    }
    // The copy is a folder beside the model: the network, its weights in a file of their own, and
    // `source`, the stamp that ties the copy to one state of the model.
    const fs::path copy = dir / "tiny.onnx.runtime";
    ASSERT_EQ(_rembg_runtime_model(model), copy / "network.onnx");

    // Each change, made on a fresh copy, leaves the helper with the model itself.
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing; each gets both
        // paths and changes one thing.
        void (*change)(const fs::path& model, const fs::path& copy);
    };
    const Case cases[] = {
        {"the model rewritten since",
         [](const fs::path& model, const fs::path&) {
             fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(1));
         }},
        {"the model of another size",
         [](const fs::path& model, const fs::path&) {
             // The size grows by one byte and the old modification time is put back, so only the
             // size can give the change away. The case before it does the reverse: a newer time at
             // the same size.
             const auto modified = fs::last_write_time(model);
             fs::resize_file(model, fs::file_size(model) + 1);
             fs::last_write_time(model, modified);
         }},
        {"no stamp", [](const fs::path&, const fs::path& copy) { fs::remove(copy / "source"); }},
        {"no weights",
         [](const fs::path&, const fs::path& copy) { fs::remove(copy / "weights.bin"); }},
        {"no copy", [](const fs::path&, const fs::path& copy) { fs::remove_all(copy); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make_tiny_network(model));
        // Confirms that the fresh copy is accepted first; otherwise the check after the change
        // could pass for an unrelated reason.
        ASSERT_EQ(_rembg_runtime_model(model), copy / "network.onnx") << c.what;
        c.change(model, copy);
        EXPECT_EQ(_rembg_runtime_model(model), model) << c.what;
    }
    // A model that does not exist comes back unchanged instead of raising an error here.
    EXPECT_EQ(_rembg_runtime_model(dir / "missing.onnx"), dir / "missing.onnx");
}

TEST(RembgRuntimeTest, OnnxRuntimeGivesOpenCvsMask) {
    if (!find_rembg_helper()) {
        GTEST_SKIP() << "ONNX Runtime is not installed into the build (scripts/test installs it)";
    }
    TempDir dir;
    cv::Mat frame;
    cv::cvtColor(character_frame(), frame, cv::COLOR_BGR2BGRA);
    // Both runtimes compute in 32-bit floats, each in its own order of operations: a value on a
    // rounding edge may land a level apart (on the real network, a few pixels of the frame do).
    // Another processor may pick other kernels, so the real network is allowed a little more.
    struct Case {
        const char* what;
        std::optional<fs::path> model;
        const char* missing;  // why a test is skipped without the model
        double largest;       // the largest difference allowed, in levels of 255
        double mean;          // the mean difference allowed
    };
    // The runtime loads its copy of each (the runtime test above), OpenCV the single file.
    const fs::path tiny = dir / "tiny.onnx";
    // Made before the table, because the table's first entry depends on whether it worked.
    const bool made = make_tiny_network(tiny);
    const Case cases[] = {
        {"a small generated network", made ? std::optional(tiny) : std::nullopt,
         "python3-onnx is not installed", 1, 0.01},
        {"the real network", find_rembg_model(), "the AI model is not installed", 2, 0.05},
    };
    for (const Case& c : cases) {
        if (!c.model) {
            // Only a message, not GTEST_SKIP, which would leave the test at once and drop the
            // networks still to come.
            std::cout << "[  SKIPPED ] " << c.what << ": " << c.missing << "\n";
            continue;
        }
        // A helper path that does not exist forces OpenCV; passing nothing on the next line leaves
        // the choice to the installed helper found above.
        const cv::Mat opencv = alpha_on(frame, *c.model, (dir / "none.js").string());
        const cv::Mat onnx_runtime = alpha_on(frame, *c.model, std::nullopt);
        cv::Mat difference;
        cv::absdiff(opencv, onnx_runtime, difference);
        // The two limits catch different faults: the largest difference a few wrong pixels, the
        // mean a small shift over many. On this 360 x 480 frame a mean of 0.01 allows about 1728
        // of the 172800 pixels to be one level off.
        EXPECT_LE(cv::norm(difference, cv::NORM_INF), c.largest) << c.what;
        EXPECT_LE(cv::mean(difference)[0], c.mean) << c.what;
        // Two empty masks would agree perfectly, so the agreement counts only if something was
        // kept.
        EXPECT_GT(cv::countNonZero(onnx_runtime), 0) << c.what << ": a mask of something";
    }
}

}  // namespace
}  // namespace cliptile
