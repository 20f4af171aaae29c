// The GIF preview: each frame quantized to its own palette, then written with giflib.
#include "cliptile/gif.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <omp.h>
#include <string>
#include <thread>

#include <gif_lib.h>
#include <libimagequant.h>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/stage.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// Pixels with less alpha than this are transparent in the GIF.
constexpr int OPAQUE_FROM = 128;
constexpr int SHORTEST_DELAY = 2;

// One frame reduced to a palette: one index per pixel, row by row.
struct IndexedFrame {
    std::vector<GifColorType> palette;  // at most 256 entries
    std::vector<GifPixelType> pixels;
    int transparent_index = NO_TRANSPARENT_COLOR;
};

template <typename T, void (*destroy)(T*)>
struct Destroyer {
    void operator()(T* object) const { destroy(object); }
};
using LiqAttr = std::unique_ptr<liq_attr, Destroyer<liq_attr, liq_attr_destroy>>;
using LiqImage = std::unique_ptr<liq_image, Destroyer<liq_image, liq_image_destroy>>;
using LiqResult = std::unique_ptr<liq_result, Destroyer<liq_result, liq_result_destroy>>;

// `frame` as RGBA with binary alpha: transparent pixels all (0, 0, 0, 0), the rest opaque.
cv::Mat binary_alpha_rgba(const cv::Mat& frame) {
    cv::Mat rgba;
    cv::cvtColor(frame, rgba, cv::COLOR_BGRA2RGBA);
    rgba.forEach<cv::Vec4b>([](cv::Vec4b& pixel, const int*) {
        pixel = pixel[3] < OPAQUE_FROM ? cv::Vec4b{0, 0, 0, 0}
                                       : cv::Vec4b{pixel[0], pixel[1], pixel[2], 255};
    });
    return rgba;
}

IndexedFrame quantize(const cv::Mat& frame) {
    const cv::Mat rgba = binary_alpha_rgba(frame);
    const LiqAttr attr(liq_attr_create());
    // 255 colours leave room for a transparent entry should the palette lack one.
    if (!attr || liq_set_max_colors(attr.get(), 255) != LIQ_OK) {
        throw RuntimeFailure("GIF palette cannot be made");
    }
    const LiqImage image(liq_image_create_rgba(attr.get(), rgba.data, rgba.cols, rgba.rows, 0.0));
    liq_result* raw_result = nullptr;
    if (!image || liq_image_quantize(image.get(), attr.get(), &raw_result) != LIQ_OK) {
        throw RuntimeFailure("GIF palette cannot be made");
    }
    const LiqResult result(raw_result);
    liq_set_dithering_level(result.get(), 1.0f);

    IndexedFrame indexed;
    indexed.pixels.resize(rgba.total());
    if (liq_write_remapped_image(result.get(), image.get(), indexed.pixels.data(),
                                 indexed.pixels.size()) != LIQ_OK) {
        throw RuntimeFailure("GIF palette cannot be made");
    }
    const liq_palette* palette = liq_get_palette(result.get());
    std::vector<int> opaque_entries;
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& colour = palette->entries[i];
        indexed.palette.push_back({colour.r, colour.g, colour.b});
        if (colour.a < OPAQUE_FROM) {
            indexed.transparent_index = static_cast<int>(i);
        } else {
            opaque_entries.push_back(static_cast<int>(i));
        }
    }

    const auto* source = rgba.ptr<cv::Vec4b>();
    const bool has_transparent = std::any_of(source, source + rgba.total(),
                                             [](const cv::Vec4b& pixel) { return pixel[3] == 0; });
    if (has_transparent && indexed.transparent_index == NO_TRANSPARENT_COLOR) {
        indexed.transparent_index = static_cast<int>(indexed.palette.size());
        indexed.palette.push_back({0, 0, 0});
    }

    // Transparency is exact: transparent pixels take the transparent entry, and an opaque pixel
    // that the dithering sent there takes its nearest opaque colour instead.
    for (std::size_t i = 0; i < indexed.pixels.size(); ++i) {
        const bool transparent = source[i][3] == 0;
        if (transparent) {
            indexed.pixels[i] = static_cast<GifPixelType>(indexed.transparent_index);
        } else if (indexed.pixels[i] == indexed.transparent_index && !opaque_entries.empty()) {
            const auto distance = [&](int entry) {
                const GifColorType& c = indexed.palette[entry];
                const int r = c.Red - source[i][0];
                const int g = c.Green - source[i][1];
                const int b = c.Blue - source[i][2];
                return r * r + g * g + b * b;
            };
            indexed.pixels[i] = static_cast<GifPixelType>(
                *std::min_element(opaque_entries.begin(), opaque_entries.end(),
                                  [&](int a, int b) { return distance(a) < distance(b); }));
        }
    }
    return indexed;
}

// GIF colour tables hold a power of two entries, at least 2.
std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> colour_map(
    std::vector<GifColorType> palette) {
    int size = 2;
    while (size < static_cast<int>(palette.size())) {
        size *= 2;
    }
    palette.resize(size, GifColorType{0, 0, 0});
    return {GifMakeMapObject(size, palette.data()), &GifFreeMapObject};
}

// Every frame quantized, several frames at a time. The palette library would spread each frame
// over OpenMP threads of its own; one frame per thread scales better and never leaves threads
// spinning while they wait, which slows everything else on a busy machine. The palettes are the
// same either way.
std::vector<IndexedFrame> quantize_all(const std::vector<cv::Mat>& frames,
                                       const std::stop_token& stop) {
    std::vector<IndexedFrame> indexed(frames.size());
    std::vector<std::exception_ptr> failures(frames.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        omp_set_num_threads(1);
        for (std::size_t i = next++; i < frames.size(); i = next++) {
            try {
                check_stop(stop);
                indexed[i] = quantize(frames[i]);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    const std::size_t helpers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), frames.size()) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    return indexed;
}

// giflib's output: the bytes of the file, kept in memory until the file is complete.
int append_to_bytes(GifFileType* gif, const GifByteType* bytes, int length) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return length;
}

// Closes the GIF stream (which frees it) when the writer leaves early.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};

}  // namespace

std::vector<int> gif_delays(std::size_t count, int frame_ms) {
    std::vector<int> delays(count, SHORTEST_DELAY);
    if (frame_ms < SHORTEST_DELAY * 10) {
        return delays;
    }
    const auto end_of = [frame_ms](std::size_t frames) {
        return static_cast<long long>((static_cast<long long>(frames) * frame_ms + 5) / 10);
    };
    for (std::size_t i = 0; i < count; ++i) {
        delays[i] = static_cast<int>(end_of(i + 1) - end_of(i));
    }
    return delays;
}

void write_gif(const fs::path& path, const std::vector<cv::Mat>& frames, int frame_ms,
               const std::stop_token& stop) {
    CV_Assert(!frames.empty());
    const cv::Size size = frames.front().size();
    for (const cv::Mat& frame : frames) {
        CV_Assert(frame.type() == CV_8UC4 && frame.size() == size);
    }
    std::vector<IndexedFrame> indexed =
        quantize_all(frames, stop);  // giflib takes rows as non-const

    // The file is made in memory and then replaces any earlier one whole.
    std::string bytes;
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(&bytes, &append_to_bytes, &error));
    const auto check = [&](int status) {
        if (status == GIF_ERROR) {
            const char* reason = GifErrorString(gif ? gif->Error : error);
            throw RuntimeFailure("GIF cannot be written: " + path.string() + ": " +
                                 (reason ? reason : "unknown error"));
        }
    };
    check(gif ? GIF_OK : GIF_ERROR);
    EGifSetGifVersion(gif.get(), true);
    check(EGifPutScreenDesc(gif.get(), size.width, size.height, 8, 0, nullptr));

    // Repeat forever: the application extension with a loop count of 0.
    static constexpr GifByteType loop_forever[] = {1, 0, 0};
    check(EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE));
    check(EGifPutExtensionBlock(gif.get(), 11, "NETSCAPE2.0"));
    check(EGifPutExtensionBlock(gif.get(), sizeof loop_forever, loop_forever));
    check(EGifPutExtensionTrailer(gif.get()));

    const std::vector<int> delays = gif_delays(frames.size(), frame_ms);
    for (std::size_t f = 0; f < indexed.size(); ++f) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSE_BACKGROUND;
        control.UserInputFlag = false;
        control.DelayTime = delays[f];
        control.TransparentColor = indexed[f].transparent_index;
        GifByteType extension[4];
        const std::size_t length = EGifGCBToExtension(&control, extension);
        check(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                               extension));

        const auto map = colour_map(indexed[f].palette);
        check(EGifPutImageDesc(gif.get(), 0, 0, size.width, size.height, false, map.get()));
        for (int y = 0; y < size.height; ++y) {
            check(EGifPutLine(gif.get(), indexed[f].pixels.data() + std::size_t(y) * size.width,
                              size.width));
        }
    }

    GifFileType* finished = gif.release();
    if (EGifCloseFile(finished, &error) == GIF_ERROR) {
        const char* reason = GifErrorString(error);
        throw RuntimeFailure("GIF cannot be written: " + path.string() + ": " +
                             (reason ? reason : "unknown error"));
    }
    replace_file(path, bytes, "cannot write the GIF");
}

}  // namespace cliptile
