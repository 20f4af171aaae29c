// The packed layout: trimming, the MaxRects packer and its page sizes, and drawing the pages with
// their extrusion and bled colours.
#include "cliptile/packing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace {

// A page side's texels, as the bleed's per-column record keeps them, with one value left over to
// mean "none".
using TexelIndex = std::uint16_t;
constexpr TexelIndex NO_TEXEL = std::numeric_limits<TexelIndex>::max();
static_assert(MAX_PAGE_SIDE < NO_TEXEL, "a page row or column index fits the bleed's record");

// Lower is better; compared as a pair.
using Score = std::pair<long long, long long>;

// One page under way, MaxRects style: the free rectangles are every maximal empty rectangle, so
// they overlap; a rectangle is placed at the top left of one of them, and every free rectangle
// it covers is split into the parts left around it.
class MaxRectsBin {
  public:
    MaxRectsBin(cv::Size size, PackingHeuristic heuristic)
        : size_(size), heuristic_(heuristic), free_{cv::Rect({0, 0}, size)} {}

    // Places a rectangle of `size` at the free place the heuristic scores best (the first found
    // among equals), or nothing when no free place holds it.
    std::optional<cv::Point> insert(cv::Size size) {
        std::optional<cv::Rect> best;
        Score best_score;
        for (const cv::Rect& space : free_) {
            if (space.width < size.width || space.height < size.height) {
                continue;
            }
            const cv::Rect place(space.tl(), size);
            const Score score = score_of(space, place);
            if (!best || score < best_score) {
                best = place;
                best_score = score;
            }
        }
        if (!best) {
            return std::nullopt;
        }
        occupy(*best);
        return best->tl();
    }

    // The box from the page's top left that holds every rectangle placed.
    cv::Size used() const { return used_; }

  private:
    Score score_of(const cv::Rect& space, const cv::Rect& place) const {
        const long long across = space.width - place.width;
        const long long down = space.height - place.height;
        switch (heuristic_) {
            case PackingHeuristic::best_short_side:
                return {std::min(across, down), std::max(across, down)};
            case PackingHeuristic::best_area:
                return {static_cast<long long>(space.area()) - place.area(),
                        std::min(across, down)};
            case PackingHeuristic::bottom_left:
                return {place.y + place.height, place.x};
            case PackingHeuristic::contact_point:
                return {-contact(place), place.y + place.height};
        }
        return {};
    }

    // How much of `place`'s outline touches the page's edges and the rectangles placed.
    long long contact(const cv::Rect& place) const {
        long long length = 0;
        if (place.x == 0 || place.x + place.width == size_.width) {
            length += place.height;
        }
        if (place.y == 0 || place.y + place.height == size_.height) {
            length += place.width;
        }
        const auto overlap = [](int start, int end, int other_start, int other_end) {
            return std::max(0, std::min(end, other_end) - std::max(start, other_start));
        };
        for (const cv::Rect& other : placed_) {
            if (other.x == place.x + place.width || other.x + other.width == place.x) {
                length += overlap(place.y, place.y + place.height, other.y, other.y + other.height);
            }
            if (other.y == place.y + place.height || other.y + other.height == place.y) {
                length += overlap(place.x, place.x + place.width, other.x, other.x + other.width);
            }
        }
        return length;
    }

    void occupy(const cv::Rect& place) {
        std::vector<cv::Rect> kept;
        std::vector<cv::Rect> parts;
        kept.reserve(free_.size());
        for (const cv::Rect& space : free_) {
            if ((space & place).empty()) {
                kept.push_back(space);
                continue;
            }
            if (place.x > space.x) {
                parts.emplace_back(space.x, space.y, place.x - space.x, space.height);
            }
            if (place.br().x < space.br().x) {
                parts.emplace_back(place.br().x, space.y, space.br().x - place.br().x,
                                   space.height);
            }
            if (place.y > space.y) {
                parts.emplace_back(space.x, space.y, space.width, place.y - space.y);
            }
            if (place.br().y < space.br().y) {
                parts.emplace_back(space.x, place.br().y, space.width, space.br().y - place.br().y);
            }
        }
        // The rectangles kept were maximal before and the parts lie inside the rectangles they
        // came from, so only a part can lie inside another rectangle and be dropped.
        const auto inside = [](const cv::Rect& inner, const cv::Rect& outer) {
            return (inner & outer) == inner;
        };
        const std::size_t kept_count = kept.size();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            bool covered = std::any_of(kept.begin(), kept.begin() + kept_count,
                                       [&](const cv::Rect& r) { return inside(parts[i], r); });
            for (std::size_t j = 0; j < parts.size() && !covered; ++j) {
                // Of two equal parts the first stays.
                covered = j != i && inside(parts[i], parts[j]) && (parts[i] != parts[j] || j < i);
            }
            if (!covered) {
                kept.push_back(parts[i]);
            }
        }
        free_ = std::move(kept);
        if (heuristic_ == PackingHeuristic::contact_point) {
            placed_.push_back(place);
        }
        used_ = {std::max(used_.width, place.br().x), std::max(used_.height, place.br().y)};
    }

    cv::Size size_;
    PackingHeuristic heuristic_;
    std::vector<cv::Rect> free_;
    std::vector<cv::Rect> placed_;  // kept for the contact score only
    cv::Size used_{0, 0};
};

// Rectangles in a page's packing: each grown by its extrusion on both sides and by the padding
// once, so that the padding lies after every rectangle; the page's own padding on its top and
// left sides lies before the packing area and the one on its right and bottom sides is the last
// rectangle's.
struct PackingArea {
    int padding = 0;
    int grow = 0;  // 2 * extrude + padding
    int side = 0;  // the longest packing area side: the page side limit minus padding
    bool power_of_two = false;
};

// The rectangles of one page and where the packer put them, in the packing area.
struct PagePlan {
    cv::Size page;
    std::vector<cv::Point> at;  // in the order of the rectangles handed in
};

// Rectangles are packed longest side first, then by the shorter side: the small ones fill the gaps
// the large ones leave. Against area, height, width and perimeter first, on the real clips and on
// 1,000 of their rectangles, it gave the least area with three of the four heuristics.
std::vector<std::size_t> packing_order(const std::vector<cv::Size>& items) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const cv::Size& x = items[a];
        const cv::Size& y = items[b];
        const auto key = [](const cv::Size& size) {
            return std::pair{std::max(size.width, size.height), std::min(size.width, size.height)};
        };
        return key(x) > key(y);
    });
    return order;
}

// Packs `items` (grown) into a packing area of `area_size` in `order`; nothing when one does not
// fit. Returns the used box and every item's place.
std::optional<std::pair<cv::Size, std::vector<cv::Point>>> pack_into(
    const std::vector<cv::Size>& items, const std::vector<std::size_t>& order, cv::Size area_size,
    PackingHeuristic heuristic) {
    MaxRectsBin bin(area_size, heuristic);
    std::vector<cv::Point> at(items.size());
    for (const std::size_t i : order) {
        const std::optional<cv::Point> place = bin.insert(items[i]);
        if (!place) {
            return std::nullopt;
        }
        at[i] = *place;
    }
    return std::pair{bin.used(), std::move(at)};
}

int power_of_two_at_least(int side) {
    return static_cast<int>(std::bit_ceil(static_cast<unsigned>(side)));
}

// The page that holds a packing area's used box: the padding on its right and bottom sides.
cv::Size page_of(cv::Size used, const PackingArea& area) {
    cv::Size page(used.width + area.padding, used.height + area.padding);
    if (area.power_of_two) {
        page = {power_of_two_at_least(page.width), power_of_two_at_least(page.height)};
    }
    return page;
}

// The smallest page the packer finds for `items`, which fit together in the largest one.
//
// For packing areas from the widest item's width up to the largest, 2 % apart, it finds the least
// height that holds them all, from the items' own area upward in steps of 1 %, and keeps the
// least used box. Packing into the largest area once and keeping the used box leaves long thin
// pages: on the real clips that took 22 % (bottom-left) to 3 times (short side) more area.
// Finer steps (1 % and 0.5 %) gained 0.1 % for 2.7 times the time; coarser ones (5 % and 2 %)
// lost 0.4 %. With power-of-two sides, the page sizes are tried in order of area instead, and the
// first that holds all is taken.
PagePlan smallest_page(const std::vector<cv::Size>& items, const PackingArea& area,
                       PackingHeuristic heuristic) {
    const std::vector<std::size_t> order = packing_order(items);
    double total = 0;
    int widest = 0;
    int tallest = 0;
    for (const cv::Size& item : items) {
        total += static_cast<double>(item.area());
        widest = std::max(widest, item.width);
        tallest = std::max(tallest, item.height);
    }
    std::optional<PagePlan> best;
    const auto consider = [&](cv::Size area_size) {
        auto packed = pack_into(items, order, area_size, heuristic);
        if (!packed) {
            return false;
        }
        const cv::Size page = page_of(packed->first, area);
        if (!best || page.area() < best->page.area() ||
            (page.area() == best->page.area() &&
             std::abs(page.width - page.height) < std::abs(best->page.width - best->page.height))) {
            best = PagePlan{page, std::move(packed->second)};
        }
        return true;
    };

    if (area.power_of_two) {
        std::vector<cv::Size> pages;
        for (int width = 1; width <= area.side + area.padding; width *= 2) {
            for (int height = 1; height <= area.side + area.padding; height *= 2) {
                if (width - area.padding >= widest && height - area.padding >= tallest &&
                    static_cast<double>(width - area.padding) * (height - area.padding) >= total) {
                    pages.emplace_back(width, height);
                }
            }
        }
        std::stable_sort(pages.begin(), pages.end(), [](const cv::Size& a, const cv::Size& b) {
            if (a.area() != b.area()) {
                return a.area() < b.area();
            }
            return std::abs(a.width - a.height) < std::abs(b.width - b.height);
        });
        for (const cv::Size& page : pages) {
            if (consider({page.width - area.padding, page.height - area.padding})) {
                break;
            }
        }
    } else {
        constexpr double WIDTH_STEP = 1.02;
        constexpr double HEIGHT_STEP = 1.01;
        for (double width_step = widest;; width_step *= WIDTH_STEP) {
            const int width = std::min(area.side, static_cast<int>(std::ceil(width_step)));
            int height = std::max(tallest, static_cast<int>(std::ceil(total / width)));
            while (height <= area.side) {
                if (best && static_cast<double>(width + area.padding) * (height + area.padding) >=
                                2.0 * best->page.area()) {
                    break;  // to be smaller, a page from here would leave half its area empty
                }
                if (consider({width, height})) {
                    break;
                }
                const int next = static_cast<int>(std::ceil(height * HEIGHT_STEP));
                height = height == area.side ? area.side + 1
                                             : std::min(area.side, std::max(height + 1, next));
            }
            if (width == area.side) {
                break;
            }
        }
    }
    CV_Assert(best.has_value());  // the largest page holds the items
    return std::move(*best);
}

// How many of `items` from `start` on fit one page together: the longest run the packer fits,
// found by doubling the run and then halving the gap. The first item fits alone.
std::size_t longest_run(const std::vector<cv::Size>& items, std::size_t start,
                        const PackingArea& area, PackingHeuristic heuristic) {
    const auto fits = [&](std::size_t count) {
        const std::vector<cv::Size> run(items.begin() + static_cast<std::ptrdiff_t>(start),
                                        items.begin() + static_cast<std::ptrdiff_t>(start + count));
        return pack_into(run, packing_order(run), {area.side, area.side}, heuristic).has_value();
    };
    const std::size_t left = items.size() - start;
    std::size_t fitting = 1;
    std::size_t failing = 0;
    while (fitting < left) {
        const std::size_t count = std::min(2 * fitting, left);
        if (!fits(count)) {
            failing = count;
            break;
        }
        fitting = count;
    }
    while (failing > fitting + 1) {
        const std::size_t middle = fitting + (failing - fitting) / 2;
        (fits(middle) ? fitting : failing) = middle;
    }
    return fitting;
}

PackingArea packing_area(const ConvertConfig& config) {
    return {.padding = config.padding,
            .grow = 2 * config.extrude + config.padding,
            .side = page_side_limit(config) - config.padding,
            .power_of_two = config.power_of_two};
}

std::size_t hash_of(const cv::Mat& pixels) {
    std::size_t hash = std::hash<int>{}(pixels.cols) ^ (std::hash<int>{}(pixels.rows) << 1);
    const std::size_t row_bytes = pixels.cols * pixels.elemSize();
    for (int y = 0; y < pixels.rows; ++y) {
        const std::string_view row(reinterpret_cast<const char*>(pixels.ptr(y)), row_bytes);
        hash = hash * 31 + std::hash<std::string_view>{}(row);
    }
    return hash;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    const std::size_t row_bytes = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) {
            return false;
        }
    }
    return true;
}

// Gives every texel of the BGRA `page` with alpha 0 the colour of the nearest texel with alpha
// above 0 by Euclidean distance (exactly: the separable distance transform of Felzenszwalb and
// Huttenlocher, keeping where each minimum came from), its alpha staying 0. Beside the page it
// holds 2 bytes a texel.
void bleed_colours(cv::Mat& page) {
    const int rows = page.rows;
    const int cols = page.cols;
    // The nearest visible texel's row in each texel's own column: from above, then from below.
    cv::Mat_<TexelIndex> nearest_row(rows, cols);
    std::vector<TexelIndex> seen(cols, NO_TEXEL);
    bool any = false;
    for (int y = 0; y < rows; ++y) {
        const cv::Vec4b* texels = page.ptr<cv::Vec4b>(y);
        TexelIndex* nearest = nearest_row[y];
        for (int x = 0; x < cols; ++x) {
            if (texels[x][3] != 0) {
                seen[x] = static_cast<TexelIndex>(y);
                any = true;
            }
            nearest[x] = seen[x];
        }
    }
    if (!any) {
        return;
    }
    std::fill(seen.begin(), seen.end(), NO_TEXEL);
    for (int y = rows - 1; y >= 0; --y) {
        const cv::Vec4b* texels = page.ptr<cv::Vec4b>(y);
        TexelIndex* nearest = nearest_row[y];
        for (int x = 0; x < cols; ++x) {
            if (texels[x][3] != 0) {
                seen[x] = static_cast<TexelIndex>(y);
            } else if (seen[x] != NO_TEXEL &&
                       (nearest[x] == NO_TEXEL || seen[x] - y < y - nearest[x])) {
                nearest[x] = seen[x];
            }
        }
    }
    // Along each row, the lower envelope of the parabolas (x - q)^2 + (y - row of column q)^2.
    std::vector<int> centres(cols);
    std::vector<double> bounds(cols + 1);
    for (int y = 0; y < rows; ++y) {
        const TexelIndex* nearest = nearest_row[y];
        const auto height_at = [&](int q) {
            const double dy = y - nearest[q];
            return dy * dy + static_cast<double>(q) * q;
        };
        int last = -1;
        for (int q = 0; q < cols; ++q) {
            if (nearest[q] == NO_TEXEL) {
                continue;
            }
            double crossing = -std::numeric_limits<double>::infinity();
            while (last >= 0) {
                crossing = (height_at(q) - height_at(centres[last])) / (2.0 * (q - centres[last]));
                if (crossing > bounds[last]) {
                    break;
                }
                --last;
            }
            if (last < 0) {
                crossing = -std::numeric_limits<double>::infinity();
            }
            centres[++last] = q;
            bounds[last] = crossing;
            bounds[last + 1] = std::numeric_limits<double>::infinity();
        }
        auto* texels = page.ptr<cv::Vec4b>(y);
        for (int x = 0, j = 0; x < cols; ++x) {
            while (bounds[j + 1] < x) {
                ++j;
            }
            if (texels[x][3] == 0) {
                const int q = centres[j];
                const cv::Vec4b& source = page.ptr<cv::Vec4b>(nearest[q])[q];
                texels[x] = {source[0], source[1], source[2], 0};
            }
        }
    }
}

}  // namespace

std::string packed_page_name(const std::string& base_name, int page) {
    return page == 0 ? base_name + ".png" : base_name + "-" + std::to_string(page) + ".png";
}

TrimmedFrame trim_frame(const cv::Mat& frame) {
    CV_Assert(frame.type() == CV_8UC4);
    const std::optional<BBox> box = find_alpha_bbox(frame);
    if (!box) {
        return {cv::Mat(1, 1, CV_8UC4, cv::Scalar::all(0)), {0, 0}};
    }
    return {frame(box->rect()), {box->left, box->top}};
}

int page_side_limit(const ConvertConfig& config) {
    return config.power_of_two
               ? static_cast<int>(std::bit_floor(static_cast<unsigned>(config.max_size)))
               : config.max_size;
}

bool fits_one_page(cv::Size size, const ConvertConfig& config) {
    const PackingArea area = packing_area(config);
    return size.width + area.grow <= area.side && size.height + area.grow <= area.side;
}

RectPacking pack_rects(const std::vector<cv::Size>& sizes, const ConvertConfig& config,
                       PackingHeuristic heuristic) {
    const PackingArea area = packing_area(config);
    std::vector<cv::Size> items;
    items.reserve(sizes.size());
    for (const cv::Size& size : sizes) {
        CV_Assert(size.width > 0 && size.height > 0 && fits_one_page(size, config));
        items.emplace_back(size.width + area.grow, size.height + area.grow);
    }
    RectPacking packing;
    packing.page.resize(sizes.size());
    packing.position.resize(sizes.size());
    const int inset = config.padding + config.extrude;
    for (std::size_t start = 0; start < items.size();) {
        const std::size_t count = longest_run(items, start, area, heuristic);
        const std::vector<cv::Size> run(items.begin() + static_cast<std::ptrdiff_t>(start),
                                        items.begin() + static_cast<std::ptrdiff_t>(start + count));
        const PagePlan plan = smallest_page(run, area, heuristic);
        for (std::size_t i = 0; i < count; ++i) {
            packing.page[start + i] = static_cast<int>(packing.pages.size());
            packing.position[start + i] = plan.at[i] + cv::Point(inset, inset);
        }
        packing.pages.push_back(plan.page);
        start += count;
    }
    return packing;
}

std::vector<std::size_t> first_identical(const std::vector<cv::Mat>& frames) {
    std::vector<std::size_t> first(frames.size());
    std::unordered_multimap<std::size_t, std::size_t> firsts_by_hash;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t hash = hash_of(frames[i]);
        first[i] = i;
        const auto [from, to] = firsts_by_hash.equal_range(hash);
        for (auto it = from; it != to; ++it) {
            if (same_pixels(frames[it->second], frames[i])) {
                first[i] = it->second;
                break;
            }
        }
        if (first[i] == i) {
            firsts_by_hash.emplace(hash, i);
        }
    }
    return first;
}

PackedLayout pack_frames(const std::vector<TrimmedFrame>& frames, cv::Size cell,
                         const ConvertConfig& config) {
    std::vector<cv::Mat> pixels;
    pixels.reserve(frames.size());
    for (const TrimmedFrame& frame : frames) {
        pixels.push_back(frame.pixels);
    }
    const std::vector<std::size_t> first = first_identical(pixels);
    std::vector<std::size_t> rect_of(frames.size());
    std::vector<cv::Size> sizes;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (first[i] != i) {
            rect_of[i] = rect_of[first[i]];
            continue;
        }
        const cv::Size size = pixels[i].size();
        if (!fits_one_page(size, config)) {
            const int grow = 2 * (config.extrude + config.padding);
            const int limit = page_side_limit(config);
            throw BadValueError(
                "Frame " + numbered_png_name(static_cast<long long>(i + 1)) + " is " +
                std::to_string(size.width) + " x " + std::to_string(size.height) +
                " pixels once trimmed and needs " + std::to_string(size.width + grow) + " x " +
                std::to_string(size.height + grow) +
                " with its extrusion and padding, more than a page of at most " +
                std::to_string(limit) + " x " + std::to_string(limit) + " holds" +
                (limit < config.max_size
                     ? " (power-of-two sides within " + std::to_string(config.max_size) + ")"
                     : std::string()) +
                ". Use a larger page size, a smaller sprite size or scale, or less extrusion "
                "or padding.");
        }
        rect_of[i] = sizes.size();
        sizes.push_back(size);
    }
    const RectPacking packing = pack_rects(sizes, config);
    PackedLayout layout{.cell = cell, .pages = packing.pages, .frames = {}};
    layout.frames.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t rect = rect_of[i];
        layout.frames.push_back({.page = packing.page[rect],
                                 .rect = cv::Rect(packing.position[rect], pixels[i].size()),
                                 .offset = frames[i].offset});
    }
    return layout;
}

cv::Mat draw_page(const PackedLayout& layout, int page, const std::vector<TrimmedFrame>& frames,
                  int extrude) {
    CV_Assert(frames.size() == layout.frames.size());
    cv::Mat texels(layout.pages.at(static_cast<std::size_t>(page)), CV_8UC4, cv::Scalar::all(0));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const PackedFrame& frame = layout.frames[i];
        if (frame.page != page) {
            continue;
        }
        cv::Mat target =
            texels(cv::Rect(frame.rect.x - extrude, frame.rect.y - extrude,
                            frame.rect.width + 2 * extrude, frame.rect.height + 2 * extrude));
        const uchar* const data = target.data;
        // Isolated: the trimmed pixels are a view into their frame, whose pixels around them
        // are not the ones to repeat.
        cv::copyMakeBorder(frames[i].pixels, target, extrude, extrude, extrude, extrude,
                           cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
        CV_Assert(target.data == data);  // drawn into the page, not into a new image
    }
    bleed_colours(texels);
    return texels;
}

}  // namespace cliptile
