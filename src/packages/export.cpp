#include "packages/export.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "packages/fs_ops.hpp"
#include "packages/import_staging.hpp"
#include "packages/media_hold.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return util::os_error_text(err); }

// What could not be read or looked at, named: "<path>: <the system's text>".
std::string path_error(const fs::path& p, int err) { return util::path_text(p) + ": " + errno_text(err); }

// The package is written to a file that has no name until it is complete (O_TMPFILE): a crash
// leaves nothing behind. Where the file system has no unnamed files, it gets a recognisable
// temporary name beside the output (its process id in it, so a later export into the same folder
// can tell a dead export's leftover).
struct Scratch {
    util::Fd fd;
    fs::path named;  // empty for an unnamed file
    Scratch() = default;
    Scratch(Scratch&& o) noexcept : fd(std::move(o.fd)), named(std::move(o.named)) { o.named.clear(); }
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        if (!named.empty()) ::unlink(named.c_str());
    }
};

// The temporaries' names stay within a file name's limit whatever the output's name: the
// output's name is cut to leave room for the prefix, the process id and the counter, as the other
// temporaries' are (util::temp_path_for). Outputs whose names share the kept part share the stem,
// which only makes a dead export's leftover of either recognisable.
std::string leftover_stem(const fs::path& output) {
    constexpr size_t kKeptNameBytes = 160;
    std::string name = output.filename().string();
    if (name.size() > kKeptNameBytes) name.resize(kKeptNameBytes);
    return std::string(util::kTempPrefix) + "export-" + name + ".";
}

std::atomic<unsigned> g_scratch_counter{0};

Result<Scratch> make_scratch(const fs::path& dir, const std::string& stem) {
    Scratch s;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        s.fd = util::Fd(fd);
        return s;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno_text(errno));
    s.named = dir / (stem + std::to_string(::getpid()) + "-" + std::to_string(g_scratch_counter++) + ".partial");
    fd = ::open(s.named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        s.named.clear();
        return fail(errno_text(err));
    }
    s.fd = util::Fd(fd);
    return s;
}

// Removes what an export killed earlier left beside `output` under a temporary name: only
// names of this export's form whose process is gone.
void remove_dead_leftovers(const fs::path& output) {
    const std::string stem = leftover_stem(output);
    std::error_code ec;
    for (fs::directory_iterator it(output.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(stem) || !name.ends_with(".partial")) continue;
        long pid = std::strtol(name.c_str() + stem.size(), nullptr, 10);
        if (pid <= 0 || (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            std::error_code rec;
            if (fs::symlink_status(it->path(), rec).type() == fs::file_type::regular) fs::remove(it->path(), rec);
        }
    }
}

using util::FolderId;
using util::folder_id;
using util::folders_up_from;

// An output is refused when it would land on the library's own files: the database (or one of
// SQLite's files beside it), which the export would replace under the running application; the
// media tree, where the export would pack its own growing package; or anything else in the
// application data directory (the staged import, the logs, the instance lock), which the
// application owns and would lose or misread. Links and ".." are resolved first, and the folder
// the package lands in is compared by identity as well: another path to the data directory (a
// bind mount, the disk mounted twice, other letter case where the file system ignores it) passes
// every comparison of paths.
Status check_output(const fs::path& root, const fs::path& output) {
    // The system takes a path only up to a NUL character: the package would land elsewhere than
    // the answer says.
    if (output.native().find('\0') != std::string::npos)
        return fail(util::path_text(output) + ": " + os_error_text(std::make_error_code(std::errc::invalid_argument)));
    std::error_code ec;
    const fs::path abs = fs::absolute(output, ec);
    if (ec) return fail(errno_text(ec.value()));
    const fs::path out = fs::weakly_canonical(abs, ec);
    if (ec || out.empty()) return fail(errno_text(ec ? ec.value() : ENOENT));
    // Where they really lie, links followed: the database or the media tree may be links.
    auto real = [&](const fs::path& p) {
        std::error_code rec;
        auto r = fs::weakly_canonical(p, rec);
        return rec ? p : r;
    };
    const fs::path db_file = real(root / "lmv.db");
    std::vector<fs::path> db_files = {db_file};
    for (auto suffix : kDbSideSuffixes) {
        db_files.push_back(real(root / ("lmv.db" + std::string(suffix))));
        db_files.push_back(fs::path(db_file.native() + std::string(suffix)));  // beside a linked database
    }
    for (const auto& f : db_files)
        if (out == f) return fail(std::string(kOutputIsDatabase) + util::path_text(output));
    if (util::is_within(out, real(root / "sitepack"))) return fail(std::string(kOutputInMediaTree) + util::path_text(output));
    // The finished package is renamed onto the output's own entry, in its folder as the links
    // lead there; a link at the output's name itself is replaced, not followed. Both that entry
    // and what a link there names must lie outside the data directory.
    const fs::path name = abs.filename();
    const fs::path landing =
        name.empty() || name == "." || name == ".." ? out : real(abs.parent_path()) / name;
    const fs::path data_dir = real(root);
    if (util::is_within(landing, data_dir) || util::is_within(out, data_dir))
        return fail(std::string(kOutputInDataDir) + util::path_text(output));

    // A folder at the output's name would receive the package itself (and refuse it).
    const bool into_folder = name.empty() || name == "." || name == ".." || fs::is_directory(abs, ec);
    const auto chain = folders_up_from(into_folder ? abs : abs.parent_path());
    if (chain.empty()) return {};  // no such folder: creating the package fails on it
    if (const auto db_dir = folder_id(db_file.parent_path()); !into_folder && db_dir && chain.front() == *db_dir) {
        const std::string db_name = db_file.filename().string();
        bool is_db = name.string() == db_name;
        for (auto suffix : kDbSideSuffixes) is_db = is_db || name.string() == db_name + std::string(suffix);
        if (is_db) return fail(std::string(kOutputIsDatabase) + util::path_text(output));
    }
    const auto site_id = folder_id(root / "sitepack"), data_id = folder_id(root);
    for (const auto& id : chain) {
        if (site_id && id == *site_id) return fail(std::string(kOutputInMediaTree) + util::path_text(output));
        if (data_id && id == *data_id) return fail(std::string(kOutputInDataDir) + util::path_text(output));
    }
    return {};
}

// One entry of the package as the walk found it.
struct Planned {
    std::string name;
    fs::path path;
    bool dir = false;
    uint64_t size = 0;
};

// The media tree as the package will hold it: depth first, a folder's entry before its contents,
// each folder's children in the order the file system lists them. Links to folders give a folder
// entry and are not entered; links to files give the target's content. FIFOs, devices and
// sockets hold no library data and are left out (a FIFO would block the export, a device would
// be read without end). Anything that cannot be looked at or listed (a folder without search
// permission, a path beyond PATH_MAX, a dangling link) fails the export with its path: a package
// that silently lacks a file is no backup.
Result<std::vector<Planned>> plan_media_tree(const fs::path& root) {
    std::vector<Planned> plan;
    const fs::path sitepack = root / "sitepack";
    if (!lies_at(sitepack)) return plan;
    struct Level {
        fs::path dir;
        fs::directory_iterator it;
    };
    std::vector<Level> open;  // the folders being listed, innermost last
    auto enter = [&](const fs::path& dir) -> Status {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return fail(path_error(dir, ec.value()));
        open.push_back({dir, std::move(it)});
        return {};
    };
    LMV_TRY_VOID(enter(sitepack));
    while (!open.empty()) {
        auto& level = open.back();
        if (level.it == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::path p = level.it->path();
        std::error_code ec;
        level.it.increment(ec);
        if (ec) return fail(path_error(level.dir, ec.value()));
        const fs::path rel = p.lexically_relative(root);
        if (!portable_name(rel.native())) return fail(std::string(kUnexportableName) + util::path_text(p));
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return fail(path_error(p, errno));
        const bool link = S_ISLNK(st.st_mode);
        if (link && ::stat(p.c_str(), &st) != 0) return fail(path_error(p, errno));
        if (S_ISDIR(st.st_mode)) {
            plan.push_back({rel.native(), p, true, 0});
            if (!link) LMV_TRY_VOID(enter(p));
        } else if (S_ISREG(st.st_mode)) {
            plan.push_back({rel.native(), p, false, static_cast<uint64_t>(st.st_size)});
        } else {
            LMV_WARN("app_lib", "[export_full_package_cmd] 跳过非普通文件: {}", util::path_text(p));
        }
    }
    return plan;
}

// Without ZIP64 an archive holds a limited number of entries and no file of 4 GiB or more. Both
// are known once the tree is walked: a library past them fails at once, not after minutes of
// compression. (Offsets depend on how well the files compress; the writer still catches those.)
Status check_zip_limits(const std::vector<Planned>& plan, const std::optional<uint64_t>& db_size) {
    const size_t entries = 1 + plan.size() + (db_size ? 1 : 0);  // "sitepack/" first
    if (entries > kZipMaxEntries)
        return fail(fmt::format("{}{} 个", kTooManyEntries, entries));
    for (const auto& e : plan)
        if (!e.dir && e.size >= kZipSizeLimit) return fail(std::string(kFileTooLarge) + util::path_text(e.path));
    if (db_size && *db_size >= kZipSizeLimit) return fail(std::string(kFileTooLarge) + "lmv.db");
    return {};
}

// The database copy: a file in the data directory under a temporary name (a crash leaves it to
// the next start's clean-up), removed with any side file SQLite made beside it.
struct DbCopy {
    fs::path file;
    explicit DbCopy(fs::path f) : file(std::move(f)) { remove(); }
    DbCopy(const DbCopy&) = delete;
    DbCopy& operator=(const DbCopy&) = delete;
    ~DbCopy() { remove(); }
    void remove() const {
        ::unlink(file.c_str());
        for (auto suffix : kDbSideSuffixes) ::unlink((file.native() + std::string(suffix)).c_str());
    }
};

unexpected<std::string> copy_failed(const std::string& text) { return fail(std::string(kDatabaseCopyFailed) + text); }

// Fills `copy` with the database of `src` through SQLite's online backup, then puts the copy in
// rollback-journal mode and checks it.
Status backup_database(sqlite3* src, const fs::path& copy) {
    auto dest = db::Connection::open(copy);
    if (!dest) return copy_failed(dest.error());
    sqlite3_backup* backup = sqlite3_backup_init(dest->handle(), "main", src, "main");
    if (!backup) return copy_failed(dest->errmsg());
    // All pages in one step: the source stays read-locked throughout, so the copy is one
    // committed state. A writer of another process that holds the file locks makes the step wait
    // (the source's busy timeout) and then fail.
    int rc = sqlite3_backup_step(backup, -1);
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return copy_failed(sqlite3_errstr(rc));
    if (finished != SQLITE_OK) return copy_failed(dest->errmsg());
    // The pages carry the source's journal mode: a library in write-ahead-log mode would give a
    // package (and every library restored from it) that mode for good.
    {
        LMV_TRY(auto mode, dest->prepare("PRAGMA journal_mode = DELETE"));
        auto row = mode.step();
        if (!row) return copy_failed(row.error());
        if (!*row || mode.column_text(0) != "delete") return copy_failed("journal_mode");
    }
    LMV_TRY(auto check, dest->prepare("PRAGMA quick_check"));
    auto row = check.step();
    if (!row) return copy_failed(row.error());
    if (!*row || check.column_text(0) != "ok") return fail(std::string(kDatabaseCopyDamaged) + (*row ? check.column_text(0) : ""));
    return {};
}

// A copy of the database as SQLite itself reads it, so it holds exactly what was committed: the
// writes still in a write-ahead log are in it, pages that another process has written but not
// committed are not. With `db` it is taken on the core's own connection while its lock is held, so
// no command writes meanwhile; without it (setup could not open the database), on a connection of
// its own.
Result<std::unique_ptr<DbCopy>> snapshot_database(const fs::path& root, db::DbState* db) {
    const fs::path live = root / "lmv.db";
    auto copy = std::make_unique<DbCopy>(root / (std::string(util::kTempPrefix) + "export-db-" +
                                                 std::to_string(::getpid()) + "-" +
                                                 std::to_string(g_scratch_counter++) + ".db"));
    if (db) {
        LMV_TRY(auto guard, db->lock());
        LMV_TRY_VOID(backup_database(guard->handle(), copy->file));
    } else {
        LMV_TRY(auto file, util::open_regular(live));  // never a FIFO or a device
        auto conn = db::Connection::open(live);
        if (!conn) return copy_failed(conn.error());
        LMV_TRY_VOID(backup_database(conn->handle(), copy->file));
    }
    return copy;
}

Status write_entries(ZipWriter& zip, const std::vector<Planned>& plan, const DbCopy* db_copy) {
    LMV_TRY_VOID(zip.add_directory("sitepack/"));
    for (const auto& e : plan) {
        if (e.dir)
            LMV_TRY_VOID(zip.add_directory(e.name));
        else
            LMV_TRY_VOID(zip.add_file(e.name, e.path));
    }
    if (db_copy) LMV_TRY_VOID(zip.add_file("lmv.db", db_copy->file));
    return {};
}

// Gives the finished package its name: an unnamed file is linked under a temporary name and
// renamed over the output, a named one renamed.
Status publish(Scratch& part, const fs::path& output) {
    if (::fsync(part.fd.get()) != 0) return fail(errno_text(errno));
    util::crash_point("export-before-rename");
    std::error_code ec;
    if (part.named.empty()) {
        fs::path linked = output.parent_path() / (leftover_stem(output) + std::to_string(::getpid()) + "-l" +
                                                  std::to_string(g_scratch_counter++) + ".partial");
        std::string proc = "/proc/self/fd/" + std::to_string(part.fd.get());
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail(errno_text(errno));
        part.named = linked;
    }
    fs::rename(part.named, output, ec);
    if (ec) return fail(os_error_text(ec));
    part.named.clear();
    util::sync_directory(output.parent_path().empty() ? fs::path(".") : output.parent_path());
    return {};
}

}  // namespace

Status copy_package_zip_entries(const fs::path& root, const fs::path& output, db::DbState* db,
                                const ZipWriterOptions& options) {
    LMV_TRY_VOID(check_output(root, output));
    LMV_TRY(auto plan, plan_media_tree(root));
    std::unique_ptr<DbCopy> db_copy;
    if (lies_at(root / "lmv.db")) {
        LMV_TRY(db_copy, snapshot_database(root, db));
    }
    std::optional<uint64_t> db_size;
    if (db_copy) {
        std::error_code ec;
        db_size = fs::file_size(db_copy->file, ec);
        if (ec) return fail(os_error_text(ec));
    }
    LMV_TRY_VOID(check_zip_limits(plan, db_size));

    const fs::path out_dir = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    remove_dead_leftovers(output);
    LMV_TRY(auto part, make_scratch(out_dir, leftover_stem(output)));
    {
        int own = ::dup(part.fd.get());
        if (own < 0) return fail(errno_text(errno));
        auto zip = ZipWriter::create_fd(own, options);
        LMV_TRY_VOID(write_entries(zip, plan, db_copy.get()));
        util::crash_point("export-before-finish");
        LMV_TRY_VOID(zip.finish());
    }
    return publish(part, output);
}

Result<ordered_json> export_full_package(const fs::path& root, const std::string& output_path, db::DbState* db) {
    auto hold = media_hold().snapshot();
    LMV_TRY_VOID(copy_package_zip_entries(root, fs::path(output_path), db));
    ordered_json out;
    out["success"] = true;
    out["output_path"] = output_path;
    out["message"] = kExportedMessage;
    return out;
}

}  // namespace lmv::packages
