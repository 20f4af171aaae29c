// The exports beside the atlas: the engines' atlas texts and the animated WebP preview.
#include "cliptile/exports.h"

#include <algorithm>
#include <cstdint>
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

std::string frame_name(std::size_t index) {
    return numbered_png_name(static_cast<long long>(index + 1));
}

std::string atlas_file(const AtlasDescription& atlas) {
    return atlas.base_name + ".png";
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

std::string frames_json_text(const AtlasDescription& atlas) {
    using Json = nlohmann::ordered_json;
    check_utf8(atlas.base_name);
    const int width = atlas.layout.cell.width;
    const int height = atlas.layout.cell.height;
    Json frames = Json::object();
    Json names = Json::array();
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        const cv::Point origin = atlas.layout.origin(i);
        const std::string name = frame_name(i);
        frames[name] = {
            {"frame", {{"x", origin.x}, {"y", origin.y}, {"w", width}, {"h", height}}},
            {"rotated", false},
            {"trimmed", false},
            {"spriteSourceSize", {{"x", 0}, {"y", 0}, {"w", width}, {"h", height}}},
            {"sourceSize", {{"w", width}, {"h", height}}},
            {"duration", frame_milliseconds(atlas.fps)},
            {"pivot", {{"x", FOOT_X}, {"y", FOOT_FROM_TOP}}},
            {"anchor", {{"x", FOOT_X}, {"y", FOOT_FROM_TOP}}},
        };
        names.push_back(name);
    }
    const cv::Size size = atlas.layout.size();
    const Json description = {
        {"frames", std::move(frames)},
        {"animations", {{atlas.base_name, std::move(names)}}},
        {"meta",
         {
             {"image", url_path(atlas_file(atlas))},
             {"size", {{"w", size.width}, {"h", size.height}}},
             {"format", "RGBA8888"},
             {"scale", "1"},
         }},
    };
    return description.dump(2, ' ', false, Json::error_handler_t::strict);
}

std::string plist_text(const AtlasDescription& atlas) {
    check_utf8(atlas.base_name);
    std::ostringstream cell_text;
    cell_text << '{' << atlas.layout.cell.width << ',' << atlas.layout.cell.height << '}';
    const std::string cell = cell_text.str();
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>frames</key>\n"
           "    <dict>\n";
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        const cv::Point origin = atlas.layout.origin(i);
        out << "        <key>" << frame_name(i) << "</key>\n"
            << "        <dict>\n"
            << "            <key>aliases</key>\n"
            << "            <array/>\n"
            << "            <key>anchor</key>\n"
            << "            <string>" << FOOT_BOTTOM_LEFT << "</string>\n"
            << "            <key>spriteOffset</key>\n"
            << "            <string>{0,0}</string>\n"
            << "            <key>spriteSize</key>\n"
            << "            <string>" << cell << "</string>\n"
            << "            <key>spriteSourceSize</key>\n"
            << "            <string>" << cell << "</string>\n"
            << "            <key>textureRect</key>\n"
            << "            <string>{{" << origin.x << "," << origin.y << "}," << cell
            << "}</string>\n"
            << "            <key>textureRotated</key>\n"
            << "            <false/>\n"
            << "        </dict>\n";
    }
    const cv::Size size = atlas.layout.size();
    const std::string file = xml_escaped(atlas_file(atlas));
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
    check_utf8(atlas.base_name);
    std::ostringstream out;
    // The resource itself, the atlas and one sub-resource per frame.
    out << "[gd_resource type=\"SpriteFrames\" load_steps=" << atlas.frame_count + 2
        << " format=3]\n\n"
        << "[ext_resource type=\"Texture2D\" path=" << godot_string(atlas_file(atlas))
        << " id=\"1_atlas\"]\n";
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        const cv::Point origin = atlas.layout.origin(i);
        out << "\n[sub_resource type=\"AtlasTexture\" id=\"AtlasTexture_" << i + 1 << "\"]\n"
            << "atlas = ExtResource(\"1_atlas\")\n"
            << "region = Rect2(" << origin.x << ", " << origin.y << ", " << atlas.layout.cell.width
            << ", " << atlas.layout.cell.height << ")\n";
    }
    out << "\n[resource]\nanimations = [{\n\"frames\": [";
    for (std::size_t i = 0; i < atlas.frame_count; ++i) {
        out << (i == 0 ? "{\n" : ", {\n") << "\"duration\": 1.0,\n"
            << "\"texture\": SubResource(\"AtlasTexture_" << i + 1 << "\")\n}";
    }
    out << "],\n\"loop\": true,\n\"name\": &" << godot_string(atlas.base_name) << ",\n"
        << "\"speed\": " << std::max(atlas.fps, 1) << ".0\n}]\n";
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
        check_stop(stop);
        const fs::path file = sprite_dir / export_file_name(format, atlas.base_name);
        switch (format) {
            case ExportFormat::frames_json:
                replace_file(file, frames_json_text(atlas), "cannot write the atlas for engines");
                break;
            case ExportFormat::plist:
                replace_file(file, plist_text(atlas), "cannot write the property list");
                break;
            case ExportFormat::godot:
                replace_file(file, godot_text(atlas), "cannot write the Godot resource");
                break;
            case ExportFormat::webp:
                write_webp(file, frames, frame_milliseconds(atlas.fps), stop);
                break;
        }
        written.push_back({format, file});
    }
    return written;
}

}  // namespace cliptile
