// The headless carrier end to end: the same setup, decoder and answers as the window.
#include <gtest/gtest.h>

#include <fstream>

#include "support/invoke_client.hpp"

namespace lmv::test {
namespace {

TEST(Carrier, ArgumentErrorsThroughTheHandler) {
    Invoker inv;
    struct Case {
        const char* line;
        bool ok;
        const char* want;
    } cases[] = {
        {"get_app_version", true, R"("5.3.10")"},
        {"get_app_version {\"extra\":1}", true, R"("5.3.10")"},
        {"get_app_versio", false, "Command get_app_versio not found"},
        {"GET_APP_VERSION", false, "Command GET_APP_VERSION not found"},
        {"set_fullscreen {}", false,
         "invalid args `fullscreen` for command `set_fullscreen`: command set_fullscreen missing required key fullscreen"},
        {"set_fullscreen {\"fullscreen\":\"true\"}", false,
         "invalid args `fullscreen` for command `set_fullscreen`: invalid type: string \"true\", expected a boolean"},
        {"set_fullscreen {\"fullscreen\":false}", true, "null"},
        {"is_fullscreen", true, "false"},
        {"set_fullscreen {\"fullscreen\":true}", true, "null"},
        {"is_fullscreen", true, "true"},
        {"read_logs {\"lines\":0}", true, "[]"},
        {"read_logs {\"lines\":-3}", false,
         "invalid args `lines` for command `read_logs`: invalid value: integer `-3`, expected u64"},
        {"read_logs {\"lines\":18446744073709551616}", false,
         "invalid args `lines` for command `read_logs`: invalid value: integer `18446744073709551616`, expected u64"},
        {"write_log {\"level\":\"info\"}", false,
         "invalid args `message` for command `write_log`: command write_log missing required key message"},
        {"write_log {\"level\":1,\"message\":\"m\"}", false,
         "invalid args `level` for command `write_log`: invalid type: integer `1`, expected a string"},
        {"write_logs_batch {\"entries\":{}}", false,
         "invalid args `entries` for command `write_logs_batch`: invalid type, expected a sequence"},
        {"write_logs_batch {\"entries\":[{\"message\":\"m\"}]}", false,
         "invalid args `entries` for command `write_logs_batch`: missing field `level`"},
        {"write_logs_batch {\"entries\":[[\"a\",\"b\",null,1]]}", false,
         "invalid args `entries` for command `write_logs_batch`: invalid length 4, expected struct IncomingLogEntry with 3 elements"},
        {"set_fullscreen {\"fullscreen\":tru", false,
         "invalid args `fullscreen` for command `set_fullscreen`: EOF while parsing a value at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto r = inv.line(c.line);
        EXPECT_EQ(r.ok, c.ok) << c.line << " -> " << r.text;
        EXPECT_EQ(c.ok ? r.text : r.error(), c.want) << c.line;
    }
}

TEST(Carrier, DeepAndHugeBodiesAreRefusedNotCrashed) {
    Invoker inv;
    std::string deep = "{\"fullscreen\":" + std::string(100000, '[') + "}";
    auto r = inv.call("set_fullscreen", deep);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
    // Still serving afterwards.
    EXPECT_TRUE(inv.call("get_app_version").ok);
}

TEST(Carrier, ExitAnswersThenEndsWithZeroAndLogs) {
    Invoker inv;
    auto r = inv.call("exit_application");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(inv.finish(), 0);
    std::ifstream native(inv.app_data_dir() / "logs" / "lmv-native.log");
    std::string text((std::istreambuf_iterator<char>(native)), {});
    EXPECT_NE(text.find("info app_lib: [exit_application] 收到退出请求"), std::string::npos);
    EXPECT_NE(inv.stderr_text().find("[exit_application]"), std::string::npos);
}

TEST(Carrier, FatalStartErrorGoesToStderrWithNonZeroExit) {
    auto home = fresh_dir("blocked");
    // A file where the application data directory should be.
    std::ofstream(home / "com.wepo.lmv") << "x";
    Invoker inv(home);
    auto r = inv.call("get_app_version");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(inv.finish(), 0);
    EXPECT_NE(inv.stderr_text().find("Failed to setup app"), std::string::npos);
}

TEST(Carrier, InitAppCreatesTheMediaFoldersAndIsIdempotent) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto site = inv.app_data_dir() / "sitepack";
    for (const char* sub : {".环境", ".数字人", ".UI"}) EXPECT_TRUE(std::filesystem::is_directory(site / sub)) << sub;
    EXPECT_TRUE(inv.call("init_app").ok);
}

TEST(Carrier, InitAppSucceedsWhenASubFolderIsBlockedByAFile) {
    Invoker inv;
    auto site = inv.app_data_dir() / "sitepack";
    std::filesystem::create_directories(site);
    std::ofstream(site / ".UI") << "file in the way";
    auto r = inv.call("init_app");
    EXPECT_TRUE(r.ok) << r.text;
}

}  // namespace
}  // namespace lmv::test
