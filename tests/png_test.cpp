// The fast PNG codec: its files are ordinary PNG files, it reads what other encoders write, and
// it hands every file it does not handle back to the general decoder.
#include "cliptile/png.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

#include <libdeflate.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"

#include "test_support.h"

namespace cliptile {
namespace {

cv::Mat random_image(int width, int height, int type, int seed) {
    cv::Mat image(height, width, type);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    // Smooth stretches as well as noise, so that every filter has something to predict.
    image(cv::Rect(0, 0, width / 2, height)).setTo(cv::Scalar(10, 200, 30, 128));
    return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(PngTest, RoundTripsAndReadsLikeOpenCv) {
    const struct {
        int width;
        int height;
        int type;
    } cases[] = {{1, 1, CV_8UC1}, {37, 5, CV_8UC1},  {1, 9, CV_8UC3},    {64, 48, CV_8UC3},
                 {3, 1, CV_8UC4}, {65, 33, CV_8UC4}, {640, 360, CV_8UC3}};
    int seed = 0;
    for (const auto& c : cases) {
        const cv::Mat image = random_image(c.width, c.height, c.type, ++seed);
        const std::vector<std::uint8_t> ours = encode_png(image);
        const std::optional<cv::Mat> back = decode_png(ours);
        ASSERT_TRUE(back) << c.width << "x" << c.height;
        EXPECT_TRUE(same_pixels(*back, image)) << c.width << "x" << c.height;
        EXPECT_TRUE(same_pixels(cv::imdecode(ours, cv::IMREAD_UNCHANGED), image))
            << "an ordinary PNG file";

        // OpenCV's encoder at its strongest setting picks its filters row by row.
        std::vector<std::uint8_t> theirs;
        ASSERT_TRUE(cv::imencode(".png", image, theirs, {cv::IMWRITE_PNG_COMPRESSION, 9}));
        const std::optional<cv::Mat> read = decode_png(theirs);
        ASSERT_TRUE(read);
        EXPECT_TRUE(same_pixels(*read, image)) << c.width << "x" << c.height;
    }

    // Noise does not compress: the file holds it stored, over several blocks.
    cv::Mat noise(300, 300, CV_8UC4);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const std::vector<std::uint8_t> stored = encode_png(noise);
    EXPECT_LT(stored.size(), noise.total() * 4 + 1000);
    const std::optional<cv::Mat> back = decode_png(stored);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_pixels(*back, noise));
    EXPECT_TRUE(same_pixels(cv::imdecode(stored, cv::IMREAD_UNCHANGED), noise));
}

// A PNG file as its chunks; written back, every chunk gets a fresh checksum, so that a damage
// made on this form reaches the decoder instead of failing the checksum.
struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

std::uint32_t get_u32(const std::uint8_t* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

void set_u32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

constexpr std::size_t SIGNATURE_SIZE = 8;

std::vector<Chunk> read_chunks(const std::vector<std::uint8_t>& file) {
    std::vector<Chunk> chunks;
    for (std::size_t pos = SIGNATURE_SIZE; pos < file.size();) {
        const std::uint32_t length = get_u32(file.data() + pos);
        const auto data = file.begin() + static_cast<std::ptrdiff_t>(pos + 8);
        chunks.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(pos + 4), data),
                          std::vector<std::uint8_t>(data, data + length)});
        pos += 12 + std::size_t(length);
    }
    return chunks;
}

// Rewrites `file` after `edit` has changed its chunks.
void edit_chunks(std::vector<std::uint8_t>& file,
                 const std::function<void(std::vector<Chunk>&)>& edit) {
    std::vector<Chunk> chunks = read_chunks(file);
    edit(chunks);
    file.resize(SIGNATURE_SIZE);
    for (const Chunk& chunk : chunks) {
        std::vector<std::uint8_t> bytes(12 + chunk.data.size());
        set_u32(bytes.data(), static_cast<std::uint32_t>(chunk.data.size()));
        std::copy(chunk.type.begin(), chunk.type.end(), bytes.begin() + 4);
        std::copy(chunk.data.begin(), chunk.data.end(), bytes.begin() + 8);
        set_u32(bytes.data() + 8 + chunk.data.size(),
                libdeflate_crc32(0, bytes.data() + 4, 4 + chunk.data.size()));
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
}

Chunk& find_chunk(std::vector<Chunk>& chunks, std::string_view type) {
    const auto found = std::find_if(chunks.begin(), chunks.end(),
                                    [&](const Chunk& chunk) { return chunk.type == type; });
    if (found == chunks.end()) {
        throw std::invalid_argument("no " + std::string(type) + " chunk");
    }
    return *found;
}

void edit_header(std::vector<std::uint8_t>& file,
                 const std::function<void(std::uint8_t* header)>& edit) {
    edit_chunks(file,
                [&](std::vector<Chunk>& chunks) { edit(find_chunk(chunks, "IHDR").data.data()); });
}

// Rewrites `file` with its image data, as the filtered rows, changed by `edit` and compressed
// again into one valid zlib stream.
void edit_image_data(std::vector<std::uint8_t>& file,
                     const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    edit_chunks(file, [&](std::vector<Chunk>& chunks) {
        std::vector<std::uint8_t> compressed;
        for (const Chunk& chunk : chunks) {
            if (chunk.type == "IDAT") {
                compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
            }
        }
        std::erase_if(chunks, [](const Chunk& chunk) { return chunk.type == "IDAT"; });
        std::vector<std::uint8_t> rows(1 << 20);
        std::size_t size = 0;
        const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
            decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        ASSERT_EQ(libdeflate_zlib_decompress(decompressor.get(), compressed.data(),
                                             compressed.size(), rows.data(), rows.size(), &size),
                  LIBDEFLATE_SUCCESS);
        rows.resize(size);
        edit(rows);
        const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
            libdeflate_alloc_compressor(6), libdeflate_free_compressor);
        compressed.resize(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
        compressed.resize(libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(),
                                                   compressed.data(), compressed.size()));
        chunks.insert(chunks.end() - 1, {"IDAT", compressed});  // before IEND
    });
}

// The BGR `image` as the filtered rows of an interlaced PNG file: its seven passes one after the
// other, each row unfiltered.
std::vector<std::uint8_t> interlaced_rows(const cv::Mat& image) {
    struct Pass {
        int x, y, step_x, step_y;
    };
    constexpr Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::vector<std::uint8_t> rows;
    for (const Pass& pass : passes) {
        if (pass.x >= image.cols) {
            continue;  // a pass without columns has no rows either
        }
        for (int y = pass.y; y < image.rows; y += pass.step_y) {
            rows.push_back(0);
            for (int x = pass.x; x < image.cols; x += pass.step_x) {
                const cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
                rows.insert(rows.end(), {pixel[2], pixel[1], pixel[0]});
            }
        }
    }
    return rows;
}

// Holds the process's address space to what it maps now plus `headroom` while it lives, so that
// a decoder that allocates for a size its file cannot fill fails instead of passing unnoticed.
class AddressSpaceLimit {
  public:
    explicit AddressSpaceLimit(std::size_t headroom) {
        getrlimit(RLIMIT_AS, &before_);
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit lowered = before_;
        lowered.rlim_cur = std::min<rlim_t>(
            before_.rlim_cur, pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom);
        EXPECT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &before_); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

  private:
    rlimit before_{};
};

// Files the fast decoder must leave to the general one: damaged files, made from a valid one with
// one damage each, and valid files of kinds it does not handle. Reading each through read_image
// either gives the right pixels or fails with RuntimeFailure naming the file; nothing crashes,
// and no file makes either decoder allocate for a size its data cannot fill.
TEST(PngTest, LeavesDamagedAndOtherFilesToTheGeneralDecoder) {
    const cv::Mat colour = random_image(20, 10, CV_8UC3, 3);
    const std::vector<std::uint8_t> ours = encode_png(colour);
    const std::size_t row_bytes = 20 * 3 + 1;  // with the filter byte

    const cv::Mat deep(6, 5, CV_16UC3, cv::Scalar(1000, 20000, 65535));
    std::vector<std::uint8_t> deep_file;
    ASSERT_TRUE(cv::imencode(".png", deep, deep_file));

    // The palette case: the image's blue channel as indices into a palette of distinct colours.
    cv::Mat indices;
    cv::extractChannel(colour, indices, 0);
    cv::Mat palette(1, 256, CV_8UC3);
    for (int i = 0; i < 256; ++i) {
        palette.at<cv::Vec3b>(0, i) = {static_cast<std::uint8_t>(i / 2),
                                       static_cast<std::uint8_t>(255 - i),
                                       static_cast<std::uint8_t>(i)};  // BGR
    }
    cv::Mat three_indices;
    cv::merge(std::vector<cv::Mat>{indices, indices, indices}, three_indices);
    cv::Mat paletted;
    cv::LUT(three_indices, palette, paletted);

    // The transparent colour case: the smooth half of the image turns transparent.
    const cv::Scalar key(10, 200, 30);
    cv::Mat keyed;
    cv::cvtColor(colour, keyed, cv::COLOR_BGR2BGRA);
    cv::Mat is_key;
    cv::inRange(colour, key, key, is_key);
    keyed.setTo(cv::Scalar(10, 200, 30, 0), is_key);

    const cv::Mat fails;  // reading must fail
    const struct Case {
        const char* name;
        const std::vector<std::uint8_t>& file;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        cv::Mat expected;
    } cases[] = {
        {"not PNG", ours, [](auto& file) { file.erase(file.begin()); }, fails},
        {"cut off", ours, [](auto& file) { file.resize(file.size() / 2); }, fails},
        {"wrong chunk checksum", ours, [](auto& file) { file[file.size() / 2] ^= 0x40; }, fails},
        {"chunk length one too long", ours,
         [](auto& file) {
             // IDAT's, after IHDR, with a checksum made for it: what follows is read a byte off.
             std::uint8_t* chunk = file.data() + SIGNATURE_SIZE + 25;
             const std::uint32_t length = get_u32(chunk) + 1;
             set_u32(chunk, length);
             set_u32(chunk + 8 + length, libdeflate_crc32(0, chunk + 4, 4 + length));
         },
         fails},
        {"chunk length past the end", ours,
         [](auto& file) { set_u32(file.data() + SIGNATURE_SIZE + 25, 0x7FFFFFF0); }, fails},
        {"short header chunk", ours,
         [](auto& file) {
             edit_chunks(file, [](auto& chunks) { find_chunk(chunks, "IHDR").data.pop_back(); });
         },
         fails},
        {"unknown critical chunk", ours,
         [](auto& file) {
             edit_chunks(file, [](auto& chunks) {
                 chunks.insert(chunks.begin() + 1, {"CLIP", {1, 2}});
             });
         },
         fails},
        {"bad filter byte", ours,
         [&](auto& file) { edit_image_data(file, [&](auto& rows) { rows[3 * row_bytes] = 5; }); },
         fails},
        {"image data cut short", ours,
         [](auto& file) {
             edit_chunks(file, [](auto& chunks) {
                 std::vector<std::uint8_t>& data = find_chunk(chunks, "IDAT").data;
                 data.resize(data.size() / 2);
             });
         },
         fails},
        {"image data inflates a row short", ours,
         [&](auto& file) {
             edit_image_data(file, [&](auto& rows) { rows.resize(rows.size() - row_bytes); });
         },
         fails},
        {"image data inflates a row long", ours,
         [&](auto& file) {
             edit_image_data(file, [&](auto& rows) { rows.resize(rows.size() + row_bytes, 0); });
         },
         colour},
        // Declared far beyond what the image data holds: no memory may be taken for it.
        {"huge declared size", ours,
         [](auto& file) {
             edit_header(file, [](std::uint8_t* header) {
                 set_u32(header, 16000);
                 set_u32(header + 4, 16000);
                 header[9] = 6;  // RGBA: 1 GB
             });
         },
         fails},
        {"huge declared size of 16 bits", deep_file,
         [](auto& file) {
             edit_header(file, [](std::uint8_t* header) {
                 set_u32(header, 12000);
                 set_u32(header + 4, 12000);  // 864 MB
             });
         },
         fails},
        {"larger than any frame, with data enough for it", ours,
         [](auto& file) {
             edit_header(file, [](std::uint8_t* header) {
                 set_u32(header, 16500);
                 set_u32(header + 4, 16500);
                 header[9] = 6;  // RGBA: 1.09 GB, which 1.1 MB can inflate to
             });
             edit_chunks(file,
                         [](auto& chunks) { find_chunk(chunks, "IDAT").data.assign(1100000, 0); });
         },
         fails},
        // Valid files of kinds the fast decoder does not handle.
        {"transparent colour", ours,
         [](auto& file) {
             edit_chunks(file, [](auto& chunks) {
                 chunks.insert(chunks.begin() + 1, {"tRNS", {0, 30, 0, 200, 0, 10}});  // RGB
             });
         },
         keyed},
        {"interlaced", ours,
         [&](auto& file) {
             edit_header(file, [](std::uint8_t* header) { header[12] = 1; });
             edit_image_data(file, [&](auto& rows) { rows = interlaced_rows(colour); });
         },
         colour},
        {"palette", ours,
         [&](auto& file) {
             edit_header(file, [](std::uint8_t* header) { header[9] = 3; });
             edit_image_data(file, [&](auto& rows) {
                 rows.clear();
                 for (int y = 0; y < indices.rows; ++y) {
                     rows.push_back(0);
                     rows.insert(rows.end(), indices.ptr(y), indices.ptr(y) + indices.cols);
                 }
             });
             edit_chunks(file, [&](auto& chunks) {
                 Chunk plte{"PLTE", {}};
                 for (int i = 0; i < 256; ++i) {
                     const cv::Vec3b entry = palette.at<cv::Vec3b>(0, i);
                     plte.data.insert(plte.data.end(), {entry[2], entry[1], entry[0]});
                 }
                 chunks.insert(chunks.begin() + 1, plte);
             });
         },
         paletted},
        {"16 bits", deep_file, [](auto&) {}, deep},
    };

    testing::TempDir dir;
    const AddressSpaceLimit limit(std::size_t(512) << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> file = c.file;
        c.damage(file);
        const std::filesystem::path path = dir / "damaged.png";
        testing::write_text(path, std::string(file.begin(), file.end()));
        try {
            EXPECT_FALSE(decode_png(file));
            const cv::Mat image = read_image(path);
            EXPECT_FALSE(c.expected.empty())
                << "read as " << image.size << " " << image.channels() << " channels";
            if (!c.expected.empty()) {
                EXPECT_TRUE(same_pixels(image, c.expected));
            }
        } catch (const RuntimeFailure& failure) {
            EXPECT_TRUE(c.expected.empty()) << failure.what();
            EXPECT_NE(std::string(failure.what()).find(path.string()), std::string::npos);
        } catch (const std::exception& other) {
            ADD_FAILURE() << "not a clean failure: " << other.what();
        }
    }
}

}  // namespace
}  // namespace cliptile
