// Package compression and extraction, measured on a generated tree shaped like a library: one large
// semi-compressible file and many small ones.
//
//   bench_zip [--big-mb N] [--small N] [--iterations N] [--threads N] [--chunk-kb N] [--serial off] [--keep DIR]
//
// Compression: serial Zopfli (each file read whole and deflated on one core, as a plain writer
// would) against the package writer (chunked, on all cores); reports time, speed-up, size
// difference and peak RSS of each, each run in a child process so the peaks are its own.
// Extraction: the package reader against Info-ZIP `unzip` on the same package.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zopfli/zopfli.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packages/zip_reader.hpp"
#include "packages/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace lmv::packages;
using Clock = std::chrono::steady_clock;

namespace {

// `threads` reaches the package writer unchanged, 0 included; main replaces 0 with the core count
// only for its own report. An empty `dir` means no --keep was given, so main picks a temporary
// directory and removes it at the end.
struct Options {
  size_t big_mb = 16;
  size_t small = 1000;
  int iterations = 15;
  unsigned threads = 0;
  size_t chunk_kb = 256;
  bool serial = true;
  fs::path dir;
};

// Repeated log-like text with random tokens and an occasional run of noise: compresses to about
// a third, like the text-heavy files of a library, while Zopfli still has real work to do.
void write_semi_compressible(const fs::path& p, size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so timings and sizes of different runs can be
  // compared.
  std::mt19937 rng(seed);
  static const char* lines[] = {"exhibit model loaded ", "preview rendered at ", "video segment ", "audio track ",
                                "annotation point ", "background image ", "sitepack/.assets/", "thumb_"};
  std::string out;
  // One pass of the loop adds at most 21 + 11 + 1 + 5 + 64 + 1 = 103 bytes, so the 256 spare bytes
  // cover the overshoot of the last pass and the string never reallocates.
  out.reserve(n + 256);
  while (out.size() < n) {
    out += lines[rng() % 8];
    for (int i = 0, k = 4 + static_cast<int>(rng() % 8); i < k; ++i) out.push_back(static_cast<char>('a' + rng() % 26));
    out += ' ';
    out += std::to_string(rng() % 100000);
    if (rng() % 16 == 0)
      for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>(rng()));
    out += '\n';
  }
  // Cuts the last line short so that the file holds exactly `n` bytes.
  out.resize(n);
  // The temporary stream closes at the end of this statement, so the data is in the file before
  // make_tree asks for its size. The parent directory must already exist.
  std::ofstream(p, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

struct Tree {
  std::vector<std::pair<std::string, fs::path>> files;  // entry name, path
  // Archive names ending in a slash, each parent listed before its children.
  std::vector<std::string> dirs;
  uint64_t bytes = 0;
};

Tree make_tree(const Options& o) {
  Tree t;
  fs::path sp = o.dir / "src" / "sitepack";
  fs::create_directories(sp / "exhibit");
  t.dirs = {"sitepack/", "sitepack/exhibit/"};
  write_semi_compressible(sp / "exhibit" / "big.bin", o.big_mb << 20, 1);
  t.files.push_back({"sitepack/exhibit/big.bin", sp / "exhibit" / "big.bin"});
  std::mt19937 rng(2);
  for (size_t i = 0; i < o.small; ++i) {
    // Starts a new directory every 100 files, before the first file in it is written: file 250
    // becomes s2/f250.txt, and 1000 files fill s0 to s9.
    if (i % 100 == 0) {
      fs::create_directories(sp / ("s" + std::to_string(i / 100)));
      t.dirs.push_back("sitepack/s" + std::to_string(i / 100) + "/");
    }
    std::string name = "s" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
    // Sizes run from 512 to 8703 bytes. Seeds start at 10, clear of the big file's seed 1, so no
    // small file repeats its opening text.
    write_semi_compressible(sp / name, 512 + rng() % 8192, static_cast<unsigned>(i + 10));
    t.files.push_back({"sitepack/" + name, sp / name});
  }
  for (const auto& f : t.files) t.bytes += fs::file_size(f.second);
  return t;
}

struct Run {
  double seconds = 0;
  uint64_t out_bytes = 0;
  long peak_rss_kb = 0;
};

// Runs `fn` in a child process; its result comes back through a pipe, its peak RSS from wait4.
template <class Fn>
Run in_child(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The clock starts inside the child, which keeps the cost of fork out of the result.
    auto t0 = Clock::now();
    uint64_t out = fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Raw bytes are enough because both ends are the same program. The parent must read in this
    // order: seconds, then the byte count.
    if (write(fds[1], &s, sizeof s) != sizeof s || write(fds[1], &out, sizeof out) != sizeof out) _exit(2);
    // _exit skips the flushing of stdio buffers; a normal exit could print again any output the
    // parent had buffered before the fork.
    _exit(0);
  }
  // With the parent's write end still open, the reads below would wait forever on a child that
  // died without writing.
  close(fds[1]);
  Run r;
  // A child that aborts sends nothing, so the read returns 0 and the whole benchmark stops here.
  if (read(fds[0], &r.seconds, sizeof r.seconds) != sizeof r.seconds ||
      read(fds[0], &r.out_bytes, sizeof r.out_bytes) != sizeof r.out_bytes) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest peak
  // of all children so far.
  wait4(pid, &status, 0, &ru);
  r.peak_rss_kb = ru.ru_maxrss;
  return r;
}

std::vector<unsigned char> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

double mb(uint64_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Takes arguments in pairs: an unknown option is skipped with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--big-mb") o.big_mb = std::stoul(argv[i + 1]);
    else if (a == "--small") o.small = std::stoul(argv[i + 1]);
    else if (a == "--iterations") o.iterations = std::stoi(argv[i + 1]);
    else if (a == "--threads") o.threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (a == "--chunk-kb") o.chunk_kb = std::stoul(argv[i + 1]);
    else if (a == "--serial") o.serial = std::string(argv[i + 1]) != "off";
    else if (a == "--keep") o.dir = argv[i + 1];
  }
  bool keep = !o.dir.empty();
  if (!keep) o.dir = fs::temp_directory_path() / ("lmv_bench_zip_" + std::to_string(getpid()));
  // Each run starts from an empty directory, so earlier contents of a --keep directory are
  // deleted.
  fs::remove_all(o.dir);
  fs::create_directories(o.dir);
  unsigned cores = o.threads ? o.threads : std::thread::hardware_concurrency();

  Tree tree = make_tree(o);
  std::printf("input: 1 file of %zu MiB + %zu small files, %.1f MiB in all; Zopfli %d iterations; %u threads; "
              "chunks of %zu KiB\n", o.big_mb, o.small, mb(tree.bytes), o.iterations, cores, o.chunk_kb);

  Run serial;
  if (o.serial) serial = in_child([&] {
    uint64_t total = 0;
    ZopfliOptions zo;
    ZopfliInitOptions(&zo);
    zo.numiterations = o.iterations;
    zo.blocksplittingmax = 15;
    for (const auto& f : tree.files) {
      auto data = slurp(f.second);
      // ZopfliCompress appends to the buffer it is given, so pointer and size must start at null
      // and 0 for each file; the buffer is malloc'ed, hence free.
      unsigned char* out = nullptr;
      size_t outsize = 0;
      ZopfliCompress(&zo, ZOPFLI_FORMAT_DEFLATE, data.data(), data.size(), &out, &outsize);
      total += outsize;
      free(out);
    }
    return total;
  });

  fs::path zip = o.dir / "package.zip";
  Run parallel = in_child([&] {
    ZipWriterOptions wo;
    wo.zopfli_iterations = o.iterations;
    wo.threads = o.threads;
    wo.chunk_size = o.chunk_kb << 10;
    auto w = ZipWriter::create(zip, wo);
    if (!w) std::abort();
    for (const auto& d : tree.dirs)
      if (!w->add_directory(d)) std::abort();
    for (const auto& f : tree.files)
      if (!w->add_file(f.first, f.second)) std::abort();
    // The package must be finished before the reader below opens it.
    if (!w->finish()) std::abort();
    auto r = ZipReader::open(zip);
    uint64_t total = 0;
    // Counts compressed data without zip headers, to match what the serial run totals.
    for (const auto& e : r->entries()) total += e.compressed_size;
    return total;
  });

  double speedup = serial.seconds / parallel.seconds;
  // Positive when the chunked package is larger: 101 MiB against 100 MiB prints +1.000%.
  double size_diff = 100.0 * (static_cast<double>(parallel.out_bytes) - static_cast<double>(serial.out_bytes)) /
                     static_cast<double>(serial.out_bytes);
  std::printf("compress serial   : %7.2f s  %6.2f MiB/s  deflate data %.2f MiB  peak RSS %.0f MiB\n", serial.seconds,
              mb(tree.bytes) / serial.seconds, mb(serial.out_bytes), serial.peak_rss_kb / 1024.0);
  std::printf("compress parallel : %7.2f s  %6.2f MiB/s  deflate data %.2f MiB  peak RSS %.0f MiB\n", parallel.seconds,
              mb(tree.bytes) / parallel.seconds, mb(parallel.out_bytes), parallel.peak_rss_kb / 1024.0);
  std::printf("speed-up %.2fx on %u threads (%.2f x threads); size %+.3f%% against serial\n", speedup, cores,
              speedup / cores, size_diff);

  fs::path ours = o.dir / "x_ours", theirs = o.dir / "x_unzip";
  Run extract = in_child([&] {
    auto r = ZipReader::open(zip);
    if (!r) std::abort();
    uint64_t total = 0;
    for (size_t i = 0; i < r->entries().size(); ++i) {
      const auto& e = r->entries()[i];
      fs::path target = ours / e.name;
      if (e.is_dir) {
        fs::create_directories(target);
        continue;
      }
      // Creates parents here too, so extraction does not depend on directory entries coming before
      // their files.
      fs::create_directories(target.parent_path());
      if (!r->extract_to(i, target)) std::abort();
      total += e.size;
    }
    return total;
  });
  fs::create_directories(theirs);
  // unzip is timed from the parent, shell start-up included, and so has no peak RSS to report.
  auto t0 = Clock::now();
  std::string cmd = "unzip -q -o '" + zip.string() + "' -d '" + theirs.string() + "'";
  int rc = std::system(cmd.c_str());
  double unzip_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("extract ours      : %7.3f s  %7.1f MiB/s  peak RSS %.0f MiB\n", extract.seconds,
              mb(extract.out_bytes) / extract.seconds, extract.peak_rss_kb / 1024.0);
  if (rc == 0)
    std::printf("extract unzip     : %7.3f s  %7.1f MiB/s\n", unzip_s, mb(extract.out_bytes) / unzip_s);
  else
    std::printf("extract unzip     : failed (exit %d)\n", rc);
  if (!keep) fs::remove_all(o.dir);
  return 0;
}
