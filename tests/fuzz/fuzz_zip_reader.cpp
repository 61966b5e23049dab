// Fuzzes the ZIP reader (central directory, ZIP64 records, every method's decoder, size and CRC
// checks) and the entry-name check on what the reader decodes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "packages/entry_name.hpp"
#include "packages/zip_reader.hpp"

namespace {

// What the check promises its callers: components they can join without leaving the folder.
void check_name(std::string_view name) {
  auto parts = lmv::packages::check_entry_name(name);
  if (!parts) return;
  for (const std::string& p : *parts) {
    if (p.empty() || p == "." || p == ".." || p.find_first_of("/\\") != std::string::npos ||
        p.find('\0') != std::string::npos || (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_name(std::string_view(reinterpret_cast<const char*>(data), size));

  auto reader = lmv::packages::ZipReader::open_memory(std::span<const uint8_t>(data, size));
  if (!reader) return 0;
  const auto& entries = reader->entries();
  for (size_t i = 0; i < entries.size() && i < 64; ++i) {
    check_name(entries[i].name);
    // Entries that claim more than 1 MiB are refused up front; the reader must never hand on more
    // bytes than an entry claims.
    auto bytes = reader->read(i, size_t{1} << 20);
    if (bytes && bytes->size() != entries[i].size) std::abort();
  }
  return 0;
}
