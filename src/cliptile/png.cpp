// The frame codec: PNG files of filtered rows, compressed with ISA-L and decompressed with
// libdeflate.
#include "cliptile/png.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <opencv2/imgproc.hpp>

namespace cliptile {

namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The compressor's level: faster than zlib's fastest setting several times over, and it still
// compresses better.
constexpr int COMPRESSION_LEVEL = 2;
constexpr std::size_t COMPRESSION_MEMORY = ISAL_DEF_LVL2_DEFAULT;
// The most memory an image may take once decoded, by either decoder: 16384 x 16384 BGRA, many
// times any frame of a clip (an 8K BGRA frame takes 133 MB). A file that declares more is far
// more likely damaged than a frame, and reading it would commit gigabytes first.
constexpr std::uint64_t MAX_DECODED_BYTES = std::uint64_t(1) << 30;
// Deflate's densest code gives a match of 258 bytes for 2 bits, so a zlib stream inflates to at
// most 1032 bytes per byte. Its header and checksum give nothing, so counting them as data only
// loosens the bound.
constexpr std::uint64_t MAX_INFLATION = 1032;

enum ColourType : std::uint8_t { GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6 };
enum Filter : std::uint8_t { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

// Appends a chunk whose data already sits at the end of `out`, after its length and type.
void close_chunk(std::vector<std::uint8_t>& out, std::size_t type_offset) {
    const std::size_t data_size = out.size() - type_offset - 4;
    const std::uint8_t length[4] = {
        static_cast<std::uint8_t>(data_size >> 24), static_cast<std::uint8_t>(data_size >> 16),
        static_cast<std::uint8_t>(data_size >> 8), static_cast<std::uint8_t>(data_size)};
    std::memcpy(out.data() + type_offset - 4, length, 4);
    put_u32(out, libdeflate_crc32(0, out.data() + type_offset, out.size() - type_offset));
}

std::size_t open_chunk(std::vector<std::uint8_t>& out, std::string_view type) {
    put_u32(out, 0);  // the length, filled in by close_chunk
    const std::size_t type_offset = out.size();
    out.insert(out.end(), type.begin(), type.end());
    return type_offset;
}

// Memory a thread keeps for the next image: bytes about to be overwritten are never zero-filled,
// and a thread that codes frames of one size allocates once.
class Scratch {
  public:
    std::uint8_t* bytes(std::size_t size) {
        if (size > capacity_) {
            data_.reset(new std::uint8_t[size]);  // default-initialised: not zero-filled
            capacity_ = size;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

// The rows of `image` in PNG's channel order (RGB, RGBA or grey), each behind its filter byte,
// filtered with Up, in `scratch`; returns their size. Colour rows are put in PNG's order one at a
// time, so no second copy of the image is made.
std::size_t filter_rows(const cv::Mat& image, Scratch& scratch) {
    const int channels = image.channels();
    const std::size_t row_bytes = std::size_t(image.cols) * channels;
    const std::size_t size = (row_bytes + 1) * image.rows;
    std::uint8_t* rows = scratch.bytes(size);
    thread_local std::vector<std::uint8_t> converted;  // this row and the one above, in PNG order
    if (channels != 1 && converted.size() < 2 * row_bytes) {
        converted.resize(2 * row_bytes);
    }
    const std::uint8_t* above = nullptr;
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        if (channels != 1) {
            std::uint8_t* target = converted.data() + (y % 2) * row_bytes;
            const cv::Mat from(1, image.cols, image.type(), const_cast<std::uint8_t*>(row));
            cv::Mat to(1, image.cols, image.type(), target);
            cv::cvtColor(from, to, channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGBA);
            row = target;
        }
        std::uint8_t* out = rows + (row_bytes + 1) * y;
        out[0] = UP;
        if (above == nullptr) {
            std::memcpy(out + 1, row, row_bytes);
        } else {
            for (std::size_t i = 0; i < row_bytes; ++i) {
                out[i + 1] = static_cast<std::uint8_t>(row[i] - above[i]);
            }
        }
        above = row;
    }
    return size;
}

std::uint8_t paeth(int left, int up, int up_left) {
    const int estimate = left + up - up_left;
    const int to_left = std::abs(estimate - left);
    const int to_up = std::abs(estimate - up);
    const int to_up_left = std::abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) {
        return static_cast<std::uint8_t>(left);
    }
    return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// Undoes the filters of `rows` in place; false for an unknown filter.
bool unfilter(std::uint8_t* rows, std::size_t row_bytes, int height, int pixel_bytes) {
    const std::vector<std::uint8_t> zeros(row_bytes, 0);  // the row above the first
    const std::uint8_t* above = zeros.data();
    const std::size_t step = std::size_t(pixel_bytes);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = rows + (row_bytes + 1) * y + 1;
        switch (row[-1]) {
            case NONE:
                break;
            case SUB:
                for (std::size_t i = step; i < row_bytes; ++i) {
                    row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
                }
                break;
            case UP:
                for (std::size_t i = 0; i < row_bytes; ++i) {
                    row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
                }
                break;
            case AVERAGE:
                for (std::size_t i = 0; i < row_bytes; ++i) {
                    const int left = i >= step ? row[i - step] : 0;
                    row[i] = static_cast<std::uint8_t>(row[i] + (left + above[i]) / 2);
                }
                break;
            case PAETH:
                for (std::size_t i = 0; i < row_bytes; ++i) {
                    const bool first = i < step;
                    row[i] = static_cast<std::uint8_t>(row[i] + paeth(first ? 0 : row[i - step],
                                                                      above[i],
                                                                      first ? 0 : above[i - step]));
                }
                break;
            default:
                return false;
        }
        above = row;
    }
    return true;
}

// `size` bytes at `data` as one zlib stream, in memory the thread keeps for the next image.
std::span<const std::uint8_t> compress(std::uint8_t* data, std::size_t size) {
    // Data that does not compress is stored, in blocks of at most 65535 bytes with a header of
    // 5 bytes each, behind the stream's own header and before its checksum.
    const std::size_t bound = size + 5 * (size / 65535 + 1) + ISAL_DEF_MAX_HDR_SIZE + 64;
    CV_Assert(bound <= UINT32_MAX);
    thread_local Scratch compressed_scratch;
    thread_local Scratch level_scratch;
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.level = COMPRESSION_LEVEL;
    stream.level_buf = level_scratch.bytes(COMPRESSION_MEMORY);
    stream.level_buf_size = COMPRESSION_MEMORY;
    stream.gzip_flag = IGZIP_ZLIB;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.next_in = data;
    stream.avail_in = static_cast<std::uint32_t>(size);
    std::uint8_t* const out = compressed_scratch.bytes(bound);
    stream.next_out = out;
    stream.avail_out = static_cast<std::uint32_t>(bound);
    CV_Assert(isal_deflate_stateless(&stream) == COMP_OK && stream.avail_in == 0);
    return {out, stream.total_out};
}

}  // namespace

std::vector<std::uint8_t> encode_png(const cv::Mat& image) {
    const int channels = image.channels();
    CV_Assert(image.depth() == CV_8U && !image.empty() &&
              (channels == 1 || channels == 3 || channels == 4));
    thread_local Scratch rows_scratch;
    const std::size_t rows_size = filter_rows(image, rows_scratch);

    const std::span<const std::uint8_t> compressed =
        compress(rows_scratch.bytes(rows_size), rows_size);

    // Signature, IHDR, IDAT and IEND: the chunks add 12 bytes each around their data.
    std::vector<std::uint8_t> out(SIGNATURE.begin(), SIGNATURE.end());
    out.reserve(SIGNATURE.size() + (12 + 13) + (12 + compressed.size()) + 12);
    std::size_t chunk = open_chunk(out, "IHDR");
    put_u32(out, static_cast<std::uint32_t>(image.cols));
    put_u32(out, static_cast<std::uint32_t>(image.rows));
    const std::uint8_t colour_type = channels == 1 ? GREY : channels == 3 ? RGB : RGBA;
    const std::uint8_t header_rest[] = {8, colour_type, 0, 0,
                                        0};  // depth, type, methods, no interlace
    out.insert(out.end(), std::begin(header_rest), std::end(header_rest));
    close_chunk(out, chunk);

    chunk = open_chunk(out, "IDAT");
    out.insert(out.end(), compressed.begin(), compressed.end());
    close_chunk(out, chunk);

    chunk = open_chunk(out, "IEND");
    close_chunk(out, chunk);
    return out;
}

std::optional<cv::Mat> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < SIGNATURE.size() ||
        std::memcmp(bytes.data(), SIGNATURE.data(), SIGNATURE.size()) != 0) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    // The image data: one IDAT chunk is read where it lies, several are joined.
    std::span<const std::uint8_t> compressed;
    thread_local std::vector<std::uint8_t> joined;
    bool ended = false;
    for (std::size_t pos = SIGNATURE.size(); !ended;) {
        if (bytes.size() - pos < 12) {
            return std::nullopt;
        }
        const std::uint32_t length = get_u32(bytes.data() + pos);
        if (length > bytes.size() - pos - 12) {
            return std::nullopt;
        }
        const std::uint8_t* type = bytes.data() + pos + 4;
        const std::uint8_t* data = type + 4;
        if (libdeflate_crc32(0, type, length + 4) != get_u32(data + length)) {
            return std::nullopt;
        }
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        const bool first = pos == SIGNATURE.size();
        if (first != (name == "IHDR")) {
            return std::nullopt;
        }
        if (name == "IHDR") {
            if (length != 13) {
                return std::nullopt;
            }
            const std::uint32_t w = get_u32(data);
            const std::uint32_t h = get_u32(data + 4);
            const std::uint8_t depth = data[8];
            const std::uint8_t colour_type = data[9];
            channels = colour_type == GREY   ? 1
                       : colour_type == RGB  ? 3
                       : colour_type == RGBA ? 4
                                             : 0;
            if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF || depth != 8 ||
                channels == 0 || data[10] != 0 || data[11] != 0 || data[12] != 0 ||
                std::uint64_t(w) * h * channels > MAX_DECODED_BYTES) {
                return std::nullopt;
            }
            width = static_cast<int>(w);
            height = static_cast<int>(h);
        } else if (name == "IDAT") {
            if (compressed.empty()) {
                compressed = {data, length};
            } else {
                if (compressed.data() != joined.data()) {
                    joined.assign(compressed.begin(), compressed.end());
                }
                joined.insert(joined.end(), data, data + length);
                compressed = joined;
            }
        } else if (name == "IEND") {
            ended = true;
        } else if (name == "tRNS" || (type[0] & 0x20) == 0) {
            return std::nullopt;  // a transparent colour, or a critical chunk not known here
        }
        pos += 12 + std::size_t(length);
    }

    const std::size_t row_bytes = std::size_t(width) * channels;
    const std::size_t rows_size = (row_bytes + 1) * height;
    // A size the image data cannot fill gets no memory: a file of a few hundred bytes can declare
    // an image of a gigabyte.
    if (rows_size > MAX_INFLATION * compressed.size()) {
        return std::nullopt;
    }
    thread_local Scratch rows_scratch;
    std::uint8_t* const rows = rows_scratch.bytes(rows_size);
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor ||
        libdeflate_zlib_decompress(decompressor.get(), compressed.data(), compressed.size(), rows,
                                   rows_size, nullptr) != LIBDEFLATE_SUCCESS ||
        !unfilter(rows, row_bytes, height, channels)) {
        return std::nullopt;
    }

    const cv::Mat pixels(height, width, CV_8UC(channels), rows + 1, row_bytes + 1);
    cv::Mat image;
    if (channels == 1) {
        pixels.copyTo(image);
    } else {
        cv::cvtColor(pixels, image, channels == 3 ? cv::COLOR_RGB2BGR : cv::COLOR_RGBA2BGRA);
    }
    return image;
}

bool png_size_plausible(std::span<const std::uint8_t> bytes) {
    // IHDR must come first, with 13 bytes; a file without it is no PNG file to judge here.
    constexpr std::size_t HEADER_END = SIGNATURE.size() + 8 + 13;
    if (bytes.size() < HEADER_END ||
        std::memcmp(bytes.data(), SIGNATURE.data(), SIGNATURE.size()) != 0 ||
        get_u32(bytes.data() + SIGNATURE.size()) != 13 ||
        std::memcmp(bytes.data() + SIGNATURE.size() + 4, "IHDR", 4) != 0) {
        return true;
    }
    const std::uint8_t* header = bytes.data() + SIGNATURE.size() + 8;
    const std::uint64_t pixels = std::uint64_t(get_u32(header)) * get_u32(header + 4);
    const unsigned depth = header[8];
    // Samples per pixel as stored, and channels as OpenCV hands the image out: a palette becomes
    // BGR or BGRA, grey with alpha BGRA.
    unsigned samples = 0;
    unsigned channels = 0;
    switch (header[9]) {
        case GREY:
            samples = channels = 1;
            break;
        case RGB:
            samples = channels = 3;
            break;
        case PALETTE:
            samples = 1;
            channels = 4;
            break;
        case GREY_ALPHA:
            samples = 2;
            channels = 4;
            break;
        case RGBA:
            samples = channels = 4;
            break;
        default:
            return true;  // refused by any decoder before it allocates
    }
    if (depth > 16) {
        return true;
    }
    // Checked on its own first, so that the products below cannot overflow.
    if (pixels > MAX_DECODED_BYTES ||
        pixels * channels * (depth == 16 ? 2 : 1) > MAX_DECODED_BYTES) {
        return false;
    }

    // The image data as far as the file holds it; checksums are the decoder's to check.
    std::uint64_t compressed = 0;
    for (std::size_t pos = SIGNATURE.size(); bytes.size() - pos >= 8;) {
        const std::uint32_t length = get_u32(bytes.data() + pos);
        const std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
        const std::size_t left = bytes.size() - pos - 8;
        if (name == "IDAT") {
            compressed += std::min<std::size_t>(length, left);
        } else if (name == "IEND") {
            break;
        }
        if (left < std::size_t(length) + 4) {
            break;
        }
        pos += 12 + std::size_t(length);
    }
    // Every pixel is stored once, interlaced or not, so the filtered data holds at least this.
    return pixels * samples * depth / 8 <= MAX_INFLATION * compressed;
}

}  // namespace cliptile
