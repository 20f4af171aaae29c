#include "cliptile/errors.h"

#include <system_error>

#include "cliptile/stage.h"

namespace cliptile {

void check_stop(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw CancelledError();
    }
}

std::filesystem::filesystem_error file_system_error(const std::string& what,
                                                    const std::filesystem::path& path,
                                                    int errno_value) {
    return std::filesystem::filesystem_error(what, path,
                                             std::error_code(errno_value, std::generic_category()));
}

}  // namespace cliptile
