// The packed layout of a sprite sheet: every frame trimmed to its visible pixels and packed tight
// onto pages no larger than the page size allowed, with the trim offset that puts it back in its
// cell.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

}  // namespace cliptile
