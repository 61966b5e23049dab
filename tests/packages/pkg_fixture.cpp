/*
 * Turns library state into plain values that tests can compare with ==, and builds package input
 * as byte strings that tests can alter before writing them out. Snapshots go through read_bytes
 * for files and through a read-only SQLite connection for tables. The builders work the other way
 * round: they write a real database or ZIP into a fresh folder, close or finish it, and return its
 * bytes through read_bytes. Failures to open a database for a dump or to write a ZIP are thrown.
 */
#include "packages/pkg_fixture.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>

#include "packages/zip_writer.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream closes when the function returns, so the bytes are flushed before a caller reads
    // the file or starts a process on it.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(dir).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "<dir>".
        if (it->is_symlink())
            out[rel] = "<link>";
        else if (it->is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = read_bytes(it->path());
    }
    return out;
}

std::map<std::string, std::vector<std::string>> dump_db(const fs::path& db_file, const std::string& skip_setting) {
    std::map<std::string, std::vector<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_file.string());
    }
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& t : tables) {
        // The key is created before any row is read, so an empty table still appears in the dump
        // and a missing table makes two dumps differ.
        auto& rows = out[t];
        std::string sql = "SELECT * FROM \"" + t + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            int n = sqlite3_column_count(st);
            for (int i = 0; i < n; ++i) {
                auto* v = sqlite3_column_text(st, i);
                row += v ? reinterpret_cast<const char*>(v) : "<null>";
                row += "|";
            }
            // The bar ends the key: "page_scale" drops "page_scale|1.25|..." but not a longer key
            // that begins the same way. The match is at position 0, so the key has to be the
            // table's first column.
            if (t == "settings" && !skip_setting.empty() && row.rfind(skip_setting + "|", 0) == 0) continue;
            rows.push_back(row);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

std::string make_db_bytes(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& more_sql) {
    auto file = fresh_dir("db") / "x.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
                 nullptr, nullptr, nullptr);
    for (const auto& [k, v] : pairs) {
        std::string sql = "INSERT INTO settings (key, value) VALUES ('" + k + "', '" + v + "')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (!more_sql.empty()) sqlite3_exec(db, more_sql.c_str(), nullptr, nullptr, nullptr);
    // Closed before reading, so the bytes are those of a database no connection still holds.
    sqlite3_close(db);
    return read_bytes(file);
}

std::string make_zip(const std::vector<ZipItem>& items) {
    auto file = fresh_dir("zip") / "x.zip";
    packages::ZipWriterOptions opt;
    // One iteration keeps compression quick; the tests need valid entries, not small ones.
    opt.zopfli_iterations = 1;
    auto w = packages::ZipWriter::create(file, opt);
    if (!w) throw std::runtime_error(w.error());
    for (const auto& it : items) {
        lmv::Status st;
        // A folder entry ignores `data` and `stored`. The empty check comes first because back()
        // on an empty string is undefined.
        if (!it.name.empty() && it.name.back() == '/')
            st = w->add_directory(it.name);
        else
            st = w->add_bytes(it.name,
                              std::span(reinterpret_cast<const uint8_t*>(it.data.data()), it.data.size()),
                              it.stored ? packages::ZipMethod::stored : packages::ZipMethod::deflate);
        if (!st) throw std::runtime_error(st.error());
    }
    // Finished before the file is read back, as a ZIP's central directory comes after all its
    // entries.
    if (auto st = w->finish(); !st) throw std::runtime_error(st.error());
    return read_bytes(file);
}

// Gives npos when nothing matches, so callers that index with the result need a needle that is
// present. Content to be found this way should be `stored`, since deflate changes its bytes.
size_t find_bytes(const std::string& hay, const std::string& needle) { return hay.find(needle); }

}  // namespace lmv::test
