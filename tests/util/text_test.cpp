#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace lmv::util {
namespace {

// Long ASCII runs are checked eight bytes at a time: the cases put the bytes that matter before,
// across and after such a run, and at the very end.
TEST(Utf8Check, ValidAndInvalidTextAroundAsciiRuns) {
    const std::string run = "abcdefghijklmnop";
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {run, true},
        {run + "名", true},
        {"名" + run, true},
        {run.substr(0, 7) + "名" + run, true},
        {run + "\x7f", true},
        {run + "\xff", false},
        {"\xff" + run, false},
        {run.substr(0, 8) + "\x80" + run, false},
        {run.substr(0, 5) + "\xe5\x90" + run, false},  // sequence cut short by ASCII
        {run + "\xe5\x90", false},                     // sequence cut short by the end
        {run + "\xed\xa0\x80", false},                 // a surrogate
        {run + "\xc0\xaf", false},                     // an overlong form
        {run + "\xf4\x90\x80\x80", false},             // above U+10FFFF
        {run + "\xf0\x9f\x98\x80" + run, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace lmv::util
