// Temporary database files for the database tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"

namespace lmv::db::testing_support {
namespace fs = std::filesystem;

// The name joins the tag, the process id and a counter that lives as long as the process, so
// repeated tags and parallel test processes get separate directories: the tag rows gives
// rows_4711_1, then rows_4711_2.
inline fs::path fresh_dir(const std::string& tag) {
    static int n = 0;
    auto d = fs::path(::testing::TempDir()) /
             (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    // Process ids come round again, so a directory of the same name may be left from an earlier
    // run.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

inline std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

inline Connection open_or_die(const fs::path& p) {
    auto c = Connection::open(p);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return std::move(*c);
}

// A failed ASSERT returns from this helper only; the calling test is marked failed but goes on
// with its next line.
inline void exec_or_die(Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error() << "\n" << sql;
}

// The first column of every row, as text ("NULL" for NULL).
inline std::vector<std::string> column0(Connection& c, const std::string& sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    if (!st) return out;
    while (true) {
        auto r = st->step();
        if (!r || !*r) break;
        out.push_back(st->is_null(0) ? "NULL" : st->column_text(0));
    }
    return out;
}

// Only the first row counts. The marker keeps an empty result apart from a NULL value, which
// column0 turns into the text NULL.
inline std::string one(Connection& c, const std::string& sql) {
    auto v = column0(c, sql);
    return v.empty() ? "<no row>" : v[0];
}

}  // namespace lmv::db::testing_support
