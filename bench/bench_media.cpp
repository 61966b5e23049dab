// Media benchmarks, a plain program that forks each contender so that peak memory is its own:
//   bench_media thumbnail [file.jpg]   thumbnail of a 24-megapixel JPEG against vipsthumbnail and
//                                      ImageMagick's convert -resize
//   bench_media upload <lmv-invoke> [MiB] [lmv-invoke ...]
//                                      upload_asset of a file of MiB (64) as a byte list through
//                                      lmv-invoke, against upload_asset_from_path of the same file
//                                      (ROUNDS calls of each, 5)
//   bench_media migrate <lmv-invoke> [MiB]    migrate_project_directory of a tree of MiB (1024)
//                                             against cp -a of the same tree, run in
//                                             turn in both orders
//   bench_media bulk <lmv-invoke> [files] [rounds]  durable bulk work on a tree of many small files
//                                             (100,000): migrate_project_directory of it and
//                                             import_full_package_cmd of a package of it, each
//                                             against cp -a of the same tree followed by
//                                             sync -f of the copy, in turn over rounds (3)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <vips/vips.h>

#include "carrier.hpp"
#include "media/thumbnail.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `body` in a child; time is wall time, memory the child's peak resident set.
Run in_child(const std::function<int()>& body) {
    std::fflush(stdout);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Run r{std::chrono::duration<double>(Clock::now() - t0).count(), ru.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed (%d)\n", status);
    return r;
}

int exec_quiet(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execvp(a[0], a.data());
    return 127;
}

Run best_of(int n, const std::function<int()>& body) {
    Run best{1e9, 0};
    for (int i = 0; i < n; ++i) {
        auto r = in_child(body);
        if (r.seconds < best.seconds) best.seconds = r.seconds;
        best.peak_kib = std::max(best.peak_kib, r.peak_kib);
    }
    return best;
}

void report(const char* what, const Run& r, double bytes = 0) {
    std::printf("%-34s %8.3f s  peak %7.1f MiB", what, r.seconds, r.peak_kib / 1024.0);
    if (bytes > 0) std::printf("  %7.1f MiB/s", bytes / 1048576.0 / r.seconds);
    std::printf("\n");
}

fs::path scratch() {
    auto d = fs::temp_directory_path() / ("lmv-bench-media-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
}

// A photo-like 6000 × 4000 JPEG: smooth gradients with noise on top, quality 90.
void make_photo(const fs::path& file) {
    VipsImage *xyz = nullptr, *noise = nullptr, *x = nullptr, *y = nullptr, *r = nullptr, *g = nullptr,
              *b = nullptr, *rgb = nullptr, *sum = nullptr, *u8 = nullptr;
    vips_xyz(&xyz, 6000, 4000, nullptr);
    vips_extract_band(xyz, &x, 0, nullptr);
    vips_extract_band(xyz, &y, 1, nullptr);
    vips_linear1(x, &r, 255.0 / 6000, 0, nullptr);
    vips_linear1(y, &g, 255.0 / 4000, 0, nullptr);
    vips_linear1(x, &b, -255.0 / 6000, 255, nullptr);
    VipsImage* bands[3] = {r, g, b};
    vips_bandjoin(bands, &rgb, 3, nullptr);
    vips_gaussnoise(&noise, 6000, 4000, "sigma", 18.0, "mean", 0.0, nullptr);
    vips_add(rgb, noise, &sum, nullptr);
    vips_cast_uchar(sum, &u8, nullptr);
    vips_image_set_int(u8, "interpretation", VIPS_INTERPRETATION_sRGB);
    if (vips_jpegsave(u8, file.c_str(), "Q", 90, nullptr)) std::fprintf(stderr, "%s\n", vips_error_buffer());
    for (auto* o : {xyz, noise, x, y, r, g, b, rgb, sum, u8}) g_object_unref(o);
}

int bench_thumbnail(int argc, char** argv) {
    auto dir = scratch();
    fs::path photo = argc > 2 ? fs::path(argv[2]) : dir / "photo24mp.jpg";
    // libvips starts worker threads, so it never runs in this (forking) parent.
    if (argc <= 2) in_child([&] {
            vips_init("bench");
            make_photo(photo);
            return 0;
        });
    std::printf("source: %s (%.1f MiB)\n", photo.c_str(), fs::file_size(photo) / 1048576.0);
    const int n = 5;
    report("lumivane render_thumbnail", best_of(n, [&] {
               auto r = lmv::media::render_thumbnail(photo, "jpg");
               if (!r) return 1;
               std::ofstream(dir / "ours.jpg", std::ios::binary).write(reinterpret_cast<char*>(r->data()), r->size());
               return 0;
           }));
    report("vipsthumbnail -s 800 (lanczos3)", best_of(n, [&] {
               return exec_quiet({"vipsthumbnail", photo.string(), "-s", "800", "-o", (dir / "vips.jpg[Q=75]").string()});
           }));
    // Debian's own binary, not any wrapper earlier on PATH.
    report("convert -resize 800x800 (Lanczos)", best_of(n, [&] {
               return exec_quiet({"/usr/bin/convert-im6.q16", photo.string(), "-filter", "Lanczos", "-resize", "800x800",
                                  "-quality", "75", (dir / "im.jpg").string()});
           }));
    fs::remove_all(dir);
    return 0;
}

// One lmv-invoke child fed the lines of `in_file` on standard input; the wall time includes its
// start.
Run run_invoke(const std::string& invoke, const fs::path& home, const fs::path& in_file, std::string* out) {
    auto out_file = home.parent_path() / (home.filename().string() + ".out");
    auto r = in_child([&] {
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        freopen(in_file.c_str(), "r", stdin);
        freopen(out_file.c_str(), "w", stdout);
        freopen("/dev/null", "w", stderr);
        execl(invoke.c_str(), invoke.c_str(), nullptr);
        return 127;
    });
    if (out) {
        std::ifstream f(out_file);
        *out = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return r;
}

Run run_invoke(const std::string& invoke, const fs::path& home, const std::string& script, std::string* out) {
    auto in_file = home.parent_path() / (home.filename().string() + ".in");
    std::ofstream(in_file, std::ios::binary) << script;
    return run_invoke(invoke, home, in_file, out);
}

long status_kib(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return 0;
}

// upload_asset of a file's bytes as a byte list on the call line, against upload_asset_from_path
// of the same file, each a call on a running lmv-invoke (from the line's first byte written to
// the answer read; the carrier's start is not in it). With more lmv-invoke paths, every one runs
// every round, the rounds alternated, so the figures come from one run. The peak is the
// carrier's whole resident size at its highest during the call (its start included).
int bench_upload(int argc, char** argv) {
    if (argc < 3) return 2;
    size_t mib = argc > 3 ? std::stoul(argv[3]) : 64;
    std::vector<std::string> invokes{argv[2]};
    for (int i = 4; i < argc; ++i) invokes.emplace_back(argv[i]);
    auto dir = scratch();
    auto source = dir / "big.glb";
    std::string line = "upload_asset {\"originalName\":\"big.glb\",\"fileData\":[";
    {
        std::mt19937 gen(7);
        std::string raw(mib * 1048576, '\0');
        for (size_t i = 0; i < raw.size(); ++i) {
            auto b = static_cast<unsigned char>(gen() & 0xFF);
            raw[i] = static_cast<char>(b);
            if (i) line += ',';
            line += std::to_string(b);
        }
        std::ofstream(source, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
        line += "]}\n";
    }
    auto from_path = "upload_asset_from_path {\"sourcePath\":\"" + source.string() + "\"}\n";
    std::printf("request line: %.1f MiB for a %zu MiB file\n", line.size() / 1048576.0, mib);
    const int kRounds = std::getenv("ROUNDS") ? std::max(1, std::atoi(std::getenv("ROUNDS"))) : 5;
    struct Sample {
        std::vector<double> seconds;
        long peak_kib = 0;
    };
    std::vector<std::array<Sample, 2>> samples(invokes.size());
    std::vector<std::unique_ptr<lmv::bench::Carrier>> carriers;
    for (size_t k = 0; k < invokes.size(); ++k) {
        auto home = dir / ("home-" + std::to_string(k));
        carriers.push_back(std::make_unique<lmv::bench::Carrier>(invokes[k], home));
        if (carriers.back()->call("get_app_version").rfind("ok ", 0) != 0) {
            std::fprintf(stderr, "%s did not start\n", invokes[k].c_str());
            return 1;
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < invokes.size(); ++k) {
            // Which road goes first alternates: the first after the other's call finds its
            // memory freed, which costs a fresh allocation here more than a reused one.
            for (int step = 0; step < 2; ++step) {
                int road = (step + round) % 2;
                auto& c = *carriers[k];
                std::ofstream(("/proc/" + std::to_string(c.pid()) + "/clear_refs").c_str()) << "5";
                auto t0 = Clock::now();
                auto answer = c.call(road == 0 ? line : from_path);
                samples[k][road].seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                samples[k][road].peak_kib = std::max(samples[k][road].peak_kib, status_kib(c.pid(), "VmHWM:"));
                if (answer.rfind("ok ", 0) != 0) std::printf("answer: %.200s\n", answer.c_str());
            }
        }
    }
    carriers.clear();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (size_t k = 0; k < invokes.size(); ++k) {
        const auto& [list, path] = samples[k];
        double l = median(list.seconds), p = median(path.seconds);
        std::printf("%s (medians of %d calls):\n", invokes[k].c_str(), kRounds);
        std::printf("  upload_asset, byte list     %7.3f s  %7.1f MiB/s  peak %6.1f MiB = %.2f x the file\n", l, mib / l,
                    list.peak_kib / 1024.0, list.peak_kib / 1024.0 / double(mib));
        std::printf("  upload_asset_from_path      %7.3f s  %7.1f MiB/s  peak %6.1f MiB = %.2f x the file\n", p, mib / p,
                    path.peak_kib / 1024.0, path.peak_kib / 1024.0 / double(mib));
        std::printf("  byte list / from a path     %7.2f x\n", l / p);
    }
    fs::remove_all(dir);
    return 0;
}

int bench_migrate(int argc, char** argv) {
    if (argc < 3) return 2;
    size_t mib = argc > 3 ? std::stoul(argv[3]) : 1024;
    auto dir = scratch();
    auto tree = dir / "tree";
    // Sizes like a media tree: a few large models and videos, many small pictures.
    std::mt19937 gen(11);
    std::vector<char> chunk(1 << 20);
    for (auto& c : chunk) c = char(gen());
    size_t total = 0, files = 0;
    for (int folder = 0; total < mib * 1048576; ++folder) {
        auto f = tree / ("exhibit_" + std::to_string(folder));
        fs::create_directories(f);
        for (size_t size : {size_t(24) << 20, size_t(6) << 20, size_t(300) << 10, size_t(200) << 10, size_t(40) << 10,
                            size_t(1) << 20}) {
            std::ofstream o(f / ("file_" + std::to_string(files++)), std::ios::binary);
            for (size_t w = 0; w < size; w += chunk.size()) o.write(chunk.data(), std::min(chunk.size(), size - w));
            total += size;
        }
    }
    std::printf("tree: %zu files, %.1f MiB\n", files, total / 1048576.0);
    auto base = run_invoke(argv[2], dir / "h0", std::string("get_hdri_list {}\n"), nullptr);
    // Whichever runs first after the tree is written pays for reading it from disk, so the two
    // contenders run in turn in both orders and each order is reported on its own.
    const int kRounds = 3;
    std::vector<double> ratio[2];
    for (int round = 0; round < kRounds; ++round) {
        for (int cp_first = 0; cp_first < 2; ++cp_first) {
            int n = round * 2 + cp_first;
            auto copy = dir / ("cp-copy-" + std::to_string(n));
            auto home = dir / ("home-" + std::to_string(n));
            auto migrated = dir / ("migrated-" + std::to_string(n));
            std::string script = "set_project_directory {\"dir\":\"" + tree.string() + "\"}\n" +
                                 "migrate_project_directory {\"newDir\":\"" + migrated.string() +
                                 "\",\"deleteOld\":false}\n";
            Run cp, mig;
            std::string out;
            sync();
            if (cp_first) {
                cp = in_child([&] { return exec_quiet({"cp", "-a", tree.string(), copy.string()}); });
                sync();
                mig = run_invoke(argv[2], home, script, &out);
            } else {
                mig = run_invoke(argv[2], home, script, &out);
                sync();
                cp = in_child([&] { return exec_quiet({"cp", "-a", tree.string(), copy.string()}); });
            }
            double alone = mig.seconds - base.seconds;
            ratio[cp_first].push_back(alone / cp.seconds);
            std::printf("round %d, %s first: cp -a %.3f s (peak %.1f MiB); migration alone %.3f s (peak %.1f MiB) = %.2f x cp -a\n",
                        round + 1, cp_first ? "cp -a" : "migration", cp.seconds, cp.peak_kib / 1024.0, alone,
                        mig.peak_kib / 1024.0, alone / cp.seconds);
            if (out.find("\"copied_files\":" + std::to_string(files)) == std::string::npos)
                std::printf("answer: %.300s\n", out.c_str());
            fs::remove_all(copy);
            fs::remove_all(migrated);
            fs::remove_all(home);
        }
    }
    for (int cp_first = 1; cp_first >= 0; --cp_first) {
        auto& r = ratio[cp_first];
        std::sort(r.begin(), r.end());
        std::printf("median, %s first: migration = %.2f x cp -a\n", cp_first ? "cp -a" : "migration", r[r.size() / 2]);
    }
    fs::remove_all(dir);
    return 0;
}

// A media tree of `files` small files (512 B to 4 KiB, 1000 to a folder) and a package of it as
// an export makes one (sitepack/ and lmv.db, deflated; ZIP64 once past 65,535 entries).
size_t make_small_tree(const fs::path& root, size_t files, const std::string& invoke, const fs::path& scratch_dir) {
    std::mt19937 gen(13);
    std::vector<char> bytes(4096);
    for (auto& c : bytes) c = char('a' + gen() % 26);
    size_t total = 0;
    for (size_t i = 0; i < files; ++i) {
        auto folder = root / "sitepack" / ("exhibit_" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(folder);
        size_t n = 512 + gen() % 3585;
        std::ofstream(folder / ("f" + std::to_string(i) + ".png"), std::ios::binary).write(bytes.data(), long(n));
        total += n;
    }
    // A real library database beside it, made by the core itself.
    auto home = scratch_dir / "db-home";
    run_invoke(invoke, home, std::string("get_hdri_list {}\n"), nullptr);
    fs::copy_file(home / "com.wepo.lmv" / "lmv.db", root / "lmv.db");
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int bench_bulk(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string invoke = argv[2];
    size_t files = argc > 3 ? std::stoul(argv[3]) : 100000;
    auto dir = scratch();
    auto tree = dir / "tree";
    size_t bytes = make_small_tree(tree, files, invoke, dir);
    auto package = dir / "package.zip";
    std::string py = "import os,sys,zipfile\n"
                     "root,out=sys.argv[1],sys.argv[2]\n"
                     "with zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED,compresslevel=6) as z:\n"
                     "  for d,ds,fs in os.walk(root):\n"
                     "    ds.sort(); fs.sort()\n"
                     "    rel=os.path.relpath(d,root)\n"
                     "    if rel!='.': z.write(d,rel+'/')\n"
                     "    for f in fs: z.write(os.path.join(d,f),os.path.normpath(os.path.join(rel,f)))\n";
    in_child([&] { return exec_quiet({"python3", "-c", py, tree.string(), package.string()}); });
    std::printf("tree: %zu files in %zu folders, %.1f MiB; package %.1f MiB\n", files, (files + 999) / 1000,
                bytes / 1048576.0, fs::file_size(package) / 1048576.0);
    auto base = run_invoke(invoke, dir / "h0", std::string("get_hdri_list {}\n"), nullptr);

    auto copy_and_sync = [&](const fs::path& to) {
        return in_child([&] {
            pid_t cp = fork();
            if (cp == 0) _exit(exec_quiet({"cp", "-a", tree.string(), to.string()}));
            int st = 0;
            waitpid(cp, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
            return exec_quiet({"sync", "-f", to.string()});
        });
    };
    std::vector<double> cp_s, mig_s, stage_s;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
    for (int round = 0; round < rounds; ++round) {
        // Each contender in turn, the order rotated, so that no one always finds the page cache
        // warm or the disk busy with the one before.
        for (int k = 0; k < 3; ++k) {
            int which = (round + k) % 3;
            std::string out;
            sync();
            if (which == 0) {
                auto copy = dir / "cp-copy";
                auto r = copy_and_sync(copy);
                cp_s.push_back(r.seconds);
                std::printf("round %d: cp -a + sync -f   %7.2f s\n", round + 1, r.seconds);
                fs::remove_all(copy);
            } else if (which == 1) {
                auto home = dir / "home-mig";
                auto moved = dir / "migrated";
                std::string script = "set_project_directory {\"dir\":\"" + (tree / "sitepack").string() + "\"}\n" +
                                     "migrate_project_directory {\"newDir\":\"" + moved.string() +
                                     "\",\"deleteOld\":false}\n";
                auto r = run_invoke(invoke, home, script, &out);
                mig_s.push_back(r.seconds - base.seconds);
                std::printf("round %d: migration         %7.2f s (peak %.1f MiB)\n", round + 1, r.seconds - base.seconds,
                            r.peak_kib / 1024.0);
                if (out.find("\"copied_files\":" + std::to_string(files)) == std::string::npos)
                    std::printf("answer: %.300s\n", out.c_str());
                fs::remove_all(moved);
                fs::remove_all(home);
            } else {
                auto home = dir / "home-stage";
                auto r = run_invoke(invoke, home, "import_full_package_cmd {\"packagePath\":\"" + package.string() + "\"}\n",
                                    &out);
                stage_s.push_back(r.seconds - base.seconds);
                std::printf("round %d: import staging    %7.2f s (peak %.1f MiB)\n", round + 1, r.seconds - base.seconds,
                            r.peak_kib / 1024.0);
                if (out.rfind("ok ", 0) != 0) std::printf("answer: %.300s\n", out.c_str());
                fs::remove_all(home);
            }
        }
    }
    double cp = median(cp_s);
    std::printf("median: cp -a + sync -f %.2f s; migration %.2f s = %.2f x; import staging %.2f s = %.2f x\n", cp,
                median(mig_s), median(mig_s) / cp, median(stage_s), median(stage_s) / cp);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "thumbnail") return bench_thumbnail(argc, argv);
    if (mode == "upload") return bench_upload(argc, argv);
    if (mode == "migrate") return bench_migrate(argc, argv);
    if (mode == "bulk") return bench_bulk(argc, argv);
    std::fprintf(stderr,
                 "usage: bench_media thumbnail [file.jpg] | upload <lmv-invoke> [MiB] [lmv-invoke ...] | "
                 "migrate <lmv-invoke> [MiB] | bulk <lmv-invoke> [files] [rounds]\n");
    return 2;
}
