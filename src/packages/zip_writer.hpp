// Writer of package ZIP archives.
//
// Every entry gets the same settings: the one modification time fixed when the writer is made,
// Unix permissions 0755 (regular file or directory type bits), UTF-8 names (general-purpose bit 11
// when a name is not plain ASCII), no extra fields, no comments, no encryption and no ZIP64. File
// entries are Deflate-compressed with Zopfli (15 iterations, at most 15 blocks); directory
// entries are stored without data.
//
// Speed and memory: file data is cut into chunks (128 KiB by default) that are compressed on all
// cores at once, several files and several chunks of one file alike. Each chunk sees the 32 KiB of
// input before it as its back window and ends on a byte boundary with an empty stored block, so
// the chunks of one entry concatenate into one ordinary Deflate stream. Files are read chunk by
// chunk, never whole; at most a fixed number of chunks is in flight, and finished chunks are
// written in entry order, so memory stays bounded whatever the file sizes. Zopfli's working
// memory grows with the piece it compresses, so compressions only start while their estimated
// working memory fits a budget: memory stays bounded whatever the number of cores, too.
//
// Without ZIP64 an archive cannot hold a size or offset of 4 GiB or more, nor 65535 entries or
// more; such an entry fails with "Large file option has not been set" instead of being truncated.
//
// The writer writes straight into the output path; the caller decides about temporary files and
// renames. After any failure the writer is unusable and the output file is left as it is.
// Not thread-safe: one caller drives a writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace lmv::packages {

// The writer's message for anything that would need ZIP64.
inline constexpr std::string_view kLargeFileNotSet = "Large file option has not been set";
// What an archive without ZIP64 holds: at most this many entries, and sizes and offsets below
// kZipSizeLimit (0xFFFFFFFF itself is ZIP64's "see the extra field").
inline constexpr size_t kZipMaxEntries = 0xFFFF;
inline constexpr uint64_t kZipSizeLimit = 0xFFFFFFFFu;

// An MS-DOS date and time as ZIP headers carry it (two-second resolution).
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// The UTC date and time of `t` as MS-DOS fields; 1980-01-01 00:00:00 when the year lies outside
// 1980 to 2107, which the format cannot express.
DosDateTime dos_date_time_utc(std::chrono::system_clock::time_point t);

enum class ZipMethod : uint16_t { stored = 0, deflate = 8 };

struct ZipWriterOptions {
  DosDateTime modified = dos_date_time_utc(std::chrono::system_clock::now());
  unsigned threads = 0;              // compression threads; 0 = one per core
  // Uncompressed bytes per independently compressed chunk. On incompressible data Zopfli needs
  // about 110 bytes of working memory per input byte of the piece it works on (match cache and
  // LZ77 stores), so a 128 KiB piece with its 32 KiB window costs some 17 MiB per thread; such
  // pieces compress within a fraction of a percent of whole files and balance the load well.
  size_t chunk_size = size_t{128} << 10;
  // Estimated Zopfli working memory of all compressions running at once. A compression waits
  // while the running ones would exceed it; one always runs, however large its piece.
  size_t memory_budget = size_t{320} << 20;
  int zopfli_iterations = 15;
  int zopfli_max_blocks = 15;
};

class ZipWriter {
 public:
  // Creates (or truncates) the output file. Failure: the file system's error.
  static lmv::expected<ZipWriter, std::string> create(const std::filesystem::path& out,
                                                      ZipWriterOptions options = {});
  // Writes into an open, empty file, which the writer owns from now on (it closes it).
  static ZipWriter create_fd(int fd, ZipWriterOptions options = {});

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // waits for running compression; does not finish the archive

  // A directory entry; `name` gets exactly one trailing "/" (trailing slashes are trimmed first).
  lmv::expected<void, std::string> add_directory(std::string_view name);

  // A file entry with the content of `source`, streamed in chunks. Only a regular file (links
  // followed) is opened, never blocking; anything else fails with "not a regular file".
  // Failure: the file system's error opening or reading the file, after the file's path and
  // ": " ("/x/a.glb: Permission denied (os error 13)"), or kLargeFileNotSet.
  lmv::expected<void, std::string> add_file(std::string_view name, const std::filesystem::path& source,
                                            ZipMethod method = ZipMethod::deflate);

  // A file entry with `data` (copied, so the caller's buffer may go away after the call).
  lmv::expected<void, std::string> add_bytes(std::string_view name, std::span<const uint8_t> data,
                                             ZipMethod method = ZipMethod::deflate);

  // Waits for all entries, writes the central directory and closes the file.
  lmv::expected<void, std::string> finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compresses `data` as one raw Deflate stream the way the writer does (chunked, parallel, Zopfli).
// `threads` and `chunk_size` as in ZipWriterOptions. Exposed for tests and benchmarks.
std::vector<uint8_t> deflate_chunked(std::span<const uint8_t> data, const ZipWriterOptions& options);

}  // namespace lmv::packages
