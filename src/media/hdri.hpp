// Names of the HDR environment images that the embedded user interface carries.
#pragma once
#include <string>
#include <vector>

namespace lmv::media {

// "HDRIs/GSG_PRO_STUDIOS_METAL_" + n (three digits at least) + ".jpg" for n in [first, last].
std::vector<std::string> hdri_file_names(int first, int last);
// The 45 names the scene may use.
std::vector<std::string> get_hdri_list();

}  // namespace lmv::media
