/*
 * Checks random text ids for length, alphabet, even spread of characters, and difference between
 * threads and between repeated draws.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <thread>

#include "db/ids.hpp"

namespace lmv::db {
namespace {

TEST(RandomId, LengthAlphabetAndCounts) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    EXPECT_EQ(*random_id(0), "");
    EXPECT_EQ(*random_id(-3), "");
    std::array<long, 36> counts{};
    // 20000 ids of 12 characters give 240000 draws over 36 symbols, so about 6667 hits are
    // expected for each symbol. A generator that favours part of the alphabet pushes the sum below
    // up.
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        auto id = random_id(12);
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(id->size(), 12u);
        for (char ch : *id) {
            auto at = alphabet.find(ch);
            ASSERT_NE(at, std::string::npos) << ch;
            ++counts[at];
        }
    }
    // Chi-square with 35 degrees of freedom; 80 is far beyond the 0.9999 quantile (~70).
    double expected = draws * 12.0 / 36, chi = 0;
    for (long n : counts) chi += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi, 80.0);
}

TEST(RandomId, ThreadsDrawDifferentStreams) {
    std::string a, b;
    // Each thread writes its own string, and both are joined before the strings are compared, so
    // no lock is needed.
    std::thread t1([&] { a = *random_id(64); });
    std::thread t2([&] { b = *random_id(64); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(*random_id(12));
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace lmv::db
