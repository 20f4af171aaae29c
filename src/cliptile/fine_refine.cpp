// The fine keyer, part 5 of 5 (fine_refine.h): the guided filter over the changed blocks, the
// speck and hole search, the colour's unmixing and the 8-bit result.
#include "cliptile/fine_refine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace cliptile::fine {

namespace {

// The alpha, 0..1, above which a pixel rounds to more than 0 in 8 bits, and below which to less
// than 255.
constexpr float ROUNDS_ABOVE_ZERO = 0.5F / 255.0F;
constexpr float ROUNDS_BELOW_FULL = 254.5F / 255.0F;

// refine_with_guide with square windows of radius `Radius`, cut at the planes' edge. The pixels of
// the changed blocks take new values; their windows reach into the fitted blocks, whose alpha and
// brightness are read too.
template <int Radius>
void guided_filter(EdgePlanes& edges) {
    static_assert(Radius >= 1 && 2 * Radius <= BLOCK);
    const cv::Mat& guide = edges.guide;
    cv::Mat& alpha = edges.alpha;
    const cv::Size size = alpha.size();
    cv::Mat slope(size, CV_32F);
    cv::Mat offset(size, CV_32F);
    // Calls add(row, column) for every pixel of the window round (x, y) and returns how many it
    // holds: a fixed square inside the planes, cut at their edge.
    const auto each_in_window = [&](int x, int y, auto&& add) {
        if (x >= Radius && y >= Radius && x + Radius < size.width && y + Radius < size.height) {
            for (int v = y - Radius; v <= y + Radius; ++v) {
                for (int u = x - Radius; u <= x + Radius; ++u) {
                    add(v, u);
                }
            }
            return static_cast<float>((2 * Radius + 1) * (2 * Radius + 1));
        }
        const int left = std::max(x - Radius, 0);
        const int right = std::min(x + Radius, size.width - 1);
        const int top = std::max(y - Radius, 0);
        const int bottom = std::min(y + Radius, size.height - 1);
        for (int v = top; v <= bottom; ++v) {
            for (int u = left; u <= right; ++u) {
                add(v, u);
            }
        }
        return static_cast<float>((right - left + 1) * (bottom - top + 1));
    };
    // Beyond the changed blocks every window lies in sure blocks of one kind and fits its
    // constant alpha exactly.
    for_each_pixel_in(edges.local_fitted & ~edges.local_changed, edges.grid, [&](int x, int y) {
        slope.at<float>(y, x) = 0.0F;
        offset.at<float>(y, x) = alpha.at<float>(y, x);
    });
    for_each_pixel_in(edges.local_changed, edges.grid, [&](int x, int y) {
        float sum_guide = 0;
        float sum_alpha = 0;
        float sum_product = 0;
        float sum_square = 0;
        const float count = each_in_window(x, y, [&](int v, int u) {
            const float g = guide.ptr<float>(v)[u];
            const float a = alpha.ptr<float>(v)[u];
            sum_guide += g;
            sum_alpha += a;
            sum_product += g * a;
            sum_square += g * g;
        });
        const float mean_guide = sum_guide / count;
        const float mean_alpha = sum_alpha / count;
        const float variance = sum_square / count - mean_guide * mean_guide;
        const float covariance = sum_product / count - mean_guide * mean_alpha;
        const float a = covariance / (variance + static_cast<float>(GUIDE_EPSILON));
        slope.at<float>(y, x) = a;
        offset.at<float>(y, x) = mean_alpha - a * mean_guide;
    });
    for_each_pixel_in(edges.local_changed, edges.grid, [&](int x, int y) {
        float sum_slope = 0;
        float sum_offset = 0;
        const float count = each_in_window(x, y, [&](int v, int u) {
            sum_slope += slope.ptr<float>(v)[u];
            sum_offset += offset.ptr<float>(v)[u];
        });
        // The fits read alpha no more, so the result goes straight into it.
        alpha.at<float>(y, x) = sum_slope / count * guide.at<float>(y, x) + sum_offset / count;
    });
}

// The mean of each changed pixel's alpha and of alpha one pixel each way along the edge there:
// across the gradient of alpha (3 x 3 Sobel), sampled bilinearly, from the alpha as the guided
// filter left it. Both samples lie within the pixel's 3 x 3 neighbourhood. Where alpha is flat
// the pixel keeps its value.
void smooth_along_edges(EdgePlanes& edges) {
    cv::Mat& alpha = edges.alpha;
    const int width = alpha.cols;
    const int height = alpha.rows;
    // The new values, in the order the pixels are visited, written once all are worked out.
    std::vector<float> smoothed;
    const auto each_changed = [&](auto&& visit) {
        for_each_pixel_in(edges.local_changed, edges.grid, visit);
    };
    each_changed([&](int x, int y) {
        // The neighbourhood, n[row][column] for rows y - 1 .. y + 1, cut at the planes' edge.
        float n[3][3];
        for (int v = 0; v < 3; ++v) {
            const float* row = alpha.ptr<float>(std::clamp(y + v - 1, 0, height - 1));
            n[v][0] = row[std::max(x - 1, 0)];
            n[v][1] = row[x];
            n[v][2] = row[std::min(x + 1, width - 1)];
        }
        const float gradient_x = n[0][2] + 2 * n[1][2] + n[2][2] - n[0][0] - 2 * n[1][0] - n[2][0];
        const float gradient_y = n[2][0] + 2 * n[2][1] + n[2][2] - n[0][0] - 2 * n[0][1] - n[0][2];
        const float square = gradient_x * gradient_x + gradient_y * gradient_y;
        if (square <= 0.0F) {
            smoothed.push_back(n[1][1]);
            return;
        }
        const float length = std::sqrt(square);
        // One pixel along the edge, and the bilinear value there: the quarter of the
        // neighbourhood it falls in, by the signs of the step.
        const float along_x = -gradient_y / length;
        const float along_y = gradient_x / length;
        const auto sample = [&](float step_x, float step_y) {
            const int column = step_x < 0 ? 0 : 1;
            const int row = step_y < 0 ? 0 : 1;
            const float across = step_x - static_cast<float>(column - 1);
            const float down = step_y - static_cast<float>(row - 1);
            const float upper = (1 - across) * n[row][column] + across * n[row][column + 1];
            const float lower = (1 - across) * n[row + 1][column] + across * n[row + 1][column + 1];
            return (1 - down) * upper + down * lower;
        };
        smoothed.push_back((sample(-along_x, -along_y) + n[1][1] + sample(along_x, along_y)) /
                           3.0F);
    });
    auto next = smoothed.begin();
    each_changed([&](int x, int y) { alpha.ptr<float>(y)[x] = *next++; });
}

// Sets the regions of `part` (a view of the alpha plane) whose pixels `inside` takes in to
// `value` where they do not touch the part's border and hold fewer than `smallest` pixels
// (regions of 8-connected pixels). Each region is searched from a pixel of `seeds` (CV_8U per
// block of `part_grid`, the grid over the part) and only until it is known to be kept: it
// reaches `smallest` pixels, the border or a region kept already. When every region that holds a
// pixel outside the seeds' blocks is kept anyway, only those need to be searched from; otherwise
// `everywhere` has every pixel searched from.
template <typename Inside>
void remove_small_regions(cv::Mat& part, const cv::Mat& seeds, const BlockGrid& part_grid,
                          bool everywhere, int smallest, float value, Inside inside) {
    enum : uchar { UNSEEN, SEARCHED, KEPT, REMOVED };
    cv::Mat state(part.size(), CV_8U, cv::Scalar(UNSEEN));
    std::vector<cv::Point> region;
    const auto search = [&](int x, int y) {
        uchar& own = state.at<uchar>(y, x);
        if (own != UNSEEN || !inside(part.at<float>(y, x))) {
            return;
        }
        // Beside a pixel of a region kept already, it is of that region.
        if ((x > 0 && state.at<uchar>(y, x - 1) == KEPT) ||
            (y > 0 && state.at<uchar>(y - 1, x) == KEPT)) {
            own = KEPT;
            return;
        }
        region.assign(1, {x, y});
        state.at<uchar>(y, x) = SEARCHED;
        bool kept = false;
        for (std::size_t next = 0; next < region.size() && !kept; ++next) {
            const cv::Point at = region[next];
            if (at.x == 0 || at.y == 0 || at.x + 1 == part.cols || at.y + 1 == part.rows) {
                kept = true;
                break;
            }
            for (int v = at.y - 1; v <= at.y + 1 && !kept; ++v) {
                uchar* seen = state.ptr<uchar>(v);
                const float* alpha = part.ptr<float>(v);
                for (int u = at.x - 1; u <= at.x + 1; ++u) {
                    if (seen[u] == KEPT) {  // the region kept from another pixel of it
                        kept = true;
                        break;
                    }
                    if (seen[u] == UNSEEN && inside(alpha[u])) {
                        seen[u] = SEARCHED;
                        region.push_back({u, v});
                        if (static_cast<int>(region.size()) >= smallest) {
                            kept = true;
                            break;
                        }
                    }
                }
            }
        }
        for (const cv::Point& at : region) {
            state.at<uchar>(at) = kept ? KEPT : REMOVED;
            if (!kept) {
                part.at<float>(at) = value;
            }
        }
    };
    if (everywhere) {
        for (int y = 0; y < part.rows; ++y) {
            for (int x = 0; x < part.cols; ++x) {
                search(x, y);
            }
        }
    } else {
        for_each_pixel_in(seeds, part_grid, search);
    }
}

// Takes the screen's part out of the colour of a pixel that is a mixture of the foreground, with
// share `alpha` (above 0), and the screen `screen` (BGR): the foreground's colour
// screen + (pixel - screen) / alpha, shortened to stay within 0..255, so that a soft edge keeps
// the foreground's colour instead of a tint of the screen. It divides by UNMIX_MIN_ALPHA at most,
// and whatever of the screen's strongest channel (`key`) is left above the other two is cut to
// the larger of them.
void unmix(uchar* bgr, const cv::Vec3f& screen, float alpha, int key) {
    // The step away from the screen is lengthened by 1 / alpha, but no further than keeps every
    // channel within 0..255, so that the colour keeps its hue where alpha came out too small.
    float stretch = 1.0F / std::max(alpha, UNMIX_MIN_ALPHA);
    for (int c = 0; c < 3; ++c) {
        const float step = static_cast<float>(bgr[c]) - screen[c];
        if (step > 0) {
            stretch = std::min(stretch, (255.0F - screen[c]) / step);
        } else if (step < 0) {
            stretch = std::min(stretch, -screen[c] / step);
        }
    }
    stretch = std::max(stretch, 1.0F);
    float colour[3];
    for (int c = 0; c < 3; ++c) {
        colour[c] = std::clamp(screen[c] + (static_cast<float>(bgr[c]) - screen[c]) * stretch, 0.0F,
                               255.0F);
    }
    colour[key] = std::min(colour[key], std::max(colour[(key + 1) % 3], colour[(key + 2) % 3]));
    for (int c = 0; c < 3; ++c) {
        bgr[c] = static_cast<uchar>(colour[c] + 0.5F);  // rounds
    }
}

// How much brightness weighs at the edge at the blocks' place `place`, where the screen is
// `screen`: as it does in the mixtures against the foreground nearby, and fully where no
// foreground lies near (fine_mixture.h).
float edge_brightness(const FrameModels& frame, const Sampler::Place& place,
                      const cv::Vec3f& screen) {
    const std::optional<cv::Vec3f> fore = foreground_near(frame, place);
    return fore ? brightness_weight(screen, *fore) : 1.0F;
}

// The range of alpha (largest less least, CV_32F) over the blocks within PLATEAU_REACH of each
// block of the planes. Beyond the changed blocks a block holds one value.
cv::Mat alpha_ranges(const EdgePlanes& edges) {
    const BlockGrid& grid = edges.grid;
    cv::Mat least(grid.blocks, CV_32F);
    cv::Mat largest(grid.blocks, CV_32F);
    for_each_block(grid.blocks.height, grid.pixels.height, [&](int block_y, int top, int bottom) {
        const uchar* changed = edges.local_changed.ptr<uchar>(block_y);
        float* low = least.ptr<float>(block_y);
        float* high = largest.ptr<float>(block_y);
        for_each_block(grid.blocks.width, grid.pixels.width, [&](int block_x, int left, int right) {
            if (!changed[block_x]) {
                low[block_x] = high[block_x] = edges.alpha.ptr<float>(top)[left];
                return;
            }
            float lo = edges.alpha.ptr<float>(top)[left];
            float hi = lo;
            for (int y = top; y < bottom; ++y) {
                const float* row = edges.alpha.ptr<float>(y);
                for (int x = left; x < right; ++x) {
                    lo = std::min(lo, row[x]);
                    hi = std::max(hi, row[x]);
                }
            }
            low[block_x] = lo;
            high[block_x] = hi;
        });
    });
    const cv::Mat reach = cv::getStructuringElement(
        cv::MORPH_RECT, cv::Size(2 * PLATEAU_REACH + 1, 2 * PLATEAU_REACH + 1));
    cv::erode(least, least, reach);
    cv::dilate(largest, largest, reach);
    return largest - least;
}

}  // namespace

void refine_with_guide(EdgePlanes& edges, int feather) {
    if (feather <= 0 || edges.area.empty()) {
        return;
    }
    if (feather <= SMALL_WINDOW_FEATHER) {
        guided_filter<1>(edges);
    } else {
        guided_filter<BLOCK / 2>(edges);
    }
    smooth_along_edges(edges);
    edges.steepened = true;
}

void remove_specks_and_holes(EdgePlanes& edges, int edge_fix) {
    if (edge_fix <= 0 || edges.area.empty()) {
        return;
    }
    const int smallest = (2 * edge_fix + 1) * (2 * edge_fix + 1);
    const BlockGrid& grid = edges.grid;
    // Outside the changed blocks every block holds one value (0 or 1) in all its pixels, so a
    // region with a pixel there holds the whole block: when no block is smaller than `smallest`,
    // such a region is kept, and only the changed blocks' pixels need searching from.
    const bool everywhere =
        smallest > BLOCK * BLOCK || grid.pixels.width < BLOCK || grid.pixels.height < BLOCK;
    cv::Mat groups;
    cv::Mat group_stats;
    cv::Mat centres;
    const int group_count = cv::connectedComponentsWithStats(edges.local_changed, groups,
                                                             group_stats, centres, 8, CV_32S);
    for (int group = 1; group < group_count; ++group) {
        const cv::Rect blocks(group_stats.at<int>(group, cv::CC_STAT_LEFT),
                              group_stats.at<int>(group, cv::CC_STAT_TOP),
                              group_stats.at<int>(group, cv::CC_STAT_WIDTH),
                              group_stats.at<int>(group, cv::CC_STAT_HEIGHT));
        // The group's blocks and one more each way, within the planes.
        const cv::Rect around =
            cv::Rect(blocks.x - 1, blocks.y - 1, blocks.width + 2, blocks.height + 2) &
            cv::Rect(cv::Point(0, 0), grid.blocks);
        cv::Mat part = edges.alpha(grid.pixels_of(around));
        const cv::Mat seeds = edges.local_changed(around);
        const BlockGrid part_grid = grid.part(around);
        remove_small_regions(part, seeds, part_grid, everywhere, smallest, 0.0F,
                             [](float alpha) { return alpha > ROUNDS_ABOVE_ZERO; });
        remove_small_regions(part, seeds, part_grid, everywhere, smallest, 1.0F,
                             [](float alpha) { return alpha < ROUNDS_BELOW_FULL; });
    }
}

cv::Mat compose(const cv::Mat& image, const FrameModels& frame, const EdgePlanes& edges) {
    const BlockGrid& grid = frame.grid;
    const cv::Vec3f& screen_bgr = frame.screen_bgr;
    const int key = static_cast<int>(std::max_element(screen_bgr.val, screen_bgr.val + 3) -
                                     screen_bgr.val);  // the screen's strongest channel
    const Sampler at_blocks(grid.pixels, grid.blocks);
    const cv::Rect area = edges.area;
    cv::Mat result(grid.pixels, CV_8UC4);
    const cv::Mat cleared = frame.sort.sure_screen & ~edges.changed;
    // Where the planes are steepened, the range of alpha round each of their blocks.
    cv::Mat ranges;
    std::optional<Sampler> at_local_blocks;
    if (edges.steepened) {
        ranges = alpha_ranges(edges);
        at_local_blocks.emplace(edges.grid.pixels, edges.grid.blocks);
    }
    for (int y = 0; y < grid.pixels.height; ++y) {
        const int block_y = grid.block_y(y);
        const uchar* clear_row = cleared.ptr<uchar>(block_y);
        const uchar* changed_row = edges.changed.ptr<uchar>(block_y);
        // The row of the planes, when the frame's row lies in their rectangle.
        const float* computed =
            y >= area.y && y < area.br().y ? edges.alpha.ptr<float>(y - area.y) : nullptr;
        uchar* out = result.ptr<uchar>(y);
        std::memcpy(out, image.ptr<uchar>(y), static_cast<std::size_t>(grid.pixels.width) * 4);
        for_each_block(grid.blocks.width, grid.pixels.width, [&](int block, int left, int right) {
            if (clear_row[block]) {
                for (int x = left; x < right; ++x) {
                    std::uint32_t pixel;  // B, G, R, A from the lowest byte
                    std::memcpy(&pixel, out + 4 * x, 4);
                    pixel &= 0x00FFFFFFU;
                    std::memcpy(out + 4 * x, &pixel, 4);
                }
            } else if (changed_row[block]) {
                for (int x = left; x < right; ++x) {
                    const float share = std::clamp(computed[x - area.x], 0.0F, 1.0F);
                    if (share <= 0.0F) {
                        out[4 * x + 3] = 0;
                        continue;
                    }
                    if (share >= 1.0F) {
                        continue;  // opaque: it keeps its own alpha and colour
                    }
                    const Sampler::Place place = at_blocks.place(x, y);
                    const cv::Vec3f screen = place.sample<cv::Vec3f>(frame.screen.blocks);
                    const float shown =
                        edges.steepened ? shown_alpha(share, edge_brightness(frame, place, screen),
                                                      at_local_blocks->place(x - area.x, y - area.y)
                                                          .sample<float>(ranges))
                                        : share;
                    const auto value = static_cast<uchar>(shown * 255.0F + 0.5F);  // rounds
                    if (value > 0 && share < ROUNDS_BELOW_FULL) {
                        unmix(out + 4 * x, screen, share, key);
                    }
                    out[4 * x + 3] = std::min(out[4 * x + 3], value);
                }
            }
        });
    }
    return result;
}

}  // namespace cliptile::fine
