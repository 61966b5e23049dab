#include "packages/import_staging.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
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
    char head[16] = {};
    {
        std::ifstream in(db_file, std::ios::binary);
        if (!in.read(head, sizeof head) || std::memcmp(head, kHeader, sizeof head) != 0)
            return fail(std::string(kNotADatabase));
    }
    // Opening also settles what a package might carry beside the file (a hot journal is rolled
    // back, a write-ahead log folded in), so the staged database stands on its own.
    auto conn = db::Connection::open(db_file);
    if (!conn) return fail(std::string(kNotADatabase));
    auto st = conn->prepare("PRAGMA quick_check");
    if (!st) return fail(std::string(kNotADatabase));
    auto row = st->step();
    if (!row || !*row || st->column_text(0) != "ok") return fail(std::string(kNotADatabase));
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
        if (ec || st.type() != fs::file_type::regular || fs::file_size(p, ec) != f.size || ec)
            return fail(std::string(kStagedFileDamaged) + f.path);
    }
    return {};
}

Status remove_path_if_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) return {};
    // remove_all unlinks links it meets instead of descending through them.
    if (st.type() == fs::file_type::directory)
        fs::remove_all(p, ec);
    else
        fs::remove(p, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

Result<StagedPackage> stage_package_import(const std::string& package_path, const fs::path& root) {
    const fs::path pending = root / kPendingDirName;
    const fs::path incoming = root / kIncomingDirName;
    const fs::path staging = incoming / kStagingName;

    if (restore_unsettled(root)) return fail(std::string(kBackupStillPending));

    // A staging that was cut short earlier leaves only its incoming folder behind.
    LMV_TRY_VOID(remove_path_if_exists(incoming));
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(os_error_text(ec));

    auto discard = [&](std::string err) -> Result<StagedPackage> {
        (void)remove_path_if_exists(incoming);
        return fail(std::move(err));
    };

    auto zip = ZipReader::open(fs::path(package_path));
    if (!zip) return discard(zip.error());
    auto unpacked = unpack_package(*zip, staging);
    if (!unpacked) return discard(unpacked.error());
    util::crash_point("stage-unpacked");
    if (auto st = validate_package_contents(staging); !st) return discard(st.error());
    if (auto st = validate_package_database(staging / "lmv.db"); !st) return discard(st.error());
    if (auto st = validate_package_migration(staging / "lmv.db", incoming); !st) return discard(st.error());

    // Checking the database may have changed it (a journal rolled back) and removed side files:
    // the sizes are taken now, and the database and its folder are flushed again. Everything
    // staged is on disk before the manifest that makes it count.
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

    PendingImportManifest m{package_path, util::path_text(pending / kStagingName), rfc3339_local_now()};
    if (auto st = write_file_durably(incoming / kManifestName, manifest_to_text(m)); !st) return discard(st.error());
    util::crash_point("stage-manifest-written");

    // Only now does the new staging replace the one before it.
    if (restore_unsettled(root)) return discard(std::string(kBackupStillPending));
    if (auto st = remove_path_if_exists(pending); !st) return discard(st.error());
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
