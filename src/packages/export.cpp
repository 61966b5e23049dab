#include "packages/export.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "packages/fs_ops.hpp"
#include "util/paths.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;
namespace {

// A name beside `output` that nobody else uses: hidden, tagged with the process and a counter.
fs::path temp_beside(const fs::path& output, std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    auto name = "." + util::path_text(output.filename()) + "." + std::to_string(::getpid()) + "-" +
                std::to_string(counter++) + std::string(tag);
    return output.parent_path() / name;
}

// Removes its file when it goes out of scope, unless released.
struct TempFile {
    fs::path path;
    ~TempFile() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

// A consistent copy of the database file, taken while no command can write it.
Status snapshot_database(const fs::path& live, const fs::path& copy, db::DbState* db) {
    std::error_code ec;
    if (db) {
        LMV_TRY(auto guard, db->lock());
        fs::copy_file(live, copy, fs::copy_options::overwrite_existing, ec);
    } else {
        fs::copy_file(live, copy, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return fail(os_error_text(ec));
    return {};
}

Status write_entries(ZipWriter& zip, const fs::path& root, const fs::path& db_copy, db::DbState* db) {
    LMV_TRY_VOID(zip.add_directory("sitepack/"));
    std::error_code ec;
    const fs::path sitepack = root / "sitepack";
    if (fs::exists(sitepack, ec)) {
        // Links to folders give a directory entry and are not entered; links to files give the
        // target's content.
        fs::recursive_directory_iterator it(sitepack, fs::directory_options::none, ec);
        if (ec) return fail(os_error_text(ec));
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return fail(os_error_text(ec));
            const fs::path& p = it->path();
            std::string name = util::slash_text(p.lexically_relative(root));
            std::error_code dec;
            if (it->is_directory(dec)) {
                if (name == "sitepack") continue;
                LMV_TRY_VOID(zip.add_directory(name));
            } else {
                LMV_TRY_VOID(zip.add_file(name, p));
            }
        }
        if (ec) return fail(os_error_text(ec));
    }
    const fs::path live_db = root / "lmv.db";
    if (fs::exists(live_db, ec)) {
        LMV_TRY_VOID(snapshot_database(live_db, db_copy, db));
        LMV_TRY_VOID(zip.add_file("lmv.db", db_copy));
    }
    return {};
}

}  // namespace

Status copy_package_zip_entries(const fs::path& root, const fs::path& output, db::DbState* db,
                                const ZipWriterOptions& options) {
    TempFile part{temp_beside(output, ".partial")};
    TempFile db_copy{temp_beside(output, ".db")};
    {
        LMV_TRY(auto zip, ZipWriter::create(part.path, options));
        LMV_TRY_VOID(write_entries(zip, root, db_copy.path, db));
        LMV_TRY_VOID(zip.finish());
    }
    std::error_code ec;
    fs::rename(part.path, output, ec);
    if (ec) return fail(os_error_text(ec));
    part.path.clear();
    return {};
}

Result<ordered_json> export_full_package(const fs::path& root, const std::string& output_path, db::DbState* db) {
    LMV_TRY_VOID(copy_package_zip_entries(root, fs::path(output_path), db));
    ordered_json out;
    out["success"] = true;
    out["output_path"] = output_path;
    out["message"] = kExportedMessage;
    return out;
}

}  // namespace lmv::packages
