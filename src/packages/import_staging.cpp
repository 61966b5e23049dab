#include "packages/import_staging.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "packages/unpack.hpp"
#include "packages/fs_ops.hpp"
#include "packages/zip_reader.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace lmv::packages {
std::string manifest_to_text(const PendingImportManifest& m) {
    ordered_json j;
    j["package_path"] = m.package_path;
    j["staging_dir"] = m.staging_dir;
    j["prepared_at"] = m.prepared_at;
    return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<PendingImportManifest> manifest_from_text(std::string_view text) {
    std::map<std::string, int> seen;
    json doc;
    try {
        doc = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
            if (ev == json::parse_event_t::key && depth == 1) ++seen[parsed.get<std::string>()];
            return true;
        });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!doc.is_object()) return fail("invalid type: expected struct PendingImportManifest");
    PendingImportManifest m;
    for (auto [key, slot] : {std::pair{"package_path", &m.package_path}, std::pair{"staging_dir", &m.staging_dir},
                             std::pair{"prepared_at", &m.prepared_at}}) {
        auto n = seen[key];
        if (n == 0) return fail(fmt::format("missing field `{}`", key));
        if (n > 1) return fail(fmt::format("duplicate field `{}`", key));
        const auto& v = doc[key];
        if (!v.is_string()) return fail(fmt::format("invalid type: field `{}` must be a string", key));
        *slot = v.get<std::string>();
    }
    return m;
}

std::string rfc3339_local_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                                  lt.tm_hour, lt.tm_min, lt.tm_sec);
    long ns = ts.tv_nsec;
    if (ns != 0) {
        if (ns % 1000000 == 0)
            out += fmt::format(".{:03}", ns / 1000000);
        else if (ns % 1000 == 0)
            out += fmt::format(".{:06}", ns / 1000);
        else
            out += fmt::format(".{:09}", ns);
    }
    long off = lt.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

Status validate_package_contents(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder / "sitepack", ec)) return fail(std::string(kMissingSitepack));
    if (!fs::is_regular_file(folder / "lmv.db", ec)) return fail(std::string(kMissingDatabase));
    return {};
}

Status validate_package_database(const fs::path& db_file) {
    static constexpr char kHeader[16] = "SQLite format 3";  // with its terminating NUL: 16 bytes
    // A passing fault of the machine (a full disk, an I/O error, no file handles left) is
    // reported as what it is: it says nothing about the database, which the restore then keeps.
    auto not_a_database = [](const std::string& why) {
        return fail(is_resource_failure(why) ? why : std::string(kNotADatabase));
    };
    {
        LMV_TRY(auto file, util::open_regular(db_file));
        char head[sizeof kHeader] = {};
        ssize_t got = ::pread(file.fd.get(), head, sizeof head, 0);
        if (got < 0) return fail(util::os_error_text(errno));
        if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kHeader, sizeof head) != 0)
            return fail(std::string(kNotADatabase));
    }
    // Opening also settles what a package might carry beside the file (a hot journal is rolled
    // back, a write-ahead log folded in), so the staged database stands on its own.
    auto conn = db::Connection::open(db_file);
    if (!conn) return not_a_database(conn.error());
    {
        auto st = conn->prepare("PRAGMA quick_check");
        if (!st) return not_a_database(st.error());
        auto row = st->step();
        if (!row) return not_a_database(row.error());
        if (!*row || st->column_text(0) != "ok") return fail(std::string(kNotADatabase));
    }
    // A database in write-ahead-log mode is put in rollback-journal mode, as a new library's is:
    // the mode is stored in the file, and a restored library would otherwise keep it for good.
    auto mode = conn->prepare("PRAGMA journal_mode = DELETE");
    if (!mode) return not_a_database(mode.error());
    auto row = mode->step();
    if (!row) return not_a_database(row.error());
    if (!*row || mode->column_text(0) != "delete") return fail(std::string(kNotADatabase));
    return {};
}

Status validate_package_migration(const fs::path& db_file, const fs::path& scratch_dir) {
    const fs::path copy = scratch_dir / (std::string(util::kTempPrefix) + "migration-check.db");
    auto remove_copy = [&] {
        std::error_code ec;
        fs::remove(copy, ec);
        for (auto suffix : kDbSideSuffixes) fs::remove(fs::path(copy.string() + std::string(suffix)), ec);
    };
    remove_copy();
    std::error_code ec;
    fs::copy_file(db_file, copy, ec);
    if (ec) {
        remove_copy();
        return fail(os_error_text(ec));
    }
    Status st;
    {
        auto conn = db::init_db(copy);
        if (!conn) st = fail(std::string(kNotMigratable) + conn.error());
    }
    remove_copy();
    return st;
}

std::string staged_files_to_text(const std::vector<StagedFile>& files) {
    ordered_json j = ordered_json::array();
    for (const auto& f : files) j.push_back({{"path", f.path}, {"size", f.size}});
    return j.dump(1);
}

Result<std::vector<StagedFile>> staged_files_from_text(std::string_view text) {
    auto doc = util::parse(text);
    if (!doc || !doc->is_array()) return fail(std::string(kStagedFileDamaged) + std::string(kStagedFilesName));
    std::vector<StagedFile> out;
    for (const auto& e : *doc) {
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("size") ||
            !e["size"].is_number_unsigned())
            return fail(std::string(kStagedFileDamaged) + std::string(kStagedFilesName));
        out.push_back({e["path"].get<std::string>(), e["size"].get<uint64_t>()});
    }
    return out;
}

Status verify_staged_files(const fs::path& staging, const std::vector<StagedFile>& files) {
    for (const auto& f : files) {
        std::error_code ec;
        const fs::path p = unpacked_target(staging, f.path);
        auto st = fs::symlink_status(p, ec);
        // A file that cannot even be looked at is not proven damaged: the system's error says why.
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(util::path_text(p) + ": " + os_error_text(ec));
        if (ec || st.type() != fs::file_type::regular || fs::file_size(p, ec) != f.size || ec)
            return fail(std::string(kStagedFileDamaged) + f.path);
    }
    return {};
}

Status remove_path_if_exists(const fs::path& p) {
    // The failing entry is named: a folder that cannot be removed (a file someone made
    // immutable, a folder of another user) otherwise blocks every later import with a bare
    // "Permission denied".
    auto cannot_remove = [](const fs::path& what, int err) {
        return fail("无法删除 " + util::path_text(what) + ": " + util::os_error_text(err));
    };
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return cannot_remove(p, EINVAL);
    util::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? Status{} : cannot_remove(parent, errno);
    std::string failed;
    if (int err = util::remove_tree_at(dir.get(), name.c_str(), &failed)) return cannot_remove(parent / failed, err);
    return {};
}

Status remove_pending_folder(const fs::path& pending) {
    // Anything but a folder at its name (a link above all) is removed itself: what a link leads to
    // is none of the pending folder's contents.
    std::error_code sec;
    if (fs::symlink_status(pending, sec).type() != fs::file_type::directory) return remove_path_if_exists(pending);
    LMV_TRY_VOID(remove_path_if_exists(pending / kBackupName));
    const fs::path marker = pending / kSwapMarkerName;
    std::error_code ec;
    for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec))
        if (it->path() != marker) LMV_TRY_VOID(remove_path_if_exists(it->path()));
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return fail("无法读取 " + util::path_text(pending) + ": " + os_error_text(ec));
    LMV_TRY_VOID(remove_path_if_exists(marker));
    return remove_path_if_exists(pending);
}

namespace {

// Takes back the import staged before (its manifest first: without it nothing counts as
// staged), with whatever a finished restore left in the pending folder. True when an import was
// pending until now.
Result<bool> withdraw_staged_import(const fs::path& root) {
    const fs::path pending = root / kPendingDirName;
    const fs::path manifest = pending / kManifestName;
    // A link at the pending folder's name stages nothing (the start refuses it): only it goes.
    std::error_code ec;
    if (fs::symlink_status(pending, ec).type() != fs::file_type::directory) {
        LMV_TRY_VOID(remove_path_if_exists(pending));
        return false;
    }
    // With a swap marker (the restore is done) the manifest left there is no longer pending.
    const bool was_pending = lies_at(manifest) && !lies_at(pending / kSwapMarkerName);
    LMV_TRY_VOID(remove_path_if_exists(manifest));
    if (was_pending) sync_directory(pending);
    if (auto st = remove_pending_folder(pending); !st)
        return fail(was_pending ? st.error() + std::string(kEarlierImportWithdrawn) : st.error());
    sync_directory(root);
    return was_pending;
}

}  // namespace

Result<StagedPackage> stage_package_import(const std::string& package_path, const fs::path& root) {
    const fs::path pending = root / kPendingDirName;
    const fs::path incoming = root / kIncomingDirName;
    const fs::path staging = incoming / kStagingName;

    if (restore_unsettled(root)) return fail(std::string(kBackupStillPending));

    // A new staging replaces the one before it, whatever its own outcome: the operator no longer
    // wants the earlier package, and one left in place after a failure would replace the library
    // at the next start, with everything done since. It is taken back before anything else, so a
    // staging killed midway leaves no import pending either, and a failure says so.
    LMV_TRY(bool withdrew, withdraw_staged_import(root));
    auto failed = [&](std::string err) {
        if (withdrew) err += kEarlierImportWithdrawn;
        return fail(std::move(err));
    };

    // A staging that was cut short earlier leaves only its incoming folder behind.
    if (auto st = remove_path_if_exists(incoming); !st) return failed(st.error());
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return failed("无法创建 " + util::path_text(staging) + ": " + os_error_text(ec));

    auto discard = [&](std::string err) -> Result<StagedPackage> {
        (void)remove_path_if_exists(incoming);
        return failed(std::move(err));
    };

    // The system takes a path only up to a NUL character: another file would be staged than
    // the manifest and the answer name.
    if (package_path.find('\0') != std::string::npos)
        return discard(util::path_text(package_path) + ": " +
                       os_error_text(std::make_error_code(std::errc::invalid_argument)));
    auto zip = ZipReader::open(fs::path(package_path));
    if (!zip) return discard(zip.error());
    auto unpacked = unpack_package(*zip, staging);
    if (!unpacked) return discard(unpacked.error());
    util::crash_point("stage-unpacked");
    if (auto st = validate_package_contents(staging); !st) return discard(st.error());
    if (auto st = validate_package_database(staging / "lmv.db"); !st) return discard(st.error());
    if (auto st = validate_package_migration(staging / "lmv.db", incoming); !st) return discard(st.error());

    // Checking the database may have changed it (a journal rolled back, its journal mode) and
    // removed side files: the sizes are taken now, and the database and its folder are flushed
    // again. Everything staged is on disk before the manifest that makes it count.
    std::vector<StagedFile> files;
    for (const auto& f : *unpacked) {
        std::error_code sec;
        auto size = fs::file_size(unpacked_target(staging, f.path), sec);
        if (!sec) files.push_back({f.path, size});
    }
    if (int fd = ::open((staging / "lmv.db").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        int rc = ::fsync(fd);
        int err = errno;
        ::close(fd);
        if (rc != 0) return discard(util::os_error_text(err));
    }
    sync_directory(staging);
    if (auto st = write_file_durably(incoming / kStagedFilesName, staged_files_to_text(files)); !st)
        return discard(st.error());

    // The staging folder relative to the pending folder: a full path kept as text would not name
    // a data directory whose path is not valid UTF-8.
    PendingImportManifest m{package_path, std::string(kStagingName), rfc3339_local_now()};
    if (auto st = write_file_durably(incoming / kManifestName, manifest_to_text(m)); !st) return discard(st.error());
    util::crash_point("stage-manifest-written");

    // Only now does the new staging take the pending folder's place.
    if (restore_unsettled(root)) return discard(std::string(kBackupStillPending));
    if (auto st = remove_pending_folder(pending); !st) return discard(st.error());
    fs::rename(incoming, pending, ec);
    if (ec) return discard(os_error_text(ec));
    sync_directory(root);
    return StagedPackage{std::string(kStagedMessage), m.prepared_at};
}

Result<ordered_json> import_full_package(const fs::path& root, const std::string& package_path) {
    LMV_TRY(auto staged, stage_package_import(package_path, root));
    LMV_INFO("app_lib", "[import_full_package_cmd] 完整包已准备完成: {}", package_path);
    ordered_json out;
    out["success"] = true;
    out["package_path"] = package_path;
    out["message"] = staged.message;
    out["prepared_at"] = staged.prepared_at;
    return out;
}

}  // namespace lmv::packages
