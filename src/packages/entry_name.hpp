// Safety check for the names of entries read from a package.
//
// A package comes from outside; its entry names decide where the unpacked files land. Nothing may
// be written outside the folder the package is unpacked into, whatever the name says, so callers
// build target paths only from the components this check returns, never from the name itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace lmv::packages {

// The prefix of the error for a refused name; the name as stored follows it.
inline constexpr std::string_view kIllegalEntryPathPrefix = "非法压缩包路径: ";

// Splits `name` (decoded entry name, UTF-8) into the components of the path it encloses below the
// unpack folder. Both "/" and "\" separate components; empty and "." components count nothing; a
// ".." steps one level up. Refused, with "非法压缩包路径: " + name:
//   - a NUL character anywhere;
//   - a root separator at the start ("/x", "\x"), which also covers network prefixes ("\\srv", "//srv");
//   - a drive letter at the start ("C:x", "C:/x"), or a component that begins with one ("a/C:x"),
//     which a Windows path join would treat as a new root;
//   - a ".." that would climb above the start ("../x", "a/../../b").
// A name that encloses nothing ("", "/"-only is refused above, "./", "a/..") yields no components;
// callers treat that as the unpack folder itself.
lmv::expected<std::vector<std::string>, std::string> check_entry_name(std::string_view name);

}  // namespace lmv::packages
