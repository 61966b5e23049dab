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
//
// A staging is discarded only when it is proven damaged (its files against the recorded sizes,
// the database's header and integrity check, the migration). A failure that tells of the machine
// instead (a full disk, an I/O error, no file handles left: is_resource_failure) proves nothing
// about it: the staging stays, the error is reported as what it is, and the next start tries
// again. Only folders inside the pending folder are ever taken for the staging folder, whatever a
// manifest or a swap marker names.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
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

Status move_side_files(const fs::path& from_db, const fs::path& to_db, bool replace = true) {
    for (auto suffix : kDbSideSuffixes)
        LMV_TRY_VOID(rename_if_exists(with_suffix(from_db, suffix), with_suffix(to_db, suffix), replace));
    return {};
}

// Whether `dir`, a folder inside the pending folder, lies there in folders of the pending
// folder's own: the pending folder and each folder on the way that exists is a real folder, not
// a link. Through a link, what is moved "into the staging" would land outside the data directory,
// and what is taken from it would come from there.
bool in_own_folders(const Layout& L, const fs::path& dir) {
    std::error_code ec;
    if (fs::symlink_status(L.pending, ec).type() != fs::file_type::directory) return false;
    fs::path at = L.pending;
    for (const auto& part : dir.lexically_relative(L.pending)) {
        at /= part;
        const auto type = fs::symlink_status(at, ec).type();
        if (type == fs::file_type::not_found) return true;  // made as a folder when needed
        if (ec || type != fs::file_type::directory) return false;
    }
    return true;
}

// Puts the previous library back in place and the imported items back into the staging folder.
// Nothing of the library is ever deleted or replaced: an item that cannot move stays where it is,
// and a backup item is put back only where nothing lies (a backup no swap made never goes over
// the library).
// The library's items go into the staging folder only when it lies in the pending folder's own
// folders, and backup items come back only from a backup folder of its own. Succeeds when the
// backup folder holds nothing any more.
Status roll_back(const Layout& L, const fs::path& staging) {
    const fs::path staged_sitepack = staging / "sitepack";
    const fs::path staged_db = staging / "lmv.db";
    std::string first_error;
    auto note = [&](const Status& st) {
        if (!st && first_error.empty()) first_error = st.error();
    };
    if (in_own_folders(L, staging)) {
        std::error_code ec;
        fs::create_directories(staging, ec);
        // A staged item that is gone was moved in, so what lies at the live path is the import's.
        // Side files left in the staging give way: the import's own must not stay beside the
        // database that comes back.
        if (!lies_at(staged_sitepack)) note(rename_if_exists(L.live_sitepack, staged_sitepack));
        if (!lies_at(staged_db) && lies_at(L.live_db)) {
            note(rename_if_exists(L.live_db, staged_db));
            note(move_side_files(L.live_db, staged_db));
        }
    }
    if (in_own_folders(L, L.backup)) {
        if (lies_at(L.backup_sitepack)) note(rename_if_exists(L.backup_sitepack, L.live_sitepack, false));
        if (lies_at(L.backup_db)) note(rename_if_exists(L.backup_db, L.live_db, false));
        note(move_side_files(L.backup_db, L.live_db, false));
    }
    sync_directory(L.root);

    if (dir_has_entries(L.backup))
        return fail(first_error.empty() ? std::string("备份未能还原: ") + util::path_text(L.backup) : first_error);
    return {};
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A failure after which the staging stays for the next start.
unexpected<std::string> keep_staging(const std::string& err) { return fail(err + std::string(kStagingKept)); }

// The staging folder a manifest or a swap marker names, or nothing when it names a folder no
// restore may use. This version writes it relative to the pending folder; earlier ones wrote the
// full path as text, which for a data directory whose path is not valid UTF-8 no longer names it
// byte for byte, so a text that reads the same as the pending folder's own staging path means that
// folder. It must lie inside the pending folder, and be neither that folder itself nor inside the
// backup.
std::optional<fs::path> staging_named_by(const Layout& L, const std::string& text) {
    if (text.empty()) return std::nullopt;
    const fs::path own = L.pending / kStagingName;
    fs::path p(text);
    if (text == util::path_text(own)) {
        p = own;
    } else {
        if (p.is_relative()) p = L.pending / p;
        p = p.lexically_normal();
    }
    const fs::path pending = L.pending.lexically_normal();
    if (!util::is_within(p, pending) || p == pending || util::is_within(p, L.backup.lexically_normal()) ||
        !in_own_folders(L, p))
        return std::nullopt;
    return p;
}

// The staging a swap marker names, when it names an acceptable one; else the pending folder's own.
fs::path marker_staging(const Layout& L, const std::optional<SwapMarker>& marker) {
    if (marker)
        if (auto named = staging_named_by(L, marker->staging_dir)) return *named;
    return L.pending / kStagingName;
}

// The machine-local settings of the live database. A database that cannot be read (a damaged
// settings page, a file that is no database) carries nothing over and the restore that replaces it
// goes on; only a passing fault of the machine (busy, full, an I/O error) stops the restore, which
// keeps the staging for the next start.
Result<Pairs> read_preserved_settings(const fs::path& live_db) {
    std::error_code ec;
    if (!fs::is_regular_file(live_db, ec)) return Pairs{};
    auto unreadable = [](const std::string& err) -> Result<Pairs> {
        if (is_resource_failure(err)) return fail(err);
        LMV_WARN("app_lib", "[pending_import] 无法读取原数据库中要保留的设置，不再保留: {}", err);
        return Pairs{};
    };
    auto conn = db::Connection::open(live_db);
    if (!conn) return unreadable(conn.error());
    auto count = conn->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
    if (!count) return unreadable(count.error());
    auto row = count->step();
    if (!row) return unreadable(row.error());
    if (!*row || count->column_int(0) == 0) return Pairs{};
    Pairs pairs;
    for (const char* key : kPreservedKeys) {
        auto st = conn->prepare("SELECT value FROM settings WHERE key = ?1");
        if (!st) return unreadable(st.error());
        if (auto b = st->bind(1, db::text(key)); !b) return unreadable(b.error());
        auto has = st->step();
        if (!has) return unreadable(has.error());
        if (*has && !st->is_null(0)) pairs.emplace_back(key, st->column_text(0));
    }
    return pairs;
}

// The swap proper: the live database's side files go with it, then the four moves and the
// preserved settings, then the staged database's side files (staging settles them, so there are
// normally none).
Status swap(const Layout& L, const fs::path& staging, const Pairs& pairs) {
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
    Status st = write_swap_marker(L.marker, kPhaseCleaning, staging.lexically_relative(L.pending));
    fs::remove(L.manifest, ec);
    if (st) st = remove_path_if_exists(L.backup_sitepack);
    crash_point(11);
    if (st) st = remove_path_if_exists(L.backup);
    crash_point(12);
    if (st) st = remove_pending_folder(L.pending);
    if (!st) LMV_WARN("app_lib", "[pending_import] 清理待恢复目录失败: {}", st.error());
}

// Keeps the staging for the next start after its database was put back: the swap's settings
// transaction or the first start's migration may have changed its size, which the next start would
// otherwise take for damage. The marker goes, so the next start applies the staging afresh.
unexpected<std::string> keep_moved_back_staging(const Layout& L, const fs::path& staging, const std::string& err) {
    auto record = [&]() -> Status {
        const fs::path list = L.pending / kStagedFilesName;
        if (!lies_at(list)) return {};
        LMV_TRY(auto text, read_text_file(list));
        LMV_TRY(auto files, staged_files_from_text(text));
        std::error_code ec;
        const auto size = fs::file_size(staging / "lmv.db", ec);
        if (ec) return fail(os_error_text(ec));
        for (auto& f : files)
            if (f.path == "lmv.db") f.size = size;
        return write_file_durably(list, staged_files_to_text(files));
    };
    if (auto st = record(); !st) LMV_WARN("app_lib", "[pending_import] 更新待恢复文件记录失败: {}", st.error());
    if (auto st = remove_path_if_exists(L.marker); !st)
        LMV_WARN("app_lib", "[pending_import] 清理恢复状态失败: {}", st.error());
    return keep_staging(err);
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

// Rolls back a swap that a crash interrupted, so the staging can be applied from the start. A
// swap that really began left its manifest (removed only once the swap is done) or the previous
// library in the backup; a marker with neither moves nothing and is only removed.
Status recover_interrupted(const Layout& L, const std::optional<SwapMarker>& marker) {
    const bool began = lies_at(L.manifest) || dir_has_entries(L.backup);
    if (began) LMV_TRY_VOID(roll_back(L, marker_staging(L, marker)));
    std::error_code ec;
    fs::remove(L.marker, ec);
    if (ec) return fail(os_error_text(ec));
    if (began) LMV_WARN("app_lib", "[pending_import] 上次恢复在中途中断，已还原原有数据，重新恢复");
    return {};
}

}  // namespace

Result<std::optional<std::string>> apply_pending_import(const fs::path& root) {
    const Layout L(root);
    // A staging cut short by a crash never took the pending folder's place: it is only debris.
    if (auto st = remove_path_if_exists(root / kIncomingDirName); !st)
        LMV_WARN("app_lib", "[pending_import] 清理未完成的导入准备失败: {}", st.error());
    // The pending folder is a folder of the data directory's own. A link there (or a file) leads
    // elsewhere: what it names is neither applied nor rolled back nor removed, only the link goes.
    if (std::error_code ec; lies_at(L.pending) && fs::symlink_status(L.pending, ec).type() != fs::file_type::directory) {
        if (auto st = remove_path_if_exists(L.pending); !st) return fail(st.error());
        return fail(std::string(kStagingOutside));
    }

    auto marker = read_swap_marker(L.marker);
    // The imported library is live; setup settles the backup once the database has opened.
    if (marker && (marker->phase == kPhaseDone || marker->phase == kPhaseCleaning)) return std::optional<std::string>{};
    if (restore_unsettled(root)) LMV_TRY_VOID(recover_interrupted(L, marker));

    if (!lies_at(L.manifest)) return std::optional<std::string>{};
    auto discard = [&](std::string err) -> Result<std::optional<std::string>> {
        (void)remove_pending_folder(L.pending);
        return fail(std::move(err));
    };
    auto text = read_text_file(L.manifest);
    if (!text) {
        // A manifest that no start could ever read (a FIFO, a folder, a dangling link, more than
        // any manifest holds) makes the staging as invalid as one that is not JSON; any other
        // failure (permissions, the disk) says nothing about it, and it stays.
        struct stat st {};
        const bool never_readable = ::stat(L.manifest.c_str(), &st) == 0
                                        ? !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > util::kTextFileCap
                                        : errno == ENOENT || errno == ELOOP;
        if (never_readable) return discard(text.error());
        return keep_staging(text.error());
    }
    crash_point(1);
    auto manifest = manifest_from_text(*text);
    if (!manifest) return discard(manifest.error());
    auto named = staging_named_by(L, manifest->staging_dir);
    if (!named) return discard(std::string(kStagingOutside));
    const fs::path staging = *named;
    if (auto st = verify_staging(L, staging); !st) {
        if (is_resource_failure(st.error())) return keep_staging(st.error());
        return discard(st.error());
    }
    crash_point(2);

    auto pairs = read_preserved_settings(L.live_db);
    if (!pairs) return keep_staging(pairs.error());
    crash_point(3);

    if (auto st = remove_path_if_exists(L.backup); !st) return keep_staging(st.error());
    std::error_code ec;
    fs::create_directories(L.backup, ec);
    if (ec) return keep_staging("无法创建 " + util::path_text(L.backup) + ": " + os_error_text(ec));
    crash_point(4);

    if (auto st = write_swap_marker(L.marker, kPhaseSwapping, staging.lexically_relative(L.pending)); !st)
        return keep_staging(st.error());
    crash_point(5);

    if (auto st = swap(L, staging, *pairs); !st) {
        if (!roll_back(L, staging)) return fail(st.error());  // the next start puts the rest back
        // Everything is back in place. A passing fault keeps the staging for the next start;
        // anything else discards it.
        if (is_resource_failure(st.error())) return keep_moved_back_staging(L, staging, st.error());
        (void)remove_pending_folder(L.pending);
        return fail(st.error());
    }

    // The imported library is live. Should the marker not reach the disk, the next start rolls
    // back and applies the staging once more, which ends in the same state.
    if (auto st = write_swap_marker(L.marker, kPhaseDone, staging.lexically_relative(L.pending)); !st)
        LMV_WARN("app_lib", "[pending_import] 写入恢复状态失败: {}", st.error());
    crash_point(9);
    return std::optional<std::string>{std::string(kAppliedPrefix) + manifest->package_path};
}

void finish_pending_import(const fs::path& root) {
    const Layout L(root);
    auto marker = read_swap_marker(L.marker);
    if (marker && (marker->phase == kPhaseDone || marker->phase == kPhaseCleaning)) clean_up(L, marker_staging(L, marker));
}

Result<Reverted> revert_pending_import(const fs::path& root, std::string_view reason) {
    const Layout L(root);
    auto marker = read_swap_marker(L.marker);
    if (!marker || marker->phase != kPhaseDone || !dir_has_entries(L.backup)) return Reverted::nothing;
    // The imported items go back into the staging folder, the previous library to its place;
    // only then is the import discarded, or, when the database failed for a passing fault of the
    // machine, kept to be applied again at the next start.
    const fs::path staging = marker_staging(L, marker);
    LMV_TRY_VOID(roll_back(L, staging));
    if (is_resource_failure(reason)) {
        (void)keep_moved_back_staging(L, staging, std::string(reason));
        return Reverted::kept;
    }
    if (auto st = remove_pending_folder(L.pending); !st)
        LMV_WARN("app_lib", "[pending_import] 清理待恢复目录失败: {}", st.error());
    return Reverted::discarded;
}

}  // namespace lmv::packages
