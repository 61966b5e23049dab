// End-to-end package export and import staging on a generated application data directory: one
// large file and many small ones under sitepack, plus a real lmv.db.
//
//   bench_package [--big-mb N] [--small N] [--video-mb N] [--video-iterations N] [--serial off] [--dir DIR]
//                 [--threads N] [--chunk-kb N] [--budget-mb N]
//
// Export: the real export routine with one compression thread and whole files as single chunks
// (a serial Zopfli export) against the default (chunked, all cores): time, speed-up, size
// difference, and whether `unzip -t` and Python's zipfile accept the result. Memory: peak RSS of
// an export whose tree holds one incompressible file of --video-mb (fewer Zopfli iterations, as
// the point is the memory bound). Staging: import staging of the package against `unzip`.
// Each measured run happens in a child process, so each peak RSS is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "db/schema.hpp"
#include "packages/export.hpp"
#include "packages/import_staging.hpp"

namespace fs = std::filesystem;
using namespace lmv::packages;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    size_t big_mb = 64;
    size_t small = 1000;
    size_t video_mb = 1024;
    int video_iterations = 1;
    bool serial = true;
    unsigned threads = 0;  // writer settings of the parallel and video exports; 0 = the defaults
    size_t chunk_kb = 0;
    size_t budget_mb = 0;
    fs::path dir = fs::temp_directory_path() / "lmv-bench-package";
};

// Text-like content that compresses to roughly a third, so Zopfli has real work to do.
void write_text_like(const fs::path& p, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"exhibit ", "model ", "preview ", "video ", "audio ", "point ", "background ", "thumb_"};
    std::string out;
    out.reserve(n + 64);
    while (out.size() < n) {
        out += words[rng() % 8];
        for (int i = 0, k = 3 + static_cast<int>(rng() % 9); i < k; ++i) out.push_back(static_cast<char>('a' + rng() % 26));
        out += std::to_string(rng() % 100000);
        if (rng() % 16 == 0)
            for (int i = 0; i < 48; ++i) out.push_back(static_cast<char>(rng()));
        out += '\n';
    }
    out.resize(n);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

void write_random(const fs::path& p, size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < n; done += block.size() * 8) {
        for (auto& v : block) v = rng();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(n - done, block.size() * 8)));
    }
}

uint64_t tree_bytes(const fs::path& root) {
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

fs::path make_root(const fs::path& root, const Options& o) {
    fs::remove_all(root);
    auto sp = root / "sitepack";
    write_text_like(sp / "exhibit_big" / "model.glb", o.big_mb << 20, 1);
    std::mt19937 rng(2);
    for (size_t i = 0; i < o.small; ++i)
        write_text_like(sp / ("exhibit_" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".json"),
                        512 + rng() % 8192, static_cast<unsigned>(i + 10));
    if (!lmv::db::init_db(root / "lmv.db")) std::exit(1);
    return root;
}

struct Run {
    double seconds = 0;
    long peak_rss_kb = 0;
    bool ok = false;
};

template <class Fn>
Run in_child(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto t0 = Clock::now();
        bool ok = fn();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (write(fds[1], &s, sizeof s) != sizeof s) _exit(2);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Run r;
    if (read(fds[0], &r.seconds, sizeof r.seconds) != sizeof r.seconds) r.seconds = -1;
    close(fds[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.peak_rss_kb = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

Run export_run(const fs::path& root, const fs::path& out, ZipWriterOptions opt) {
    return in_child([&] {
        auto st = copy_package_zip_entries(root, out, nullptr, opt);
        if (!st) std::fprintf(stderr, "export failed: %s\n", st.error().c_str());
        return bool(st);
    });
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
double mb(uint64_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--big-mb") o.big_mb = std::stoul(v);
        else if (k == "--small") o.small = std::stoul(v);
        else if (k == "--video-mb") o.video_mb = std::stoul(v);
        else if (k == "--video-iterations") o.video_iterations = std::stoi(v);
        else if (k == "--serial") o.serial = v != "off";
        else if (k == "--dir") o.dir = v;
        else if (k == "--threads") o.threads = static_cast<unsigned>(std::stoul(v));
        else if (k == "--chunk-kb") o.chunk_kb = std::stoul(v);
        else if (k == "--budget-mb") o.budget_mb = std::stoul(v);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    auto root = make_root(o.dir / "data", o);
    const uint64_t in_bytes = tree_bytes(root);
    std::printf("tree: %.1f MiB (%zu MiB file + %zu small files + lmv.db), %u cores\n", mb(in_bytes), o.big_mb, o.small, cores);

    auto par_pkg = o.dir / "parallel.zip";
    ZipWriterOptions popt;
    if (o.threads) popt.threads = o.threads;
    if (o.chunk_kb) popt.chunk_size = o.chunk_kb << 10;
    if (o.budget_mb) popt.memory_budget = o.budget_mb << 20;
    auto par = export_run(root, par_pkg, popt);
    if (!par.ok) return 1;
    uint64_t par_size = fs::file_size(par_pkg);
    std::printf("export parallel: %.2f s, %.1f MiB/s, package %.2f MiB, peak RSS %.0f MiB\n", par.seconds,
                mb(in_bytes) / par.seconds, mb(par_size), par.peak_rss_kb / 1024.0);
    if (o.serial) {
        ZipWriterOptions serial;
        serial.threads = 1;
        serial.chunk_size = (o.big_mb + 1) << 20;  // whole files, as a plain Zopfli writer compresses them
        auto ser_pkg = o.dir / "serial.zip";
        auto ser = export_run(root, ser_pkg, serial);
        if (!ser.ok) return 1;
        uint64_t ser_size = fs::file_size(ser_pkg);
        std::printf("export serial:   %.2f s, %.1f MiB/s, package %.2f MiB, peak RSS %.0f MiB\n", ser.seconds,
                    mb(in_bytes) / ser.seconds, mb(ser_size), ser.peak_rss_kb / 1024.0);
        std::printf("speed-up %.2fx (%.2f x cores), size %+.3f%% against serial\n", ser.seconds / par.seconds,
                    ser.seconds / par.seconds / cores, 100.0 * (double(par_size) - double(ser_size)) / double(ser_size));
    }
    bool unzip_ok = sh("unzip -tqq '" + par_pkg.string() + "' >/dev/null");
    bool py_ok = sh("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); sys.exit(z.testzip() is not None)\" '" +
                    par_pkg.string() + "'");
    std::printf("unzip -t: %s, python zipfile: %s\n", unzip_ok ? "ok" : "FAILED", py_ok ? "ok" : "FAILED");

    // Staging against unzip on the same package.
    auto stage_root = o.dir / "stage";
    fs::remove_all(stage_root);
    fs::create_directories(stage_root);
    auto stage = in_child([&] {
        auto r = stage_package_import(par_pkg.string(), stage_root);
        if (!r) std::fprintf(stderr, "staging failed: %s\n", r.error().c_str());
        return bool(r);
    });
    auto unzip_dir = o.dir / "unzipped";
    fs::remove_all(unzip_dir);
    auto unz = in_child([&] { return sh("unzip -qq -o '" + par_pkg.string() + "' -d '" + unzip_dir.string() + "'"); });
    std::printf("staging: %.2f s (%.1f MiB/s, peak RSS %.0f MiB); unzip: %.2f s; ratio %.2fx\n", stage.seconds,
                mb(in_bytes) / stage.seconds, stage.peak_rss_kb / 1024.0, unz.seconds, stage.seconds / unz.seconds);

    // Memory on a tree that holds one large incompressible file.
    if (o.video_mb) {
        auto vroot = o.dir / "video";
        fs::remove_all(vroot);
        write_random(vroot / "sitepack" / "exhibit_v" / "video.mp4", o.video_mb << 20);
        ZipWriterOptions vopt = popt;
        vopt.zopfli_iterations = o.video_iterations;
        auto v = export_run(vroot, o.dir / "video.zip", vopt);
        std::printf("export of a %zu MiB video (Zopfli %d iteration(s)): %s, %.1f s, peak RSS %.0f MiB\n", o.video_mb,
                    o.video_iterations, v.ok ? "ok" : "FAILED", v.seconds, v.peak_rss_kb / 1024.0);
        fs::remove_all(vroot);
        fs::remove(o.dir / "video.zip");
    }
    fs::remove_all(o.dir);
    return 0;
}
