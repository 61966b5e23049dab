// A full export while uploads and deletes run on the task pool, in one process as in the window:
// every package must be one consistent snapshot, its database naming exactly the asset files it
// holds.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "commands/table.hpp"
#include "packages/pkg_fixture.hpp"
#include "packages/zip_reader.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {
namespace {

using nlohmann::json;

class FakeApp final : public shell::App {
public:
    shell::Window* get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
};

shell::Answer call(shell::App& app, const std::string& name, const std::string& body) {
    std::promise<shell::Answer> p;
    auto f = p.get_future();
    shell::Call c;
    c.name = name;
    c.body = body;
    c.respond = shell::answer_once([&p](shell::Answer a) { p.set_value(std::move(a)); });
    if (!commands::invoke_handler(app, std::move(c))) return fail("not handled: " + name);
    return f.get();
}

std::string upload_body(int n) {
    std::vector<int> bytes(20000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int>((i * 2654435761u + n * 40503u) >> 11) & 0xFF;
    return json{{"fileData", bytes}, {"originalName", "model" + std::to_string(n) + ".glb"}}.dump();
}

// The asset files a package holds, and the ones its database names.
struct Contents {
    std::set<std::string> files, named;
};

Contents read_package(const fs::path& package, const fs::path& scratch) {
    Contents c;
    auto zip = packages::ZipReader::open(package);
    EXPECT_TRUE(zip) << (zip ? "" : zip.error());
    if (!zip) return c;
    for (size_t i = 0; i < zip->entries().size(); ++i) {
        const auto& e = zip->entries()[i];
        if (e.name.starts_with("sitepack/.assets/") && !e.is_dir) c.files.insert(e.name);
        if (e.name == "lmv.db") {
            fs::remove(scratch);
            EXPECT_TRUE(zip->extract_to(i, scratch));
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open(scratch.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT file_path FROM asset_library UNION ALL SELECT preview_path FROM asset_library",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        if (auto* v = sqlite3_column_text(st, 0); v && *v) c.named.insert(reinterpret_cast<const char*>(v) + 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return c;
}

TEST(ExportSnapshot, UploadsAndDeletesRacingAnExportNeverSplitThePackage) {
    auto home = fresh_dir("snapshot");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    FakeApp app;
    ASSERT_TRUE(app::run_app_setup(app));
    ASSERT_TRUE(call(app, "init_app", "{}"));
    // Many small exhibit files, before and after the asset folder in whatever order the walk
    // meets them: walking them is the window in which a change could slip into the package.
    const auto site = home / "com.wepo.lmv" / "sitepack";
    auto many = [&](const char* folder) {
        for (int i = 0; i < 1500; ++i) write_bytes(site / folder / ("p" + std::to_string(i) + ".jpg"), std::to_string(i));
    };
    many("a");
    std::vector<int64_t> ids;
    for (int n = 0; n < 6; ++n) {
        auto a = call(app, "upload_asset", upload_body(n));
        ASSERT_TRUE(a) << a.error();
        ids.push_back(json::parse(*a)["id"].get<int64_t>());
    }

    many("z");

    // Two writers: one uploads, the other deletes what the first uploaded, both without pause.
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::mutex mu;
    auto uploader = std::thread([&] {
        for (int n = 100; !stop; ++n) {
            auto a = call(app, "upload_asset", upload_body(n));
            ASSERT_TRUE(a) << a.error();
            std::lock_guard lk(mu);
            ids.push_back(json::parse(*a)["id"].get<int64_t>());
            ++changes;
        }
    });
    auto deleter = std::thread([&] {
        while (!stop) {
            int64_t id = -1;
            {
                std::lock_guard lk(mu);
                if (ids.size() > 3) {
                    id = ids.front();
                    ids.erase(ids.begin());
                }
            }
            if (id < 0) {
                std::this_thread::yield();
                continue;
            }
            auto a = call(app, "delete_asset", json{{"id", id}}.dump());
            ASSERT_TRUE(a) << a.error();
            ++changes;
        }
    });

    auto out_dir = fresh_dir("snapshot-out");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("export " + std::to_string(round));
        while (changes < 4 * (round + 1)) std::this_thread::yield();  // the writers are busy
        auto package = out_dir / ("p" + std::to_string(round) + ".zip");
        auto a = call(app, "export_full_package_cmd", json{{"outputPath", package.string()}}.dump());
        ASSERT_TRUE(a) << a.error();
        auto c = read_package(package, out_dir / "db");
        EXPECT_FALSE(c.files.empty());
        EXPECT_EQ(c.named, c.files);
    }
    stop = true;
    uploader.join();
    deleter.join();
}

}  // namespace
}  // namespace lmv::test
