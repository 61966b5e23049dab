// Small helpers for the package tests: files, tree snapshots, database dumps, hand-made ZIPs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lmv::test {
namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes);
std::string read_bytes(const fs::path& p);

// Every object below `dir` by its relative path: a file's content, "<dir>" for a folder,
// "<link>" for a link. Empty when `dir` does not exist.
std::map<std::string, std::string> tree(const fs::path& dir);

// Every row of every table, as text, in rowid order; `skip_setting` names a settings key left out.
std::map<std::string, std::vector<std::string>> dump_db(const fs::path& db_file, const std::string& skip_setting = "");

// A small valid SQLite database file's bytes, with a settings table holding `pairs`, and then
// whatever `more_sql` makes.
std::string make_db_bytes(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::string& more_sql = "");

// A ZIP whose entries are written as given: names ending in "/" are folders; `stored` keeps the
// data uncompressed.
struct ZipItem {
    std::string name;
    std::string data = {};
    bool stored = false;
};
std::string make_zip(const std::vector<ZipItem>& items);

// Where `needle` first lies in `hay`.
size_t find_bytes(const std::string& hay, const std::string& needle);

}  // namespace lmv::test
