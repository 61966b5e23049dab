/*
 * Builds numbered image names, padded with zeros so that 7 gives 007; first above last yields an
 * empty list.
 */
#include "media/hdri.hpp"

#include <fmt/format.h>

namespace lmv::media {

std::vector<std::string> hdri_file_names(int first, int last) {
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n) out.push_back(fmt::format("HDRIs/GSG_PRO_STUDIOS_METAL_{:03}.jpg", n));
    return out;
}

std::vector<std::string> get_hdri_list() { return hdri_file_names(1, 45); }

}  // namespace lmv::media
