// Normalization: every body measured, scaled by one factor and placed on the foot line, and the
// frames whose size jumps marked as suspect.
#include "cliptile/normalize.h"

#include <algorithm>
#include <cmath>

#include "cliptile/errors.h"
#include "cliptile/frame_writer.h"
#include "cliptile/memo.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The largest body fills this share of the canvas on its limiting axis.
constexpr double FIT_SHARE = 0.9;
// The foot line lies at this share of the canvas height.
constexpr double FOOT_SHARE = 0.88;

// Bounds of the size ratios to the median within which a frame is not flagged.
constexpr double MAX_HEIGHT_RATIO = 1.35;
constexpr double MIN_HEIGHT_RATIO = 0.65;
constexpr double MAX_WIDTH_RATIO = 1.45;
constexpr double MIN_WIDTH_RATIO = 0.55;
// Size tests need at least this many frames that are not blank.
constexpr std::size_t MIN_FRAMES_FOR_SIZE_TESTS = 3;

// `value` rounded to the nearest integer, halves to even.
int round_half_even(double value) {
    return static_cast<int>(std::nearbyint(value));  // the default rounding mode is to nearest
}

FrameMetrics blank_record(const fs::path& path) {
    FrameMetrics record;
    record.path = path;
    record.is_blank = true;
    record.is_suspect = true;
    record.reason = "空白帧";
    return record;
}

// The element at position size / 2 of the sorted values: the upper middle for an even count.
int median_of(std::vector<int> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Fails with BadValueError when placing needs more than IMAGE_MEMORY_BUDGET: each of the
// `at_once` frames made at the same time holds its canvas and its resized body, which is at most
// `largest_body`.
void check_placing_budget(cv::Size canvas, cv::Size largest_body, int at_once) {
    const double bytes = (static_cast<double>(canvas.area()) + largest_body.area()) * 4 * at_once;
    constexpr double MIB = 1 << 20;
    if (bytes > static_cast<double>(IMAGE_MEMORY_BUDGET)) {
        throw BadValueError("Placing the frames would need " + format_fixed(bytes / MIB, 0) +
                            " MiB (" + std::to_string(at_once) + " frames at once, each a " +
                            std::to_string(canvas.width) + " x " + std::to_string(canvas.height) +
                            " canvas with a body of up to " + std::to_string(largest_body.width) +
                            " x " + std::to_string(largest_body.height) + "), more than the " +
                            format_fixed(IMAGE_MEMORY_BUDGET / MIB, 0) +
                            " MiB allowed. Use a smaller sprite size or scale.");
    }
}

}  // namespace

NormalizedFrames normalize_frames(const FrameList& frame_paths, const fs::path& normalized_dir,
                                  const ConvertConfig& config, const ProgressCallback& progress,
                                  const LogCallback& log, const StageAids& aids,
                                  std::optional<cv::Size> common_body) {
    const int canvas_width = config.sprite_size.width;
    const int canvas_height = config.sprite_size.height;
    if (canvas_width <= 0 || canvas_height <= 0) {
        throw BadValueError("Sprite size must be positive: " + std::to_string(canvas_width) + "x" +
                            std::to_string(canvas_height));
    }
    reset_numbered_pngs(normalized_dir);
    const std::size_t count = frame_paths.size();

    // Measuring: only each frame's body is kept for placing, which is all placing reads.
    NormalizedFrames result;
    result.metrics.reserve(count);
    std::vector<cv::Mat> bodies(count);
    int max_width = 1;
    int max_height = 1;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<FrameMemo::Body> body =
            aids.memo ? aids.memo->take_body(frame_paths[i]) : std::nullopt;
        if (!body) {
            const cv::Mat frame = read_stage_frame(aids, frame_paths[i]);
            body = FrameMemo::Body{.box = find_alpha_bbox(frame), .crop = {}};
            if (body->box) {
                body->crop = crop(frame, *body->box);
            }
        }
        const std::optional<BBox>& box = body->box;
        if (!box) {
            result.metrics.push_back(blank_record(frame_paths[i]));
            continue;
        }
        max_width = std::max(max_width, box->width());
        max_height = std::max(max_height, box->height());
        bodies[i] = std::move(body->crop);
        FrameMetrics& record = result.metrics.emplace_back();
        record.path = frame_paths[i];
        record.bbox = box;
    }

    if (common_body) {
        max_width = std::max(max_width, common_body->width);
        max_height = std::max(max_height, common_body->height);
    }
    const double scale = std::max(0.01, config.scale_percent / 100.0);
    const double fit = std::min({(canvas_width * FIT_SHARE) / max_width,
                                 (canvas_height * FIT_SHARE) / max_height, 1.0}) *
                       scale;
    const int anchor_x = canvas_width / 2;
    const int foot_y = static_cast<int>(canvas_height * FOOT_SHARE);
    check_placing_budget({canvas_width, canvas_height},
                         {std::max(1, round_half_even(max_width * fit)),
                          std::max(1, round_half_even(max_height * fit))},
                         std::max(1, aids.threads));
    log("开始裁剪和锚点归一：画布 " + std::to_string(canvas_width) + "x" +
        std::to_string(canvas_height) + "，缩放 " + std::to_string(config.scale_percent) + "%");

    // Placing: the sizes here, the pixels on the writer's threads.
    result.frames.reserve(count);
    write_frames(aids, [&](FrameWriter& writer) {
        for (std::size_t i = 1; i <= count; ++i) {
            FrameMetrics& record = result.metrics[i - 1];
            cv::Mat body = std::move(bodies[i - 1]);
            cv::Size size;
            cv::Point position;
            if (!body.empty()) {
                size.width = std::max(1, round_half_even(body.cols * fit));
                size.height = std::max(1, round_half_even(body.rows * fit));
                position = {round_half_even(anchor_x - size.width / 2.0), foot_y - size.height};
                record.center_x = anchor_x;
                record.foot_y = foot_y;
                record.width = size.width;
                record.height = size.height;
            }
            const fs::path file = normalized_dir / numbered_png_name(static_cast<long long>(i));
            result.frames.push_back(file);
            writer.add(
                file,
                [body = std::move(body), size, position, canvas_width, canvas_height] {
                    cv::Mat canvas(canvas_height, canvas_width, CV_8UC4, cv::Scalar::all(0));
                    if (!body.empty()) {
                        composite_over(canvas, resize_lanczos(body, size), position);
                    }
                    return canvas;
                },
                [&progress, i, count] { report_item_progress(progress, i, count, "归一化"); });
        }
    });

    _mark_suspects(result.metrics, config.mark_bad_frames);
    log("归一化完成：" + std::to_string(result.frames.size()) + " 张");
    return result;
}

void _mark_suspects(std::vector<FrameMetrics>& metrics, bool enabled) {
    if (!enabled) {
        return;
    }
    std::vector<FrameMetrics*> valid;
    for (FrameMetrics& record : metrics) {
        if (!record.is_blank && record.height > 0) {
            valid.push_back(&record);
        }
    }
    if (valid.size() < MIN_FRAMES_FOR_SIZE_TESTS) {
        return;
    }
    std::vector<int> heights;
    std::vector<int> widths;
    for (const FrameMetrics* record : valid) {
        heights.push_back(record->height);
        widths.push_back(record->width);
    }
    const double median_height = std::max(median_of(heights), 1);
    const double median_width = std::max(median_of(widths), 1);
    for (FrameMetrics* record : valid) {
        const double height_ratio = record->height / median_height;
        const double width_ratio = record->width / median_width;
        if (height_ratio > MAX_HEIGHT_RATIO || height_ratio < MIN_HEIGHT_RATIO) {
            record->is_suspect = true;
            record->reason = "高度突变";
        } else if (width_ratio > MAX_WIDTH_RATIO || width_ratio < MIN_WIDTH_RATIO) {
            record->is_suspect = true;
            record->reason = "宽度突变";
        }
    }
}

}  // namespace cliptile
