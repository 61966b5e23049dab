// Applying a staged package at start, before lmv.db is opened.
//
// The swap moves the live sitepack and lmv.db into .pending_import/backup and the staged ones
// into their place. Until the swap has fully succeeded the backup may be the only copy of the
// previous library, so the restore is written to survive a crash at any point:
//
//   - swap_state.json ("swapping") is written to disk before the first move. A start that finds
//     it rolls the interrupted swap back (the imported items return to the staging folder, the
//     previous ones to their place; nothing is deleted) and then applies the staging again.
//   - After the swap, the marker says "done". The backup stays until the application has
//     started on the imported database (setup opens and migrates it, then calls
//     finish_pending_import); a start that cannot open it puts the backup back
//     (revert_pending_import). The clean-up first marks "cleaning" (from then on the backup is
//     never put back) and removes the marker last, so a crash in the middle of it leaves a
//     finished restore, and the next start only finishes the clean-up.
//   - Before anything moves, the staging is checked again: its files against the sizes staging
//     recorded (a power loss may have cut them short), the database's integrity, and the
//     migration on a copy. A staging that fails is discarded and reported; nothing moves.
//   - A failed swap is rolled back the same way; the pending folder goes only when the backup
//     is empty again, and a new staging is refused while it is not (restore_unsettled).
//
// SQLite's side files (lmv.db-wal, -shm, -journal) belong to their database and always move
// with it, so a database never meets another one's journal.
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "packages/fs_ops.hpp"
#include "packages/import_staging.hpp"
#include "packages/pending_import.hpp"
#include "packages/swap_marker.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace lmv::packages {
namespace {

constexpr std::string_view kAppliedPrefix = "已在启动阶段恢复完整包: ";
constexpr std::string_view kStagingOutside = "待恢复目录不在应用数据目录内";

// The machine-local settings that survive a restore.
constexpr const char* kPreservedKeys[] = {"page_scale"};

struct Layout {
    fs::path root, pending, manifest, backup, marker;
    fs::path live_sitepack, live_db, backup_sitepack, backup_db;
    explicit Layout(const fs::path& r)
        : root(r),
          pending(r / kPendingDirName),
          manifest(pending / kManifestName),
          backup(pending / kBackupName),
          marker(pending / kSwapMarkerName),
          live_sitepack(r / "sitepack"),
          live_db(r / "lmv.db"),
          backup_sitepack(backup / "sitepack"),
          backup_db(backup / "lmv.db") {}
};

// Tests stop the restore after a given step, as kill -9 would, and check the next start.
void crash_point(int step) { util::crash_point("restore-" + std::to_string(step)); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

Status move_side_files(const fs::path& from_db, const fs::path& to_db) {
    for (auto suffix : kDbSideSuffixes)
        LMV_TRY_VOID(rename_if_exists(with_suffix(from_db, suffix), with_suffix(to_db, suffix)));
    return {};
}

// Puts the previous library back in place and the imported items back into the staging folder.
// Nothing is ever deleted: an item that cannot move stays where it is. Succeeds when the backup
// folder holds nothing any more.
Status roll_back(const Layout& L, const fs::path& staging) {
    const fs::path staged_sitepack = staging / "sitepack";
    const fs::path staged_db = staging / "lmv.db";
    std::string first_error;
    auto note = [&](const Status& st) {
        if (!st && first_error.empty()) first_error = st.error();
    };
    std::error_code ec;
    fs::create_directories(staging, ec);

    // A staged item that is gone was moved in, so what lies at the live path is the import's.
    if (!lies_at(staged_sitepack)) note(rename_if_exists(L.live_sitepack, staged_sitepack));
    if (!lies_at(staged_db) && lies_at(L.live_db)) {
        note(rename_if_exists(L.live_db, staged_db));
        note(move_side_files(L.live_db, staged_db));
    }
    if (lies_at(L.backup_sitepack)) note(rename_if_exists(L.backup_sitepack, L.live_sitepack));
    if (lies_at(L.backup_db)) note(rename_if_exists(L.backup_db, L.live_db));
    note(move_side_files(L.backup_db, L.live_db));
    sync_directory(L.root);

    if (dir_has_entries(L.backup))
        return fail(first_error.empty() ? std::string("备份未能还原: ") + util::path_text(L.backup) : first_error);
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> read_preserved_settings(const fs::path& live_db) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::error_code ec;
    if (!fs::is_regular_file(live_db, ec)) return pairs;
    LMV_TRY(auto conn, db::Connection::open(live_db));
    auto count = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
    if (!count) return pairs;
    auto row = count->step();
    if (!row || !*row || count->column_int(0) == 0) return pairs;
    for (const char* key : kPreservedKeys) {
        LMV_TRY(auto st, conn.prepare("SELECT value FROM settings WHERE key = ?1"));
        LMV_TRY_VOID(st.bind(1, db::text(key)));
        LMV_TRY(bool has, st.step());
        if (has && !st.is_null(0)) pairs.emplace_back(key, st.column_text(0));
    }
    return pairs;
}

// The swap proper: the live database's side files go with it, then the four moves and the
// preserved settings, then the staged database's side files (staging settles them, so there are
// normally none).
Status swap(const Layout& L, const fs::path& staging, const std::vector<std::pair<std::string, std::string>>& pairs) {
    LMV_TRY_VOID(move_side_files(L.live_db, L.backup_db));
    crash_point(6);
    db::StagedPackagePaths paths{L.live_sitepack, L.backup_sitepack, L.live_db,
                                 L.backup_db,     staging / "sitepack", staging / "lmv.db"};
    LMV_TRY_VOID(db::install_staged_package(paths, pairs));
    crash_point(7);
    LMV_TRY_VOID(move_side_files(staging / "lmv.db", L.live_db));
    sync_directory(L.root);
    crash_point(8);
    return {};
}

// After a successful start on the imported library: everything below the pending folder is
// disposable. The marker goes last, so an interrupted clean-up is still a "done" restore at the
// next start and never looks like an interrupted swap. A failure is only logged; the next start
// finishes the job.
void clean_up(const Layout& L, const fs::path& staging) {
    std::error_code ec;
    crash_point(10);
    // From here on the backup is partly gone: a later start must not try to put it back.
    Status st = write_swap_marker(L.marker, kPhaseCleaning, staging);
    fs::remove(L.manifest, ec);
    if (st) st = remove_path_if_exists(L.backup_sitepack);
    crash_point(11);
    if (st) st = remove_path_if_exists(L.backup);
    crash_point(12);
    if (st) {
        for (fs::directory_iterator it(L.pending, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path() == L.marker) continue;
            if (st = remove_path_if_exists(it->path()); !st) break;
        }
    }
    if (st && !ec) st = remove_path_if_exists(L.marker);
    if (st && !ec) st = remove_path_if_exists(L.pending);
    if (!st || ec) LMV_WARN("app_lib", "[pending_import] 清理待恢复目录失败: {}", st ? os_error_text(ec) : st.error());
}

// The staging once more, as its files lie now, before anything moves.
Status verify_staging(const Layout& L, const fs::path& staging) {
    LMV_TRY_VOID(validate_package_contents(staging));
    const fs::path list = L.pending / kStagedFilesName;
    if (lies_at(list)) {
        LMV_TRY(auto text, read_text_file(list));
        LMV_TRY(auto files, staged_files_from_text(text));
        LMV_TRY_VOID(verify_staged_files(staging, files));
    }
    LMV_TRY_VOID(validate_package_database(staging / "lmv.db"));
    return validate_package_migration(staging / "lmv.db", L.pending);
}

// Rolls back a swap that a crash interrupted, so the staging can be applied from the start.
Status recover_interrupted(const Layout& L, const std::optional<SwapMarker>& marker) {
    fs::path staging = marker && !marker->staging_dir.empty() ? fs::path(marker->staging_dir)
                                                             : L.pending / kStagingName;
    LMV_TRY_VOID(roll_back(L, staging));
    std::error_code ec;
    fs::remove(L.marker, ec);
    if (ec) return fail(os_error_text(ec));
    LMV_WARN("app_lib", "[pending_import] 上次恢复在中途中断，已还原原有数据，重新恢复");
    return {};
}

}  // namespace

Result<std::optional<std::string>> apply_pending_import(const fs::path& root) {
    const Layout L(root);
    // A staging cut short by a crash never took the pending folder's place: it is only debris.
    if (auto st = remove_path_if_exists(root / kIncomingDirName); !st)
        LMV_WARN("app_lib", "[pending_import] 清理未完成的导入准备失败: {}", st.error());

    auto marker = read_swap_marker(L.marker);
    // The imported library is live; setup settles the backup once the database has opened.
    if (marker && (marker->phase == kPhaseDone || marker->phase == kPhaseCleaning)) return std::optional<std::string>{};
    if (restore_unsettled(root)) LMV_TRY_VOID(recover_interrupted(L, marker));

    if (!lies_at(L.manifest)) return std::optional<std::string>{};
    LMV_TRY(auto text, read_text_file(L.manifest));
    crash_point(1);

    auto discard = [&](std::string err) -> Result<std::optional<std::string>> {
        (void)remove_path_if_exists(L.pending);
        return fail(std::move(err));
    };
    auto manifest = manifest_from_text(text);
    if (!manifest) return discard(manifest.error());
    const fs::path staging = fs::path(manifest->staging_dir).lexically_normal();
    if (!util::is_within(staging, L.pending.lexically_normal())) return discard(std::string(kStagingOutside));
    if (auto st = verify_staging(L, staging); !st) return discard(st.error());
    crash_point(2);

    LMV_TRY(auto pairs, read_preserved_settings(L.live_db));
    crash_point(3);

    LMV_TRY_VOID(remove_path_if_exists(L.backup));
    std::error_code ec;
    fs::create_directories(L.backup, ec);
    if (ec) return fail(os_error_text(ec));
    crash_point(4);

    LMV_TRY_VOID(write_swap_marker(L.marker, kPhaseSwapping, staging));
    crash_point(5);

    if (auto st = swap(L, staging, pairs); !st) {
        if (roll_back(L, staging)) (void)remove_path_if_exists(L.pending);
        return fail(st.error());
    }

    // The imported library is live. Should the marker not reach the disk, the next start rolls
    // back and applies the staging once more, which ends in the same state.
    if (auto st = write_swap_marker(L.marker, kPhaseDone, staging); !st)
        LMV_WARN("app_lib", "[pending_import] 写入恢复状态失败: {}", st.error());
    crash_point(9);
    return std::optional<std::string>{std::string(kAppliedPrefix) + manifest->package_path};
}

void finish_pending_import(const fs::path& root) {
    const Layout L(root);
    auto marker = read_swap_marker(L.marker);
    if (marker && (marker->phase == kPhaseDone || marker->phase == kPhaseCleaning))
        clean_up(L, marker->staging_dir.empty() ? L.pending / kStagingName : fs::path(marker->staging_dir));
}

Result<bool> revert_pending_import(const fs::path& root) {
    const Layout L(root);
    auto marker = read_swap_marker(L.marker);
    if (!marker || marker->phase != kPhaseDone || !dir_has_entries(L.backup)) return false;
    const fs::path staging = marker->staging_dir.empty() ? L.pending / kStagingName : fs::path(marker->staging_dir);
    // The imported items go back into the staging folder, the previous library to its place;
    // only then is the import discarded.
    LMV_TRY_VOID(roll_back(L, staging));
    if (auto st = remove_path_if_exists(L.pending); !st)
        LMV_WARN("app_lib", "[pending_import] 清理待恢复目录失败: {}", st.error());
    return true;
}

}  // namespace lmv::packages
