// Entry names that would land outside the unpack folder are refused in every spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/entry_name.hpp"

using lmv::packages::check_entry_name;

namespace {

// Components come back resolved: "." and empty ones vanish and ".." removes the one before it.
// "a/.." is accepted with no components left, meaning the unpack folder itself. A colon is refused
// only after a single letter, as in a drive: "ab:c" passes.
TEST(EntryName, AcceptedNamesGiveTheEnclosedComponents) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"sitepack/", {"sitepack"}},
      {"sitepack/a/b.glb", {"sitepack", "a", "b.glb"}},
      {"sitepack/a/../b.glb", {"sitepack", "b.glb"}},
      {"sitepack/./x//y/", {"sitepack", "x", "y"}},
      {"sitepack\\win\\name.txt", {"sitepack", "win", "name.txt"}},
      {"lmv.db", {"lmv.db"}},
      {"sitepack/.环境/bg.jpg", {"sitepack", ".环境", "bg.jpg"}},
      {"a/..", {}},
      {"a..b/c.", {"a..b", "c."}},
      {"sitepack/ab:c", {"sitepack", "ab:c"}},
  };
  for (const auto& c : cases) {
    auto r = check_entry_name(c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.parts) << c.name;
  }
}

// Depth counts from the unpack folder and may never drop below zero, even briefly: "a/../../b"
// goes 1, 0, -1. A drive prefix is refused at any depth, as in "sitepack/C:x".
TEST(EntryName, UnsafeNamesAreRefusedWithTheName) {
  const std::string cases[] = {
      "../x", "..", "/abs", "/", "\\abs", "C:/x", "C:x", "c:\\x", "C:", "\\\\srv\\share\\x", "//srv/share/x",
      "a\\..\\..\\b", "a/../../b", "sitepack/../../x", "sitepack/..\\..", std::string("a\0b", 3), "sitepack/C:x",
      "a/./../..",
  };
  for (const auto& name : cases) {
    auto r = check_entry_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "非法压缩包路径: " + name);
  }
}

}  // namespace
