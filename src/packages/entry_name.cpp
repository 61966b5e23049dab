/*
 * Scans an entry name once from left to right, keeping the accepted components as a stack that
 * ".." pops, and gives up at the first thing it refuses.
 */
#include "packages/entry_name.hpp"

namespace lmv::packages {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_drive(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

lmv::unexpected<std::string> refuse(std::string_view name) {
  std::string text(kIllegalEntryPathPrefix);
  text.append(name);
  return lmv::unexpected<std::string>(std::move(text));
}

}  // namespace

lmv::expected<std::vector<std::string>, std::string> check_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return refuse(name);
  if (!name.empty() && is_separator(name.front())) return refuse(name);
  if (starts_with_drive(name)) return refuse(name);

  std::vector<std::string> parts;
  size_t pos = 0;
  // "<=" admits one last empty part at name.size(), which is skipped; "" therefore yields no
  // components.
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For "a/../../b" the first ".." pops "a", the second finds nothing left.
      if (parts.empty()) return refuse(name);
      parts.pop_back();
      continue;
    }
    // Checked before any later ".." could drop the part, so "a/C:/../b" is refused too.
    if (starts_with_drive(part)) return refuse(name);
    parts.emplace_back(part);
  }
  return parts;
}

}  // namespace lmv::packages
