// Exhibit library hot paths: the display configuration of a large exhibit (200 annotation
// points, 50 buttons, 100 images) read and saved, and the exhibit list of 10,000 rows with
// every media path resolved.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "db/state.hpp"
#include "library/exhibit_config.hpp"
#include "library/exhibits.hpp"
#include "shell/path_resolver.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lmv;

// A throwaway library on disk for one benchmark. Google Benchmark may call a benchmark function
// several times while it settles the iteration count, so each call builds its own database and
// removes it on the way out.
struct Library {
    fs::path home;
    std::unique_ptr<db::DbState> state;
    shell::PathResolver paths;

    explicit Library(const std::string& tag) {
        // Tag and process id together keep two benchmarks, or two runs at once, out of each
        // other's directory, for example lmv-bench-library-list-4242.
        home = fs::temp_directory_path() / fmt::format("lmv-bench-library-{}-{}", tag, ::getpid());
        fs::remove_all(home);
        fs::create_directories(home / "com.wepo.lmv" / "sitepack");
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        auto c = db::init_db(home / "com.wepo.lmv" / "lmv.db");
        if (!c) throw std::runtime_error(c.error());
        // The connection is moved into the state; from here on it is reached through
        // state->lock().
        state = std::make_unique<db::DbState>(std::move(*c));
    }
    // This body runs before the members are destroyed, so the files are unlinked while the state
    // still exists. POSIX allows that for open files.
    ~Library() { fs::remove_all(home); }
    // Holds the state's lock until the statement has finished, and lets go on return, before the
    // benchmark calls into the library.
    void exec(const std::string& sql) {
        auto g = state->lock();
        if (auto st = g->conn().exec(sql); !st) throw std::runtime_error(st.error());
    }
};

// Sizes are fixed, so doc_bytes is comparable between runs.
json large_config() {
    json doc = {{"name", "Large"}, {"title_name", true}, {"plus", true}, {"hdrmap", "studio.hdr"},
                {"sao", {{"stu", true}}}, {"bloom", {{"stu", false}}}, {"anim", {{"mode", "loop"}}},
                {"intro", {{"text", "介绍文本"}, {"audio", "intro.mp3"}, {"mode", "once"}}},
                {"plus_anim", {{"fps", 30}, {"spite", {1, 50, 51, 100}}, {"idel", {101, 200}}}}};
    // Keys are zero-padded so that text order is number order: pt_002 sorts before pt_010. The x
    // positions run from 0 to 199 / 200 = 0.995.
    json points = json::object();
    for (int i = 0; i < 200; ++i)
        points[fmt::format("pt_{:03}", i)] = {
            {"name", fmt::format("标注点 {}", i)}, {"info", "说明文字"}, {"screenPos", {{"x", i / 200.0}, {"y", 0.5}}},
            {"damping", 0.3}, {"focusScale", 2.0}, {"video", "v.mp4"}, {"videoPos", {{"x", "10px"}, {"y", "20px"}}},
            {"audio", "a.mp3"}, {"audioMode", "once"}, {"text", "text"}, {"labelFontSize", 16}};
    doc["plus_tpoints"] = std::move(points);
    json buttons = json::object();
    for (int i = 0; i < 50; ++i) buttons[fmt::format("按钮 {}", i)] = {{"video", fmt::format("b{}.mp4", i)}, {"mode", "once"}};
    doc["buttons"] = std::move(buttons);
    // Every fifth entry, from 0 to 95, is a video, which gives 20 videos and 80 pictures.
    // Extension and type both test i % 5 and must stay in step.
    json im = json::array();
    for (int i = 0; i < 100; ++i)
        im.push_back({{"path", fmt::format("/sitepack/exhibit_x/images/{}.{}", i, i % 5 ? "png" : "mp4")},
                      {"type", i % 5 ? "image" : "video"},
                      {"viewerPos", {{"x", fmt::format("{}px", i)}, {"y", "0px"}}}});
    doc["im"] = std::move(im);
    return doc;
}

// ru_maxrss is in KiB on Linux, hence the division. It is the high-water mark of the whole process
// and never falls, so a benchmark run after a larger one shows the larger figure; run one alone
// with --benchmark_filter to get its own.
void report_rss(benchmark::State& state) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_get_exhibit_config(benchmark::State& state) {
    Library lib("get-config");
    lib.exec("INSERT INTO exhibits (id, project_name) VALUES (1, 'large')");
    // Seeded through the real save, once and outside the timed loop, so the read meets data as the
    // application stores it.
    if (!library::save_exhibit_config(*lib.state, 1, large_config())) throw std::runtime_error("save");
    size_t bytes = 0;
    for (auto _ : state) {
        auto doc = library::get_exhibit_config(*lib.state, 1);
        if (!doc) throw std::runtime_error(doc.error());
        // Inside the loop, so the time covers turning the document into text as well as reading
        // it.
        bytes = doc->dump().size();
        benchmark::DoNotOptimize(doc);
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    report_rss(state);
}
BENCHMARK(BM_get_exhibit_config)->Unit(benchmark::kMillisecond);

void BM_save_exhibit_config(benchmark::State& state) {
    Library lib("save-config");
    lib.exec("INSERT INTO exhibits (id, project_name) VALUES (1, 'large')");
    // Built once, outside the timing. Each pass saves the same document to row 1, so passes after
    // the first replace equal content.
    json doc = large_config();
    for (auto _ : state) {
        auto st = library::save_exhibit_config(*lib.state, 1, doc);
        if (!st) throw std::runtime_error(st.error());
    }
    report_rss(state);
}
BENCHMARK(BM_save_exhibit_config)->Unit(benchmark::kMillisecond);

// Row 7, for example, has a /sitepack/ preview, the relative model exhibit_7/model/m.glb, an
// absolute video and an empty audio path. Its sort_order is 7, shared with 99 other rows.
void BM_get_exhibits_10000(benchmark::State& state) {
    Library lib("list");
    // Short-form, relative and absolute paths, so each kind of resolution is on the road.
    lib.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
             "INSERT INTO exhibits (project_name, description, preview_path, model_path, video_path, audio_path, "
             "config_json, sort_order, folder_name) SELECT 'exhibit ' || i, 'description ' || i, "
             "'/sitepack/exhibit_' || i || '/preview/p.png', 'exhibit_' || i || '/model/m.glb', "
             "'/srv/media/' || i || '.mp4', '', '{\"name\":\"x\"}', i % 100, 'exhibit_' || i FROM n");
    size_t n = 0;
    for (auto _ : state) {
        auto list = library::get_exhibits(lib.paths, *lib.state);
        if (!list) throw std::runtime_error(list.error());
        n = list->size();
        benchmark::DoNotOptimize(list);
    }
    // Rows, not calls, are the items: 20 iterations over 10,000 rows count as 200,000, and the
    // report shows rows per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    report_rss(state);
}
BENCHMARK(BM_get_exhibits_10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
