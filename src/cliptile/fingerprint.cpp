// Fingerprints: a file's CRC-64 and the settings an action's frames and a character's atlas
// depend on, as canonical JSON.
#include "cliptile/fingerprint.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <isa-l/crc64.h>

#include <nlohmann/json.hpp>

#include "cliptile/errors.h"

namespace cliptile {

namespace {

using Json = nlohmann::ordered_json;

// Bytes read at a time: large enough that reading costs no more than the checksum.
constexpr std::size_t CHUNK_BYTES = std::size_t(1) << 20;

Json colour_json(const RgbColor& colour) {
    return Json::array({colour.red, colour.green, colour.blue});
}

std::string canonical(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::uint64_t file_checksum(const std::filesystem::path& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               std::fclose);
    if (!file) {
        throw file_system_error("cannot read the file", path, errno);
    }
    std::vector<unsigned char> chunk(CHUNK_BYTES);
    std::uint64_t crc = 0;
    while (true) {
        const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), file.get());
        crc = crc64_ecma_refl(crc, chunk.data(), read);
        if (read < chunk.size()) {
            if (std::ferror(file.get()) != 0) {
                throw file_system_error("cannot read the file", path, EIO);
            }
            return crc;
        }
    }
}

std::string action_fingerprint(const ConvertConfig& config, const std::string& version) {
    char checksum[17];
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(file_checksum(config.video_path)));
    const Json fingerprint = {
        {"program", version},
        {"video", {{"bytes", std::filesystem::file_size(config.video_path)}, {"crc64", checksum}}},
        {"trim_start", config.trim_start},
        {"trim_end", config.trim_end},
        {"sample_fps", config.sample_fps},
        {"dedupe_enabled", config.dedupe_enabled},
        {"duplicate_threshold", config.duplicate_threshold},
        {"background_mode", background_mode_name(config.background_mode)},
        {"custom_color", colour_json(config.custom_color)},
        {"tolerance", config.tolerance},
        {"feather", config.feather},
        {"edge_fix", config.edge_fix},
        {"despill", config.despill},
        {"matte", matte_method_name(config.matte)},
    };
    return canonical(fingerprint);
}

std::string assembly_fingerprint(const ConvertConfig& sheet,
                                 const std::vector<AssembledAction>& actions,
                                 const std::string& version) {
    Json exports = Json::array();
    for (const ExportFormat format : sheet.exports) {
        exports.push_back(export_format_name(format));
    }
    Json listed = Json::array();
    for (const AssembledAction& action : actions) {
        listed.push_back(
            {{"name", action.name}, {"fps", action.fps}, {"frames", action.fingerprint}});
    }
    const Json fingerprint = {
        {"program", version},
        {"character", sheet.output_name},
        {"sprite_size", {sheet.sprite_size.width, sheet.sprite_size.height}},
        {"scale_percent", sheet.scale_percent},
        {"columns", sheet.columns},
        {"layout", sheet_layout_name(sheet.layout)},
        {"max_size", sheet.max_size},
        {"power_of_two", sheet.power_of_two},
        {"extrude", sheet.extrude},
        {"padding", sheet.padding},
        {"mark_bad_frames", sheet.mark_bad_frames},
        {"make_json", sheet.make_json},
        {"make_gif", sheet.make_gif},
        {"exports", std::move(exports)},
        {"actions", std::move(listed)},
    };
    return canonical(fingerprint);
}

}  // namespace cliptile
