#include "packages/export.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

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

// The package and the database copy are written to files that have no name until they are
// complete (O_TMPFILE): a crash leaves nothing behind. Where the file system has no unnamed
// files, the package gets a recognisable temporary name beside the output (its process id in
// it, so a later export into the same folder can tell a dead export's leftover), and the
// database copy one in the data directory, which every start cleans.
struct Scratch {
    util::Fd fd;
    fs::path named;  // empty for an unnamed file
    Scratch() = default;
    Scratch(Scratch&& o) noexcept : fd(std::move(o.fd)), named(std::move(o.named)) { o.named.clear(); }
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        if (!named.empty()) ::unlink(named.c_str());
    }
    // A path that opens this very file.
    fs::path path() const { return named.empty() ? fs::path("/proc/self/fd/" + std::to_string(fd.get())) : named; }
};

std::string leftover_stem(const fs::path& output) {
    return std::string(util::kTempPrefix) + "export-" + output.filename().string() + ".";
}

Result<Scratch> make_scratch(const fs::path& dir, const std::string& stem) {
    Scratch s;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        s.fd = util::Fd(fd);
        return s;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno_text(errno));
    static std::atomic<unsigned> counter{0};
    s.named = dir / (stem + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".partial");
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

// An output is refused when it is the library's own database (or one of SQLite's files beside
// it), which the export would replace under the running application, or when it lies inside the
// media tree, where the export would pack its own growing package.
Status check_output(const fs::path& root, const fs::path& output) {
    std::error_code ec;
    const fs::path out = fs::weakly_canonical(fs::absolute(output, ec), ec);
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
    return {};
}

// A consistent copy of the database file, taken while no command can write it.
Status snapshot_database(const fs::path& live, const Scratch& copy, db::DbState* db) {
    std::optional<db::DbGuard> guard;
    if (db) {
        LMV_TRY(auto g, db->lock());
        guard.emplace(std::move(g));
    }
    LMV_TRY(auto src, util::open_regular(live));
    if (::ftruncate(copy.fd.get(), 0) != 0 || ::lseek(copy.fd.get(), 0, SEEK_SET) < 0) return fail(errno_text(errno));
    std::vector<uint8_t> buf(size_t{1} << 16);
    for (;;) {
        ssize_t r = ::read(src.fd.get(), buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (r == 0) break;
        if (int err = util::write_all_fd(copy.fd.get(), std::span<const uint8_t>(buf.data(), static_cast<size_t>(r))))
            return fail(errno_text(err));
    }
    return {};
}

Status write_entries(ZipWriter& zip, const fs::path& root, const Scratch& db_copy, db::DbState* db) {
    LMV_TRY_VOID(zip.add_directory("sitepack/"));
    std::error_code ec;
    const fs::path sitepack = root / "sitepack";
    if (fs::exists(sitepack, ec)) {
        // Links to folders give a directory entry and are not entered; links to files give the
        // target's content. FIFOs, devices and sockets hold no library data: they are left out
        // (a FIFO would block the export, a device would be read without end).
        fs::recursive_directory_iterator it(sitepack, fs::directory_options::none, ec);
        if (ec) return fail(os_error_text(ec));
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return fail(os_error_text(ec));
            const fs::path& p = it->path();
            const fs::path rel = p.lexically_relative(root);
            if (!portable_name(rel.native())) return fail(std::string(kUnexportableName) + util::path_text(p));
            std::string name = rel.native();
            std::error_code dec;
            auto st = fs::status(p, dec);
            if (st.type() == fs::file_type::directory) {
                LMV_TRY_VOID(zip.add_directory(name));
            } else if (st.type() == fs::file_type::regular || st.type() == fs::file_type::not_found) {
                // A dangling link is a file that cannot be read: add_file reports it.
                LMV_TRY_VOID(zip.add_file(name, p));
            } else {
                LMV_WARN("app_lib", "[export_full_package_cmd] 跳过非普通文件: {}", util::path_text(p));
            }
        }
        if (ec) return fail(os_error_text(ec));
    }
    const fs::path live_db = root / "lmv.db";
    if (lies_at(live_db)) {
        LMV_TRY_VOID(snapshot_database(live_db, db_copy, db));
        LMV_TRY_VOID(zip.add_file("lmv.db", db_copy.path()));
    }
    return {};
}

// Gives the finished package its name: an unnamed file is linked under a temporary name and
// renamed over the output, a named one renamed.
Status publish(Scratch& part, const fs::path& output) {
    if (::fsync(part.fd.get()) != 0) return fail(errno_text(errno));
    util::crash_point("export-before-rename");
    std::error_code ec;
    if (part.named.empty()) {
        static std::atomic<unsigned> counter{0};
        fs::path linked = output.parent_path() / (leftover_stem(output) + std::to_string(::getpid()) + "-l" +
                                                  std::to_string(counter++) + ".partial");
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
    const fs::path out_dir = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    remove_dead_leftovers(output);
    LMV_TRY(auto part, make_scratch(out_dir, leftover_stem(output)));
    LMV_TRY(auto db_copy, make_scratch(root, std::string(util::kTempPrefix) + "export-db."));
    {
        int own = ::dup(part.fd.get());
        if (own < 0) return fail(errno_text(errno));
        auto zip = ZipWriter::create_fd(own, options);
        LMV_TRY_VOID(write_entries(zip, root, db_copy, db));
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
