// The packed layout of a sprite sheet: every frame trimmed to its visible pixels and packed tight
// onto pages no larger than the page size allowed, with the trim offset that puts it back in its
// cell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cliptile/config.h"

namespace cliptile {

// Where one frame of a packed atlas lies.
struct PackedFrame {
    // The page that holds it: 0 is "{base}.png", n is "{base}-n.png" (packed_page_name).
    int page = 0;
    // Its trimmed pixels in the page, without the extrusion around them. A blank frame keeps a
    // 1 x 1 transparent rectangle. Frames whose trimmed pixels are identical share one rectangle.
    cv::Rect rect;
    // Where the rectangle's top left lies in the frame's cell: drawn there, the trimmed pixels
    // give back the whole frame.
    cv::Point offset;
    friend bool operator==(const PackedFrame&, const PackedFrame&) = default;
};

// A packed atlas: the size of every frame's cell, the size of each page, and every frame's place
// in frame order.
struct PackedLayout {
    cv::Size cell;
    std::vector<cv::Size> pages;
    std::vector<PackedFrame> frames;
    friend bool operator==(const PackedLayout&, const PackedLayout&) = default;
};

// The file name of page `page` of the atlas named `base_name`: "{base}.png" for the first,
// "{base}-{page}.png" after it.
std::string packed_page_name(const std::string& base_name, int page);

// A frame cut to the box of its visible pixels (alpha above 0).
struct TrimmedFrame {
    cv::Mat pixels;    // 8-bit BGRA; a view into the frame it was cut from
    cv::Point offset;  // where `pixels`' top left lies in the frame
};

// The 8-bit BGRA `frame` cut to the box of its pixels with alpha above 0, however faint; a frame
// without any gives a 1 x 1 transparent pixel (0, 0, 0, 0) at (0, 0), so that it still has a
// place in the atlas.
TrimmedFrame trim_frame(const cv::Mat& frame);

// How the packer chooses, for the next rectangle, among the free places of a page that hold it
// (the free rectangles of MaxRects, each tried at its top left).
enum class PackingHeuristic {
    best_short_side,  // the least leftover along the free place's shorter side, then the longer
    best_area,        // the least leftover area, then the least along the shorter side
    bottom_left,      // the place whose bottom edge lies highest, then the leftmost
    contact_point,    // the place whose edges touch the most of the page's edges and of the
                      // rectangles placed before
};

// The heuristic the packed layout uses. Measured by the page area on the real clips
// (bench/packing_bench), the four came within 0.1 % of each other; on 1,000 of their rectangles
// over three pages, contact point and short side took 0.5 to 1.3 % less than bottom-left and
// area.
// Short side is kept for its score, which takes the same time however many rectangles are
// placed, where contact point's grows with them.
inline constexpr PackingHeuristic DEFAULT_PACKING_HEURISTIC = PackingHeuristic::best_short_side;

// The longest page side the packing may use: config.max_size (within its range, config.h), or
// with config.power_of_two the largest power of two not above it.
int page_side_limit(const ConvertConfig& config);

// Rectangles packed onto pages.
struct RectPacking {
    std::vector<cv::Size> pages;      // the size of each page
    std::vector<int> page;            // each rectangle's page
    std::vector<cv::Point> position;  // each rectangle's top left in its page, inside its extrusion
};

// Packs rectangles of `sizes` (each at least 1 x 1, in frame order) onto pages within the page
// side limit, without rotating any. Each takes its size grown by config.extrude on every
// side, and config.padding lies between any two extruded rectangles and between them and the
// page's border. Page 0 takes the longest run of rectangles from the first that fits on one
// page, page 1 the longest run after it, and so on. Each page is as small as the packer finds
// for its rectangles; with config.power_of_two its sides are powers of two. Every rectangle must
// fit a page alone (fits_one_page); `heuristic` is for measuring the others.
RectPacking pack_rects(const std::vector<cv::Size>& sizes, const ConvertConfig& config,
                       PackingHeuristic heuristic = DEFAULT_PACKING_HEURISTIC);

// Whether a rectangle of `size` with its extrusion and padding fits a page alone.
bool fits_one_page(cv::Size size, const ConvertConfig& config);

// For each of `frames`, the index of the first frame whose pixels are identical to its own
// (same size, same bytes): its own index for the first of its kind.
std::vector<std::size_t> first_identical(const std::vector<cv::Mat>& frames);

// The packed layout of the trimmed `frames` (in frame order) cut from cells of `cell`: frames
// whose trimmed pixels are identical share the first one's rectangle, and the rectangles are
// packed as pack_rects says. Fails with BadValueError, naming the frame, its trimmed size and
// the page side limit, when a frame does not fit a page alone.
PackedLayout pack_frames(const std::vector<TrimmedFrame>& frames, cv::Size cell,
                         const ConvertConfig& config);

// Page `page` of `layout` as 8-bit BGRA: the trimmed pixels of each frame on it at its rectangle,
// the rectangle's outermost ring of pixels repeated `extrude` times outward (a corner pixel fills
// its corner), and every texel left with alpha 0, inside a rectangle or not, given the colour of
// the nearest texel with alpha above 0 (its alpha stays 0), so that linear filtering without
// premultiplied alpha blends in no dark or foreign colour. A page without visible texels stays
// (0, 0, 0, 0). `frames` are the trimmed frames `layout` was packed from.
cv::Mat draw_page(const PackedLayout& layout, int page, const std::vector<TrimmedFrame>& frames,
                  int extrude);

}  // namespace cliptile
