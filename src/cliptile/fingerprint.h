// Fingerprints of what a character's files depend on, so that a later run redoes only the work
// whose inputs changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cliptile/config.h"

namespace cliptile {

// A checksum of every byte of the file at `path`: its CRC-64 (ECMA-182, reflected). Fails with
// the file system's error when the file cannot be read.
std::uint64_t file_checksum(const std::filesystem::path& path);

// What an action's transparent frames depend on, as one line of JSON: the program's `version`,
// the size and checksum of config.video_path's bytes, and every setting that the sampling, the
// de-duplication and the keying read. Two fingerprints are equal exactly when a conversion would
// give the same frames. Fails like file_checksum when the video cannot be read.
std::string action_fingerprint(const ConvertConfig& config, const std::string& version);

// One action of a character as its assembly reads it.
struct AssembledAction {
    std::string name;
    int fps = 12;
    std::string fingerprint;  // action_fingerprint of its frames
};

// What a character's atlas depends on, as one line of JSON: the program's `version`, the
// character's name (`sheet`.output_name), every sheet setting that normalization and the sheet
// stage read, and each action's name, rate and fingerprint in order.
std::string assembly_fingerprint(const ConvertConfig& sheet,
                                 const std::vector<AssembledAction>& actions,
                                 const std::string& version);

}  // namespace cliptile
