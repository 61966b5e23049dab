// Reader of ZIP archives (packages), driven by the central directory.
//
// Understands ZIP64 (end-of-central-directory locator and record, ZIP64 extra fields) and the
// methods stored (0), Deflate (8), bzip2 (12) and Zstandard (93). Every entry's data is checked
// against its recorded size and CRC-32. Encrypted entries and other methods are refused, and so
// are archives whose records are truncated or point outside the file. Entry data is streamed in
// small pieces, so memory stays bounded whatever the entry sizes.
//
// Entry names are decoded as UTF-8 (invalid sequences become U+FFFD) when the entry carries the
// UTF-8 flag (general-purpose bit 11) and as code page 437 otherwise. A decoded name is not a safe
// path: pass it through check_entry_name (entry_name.hpp) before building a target from it.
//
// Error texts start with "invalid Zip archive: " (damaged or not a ZIP), "unsupported Zip
// archive: " (encryption, method, multiple disks) or "Invalid checksum", or are the file system's
// error. A reader may be used from several threads at once (reads are positional).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace lmv::util {
class FlushBatch;
}  // namespace lmv::util

namespace lmv::packages {

struct ZipEntryInfo {
  std::string name;      // decoded, UTF-8
  std::string raw_name;  // the bytes as stored
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint16_t made_by = 0;
  uint32_t external_attributes = 0;
  bool is_dir = false;  // the stored name ends with "/"
};

class ZipReader {
 public:
  // Reads the central directory of the archive at `path`. Failure: the file system's error, or
  // "invalid Zip archive: ..." for anything that is not a readable ZIP.
  static lmv::expected<ZipReader, std::string> open(const std::filesystem::path& path);
  // The same for an archive held in memory (copied).
  static lmv::expected<ZipReader, std::string> open_memory(std::span<const uint8_t> bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // In central-directory order.
  const std::vector<ZipEntryInfo>& entries() const;

  // Whether the entry can be read at all: refuses encryption and unknown methods, and a local
  // header that is missing or whose data lies outside the archive.
  lmv::expected<void, std::string> check(size_t index) const;

  // Decompresses the entry and hands its bytes to `sink` piece by piece (at most 64 KiB each);
  // a failing sink stops the stream with its error. The size and CRC are checked at the end,
  // after the last piece has been handed on.
  using Sink = std::function<lmv::expected<void, std::string>(std::span<const uint8_t>)>;
  lmv::expected<void, std::string> stream(size_t index, const Sink& sink) const;

  // Writes the entry's bytes to a new file `out` and flushes it to disk; anything already at
  // `out` (a file, a link) makes it fail untouched. Nothing is created when check() fails. On a
  // later failure the partial file stays; the caller owns the folder it unpacks into and
  // discards it. With `batch`, the file is not flushed on its own (unless the batch flushes that
  // file system file by file): its file system is watched by the batch, whose flush the caller
  // waits for before it relies on the file.
  lmv::expected<void, std::string> extract_to(size_t index, const std::filesystem::path& out,
                                              util::FlushBatch* batch = nullptr) const;

  // The entry's bytes in memory; refused when its recorded size exceeds `max_bytes`.
  lmv::expected<std::vector<uint8_t>, std::string> read(size_t index, size_t max_bytes) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes code page 437 text as UTF-8 (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace lmv::packages
