// Single files of the media tree, addressed by the paths uploads hand out ("/sitepack/<folder>/<file>").
#pragma once
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::media {

// Deletes one file, only when its canonical path lies inside the sitepack directory.
Status delete_project_file(shell::App& app, std::string_view file_path);

// Whether the file exists and, if so, its name, extension, size and modification time; only for
// paths inside the media roots (the sitepack directory and the project directory).
Result<json> get_project_file_info(shell::App& app, std::string_view file_path);

}  // namespace lmv::media
