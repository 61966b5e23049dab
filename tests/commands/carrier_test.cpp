// The headless carrier end to end: the same setup, decoder and answers as the window.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/table.hpp"
#include "shell/headless/headless.hpp"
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
    // The log's standard-error copy carries the fatal error as a panic record.
    EXPECT_NE(inv.stderr_text().find("error app_lib: [panic] Failed to setup app: "), std::string::npos)
        << inv.stderr_text();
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

TEST(Carrier, InitAppFailsWithTheSystemTextWhenSitepackIsAFile) {
    auto home = fresh_dir("sitepack-file");
    std::filesystem::create_directories(home / "com.wepo.lmv");
    std::ofstream(home / "com.wepo.lmv" / "sitepack") << "x";
    Invoker inv(home);
    auto r = inv.call("init_app");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    EXPECT_TRUE(std::filesystem::is_regular_file(home / "com.wepo.lmv" / "sitepack"));
}

// Rows of the library, settings and asset commands: argument order, types and null handling
// through the real carrier; a refused call changes nothing.
TEST(Carrier, ArgumentEdgesOfTheDataCommands) {
    Invoker inv;
    const std::string bad = "invalid args `";
    struct Case {
        const char* line;
        bool ok;
        const char* want;  // nullptr: only the outcome is checked
    } cases[] = {
        {"delete_exhibit {}", false,
         "invalid args `id` for command `delete_exhibit`: command delete_exhibit missing required key id"},
        {"set_exhibit_enabled {\"id\":1}", false,
         "invalid args `enabled` for command `set_exhibit_enabled`: command set_exhibit_enabled missing required key "
         "enabled"},
        {"set_exhibit_enabled {\"enabled\":true}", false,
         "invalid args `id` for command `set_exhibit_enabled`: command set_exhibit_enabled missing required key id"},
        {"set_exhibit_enabled {}", false,
         "invalid args `id` for command `set_exhibit_enabled`: command set_exhibit_enabled missing required key id"},
        {"set_exhibit_enabled {\"id\":1.5,\"enabled\":true}", false,
         "invalid args `id` for command `set_exhibit_enabled`: invalid type: floating point `1.5`, expected i64"},
        {"set_exhibit_enabled {\"id\":\"1\",\"enabled\":true}", false,
         "invalid args `id` for command `set_exhibit_enabled`: invalid type: string \"1\", expected i64"},
        {"set_exhibit_enabled {\"id\":null,\"enabled\":true}", false,
         "invalid args `id` for command `set_exhibit_enabled`: invalid type: null, expected i64"},
        {"get_setting {\"key\":5}", false,
         "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
        {"get_setting {\"key\":\"lmv_review_unset\"}", true, "null"},
        {"get_setting {\"key\":\"project_dir\"}", true, nullptr},
        {"set_setting {\"key\":\"ui_theme\",\"value\":\"暗 \\\"x\\\"\"}", true, "null"},
        {"get_setting {\"key\":\"ui_theme\"}", true, "\"暗 \\\"x\\\"\""},
        {"set_setting {\"key\":\"ui_theme\",\"value\":null}", false,
         "invalid args `value` for command `set_setting`: invalid type: null, expected a string"},
        {"list_assets {}", true, "[]"},
        {"list_assets {\"assetType\":null,\"search\":null}", true, "[]"},
        {"list_assets {\"assetType\":3}", false,
         "invalid args `assetType` for command `list_assets`: invalid type: integer `3`, expected a string"},
        {"upload_asset {\"fileData\":[1,256],\"originalName\":\"a.png\"}", false,
         "invalid args `fileData` for command `upload_asset`: invalid value: integer `256`, expected u8"},
        {"upload_asset {\"fileData\":\"AQI=\",\"originalName\":\"a.png\"}", false,
         "invalid args `fileData` for command `upload_asset`: invalid type: string \"AQI=\", expected a sequence"},
        {"upload_asset {\"fileData\":[1,2],\"originalName\":\"a.png\",\"tags\":[\"x\",1]}", false,
         "invalid args `tags` for command `upload_asset`: invalid type: integer `1`, expected a string"},
        {"list_assets {}", true, "[]"},
        {"write_logs_batch {\"entries\":[{\"level\":\"a\",\"message\":\"m\",\"level\":\"b\"}]}", false,
         "invalid args `entries` for command `write_logs_batch`: duplicate field `level`"},
        {"write_logs_batch {\"entries\":null}", false, nullptr},
        {"read_logs {}", true, nullptr},
        {"read_logs {\"lines\":null}", true, nullptr},
        {"read_logs {\"lines\":1.5}", false,
         "invalid args `lines` for command `read_logs`: invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = inv.line(c.line);
        EXPECT_EQ(r.ok, c.ok) << c.line << " -> " << r.text;
        if (c.want) {
            EXPECT_EQ(c.ok ? r.text : r.error(), c.want) << c.line;
        }
    }
    // The refused log batches wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(inv.app_data_dir() / "app.log"));
    // A float argument given as a JSON integer is taken: whatever the body says, it is not an
    // argument error.
    auto pos = inv.call("save_tpoint_screen_pos", R"({"exhibitId":424242,"pointKey":"p","x":1,"y":-2})");
    if (!pos.ok) {
        EXPECT_NE(pos.error().rfind(bad, 0), 0u) << pos.error();
    }
}

// The carrier's line limit: a longer line is answered with an error and dropped without being
// kept, the lines around it are served, and a line longer than the read buffer still counts
// as one.
TEST(HeadlessCarrier, OverlongLineIsRefusedAndServingGoesOn) {
    constexpr size_t kCap = 200 * 1024;
    std::string near(150 * 1024, 'x');  // under the limit, longer than one read
    std::string over(700 * 1024, 'y');
    std::istringstream in("get_app_version {\"pad\":\"" + near + "\"}\n" +                  //
                          "set_fullscreen {\"fullscreen\":true,\"pad\":\"" + over + "\"}\n" +  //
                          "is_fullscreen\r\n\n" +                                             //
                          "get_app_version");
    std::ostringstream out;
    shell::ShellHooks hooks;
    hooks.setup = [](shell::App&) { return Status{}; };
    hooks.invoke = [](shell::App& app, shell::Call call) { return commands::invoke_handler(app, std::move(call)); };
    EXPECT_EQ(shell::headless::run(hooks, in, out, kCap), 0);
    EXPECT_EQ(out.str(),
              "ok \"5.3.10\"\n"
              "err \"request too large: a call line may hold at most 204800 bytes besides its byte lists\"\n"
              "ok false\n"
              "ok \"5.3.10\"\n");
}

// Byte lists are read off the line as bytes; every answer is the one the list written as text gives.
TEST(Carrier, ByteListsMeanWhatTheirTextSays) {
    Invoker inv;
    struct Case {
        const char* line;
        bool ok;
        const char* want;  // the error, or a part of the answer
    } cases[] = {
        {R"(upload_asset {"fileData":[1,256],"originalName":"a.glb"})", false,
         "invalid args `fileData` for command `upload_asset`: invalid value: integer `256`, expected u8"},
        {R"(upload_asset {"fileData":[1,2],"originalName":"a.glb","tags":[1]})", false,
         "invalid args `tags` for command `upload_asset`: invalid type: integer `1`, expected a string"},
        {R"(upload_asset {"fileData":[1,2],"originalName":[7]})", false,
         "invalid args `originalName` for command `upload_asset`: invalid type: sequence, expected a string"},
        // The place of a fault counts the list as written, whichever way it travelled.
        {R"(upload_asset {"fileData":[1,2,3] "originalName":"a.glb"})", false,
         "invalid args `fileData` for command `upload_asset`: expected `,` or `}` at line 1 column 21"},
        {R"(upload_asset {"fileData":[1, 2,3] "originalName":"a.glb"})", false,
         "invalid args `fileData` for command `upload_asset`: expected `,` or `}` at line 1 column 22"},
        {R"(upload_asset {"fileData":[103,108,84,70],"originalName":"m.glb","tags":["x"]})", true, "\"file_size\":4,"},
        {R"(upload_asset {"fileData":[103, 108, 84, 70],"originalName":"m.glb"})", true, "\"file_size\":4,"},
        {R"(upload_asset {"fileData":[],"originalName":"e.glb"})", true, "\"file_size\":0,"},
    };
    for (const auto& c : cases) {
        auto r = inv.line(c.line);
        ASSERT_EQ(r.ok, c.ok) << c.line << " -> " << r.text;
        if (c.ok)
            EXPECT_NE(r.text.find(c.want), std::string::npos) << c.line << " -> " << r.text;
        else
            EXPECT_EQ(r.error(), c.want) << c.line;
    }
    auto stored = inv.app_data_dir() / "w.bin";
    auto w = inv.line("plugin:fs|write_file {\"path\":\"" + stored.string() + "\",\"data\":[1,2,3]}");
    auto back = inv.line("plugin:fs|read_file {\"path\":\"" + stored.string() + "\"}");
    EXPECT_TRUE(w.ok) << w.text;
    EXPECT_EQ(back.text, "[1,2,3]");
}

}  // namespace
}  // namespace lmv::test
