// A fresh application data directory with an initialised lmv.db behind a DbState, and small
// helpers to look at the tables directly.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "db/schema.hpp"
#include "db/state.hpp"
#include "shell/path_resolver.hpp"
#include "support/invoke_client.hpp"

namespace lmv::library::testing_support {
namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = test::fresh_dir("library");
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
        app_data_ = home_ / "com.wepo.lmv";
        fs::create_directories(app_data_ / "sitepack");
        auto c = db::init_db(app_data_ / "lmv.db");
        ASSERT_TRUE(c) << c.error();
        state_ = std::make_unique<db::DbState>(std::move(*c));
    }

    db::DbState& db() { return *state_; }
    fs::path sitepack() const { return app_data_ / "sitepack"; }

    void sql(const std::string& statements) {
        auto g = state_->lock();
        ASSERT_TRUE(g);
        auto st = g->conn().exec(statements);
        ASSERT_TRUE(st) << st.error() << "\n" << statements;
    }

    // Every row of `query`, each column as its text ("NULL" for NULL), columns joined by "|".
    std::vector<std::string> rows(const std::string& query) {
        std::vector<std::string> out;
        auto g = state_->lock();
        EXPECT_TRUE(g);
        if (!g) return out;
        auto st = g->conn().prepare(query);
        EXPECT_TRUE(st) << st.error();
        if (!st) return out;
        for (;;) {
            auto r = st->step();
            EXPECT_TRUE(r) << r.error();
            if (!r || !*r) break;
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
                if (i) line += "|";
                line += st->is_null(i) ? std::string("NULL") : st->column_text(i);
            }
            out.push_back(line);
        }
        return out;
    }

    // The first column of the first row, nullopt for NULL or no row.
    std::optional<std::string> one(const std::string& query) {
        auto g = state_->lock();
        EXPECT_TRUE(g);
        if (!g) return std::nullopt;
        auto st = g->conn().prepare(query);
        EXPECT_TRUE(st) << st.error();
        if (!st) return std::nullopt;
        auto r = st->step();
        if (!r || !*r || st->is_null(0)) return std::nullopt;
        return st->column_text(0);
    }

    // A snapshot of everything an exhibit owns, to show that a failed call changed nothing.
    std::vector<std::string> snapshot() {
        std::vector<std::string> all;
        for (const char* q : {"SELECT * FROM exhibits ORDER BY id", "SELECT * FROM exhibit_plus_anim ORDER BY id",
                              "SELECT * FROM exhibit_plus_tpoints ORDER BY id", "SELECT * FROM exhibit_plus_buttons ORDER BY id",
                              "SELECT * FROM exhibit_images ORDER BY id", "SELECT * FROM backgrounds ORDER BY id"}) {
            all.push_back(q);
            for (auto& r : rows(q)) all.push_back(r);
        }
        return all;
    }

    static db::ExhibitItem item(std::string name) {
        db::ExhibitItem e;
        e.project_name = std::move(name);
        e.item_type = "m3d";
        return e;
    }

    fs::path home_;
    fs::path app_data_;
    shell::PathResolver paths_;
    std::unique_ptr<db::DbState> state_;
};

}  // namespace lmv::library::testing_support
