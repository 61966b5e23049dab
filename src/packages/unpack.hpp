// Unpacking a package into a folder of our own, as the import staging does it.
//
// A package comes from outside: its entry names decide where files land, and two names may mean
// one path ("a/b" and "a\b", or two names whose invalid bytes both decode to U+FFFD). Every
// target is built from the components check_entry_name returns, never from the name itself, and
// a package that names one path twice is refused, so no entry silently replaces another.
// Every file is created new (never through an existing file or link); all of them and the folders
// that hold them are flushed to disk together at the end: once unpacking has answered, a power
// loss cannot cut the unpacked files short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "packages/zip_reader.hpp"
#include "util/expected.hpp"

namespace lmv::packages {

// The prefix of the error for a package with two entries of one path; the second name follows.
inline constexpr std::string_view kDuplicateEntryPrefix = "导入包中有重复的路径: ";

// What unpacking wrote: every file by its path below the folder ("/"-separated components as
// checked) and its size, in the package's order.
struct UnpackedFile {
  std::string path;
  uint64_t size = 0;
};

// Unpacks every entry of `zip` below `folder`, which must exist and be the caller's own (it
// discards the folder on failure; partial files may remain in it). Failure: the reader's message,
// "非法压缩包路径: " + name, "导入包中有重复的路径: " + name, or the file system's error.
lmv::expected<std::vector<UnpackedFile>, std::string> unpack_package(const ZipReader& zip,
                                                                     const std::filesystem::path& folder);

// The target of a checked path below `folder`.
std::filesystem::path unpacked_target(const std::filesystem::path& folder, std::string_view checked_path);

}  // namespace lmv::packages
