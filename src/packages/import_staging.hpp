// Staging a full package for the next start: the package is unpacked and checked below the
// application data directory's ".pending_import" folder, next to a manifest that the restore at
// the next start reads. The live library is never touched here.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;

inline constexpr std::string_view kPendingDirName = ".pending_import";
// The staging is unpacked beside the pending folder and only takes its place once it is
// complete, so a package that fails leaves an earlier staging as it was.
inline constexpr std::string_view kIncomingDirName = ".pending_import.incoming";
inline constexpr std::string_view kManifestName = "pending_import.json";
inline constexpr std::string_view kStagingName = "staging";
inline constexpr std::string_view kBackupName = "backup";
// Written by the restore before it moves anything; see restore.cpp.
inline constexpr std::string_view kSwapMarkerName = "swap_state.json";
// Every staged file with its size on disk, written (flushed) before the manifest; the restore
// compares the staging against it before anything moves.
inline constexpr std::string_view kStagedFilesName = "staged_files.json";

inline constexpr std::string_view kStagedMessage = "导入包已就绪，程序关闭后重新启动即可完成恢复";
inline constexpr std::string_view kMissingSitepack = "导入包缺少 sitepack 目录";
inline constexpr std::string_view kMissingDatabase = "导入包缺少 lmv.db 文件";
inline constexpr std::string_view kNotADatabase = "导入包中的 lmv.db 不是有效的 SQLite 数据库";
inline constexpr std::string_view kNotMigratable = "导入包中的 lmv.db 无法升级到当前版本: ";
inline constexpr std::string_view kStagedFileDamaged = "待恢复的文件不完整: ";
// Added to a failed staging's error when it took back an import staged before it.
inline constexpr std::string_view kEarlierImportWithdrawn = "（之前准备好的导入包已撤销，现在没有等待恢复的导入）";
// Added to a restore's error when the staging is kept for the next start.
inline constexpr std::string_view kStagingKept = "（导入包已保留，下次启动时重试）";
inline constexpr std::string_view kBackupStillPending =
    "上次恢复留下的备份尚未还原，请重新启动程序完成恢复后再导入";

// The files SQLite keeps beside a database; they belong to it and move with it.
inline constexpr std::string_view kDbSideSuffixes[] = {"-wal", "-shm", "-journal"};

struct PendingImportManifest {
    std::string package_path;
    std::string staging_dir;
    std::string prepared_at;
};

// Pretty-printed, members in field order, no newline at the end.
std::string manifest_to_text(const PendingImportManifest& m);
// The three members must each appear once, as strings; other members are ignored.
Result<PendingImportManifest> manifest_from_text(std::string_view text);

// The local time in RFC 3339 with a numeric offset; the fraction only when it is not zero.
std::string rfc3339_local_now();

struct StagedPackage {
    std::string message;
    std::string prepared_at;
};

// Unpacks `package_path` into root/.pending_import/staging and writes the manifest (its
// `staging_dir` relative to the pending folder). An import staged before is taken back first,
// whatever the outcome; a failure after that adds kEarlierImportWithdrawn to its error. The live
// library is never touched.
Result<StagedPackage> stage_package_import(const std::string& package_path, const fs::path& root);

// The folder's sitepack must be a directory and its lmv.db a regular file (links followed).
Status validate_package_contents(const fs::path& folder);
// The staged lmv.db must be an SQLite database that passes a quick integrity check; it is left
// in rollback-journal mode. A passing fault of the machine fails with the system's or SQLite's own
// text, not as a damaged database (see is_resource_failure).
Status validate_package_database(const fs::path& db_file);

// The staged lmv.db must take this version's migration: it is run on a copy in `scratch_dir`
// (removed again), so a database that would not open after the swap is refused before it.
Status validate_package_migration(const fs::path& db_file, const fs::path& scratch_dir);

// The staged files as staging recorded them ("/"-separated paths below the staging folder).
struct StagedFile {
    std::string path;
    uint64_t size = 0;
};
std::string staged_files_to_text(const std::vector<StagedFile>& files);
Result<std::vector<StagedFile>> staged_files_from_text(std::string_view text);
// Every recorded file lies below `staging` as a regular file of its recorded size; the first
// that does not fails with kStagedFileDamaged + its path, one that cannot be looked at with its
// path and the system's text.
Status verify_staged_files(const fs::path& staging, const std::vector<StagedFile>& files);

// Removes what lies at `p`: a directory with all its contents, anything else as a file. Links
// are removed themselves, never followed. Nothing there is success. Failure: "无法删除 " + the
// entry that could not be removed + ": " + the system's text.
Status remove_path_if_exists(const fs::path& p);

// Removes the pending folder `pending` in the order a finished restore's clean-up keeps: its
// backup first, the swap marker last. A removal cut short (or stopped by a file that cannot go)
// then never leaves a backup without the marker that says it may go, which the next start would
// take for an interrupted restore and put back over the live library.
Status remove_pending_folder(const fs::path& pending);

// True while a restore was cut short or left a backup of the previous library that has not been
// put back: the library may then exist only below root/.pending_import, so nothing may discard
// that folder before the next start has finished or rolled the restore back.
bool restore_unsettled(const fs::path& root);

// The command: stages the package and answers the result object.
Result<ordered_json> import_full_package(const fs::path& root, const std::string& package_path);

}  // namespace lmv::packages
