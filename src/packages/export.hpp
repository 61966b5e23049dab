// Exporting the whole library (the sitepack media tree and lmv.db of the application data
// directory) as one ZIP package.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "db/state.hpp"
#include "packages/zip_writer.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::packages {

inline constexpr std::string_view kExportedMessage = "完整包导出成功";

// Writes the package of `root` to `output`. The archive is built in a temporary file beside
// `output` and renamed over it only when complete, so a failed export leaves an existing file
// at `output` as it was. With `db`, lmv.db is copied while its lock is held, so the package
// never catches the database in the middle of a write.
Status copy_package_zip_entries(const std::filesystem::path& root, const std::filesystem::path& output,
                                db::DbState* db, const ZipWriterOptions& options = {});

// The command: the package written, and the result object.
Result<ordered_json> export_full_package(const std::filesystem::path& root, const std::string& output_path,
                                         db::DbState* db);

}  // namespace lmv::packages
