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
inline constexpr std::string_view kOutputInDataDir = "导出路径不能位于应用数据目录内: ";
// Limits of a package without ZIP64; the entry count or the file follows.
inline constexpr std::string_view kTooManyEntries = "导出包最多只能有 65535 个条目（不使用 ZIP64 的 ZIP 格式上限），当前共有 ";
inline constexpr std::string_view kFileTooLarge = "导出包中的文件必须小于 4 GiB（不使用 ZIP64 的 ZIP 格式上限）: ";
// The database copy; SQLite's text or the check's first finding follows.
inline constexpr std::string_view kDatabaseCopyFailed = "复制数据库失败: ";
inline constexpr std::string_view kDatabaseCopyDamaged = "复制的数据库未通过完整性检查: ";

// Writes the package of `root` to `output`. The archive is built in a file without a name (or,
// where the file system has none, under a temporary name) beside `output` and renamed over it
// only when complete and flushed, so a failed or killed export leaves an existing file at
// `output` as it was and no partial package behind. lmv.db is copied by SQLite's online backup
// (with `db`, on its connection while its lock is held), so the package holds exactly what was
// committed, in rollback-journal mode, checked before it is packed. Regular files are packed and
// FIFOs, sockets and devices left out; anything else that cannot be read, and a file name that is
// not valid UTF-8 or holds "\", fails the export naming the path. An output on the library's own
// files (anywhere in `root`) is refused, and so is a library past the limits of a package without
// ZIP64, before anything is compressed.
Status copy_package_zip_entries(const std::filesystem::path& root, const std::filesystem::path& output,
                                db::DbState* db, const ZipWriterOptions& options = {});

// The command: the package written under the media hold's snapshot (media_hold.hpp), so no
// command changes the media tree or its rows meanwhile, and the result object.
Result<ordered_json> export_full_package(const std::filesystem::path& root, const std::string& output_path,
                                         db::DbState* db);

}  // namespace lmv::packages
