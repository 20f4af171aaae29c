// The exports beside the atlas: the engines' atlas texts and the animated WebP preview.
#include "cliptile/exports.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <webp/encode.h>
#include <webp/mux.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "cliptile/errors.h"
#include "cliptile/image.h"
#include "cliptile/stage.h"
#include "cliptile/utils.h"

namespace cliptile {

namespace fs = std::filesystem;

namespace {

// The foot of the sprite: the middle of its cell across, 88 % of the way down (12 % up from the
// bottom), where normalization puts every body's feet.
constexpr double FOOT_X = 0.5;
constexpr double FOOT_FROM_TOP = 0.88;
constexpr const char* FOOT_TOP_LEFT = "{0.5,0.88}";
constexpr const char* FOOT_BOTTOM_LEFT = "{0.5,0.12}";

// The WebP preview of each animation of a character's atlas: "{animation}.webp".
constexpr const char* ANIMATION_WEBP_SUFFIX = ".webp";

// The animations of `atlas`: its own, or one named base_name of every frame at fps.
std::vector<SheetAnimation> animations_of(const AtlasDescription& atlas) {
    if (!atlas.animations.empty()) {
        return atlas.animations;
    }
    return {{.name = atlas.base_name, .frame_count = atlas.frame_count, .fps = atlas.fps}};
}

// Every frame of `atlas` in frame order with its name and its animation in animations_of:
// "0001.png", ... without animations of its own.
std::vector<AnimationFrame> frames_of(const AtlasDescription& atlas) {
    if (!atlas.animations.empty()) {
        return animation_frames(atlas.animations);
    }
    std::vector<AnimationFrame> frames;
    frames.reserve(atlas.frame_count);
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        frames.push_back({numbered_png_name(static_cast<long long>(i + 1)), 0});
    }
    return frames;
}

// The places of a packed atlas are the packer's, so they are checked before they are described.
void check_packed(const PackedLayout& packed, std::size_t frame_count) {
    CV_Assert(packed.frames.size() == frame_count);
    for (const PackedFrame& frame : packed.frames) {
        CV_Assert(frame.page >= 0 && static_cast<std::size_t>(frame.page) < packed.pages.size());
        const cv::Size page = packed.pages[static_cast<std::size_t>(frame.page)];
        CV_Assert(!frame.rect.empty() && (frame.rect & cv::Rect({0, 0}, page)) == frame.rect);
        CV_Assert(frame.offset.x >= 0 && frame.offset.y >= 0 &&
                  frame.offset.x + frame.rect.width <= packed.cell.width &&
                  frame.offset.y + frame.rect.height <= packed.cell.height);
    }
}

int page_count(const AtlasDescription& atlas) {
    return atlas.packed ? static_cast<int>(atlas.packed->pages.size()) : 1;
}

cv::Size page_size(const AtlasDescription& atlas, int page) {
    return atlas.packed ? atlas.packed->pages[static_cast<std::size_t>(page)] : atlas.layout.size();
}

std::string page_file(const AtlasDescription& atlas, int page) {
    return packed_page_name(atlas.base_name, page);
}

cv::Size cell_size(const AtlasDescription& atlas) {
    return atlas.packed ? atlas.packed->cell : atlas.layout.cell;
}

// Where frame `index` lies: of a grid atlas, its whole cell on the one page.
PackedFrame frame_place(const AtlasDescription& atlas, std::size_t index) {
    if (atlas.packed) {
        return atlas.packed->frames[index];
    }
    return {.page = 0, .rect = {atlas.layout.origin(index), atlas.layout.cell}, .offset = {0, 0}};
}

// The frames on `page`, in frame order.
std::vector<std::size_t> frames_on_page(const AtlasDescription& atlas, int page) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        if (frame_place(atlas, i).page == page) {
            indices.push_back(i);
        }
    }
    return indices;
}

// `twice` / 2 in the fewest digits: "3", "-0.5".
std::string halves_text(int twice) {
    std::string text = twice < 0 ? "-" : "";
    text += std::to_string(std::abs(twice) / 2);
    if (twice % 2 != 0) {
        text += ".5";
    }
    return text;
}

// `text` as a relative URL path: every byte but the unreserved ones percent-encoded, so that a
// loader joining it onto the JSON's URL gets the file's own name back.
std::string url_path(std::string_view text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string url;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            url += c;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            url += c;
        } else {
            url += '%';
            url += HEX[byte >> 4];
            url += HEX[byte & 0xF];
        }
    }
    return url;
}

std::string xml_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A string literal of Godot's text resources.
std::string godot_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

void check_utf8(const std::string& base_name) {
    try {
        (void)nlohmann::json(base_name).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        throw BadValueError("The sprite sheet's name is not valid UTF-8: " + base_name);
    }
}

void check_atlas(const AtlasDescription& atlas) {
    check_utf8(atlas.base_name);
    if (!atlas.animations.empty()) {
        check_animations(atlas.animations, atlas.frame_count);
    }
    if (atlas.packed) {
        check_packed(*atlas.packed, atlas.frame_count);
    }
}

void check_page(const AtlasDescription& atlas, int page) {
    check_atlas(atlas);
    CV_Assert(page >= 0 && page < page_count(atlas));
}

using OrderedJson = nlohmann::ordered_json;

// Frame `index`, named `name` and lasting `milliseconds`, as the JSON hash (with "anchor" for
// PixiJS) or, with `filename`, as an entry of Phaser's multi-atlas lists it.
OrderedJson frame_json(const AtlasDescription& atlas, std::size_t index, const std::string& name,
                       int milliseconds, bool filename) {
    const PackedFrame place = frame_place(atlas, index);
    const cv::Size cell = cell_size(atlas);
    OrderedJson entry = OrderedJson::object();
    if (filename) {
        entry["filename"] = name;
    }
    entry["frame"] = {{"x", place.rect.x},
                      {"y", place.rect.y},
                      {"w", place.rect.width},
                      {"h", place.rect.height}};
    entry["rotated"] = false;
    entry["trimmed"] = atlas.packed.has_value();
    entry["spriteSourceSize"] = {{"x", place.offset.x},
                                 {"y", place.offset.y},
                                 {"w", place.rect.width},
                                 {"h", place.rect.height}};
    entry["sourceSize"] = {{"w", cell.width}, {"h", cell.height}};
    entry["duration"] = milliseconds;
    entry["pivot"] = {{"x", FOOT_X}, {"y", FOOT_FROM_TOP}};
    if (!filename) {
        entry["anchor"] = {{"x", FOOT_X}, {"y", FOOT_FROM_TOP}};
    }
    return entry;
}

}  // namespace

std::string export_file_name(ExportFormat format, const std::string& base_name) {
    switch (format) {
        case ExportFormat::frames_json:
            return base_name + ".frames.json";
        case ExportFormat::plist:
            return base_name + ".plist";
        case ExportFormat::godot:
            return base_name + ".tres";
        case ExportFormat::webp:
            return "preview.webp";
    }
    return base_name;
}

std::string export_page_file_name(ExportFormat format, const std::string& base_name, int page) {
    if (format != ExportFormat::frames_json && format != ExportFormat::plist) {
        return export_file_name(format, base_name);
    }
    std::string stem = packed_page_name(base_name, page);
    stem.resize(stem.size() - std::string_view(".png").size());
    return export_file_name(format, stem);
}

std::string multiatlas_file_name(const std::string& base_name) {
    return base_name + ".multiatlas.json";
}

std::string frames_json_text(const AtlasDescription& atlas) {
    return frames_json_page_text(atlas, 0);
}

std::string frames_json_page_text(const AtlasDescription& atlas, int page) {
    check_page(atlas, page);
    const std::vector<SheetAnimation> animations = animations_of(atlas);
    const std::vector<AnimationFrame> named = frames_of(atlas);
    const std::vector<std::size_t> on_page = frames_on_page(atlas, page);
    OrderedJson frames = OrderedJson::object();
    for (const std::size_t i : on_page) {
        const SheetAnimation& animation = animations[named[i].animation];
        frames[named[i].name] =
            frame_json(atlas, i, named[i].name, frame_milliseconds(animation.fps), false);
    }
    // Each animation with its frames on this page: PixiJS finds an animation's frames in the sheet
    // that lists it only. An atlas's one animation is listed even without frames here.
    OrderedJson listed = OrderedJson::object();
    for (std::size_t a = 0; a < animations.size(); ++a) {
        OrderedJson names = OrderedJson::array();
        for (const std::size_t i : on_page) {
            if (named[i].animation == a) {
                names.push_back(named[i].name);
            }
        }
        if (!names.empty() || atlas.animations.empty()) {
            listed[animations[a].name] = std::move(names);
        }
    }
    const cv::Size size = page_size(atlas, page);
    OrderedJson meta = {
        {"image", url_path(page_file(atlas, page))},
        {"size", {{"w", size.width}, {"h", size.height}}},
        {"format", "RGBA8888"},
        {"scale", "1"},
    };
    if (page_count(atlas) > 1) {
        OrderedJson others = OrderedJson::array();
        for (int other = 0; other < page_count(atlas); ++other) {
            if (other != page) {
                others.push_back(url_path(
                    export_page_file_name(ExportFormat::frames_json, atlas.base_name, other)));
            }
        }
        meta["related_multi_packs"] = std::move(others);
    }
    const OrderedJson description = {
        {"frames", std::move(frames)},
        {"animations", std::move(listed)},
        {"meta", std::move(meta)},
    };
    return description.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
}

std::string multiatlas_text(const AtlasDescription& atlas) {
    check_atlas(atlas);
    const std::vector<SheetAnimation> animations = animations_of(atlas);
    const std::vector<AnimationFrame> named = frames_of(atlas);
    OrderedJson textures = OrderedJson::array();
    for (int page = 0; page < page_count(atlas); ++page) {
        OrderedJson frames = OrderedJson::array();
        for (const std::size_t i : frames_on_page(atlas, page)) {
            const int milliseconds = frame_milliseconds(animations[named[i].animation].fps);
            frames.push_back(frame_json(atlas, i, named[i].name, milliseconds, true));
        }
        const cv::Size size = page_size(atlas, page);
        textures.push_back({
            {"image", url_path(page_file(atlas, page))},
            {"format", "RGBA8888"},
            {"size", {{"w", size.width}, {"h", size.height}}},
            {"scale", 1},
            {"frames", std::move(frames)},
        });
    }
    const OrderedJson description = {{"textures", std::move(textures)}};
    return description.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
}

std::string plist_text(const AtlasDescription& atlas) {
    return plist_page_text(atlas, 0);
}

std::string plist_page_text(const AtlasDescription& atlas, int page) {
    check_page(atlas, page);
    const std::vector<AnimationFrame> named = frames_of(atlas);
    const cv::Size cell_pixels = cell_size(atlas);
    std::ostringstream cell_text;
    cell_text << '{' << cell_pixels.width << ',' << cell_pixels.height << '}';
    const std::string cell = cell_text.str();
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>frames</key>\n"
           "    <dict>\n";
    for (const std::size_t i : frames_on_page(atlas, page)) {
        const PackedFrame place = frame_place(atlas, i);
        const cv::Rect rect = place.rect;
        // cocos2d-x puts the rectangle's bottom left at spriteOffset + (cell - size) / 2 from the
        // cell's bottom left, y up, so the offset is exact only in halves of a pixel.
        const int twice_x = 2 * place.offset.x + rect.width - cell_pixels.width;
        const int twice_y = cell_pixels.height - 2 * place.offset.y - rect.height;
        out << "        <key>" << xml_escaped(named[i].name) << "</key>\n"
            << "        <dict>\n"
            << "            <key>aliases</key>\n"
            << "            <array/>\n"
            << "            <key>anchor</key>\n"
            << "            <string>" << FOOT_BOTTOM_LEFT << "</string>\n"
            << "            <key>spriteOffset</key>\n"
            << "            <string>{" << halves_text(twice_x) << "," << halves_text(twice_y)
            << "}</string>\n"
            << "            <key>spriteSize</key>\n"
            << "            <string>{" << rect.width << "," << rect.height << "}</string>\n"
            << "            <key>spriteSourceSize</key>\n"
            << "            <string>" << cell << "</string>\n"
            << "            <key>textureRect</key>\n"
            << "            <string>{{" << rect.x << "," << rect.y << "},{" << rect.width << ","
            << rect.height << "}}</string>\n"
            << "            <key>textureRotated</key>\n"
            << "            <false/>\n"
            << "        </dict>\n";
    }
    const cv::Size size = page_size(atlas, page);
    const std::string file = xml_escaped(page_file(atlas, page));
    out << "    </dict>\n"
           "    <key>metadata</key>\n"
           "    <dict>\n"
           "        <key>format</key>\n"
           "        <integer>3</integer>\n"
           "        <key>pixelFormat</key>\n"
           "        <string>RGBA8888</string>\n"
           "        <key>premultiplyAlpha</key>\n"
           "        <false/>\n"
           "        <key>realTextureFileName</key>\n"
        << "        <string>" << file << "</string>\n"
        << "        <key>size</key>\n"
        << "        <string>{" << size.width << "," << size.height << "}</string>\n"
        << "        <key>textureFileName</key>\n"
        << "        <string>" << file << "</string>\n"
        << "    </dict>\n"
           "</dict>\n"
           "</plist>\n";
    return out.str();
}

std::string godot_text(const AtlasDescription& atlas) {
    check_atlas(atlas);
    const int pages = page_count(atlas);
    const cv::Size cell = cell_size(atlas);
    std::ostringstream out;
    // The resource itself, the pages and one sub-resource per frame.
    out << "[gd_resource type=\"SpriteFrames\" load_steps="
        << atlas.frame_count + static_cast<std::size_t>(pages) + 1 << " format=3]\n\n";
    for (int page = 0; page < pages; ++page) {
        out << "[ext_resource type=\"Texture2D\" path=" << godot_string(page_file(atlas, page))
            << " id=\"" << page + 1 << "_atlas\"]\n";
    }
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        const PackedFrame place = frame_place(atlas, i);
        const cv::Rect rect = place.rect;
        out << "\n[sub_resource type=\"AtlasTexture\" id=\"AtlasTexture_" << i + 1 << "\"]\n"
            << "atlas = ExtResource(\"" << place.page + 1 << "_atlas\")\n"
            << "region = Rect2(" << rect.x << ", " << rect.y << ", " << rect.width << ", "
            << rect.height << ")\n";
        if (atlas.packed) {
            // Godot draws the region at the margin's position within a texture as large as the
            // region and the margin's size together.
            out << "margin = Rect2(" << place.offset.x << ", " << place.offset.y << ", "
                << cell.width - rect.width << ", " << cell.height - rect.height << ")\n";
        }
    }
    // Each animation plays its own frames, one after the other, at its own rate.
    out << "\n[resource]\nanimations = [";
    std::size_t first = 0;
    const std::vector<SheetAnimation> animations = animations_of(atlas);
    for (std::size_t a = 0; a < animations.size(); ++a) {
        const SheetAnimation& animation = animations[a];
        out << (a == 0 ? "{\n" : ", {\n") << "\"frames\": [";
        for (std::size_t i = first; i < first + animation.frame_count; ++i) {
            out << (i == first ? "{\n" : ", {\n") << "\"duration\": 1.0,\n"
                << "\"texture\": SubResource(\"AtlasTexture_" << i + 1 << "\")\n}";
        }
        first += animation.frame_count;
        out << "],\n\"loop\": true,\n\"name\": &" << godot_string(animation.name) << ",\n"
            << "\"speed\": " << std::max(animation.fps, 1) << ".0\n}";
    }
    out << "]\n";
    return out.str();
}

void write_webp(const fs::path& path, const std::vector<cv::Mat>& frames, int frame_ms,
                const std::stop_token& stop) {
    if (frames.empty()) {
        throw BadValueError("An animated WebP needs at least one frame.");
    }
    const cv::Size size = frames.front().size();
    WebPAnimEncoderOptions options;
    WebPConfig config;
    if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
        throw RuntimeFailure("The WebP encoder does not match its headers.");
    }
    options.anim_params.loop_count = 0;
    options.anim_params.bgcolor = 0x00000000;  // transparent
    config.lossless = 1;
    config.exact = 1;
    const std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(
        WebPAnimEncoderNew(size.width, size.height, &options), WebPAnimEncoderDelete);
    if (!encoder) {
        throw RuntimeFailure("The WebP encoder cannot be started for " + path.string());
    }
    int timestamp = 0;
    for (const cv::Mat& frame : frames) {
        check_stop(stop);
        CV_Assert(frame.type() == CV_8UC4 && frame.size() == size);
        cv::Mat rgba;
        cv::cvtColor(frame, rgba, cv::COLOR_BGRA2RGBA);
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = size.width;
        picture.height = size.height;
        const bool imported =
            WebPPictureImportRGBA(&picture, rgba.data, static_cast<int>(rgba.step)) != 0;
        const bool added =
            imported && WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config) != 0;
        WebPPictureFree(&picture);
        if (!added) {
            throw RuntimeFailure("The WebP encoder failed on " + path.string() + ": " +
                                 WebPAnimEncoderGetError(encoder.get()));
        }
        timestamp += frame_ms;
    }
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) ||
        !WebPAnimEncoderAssemble(encoder.get(), &data)) {
        throw RuntimeFailure("The WebP encoder failed on " + path.string() + ": " +
                             WebPAnimEncoderGetError(encoder.get()));
    }
    const std::unique_ptr<WebPData, void (*)(WebPData*)> owned(&data, WebPDataClear);
    replace_file(path, std::string_view(reinterpret_cast<const char*>(data.bytes), data.size),
                 "cannot write the WebP preview");
}

std::vector<ExportFile> write_exports(const std::vector<ExportFormat>& formats,
                                      const fs::path& sprite_dir, const AtlasDescription& atlas,
                                      const std::vector<cv::Mat>& frames,
                                      const std::stop_token& stop) {
    std::vector<ExportFile> written;
    for (const ExportFormat format : EXPORT_FORMATS) {
        if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
            continue;
        }
        const auto write = [&](const std::string& name, const std::string& text,
                               const char* failure) {
            check_stop(stop);
            const fs::path file = sprite_dir / name;
            replace_file(file, text, failure);
            written.push_back({format, file});
        };
        const std::string& base = atlas.base_name;
        switch (format) {
            case ExportFormat::frames_json:
                for (int page = 0; page < page_count(atlas); ++page) {
                    write(export_page_file_name(format, base, page),
                          frames_json_page_text(atlas, page), "cannot write the atlas for engines");
                }
                if (atlas.packed) {
                    write(multiatlas_file_name(base), multiatlas_text(atlas),
                          "cannot write the atlas for engines");
                }
                break;
            case ExportFormat::plist:
                for (int page = 0; page < page_count(atlas); ++page) {
                    write(export_page_file_name(format, base, page), plist_page_text(atlas, page),
                          "cannot write the property list");
                }
                break;
            case ExportFormat::godot:
                write(export_file_name(format, base), godot_text(atlas),
                      "cannot write the Godot resource");
                break;
            case ExportFormat::webp: {
                if (atlas.animations.empty()) {
                    check_stop(stop);
                    const fs::path file = sprite_dir / export_file_name(format, base);
                    write_webp(file, frames, frame_milliseconds(atlas.fps), stop);
                    written.push_back({format, file});
                    break;
                }
                // One preview per animation of its own frames, but none of an empty one.
                check_animations(atlas.animations, atlas.frame_count);
                CV_Assert(frames.size() == atlas.frame_count);
                auto begin = frames.begin();
                for (const SheetAnimation& animation : atlas.animations) {
                    const auto end = begin + static_cast<std::ptrdiff_t>(animation.frame_count);
                    if (animation.frame_count > 0) {
                        check_stop(stop);
                        const fs::path file = sprite_dir / (animation.name + ANIMATION_WEBP_SUFFIX);
                        write_webp(file, {begin, end}, frame_milliseconds(animation.fps), stop);
                        written.push_back({format, file});
                    }
                    begin = end;
                }
                break;
            }
        }
    }
    return written;
}

}  // namespace cliptile
