// What a start finds that a killed run left behind.
#include <gtest/gtest.h>

#include <fstream>

#include "support/invoke_client.hpp"

namespace {
namespace fs = std::filesystem;

// Temporaries of whole-or-nothing writes are removed; files with ordinary names, also ones that
// merely resemble a temporary's name, stay.
TEST(Start, RemovesTheTemporariesACrashLeft) {
    auto home = lmv::test::fresh_dir("start");
    auto data = home / "com.wepo.lmv";
    fs::create_directories(data);
    struct Case {
        const char* name;
        bool stays;
    } cases[] = {
        {".lmv-tmp-4711-0-app.log", false},
        {".lmv-tmp-1-2-lmv-settings.json", false},
        {"lmv-tmp-1-2-x", true},
        {"notes.lmv-tmp-", true},
    };
    for (auto& c : cases) std::ofstream(data / c.name) << "x";
    lmv::test::Invoker inv(home);
    ASSERT_TRUE(inv.call("get_app_version").ok);
    for (auto& c : cases) EXPECT_EQ(fs::exists(data / c.name), c.stays) << c.name;
}

}  // namespace
