// The settings record, the shared helpers, the conversion log and the image files.
#include "cliptile/utils.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cliptile/config.h"
#include "cliptile/errors.h"
#include "cliptile/image.h"

#include "test_support.h"

namespace cliptile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ConvertConfigTest, TwoPathsGiveTheDefaults) {
    const ConvertConfig config("walk.mp4", "out");
    EXPECT_EQ(config.video_path, "walk.mp4");
    EXPECT_EQ(config.output_dir, "out");
    EXPECT_EQ(config.output_name, "");
    EXPECT_EQ(config.background_mode, BackgroundMode::green);
    EXPECT_EQ(config.custom_color, (RgbColor{0, 255, 0}));
    EXPECT_EQ(config.tolerance, 75);
    EXPECT_EQ(config.feather, 2);
    EXPECT_EQ(config.edge_fix, 1);
    EXPECT_EQ(config.trim_start, 0.0);
    EXPECT_EQ(config.trim_end, 0.0);
    EXPECT_EQ(config.sample_fps, 12);
    EXPECT_TRUE(config.dedupe_enabled);
    EXPECT_EQ(config.duplicate_threshold, 0.98);
    EXPECT_EQ(config.columns, 8);
    EXPECT_EQ(config.sprite_size, (PixelSize{256, 256}));
    EXPECT_EQ(config.fps, 12);
    EXPECT_EQ(config.scale_percent, 100);
    EXPECT_TRUE(config.make_json);
    EXPECT_TRUE(config.make_gif);
    EXPECT_TRUE(config.mark_bad_frames);
}

TEST(ConvertConfigTest, BackgroundModesReadBackFromTheirNames) {
    for (const auto mode : {BackgroundMode::green, BackgroundMode::blue, BackgroundMode::custom,
                            BackgroundMode::rembg}) {
        EXPECT_EQ(parse_background_mode(background_mode_name(mode)), mode);
    }
    EXPECT_EQ(background_mode_name(BackgroundMode::rembg), "rembg");
    EXPECT_EQ(parse_background_mode("Green"), std::nullopt);
    EXPECT_EQ(parse_background_mode(""), std::nullopt);
}

TEST(UtilsTest, VideoSuffixes) {
    struct Case {
        const char* path;
        const char* suffix;
        bool supported;
    };
    const Case cases[] = {
        {"walk.mp4", ".mp4", true},
        {"dir/CLIP.MOV", ".MOV", true},
        {"a.b/clip.Avi", ".Avi", true},
        {"clip.webm", ".webm", true},
        {"clip.mkv", ".mkv", false},
        {"clip", "", false},
        {"clip.", "", false},
        {".mp4", "", false},
        {"archive.tar.mp4", ".mp4", true},
        {"走路.MP4", ".MP4", true},
        {"clip.mp4.txt", ".txt", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_suffix(c.path), c.suffix);
        EXPECT_EQ(is_supported_video(c.path), c.supported);
    }
}

TEST(UtilsTest, NumberedPngNames) {
    struct Case {
        long long position;
        const char* prefix;
        const char* name;
    };
    const Case cases[] = {
        {1, "", "0001.png"},
        {12, "", "0012.png"},
        {9999, "", "9999.png"},
        {10000, "", "10000.png"},
        {123456, "", "123456.png"},
        {1, "frame", "frame0001.png"},
        {10001, "frame", "frame10001.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numbered_png_name(c.position, c.prefix), c.name);
    }
}

TEST(UtilsTest, TrimWhiteSpace) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"walk", "walk"},
        {"  walk \t", "walk"},
        {"  ", ""},
        {"", ""},
        {"\u3000跑步\u00a0\n", "跑步"},
        {"run  fast", "run  fast"},
        {"\x1f"
         "idle\u2003",
         "idle"},
        {"\u300c走\u300d", "\u300c走\u300d"},  // brackets that share lead bytes with U+3000
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    }
}

TEST(UtilsTest, FixedDecimalsRoundHalfToEven) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {2.5, 0, "2"},      {3.5, 0, "4"},       {0.98 * 100.0, 0, "98"}, {0.125, 2, "0.12"},
        {12.0, 2, "12.00"}, {29.97, 2, "29.97"}, {4.1, 2, "4.10"},        {-0.5, 0, "-0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
    }
}

TEST(UtilsTest, EnsureDirCreatesParentsAndAcceptsExistingFolders) {
    TempDir dir;
    const fs::path nested = dir / "a/b/c";
    EXPECT_EQ(ensure_dir(nested), nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_NO_THROW(ensure_dir(nested));
    EXPECT_NO_THROW(ensure_dir(""));

    testing::write_text(dir / "file", "x");
    EXPECT_THROW(ensure_dir(dir / "file/sub"), fs::filesystem_error);
}

// The names of the entries directly in `folder`, sorted.
std::vector<std::string> entries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(UtilsTest, ReplaceFileLeavesTheOldFileWholeWhenWritingFails) {
    TempDir dir;
    const fs::path target = dir / "walk.json";
    replace_file(target, "first");
    EXPECT_EQ(testing::read_text(target), "first");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    replace_file(target, "second, longer");
    EXPECT_EQ(testing::read_text(target), "second, longer");

    // A disk that fills up: files may grow to 100 bytes only, and the process is told so with
    // EFBIG instead of the signal that would end it.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        replace_file(target, std::string(1000, 'x'), "cannot write the JSON description");
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.path1(), target);
        EXPECT_EQ(failure.code(), std::errc::file_too_large);
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(testing::read_text(target), "second, longer");
    EXPECT_EQ(entries_in(dir.path()), std::vector<std::string>{"walk.json"}) << "nothing left over";

    // A folder in the way: the new file goes too.
    fs::create_directories(dir / "preview.gif/inside");
    EXPECT_THROW(replace_file(dir / "preview.gif", "GIF89a"), fs::filesystem_error);
    EXPECT_EQ(entries_in(dir.path()), (std::vector<std::string>{"preview.gif", "walk.json"}));
}

TEST(UtilsTest, ResetNumberedPngsDeletesOnlyPngFiles) {
    TempDir dir;
    const fs::path target = dir / "clean";
    reset_numbered_pngs(target);  // creates the missing folder
    ASSERT_TRUE(fs::is_directory(target));

    for (const char* name : {"0001.png", "frame0002.png", "notes.txt", "image.PNG"}) {
        testing::write_text(target / name, "x");
    }
    fs::create_directory(target / "keep.png");
    testing::write_text(target / "keep.png/0001.png", "x");

    reset_numbered_pngs(target);
    EXPECT_FALSE(fs::exists(target / "0001.png"));
    EXPECT_FALSE(fs::exists(target / "frame0002.png"));
    EXPECT_TRUE(fs::exists(target / "notes.txt"));
    EXPECT_TRUE(fs::exists(target / "image.PNG"));
    EXPECT_TRUE(fs::exists(target / "keep.png/0001.png"));
}

TEST(LoggerTest, AppendsLinesToTheFileItWasLastPointedAt) {
    TempDir dir;
    const fs::path first = dir / "one/logs/convert.log";
    const fs::path second = dir / "two/logs/convert.log";

    Logger& logger = configure_logger(first);
    EXPECT_EQ(&logger, &Logger::instance());
    EXPECT_EQ(logger.name(), "cliptile");
    logger.info("转换任务开始");
    configure_logger(first).info("again");
    configure_logger(second).info("elsewhere");

    EXPECT_EQ(testing::log_messages(first), (std::vector<std::string>{"转换任务开始", "again"}));
    EXPECT_EQ(testing::log_messages(second), (std::vector<std::string>{"elsewhere"}));

    std::ifstream in(first, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_TRUE(head[0] >= '0' && head[0] <= '9') << "no byte-order mark before the date";
}

TEST(LoggerTest, UnopenableLogFileFails) {
    TempDir dir;
    testing::write_text(dir / "logs", "a file where the folder should be");
    EXPECT_THROW(configure_logger(dir / "logs/convert.log"), fs::filesystem_error);
}

TEST(ImageTest, ReadFailuresNameThePath) {
    TempDir dir;
    const std::string missing = (dir / "0001.png").string();
    EXPECT_THROW_MSG(read_image(missing), MissingFileError, "Image does not exist: " + missing);

    const std::string broken = (dir / "broken.png").string();
    testing::write_text(broken, "not a png");
    EXPECT_THROW_MSG(read_image(broken), RuntimeFailure, "Image cannot be read: " + broken);
}

TEST(ImageTest, WriteFailureCarriesTheSystemErrorAndPath) {
    TempDir dir;
    const fs::path target = dir / "missing/0001.png";
    try {
        write_png(target, cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0)));
        FAIL() << "no failure";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.path1(), target);
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(ImageTest, ConversionsKeepPixels) {
    TempDir dir;
    cv::Mat bgra(1, 2, CV_8UC4);
    bgra.at<cv::Vec4b>(0, 0) = {10, 20, 30, 0};
    bgra.at<cv::Vec4b>(0, 1) = {40, 50, 60, 255};
    write_png(dir / "a.png", bgra);
    const cv::Mat back = read_image(dir / "a.png");
    EXPECT_EQ(cv::norm(back, bgra, cv::NORM_INF), 0);

    const cv::Mat bgr = to_bgr8(back);
    ASSERT_EQ(bgr.type(), CV_8UC3);
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));

    write_png(dir / "grey.png", cv::Mat(1, 1, CV_8UC1, cv::Scalar(77)));
    EXPECT_EQ(open_rgba(dir / "grey.png").at<cv::Vec4b>(0, 0), cv::Vec4b(77, 77, 77, 255));
}

}  // namespace
}  // namespace cliptile
