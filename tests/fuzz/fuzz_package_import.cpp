// Fuzzes the package import road as staging walks it: the input becomes a package file, the
// file-backed reader opens it, and the unpacking writes it into a staging folder of its own.
// Whatever the input, nothing may be written outside that folder, nothing but plain folders and
// files may appear in it, and what unpacking reports must be what lies on disk.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "packages/unpack.hpp"
#include "packages/zip_reader.hpp"

namespace fs = std::filesystem;

namespace {

// Packages bigger than this are skipped: the reader never hands on more than an entry declares
// (fuzz_zip_reader checks that), so the declared sizes bound what one run writes.
constexpr uint64_t kMaxDeclared = uint64_t{4} << 20;
constexpr size_t kMaxEntries = 256;

fs::path g_sandbox;  // holds the input file and, a few folders down, the staging folder
fs::path g_staging;

[[noreturn]] void escape(const std::string& what) {
  std::fprintf(stderr, "package import wrote outside its staging folder or left a bad object: %s\n", what.c_str());
  std::abort();
}

// Only the input, the folders leading to the staging folder and what lies inside it may exist
// in the sandbox; a name that climbs out of the staging folder lands in one of these folders.
void check_sandbox() {
  const std::set<fs::path> expected = {g_sandbox / "package.zip", g_sandbox / "box", g_sandbox / "box" / "a",
                                       g_staging};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(g_sandbox, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    auto rel = p.lexically_relative(g_staging);
    bool inside = !rel.empty() && *rel.begin() != "..";
    if (!inside) {
      if (!expected.count(p)) escape(p.string());
      continue;
    }
    auto st = it->symlink_status(ec);
    if (ec || (st.type() != fs::file_type::regular && st.type() != fs::file_type::directory)) escape(p.string());
  }
  if (ec) escape("walk: " + ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/lmv-fuzz-import-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_sandbox = tmpl;
  g_staging = g_sandbox / "box" / "a" / "staging";
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_sandbox, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path input = g_sandbox / "package.zip";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto zip = lmv::packages::ZipReader::open(input);
  if (!zip) return 0;
  const auto& entries = zip->entries();
  if (entries.size() > kMaxEntries) return 0;
  uint64_t declared = 0;
  for (const auto& e : entries) {
    if (e.size > kMaxDeclared - declared) return 0;
    declared += e.size;
  }

  std::error_code ec;
  fs::remove_all(g_sandbox / "box", ec);
  fs::create_directories(g_staging, ec);
  if (ec) std::abort();

  auto unpacked = lmv::packages::unpack_package(*zip, g_staging);
  check_sandbox();
  if (unpacked) {
    // Every reported file lies where its checked path says, whole.
    std::set<std::string> paths;
    for (const auto& f : *unpacked) {
      if (!paths.insert(f.path).second) escape("reported twice: " + f.path);
      for (const auto& part : fs::path(f.path))
        if (part == ".." || part == "." || part.empty() || part.is_absolute()) escape("unsafe path: " + f.path);
      auto target = lmv::packages::unpacked_target(g_staging, f.path);
      auto st = fs::symlink_status(target, ec);
      if (ec || st.type() != fs::file_type::regular || fs::file_size(target, ec) != f.size)
        escape("missing or cut short: " + f.path);
    }
  }
  fs::remove_all(g_sandbox / "box", ec);
  return 0;
}
