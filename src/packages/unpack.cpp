#include "packages/unpack.hpp"

#include <cerrno>
#include <map>
#include <system_error>

#include "packages/entry_name.hpp"
#include "util/files.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;
namespace {

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

fs::path unpacked_target(const fs::path& folder, std::string_view checked_path) {
  fs::path target = folder;
  size_t pos = 0;
  while (pos < checked_path.size()) {
    size_t end = checked_path.find('/', pos);
    if (end == std::string_view::npos) end = checked_path.size();
    target /= fs::path(std::string(checked_path.substr(pos, end - pos)));
    pos = end + 1;
  }
  return target;
}

lmv::expected<std::vector<UnpackedFile>, std::string> unpack_package(const ZipReader& zip, const fs::path& folder) {
  // Every path the package names so far, files and folders (named or implied by a deeper name).
  std::map<std::string, bool> seen;  // path -> is a folder
  std::vector<UnpackedFile> files;
  const auto& entries = zip.entries();
  // The files are written first and flushed together at the end, with the folders that name
  // them: one wait for the disk instead of one per entry.
  util::FlushBatch batch;
  LMV_TRY_VOID(batch.watch(folder));
  auto duplicate = [](const ZipEntryInfo& e) { return lmv::fail(std::string(kDuplicateEntryPrefix) + e.name); };

  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    LMV_TRY_VOID(zip.check(i));
    LMV_TRY(auto parts, check_entry_name(e.name));
    if (parts.empty()) {
      if (e.is_dir) continue;  // the folder itself
      return lmv::fail(std::string(kIllegalEntryPathPrefix) + e.name);
    }
    for (size_t n = 1; n < parts.size(); ++n) {
      auto [it, fresh] = seen.emplace(join(parts, n), true);
      if (!fresh && !it->second) return duplicate(e);  // a file named as a folder
    }
    const std::string key = join(parts, parts.size());
    auto [it, fresh] = seen.emplace(key, e.is_dir);
    if (!fresh && !(it->second && e.is_dir)) return duplicate(e);

    const fs::path target = unpacked_target(folder, key);
    std::error_code ec;
    fs::create_directories(e.is_dir ? target : target.parent_path(), ec);
    if (ec) return lmv::fail(util::os_error_text(ec.value()));
    if (e.is_dir) continue;
    LMV_TRY_VOID(zip.extract_to(i, target, &batch));
    files.push_back({key, e.size});
  }

  LMV_TRY_VOID(batch.flush());
  return files;
}

}  // namespace lmv::packages
