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
// Refusals; the output path or the file follows.
inline constexpr std::string_view kOutputIsDatabase = "导出路径不能是应用自己的数据库文件: ";
inline constexpr std::string_view kOutputInMediaTree = "导出路径不能位于要导出的 sitepack 目录内: ";
inline constexpr std::string_view kUnexportableName = "文件名不是有效的 UTF-8 或含有 \\，无法写入导出包: ";

// Writes the package of `root` to `output`. The archive is built in a file without a name (or,
// where the file system has none, under a temporary name) beside `output` and renamed over it
// only when complete and flushed, so a failed or killed export leaves an existing file at
// `output` as it was and no partial package behind. With `db`, lmv.db is copied while its lock
// is held, so the package never catches the database in the middle of a write. Only regular
// files are packed; a file name that is not valid UTF-8 or holds "\" fails the export, naming
// the file; an output that is the database or lies inside sitepack is refused.
Status copy_package_zip_entries(const std::filesystem::path& root, const std::filesystem::path& output,
                                db::DbState* db, const ZipWriterOptions& options = {});

// The command: the package written under the media hold's snapshot (media_hold.hpp), so no
// command changes the media tree or its rows meanwhile, and the result object.
Result<ordered_json> export_full_package(const std::filesystem::path& root, const std::string& output_path,
                                         db::DbState* db);

}  // namespace lmv::packages
