// Exhibit listing and start-up over a 10,000-exhibit library, against the sqlite3 shell running
// the same statements on the same file.
//
//   bench_db [rows] [dir] [lmv-invoke [lmv-invoke ...]]
//
// listing:  the exhibit list query, row mapping and the JSON array text (what get_exhibits does
//           before path resolution), versus `sqlite3 -json FILE "<query>"`.
// start-up: init_db on a library whose rows all need the configuration JSON migration, versus
//           the sqlite3 shell running the statements init_db ran (captured by a trace), each on
//           a fresh copy of the same file.
// list_assets through lmv-invoke (when paths are given): as many asset rows as exhibits, on a
//           running carrier for each path given, alternated with `sqlite3 -json` on the same query.
// get_exhibits through lmv-invoke (when its path is given): the whole command on a running
//           carrier, from the request line written to the answer line read, versus a run of
//           `sqlite3 -json` on the same query and file, alternated; once on the library above
//           (short-form and relative paths) and once on one whose four paths per row are all
//           relative to a project directory set in the settings.
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "carrier.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace lmv;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a shell command line; gives its wall time.
double timed_shell(const std::string& cmd) {
    auto t = Clock::now();
    int rc = std::system(cmd.c_str());
    double s = seconds_since(t);
    if (rc != 0) {
        fmt::print(stderr, "command failed ({}): {}\n", rc, cmd);
        std::exit(1);
    }
    return s;
}

std::string config_for(int i) {
    json doc = {
        {"name", fmt::format("展品 {}", i)},
        {"title_name", i % 2 == 0},
        {"plus", true},
        {"hdrmap", "studio.hdr"},
        {"sao", {{"stu", true}, {"radius", 3}}},
        {"bloom", {{"stu", i % 3 == 0}}},
        {"anim", {{"mode", "loop"}}},
        {"intro", {{"text", "一段介绍文字 intro text"}, {"audio", "intro.mp3"}, {"mode", "once"}}},
        {"plus_anim", {{"fps", 30}, {"spite", {1, 50, 51, 100}}, {"idel", {101, 200}}}},
        {"plus_tpoints",
         {{"pt_01", {{"name", "A"}, {"info", "first"}, {"screenPos", {{"x", 0.25}, {"y", 0.75}}}, {"damping", 0.3}}},
          {"pt_02", {{"name", "B"}, {"video", "b.mp4"}, {"videoPos", {{"x", "10px"}, {"y", "20px"}}}}}}},
        {"buttons", {{"play", {{"video", "p.mp4"}, {"mode", "loop"}}}}},
        {"im", {"a.png", {{"path", "b.mp4"}, {"viewerPos", {{"x", 10}, {"y", "5px"}}}}}},
    };
    return util::dump(doc);
}

// A library as an older version left it: every row carries configuration JSON and plus_mode NULL.
void build_library(const fs::path& file, int rows) {
    fs::remove(file);
    auto c = db::init_db(file);
    if (!c) {
        fmt::print(stderr, "init_db: {}\n", c.error());
        std::exit(1);
    }
    (void)c->exec("BEGIN");
    auto st = c->prepare(
        "INSERT INTO exhibits (project_name, description, preview_path, model_path, video_path, item_type, audio_path, "
        "config_json, sort_order, folder_name, plus_mode) VALUES (?1, ?2, ?3, ?4, ?5, 'm3d', ?6, ?7, ?8, ?9, NULL)");
    for (int i = 0; i < rows; ++i) {
        st->reset();
        (void)st->bind_all({db::text(fmt::format("exhibit_{:05}", i)), db::text("A description of the exhibit"),
                            db::text(fmt::format("/sitepack/exhibit_{:05}/preview/p.jpg", i)),
                            db::text(fmt::format("/sitepack/exhibit_{:05}/model/m.glb", i)), db::Value::null(),
                            db::text("a.mp3"), db::text(config_for(i)), db::integer(i % 100),
                            db::text(fmt::format("exhibit_{:012}", i))});
        (void)st->run();
    }
    (void)c->exec("COMMIT");
}

// Every statement any connection runs, with its bound values expanded, in order.
std::vector<std::string>* g_trace = nullptr;
int trace_cb(unsigned type, void*, void* p, void* x) {
    if (type != SQLITE_TRACE_STMT || !g_trace) return 0;
    if (x && std::string_view(static_cast<const char*>(x)).starts_with("--")) return 0;  // trigger bodies
    if (char* s = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
        g_trace->emplace_back(s);
        sqlite3_free(s);
    }
    return 0;
}
int trace_entry(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_cb, nullptr);
    return SQLITE_OK;
}

void bench_invoke_listing(const std::string& exe, const fs::path& data_home, const char* what) {
    auto file = data_home / "com.wepo.lmv" / "lmv.db";
    bench::Carrier carrier(exe, data_home);
    if (carrier.call("get_app_version").rfind("ok ", 0) != 0) {
        fmt::print(stderr, "lmv-invoke did not start\n");
        std::exit(1);
    }
    const int kRuns = 9;
    std::vector<double> ours, shell;
    size_t bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto t = Clock::now();
        auto answer = carrier.call("get_exhibits");
        ours.push_back(seconds_since(t));
        if (answer.rfind("ok [", 0) != 0) {
            fmt::print(stderr, "get_exhibits: {:.200}\n", answer);
            std::exit(1);
        }
        bytes = answer.size();
        shell.push_back(timed_shell(fmt::format("sqlite3 -json '{}' \"{}\" > /dev/null", file.string(), db::kExhibitListSql)));
    }
    double o = median(ours), s = median(shell);
    fmt::print("get_exhibits via lmv-invoke, {}: {:.2f} ms ({:.1f} MiB answer); sqlite3 -json {:.2f} ms; ratio {:.2f}\n", what,
               o * 1e3, bytes / 1048576.0, s * 1e3, o / s);
}

// An asset library of `rows` rows beside the exhibits: names in two scripts, tags, a preview for
// every picture.
void build_assets(const fs::path& file, int rows) {
    auto c = db::Connection::open(file);
    if (!c) {
        fmt::print(stderr, "open: {}\n", c.error());
        std::exit(1);
    }
    (void)c->exec("BEGIN");
    auto st = c->prepare(
        "INSERT INTO asset_library (asset_type, name, original_name, file_path, preview_path, file_size, tags, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    const char* kinds[] = {"model", "image", "video", "audio"};
    for (int i = 0; i < rows; ++i) {
        st->reset();
        const char* kind = kinds[i % 4];
        (void)st->bind_all({db::text(kind), db::text(fmt::format("展品模型 asset {}", i)),
                            db::text(fmt::format("original file {}.glb", i)),
                            db::text(fmt::format("/sitepack/.assets/{}_{:013}.bin", kind, 1700000000000ll + i)),
                            i % 4 == 1 ? db::text(fmt::format("/sitepack/.assets/thumb_{:013}.jpg", 1700000000000ll + i))
                                       : db::Value::null(),
                            db::integer(1000 + i * 37), db::text(fmt::format("[\"机械\",\"tag {}\"]", i % 17)),
                            db::text(fmt::format("2025-{:02}-{:02} {:02}:{:02}:{:02}", 1 + i % 12, 1 + i % 28, i % 24,
                                                 i % 60, (i / 60) % 60))});
        (void)st->run();
    }
    (void)c->exec("COMMIT");
}

// list_assets on running carriers (one per lmv-invoke given, on copies of the same library),
// alternated with a run of `sqlite3 -json` of the same query and file.
void bench_invoke_assets(const std::vector<std::string>& exes, const fs::path& dir, const fs::path& library) {
    constexpr const char* kQuery =
        "SELECT id, asset_type, name, original_name, file_path, preview_path, file_size, tags, created_at FROM "
        "asset_library ORDER BY created_at DESC";
    std::vector<std::unique_ptr<bench::Carrier>> carriers;
    std::vector<fs::path> files;
    for (size_t k = 0; k < exes.size(); ++k) {
        auto home = dir / fmt::format("assets-{}", k);
        fs::create_directories(home / "com.wepo.lmv");
        files.push_back(home / "com.wepo.lmv" / "lmv.db");
        fs::copy_file(library, files.back(), fs::copy_options::overwrite_existing);
        carriers.push_back(std::make_unique<bench::Carrier>(exes[k], home));
        if (carriers.back()->call("get_app_version").rfind("ok ", 0) != 0) {
            fmt::print(stderr, "{} did not start\n", exes[k]);
            std::exit(1);
        }
        carriers.back()->call("list_assets");  // warm
    }
    const int kRuns = 9;
    std::vector<std::vector<double>> ours(exes.size()), shell(exes.size());
    size_t bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        for (size_t k = 0; k < exes.size(); ++k) {
            auto t = Clock::now();
            auto answer = carriers[k]->call("list_assets");
            ours[k].push_back(seconds_since(t));
            if (answer.rfind("ok [", 0) != 0) {
                fmt::print(stderr, "list_assets: {:.200}\n", answer);
                std::exit(1);
            }
            bytes = answer.size();
            shell[k].push_back(timed_shell(fmt::format("sqlite3 -json '{}' \"{}\" > /dev/null", files[k].string(), kQuery)));
        }
    }
    for (size_t k = 0; k < exes.size(); ++k) {
        double o = median(ours[k]), s = median(shell[k]);
        fmt::print("list_assets via {}: {:.2f} ms ({:.1f} MiB answer); sqlite3 -json {:.2f} ms; ratio {:.2f}\n", exes[k],
                   o * 1e3, bytes / 1048576.0, s * 1e3, o / s);
    }
}

// The same rows with every media path relative to the project directory.
void build_relative_library(const fs::path& file, const fs::path& project, int rows) {
    fs::remove(file);
    auto c = db::init_db(file);
    if (!c) {
        fmt::print(stderr, "init_db: {}\n", c.error());
        std::exit(1);
    }
    (void)c->exec("BEGIN");
    auto st = c->prepare(
        "INSERT INTO exhibits (project_name, description, preview_path, model_path, video_path, item_type, audio_path, "
        "config_json, sort_order, folder_name) VALUES (?1, ?2, ?3, ?4, ?5, 'm3d', ?6, ?7, ?8, ?9)");
    for (int i = 0; i < rows; ++i) {
        st->reset();
        (void)st->bind_all({db::text(fmt::format("exhibit_{:05}", i)), db::text("A description of the exhibit"),
                            db::text(fmt::format("exhibit_{:05}/preview/p.jpg", i)),
                            db::text(fmt::format("exhibit_{:05}/model/m.glb", i)),
                            db::text(fmt::format("exhibit_{:05}/video/v.mp4", i)),
                            db::text(fmt::format("exhibit_{:05}/audio/a.mp3", i)), db::text(config_for(i)),
                            db::integer(i % 100), db::text(fmt::format("exhibit_{:012}", i))});
        (void)st->run();
    }
    (void)c->exec(fmt::format("UPDATE settings SET value = '{}' WHERE key = 'project_dir'", project.string()));
    (void)c->exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("lmv_bench_db_{}", getpid());
    fs::create_directories(dir);
    auto pristine = dir / "old.db";
    build_library(pristine, rows);
    fmt::print("library: {} exhibits, {:.1f} MiB\n", rows, fs::file_size(pristine) / 1048576.0);

    // ---- start-up with the migration --------------------------------------------------
    // Runs alternate between this code and the shell so both see the same disk load; the cost
    // is dominated by one synced commit per migrated exhibit.
    const int kStartRuns = std::getenv("LMV_BENCH_RUNS") ? std::atoi(std::getenv("LMV_BENCH_RUNS")) : 2;
    std::vector<double> ours, shell;
    std::vector<std::string> statements;
    auto script = dir / "start.sql";
    for (int run = 0; run < kStartRuns; ++run) {
        auto copy = dir / "start.db";
        fs::copy_file(pristine, copy, fs::copy_options::overwrite_existing);
        if (run == 0) {
            g_trace = &statements;
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_entry));
        }
        auto t = Clock::now();
        {
            auto c = db::init_db(copy);
            if (!c) {
                fmt::print(stderr, "init_db: {}\n", c.error());
                return 1;
            }
        }
        ours.push_back(seconds_since(t));
        if (run == 0) {
            sqlite3_reset_auto_extension();
            g_trace = nullptr;
            std::ofstream out(script);
            for (auto& st : statements) out << st << ";\n";
        }
        auto shell_copy = dir / "shell.db";
        fs::copy_file(pristine, shell_copy, fs::copy_options::overwrite_existing);
        shell.push_back(timed_shell(fmt::format("sqlite3 -bail '{}' < '{}' > /dev/null", shell_copy.string(), script.string())));
    }
    if (kStartRuns == 0) {  // listing only: migrate once, untimed
        fs::copy_file(pristine, dir / "start.db", fs::copy_options::overwrite_existing);
        (void)db::init_db(dir / "start.db");
        ours.push_back(0);
        shell.push_back(1);
    }
    double o = median(ours), s = median(shell);
    fmt::print("start-up init_db + migration: {:.3f} s ({:.1f} us/row), {} statements; sqlite3 shell {:.3f} s ({:.1f} us/row); ratio {:.2f}\n",
               o, o * 1e6 / rows, statements.size(), s, s * 1e6 / rows, o / s);

    // ---- listing ------------------------------------------------------------------------
    auto listed = dir / "start.db";  // migrated, as the application sees it afterwards
    const int kListRuns = 7;
    std::vector<double> list_ours, list_shell;
    size_t bytes = 0;
    for (int run = 0; run < kListRuns; ++run) {
        auto t = Clock::now();
        auto c = db::Connection::open(listed);
        auto st = c->prepare(db::kExhibitListSql);
        std::vector<db::ExhibitItem> items;
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            auto e = db::exhibit_item_from_row(*st);
            if (!e) {
                fmt::print(stderr, "row: {}\n", e.error());
                return 1;
            }
            items.push_back(std::move(*e));
        }
        auto text = db::list_json(items);
        bytes = text.size();
        list_ours.push_back(seconds_since(t));
    }
    for (int run = 0; run < kListRuns; ++run)
        list_shell.push_back(timed_shell(fmt::format("sqlite3 -json '{}' \"{}\" > /dev/null", listed.string(), db::kExhibitListSql)));
    o = median(list_ours);
    s = median(list_shell);
    fmt::print("listing: {:.2f} ms ({:.2f} us/row, {:.1f} MiB JSON); sqlite3 -json {:.2f} ms ({:.2f} us/row); ratio {:.2f}\n",
               o * 1e3, o * 1e6 / rows, bytes / 1048576.0, s * 1e3, s * 1e6 / rows, o / s);

    if (argc > 3) {
        // The asset list first, on the migrated library with an asset library added.
        auto assets = dir / "assets.db";
        fs::copy_file(listed, assets, fs::copy_options::overwrite_existing);
        build_assets(assets, rows);
        bench_invoke_assets(std::vector<std::string>(argv + 3, argv + argc), dir, assets);
        auto mixed = dir / "mixed";
        fs::create_directories(mixed / "com.wepo.lmv");
        fs::copy_file(listed, mixed / "com.wepo.lmv" / "lmv.db", fs::copy_options::overwrite_existing);
        bench_invoke_listing(argv[3], mixed, "short-form and relative paths");
        auto relative = dir / "relative";
        fs::create_directories(relative / "com.wepo.lmv");
        build_relative_library(relative / "com.wepo.lmv" / "lmv.db", dir / "project", rows);
        bench_invoke_listing(argv[3], relative, "all paths relative to the project directory");
    }
    if (!std::getenv("LMV_BENCH_KEEP")) fs::remove_all(dir);
    return 0;
}
