// The packed layout: its pages' names.
#include "cliptile/packing.h"

namespace cliptile {

std::string packed_page_name(const std::string& base_name, int page) {
    return page == 0 ? base_name + ".png" : base_name + "-" + std::to_string(page) + ".png";
}

}  // namespace cliptile
