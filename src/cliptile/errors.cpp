// The file system's failures that the core raises itself, shaped as std::filesystem's own.
#include "cliptile/errors.h"

#include <system_error>

namespace cliptile {

std::filesystem::filesystem_error file_system_error(const std::string& what,
                                                    const std::filesystem::path& path,
                                                    int errno_value) {
    return std::filesystem::filesystem_error(what, path,
                                             std::error_code(errno_value, std::generic_category()));
}

}  // namespace cliptile
