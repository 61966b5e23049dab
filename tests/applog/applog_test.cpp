// The UI's log file and the merged reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "applog/applog.hpp"
#include "support/faults.hpp"
#include "support/invoke_client.hpp"
#include "util/log.hpp"

namespace lmv::applog {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(NativeLine, ReadingRules) {
    struct Case {
        const char* line;
        const char* ts;  // nullptr: skipped
        const char* level;
        const char* source;
        const char* message;
    } cases[] = {
        {"2025-03-07T14:05:09.042Z info app_lib::file_upload: copied", "2025-03-07 14:05:09.042", "INFO",
         "rs:app_lib::file_upload", "copied"},
        {"2025-03-07T14:05:09.042123+08:00 warning: app_lib: x: y", "2025-03-07 14:05:09.042", "WARN", "rs:app_lib",
         "x: y"},
        {"  2025-03-07T14:05:09 ERR   plain message  ", "2025-03-07 14:05:09", "ERROR", "rs:native",
         "plain message"},
        {"2025-03-07T14:05:09.042Z trace a: b", "2025-03-07 14:05:09.042", "DEBUG", "rs:a", "b"},
        {"2025-03-07T14:05:09.042Z notice a: b", nullptr, "", "", ""},
        {"2025-03-0 info a: b", nullptr, "", "", ""},
        {"   ", nullptr, "", "", ""},
        {"2025-03-07T14:05:09.042Z info", "2025-03-07 14:05:09.042", "INFO", "rs:native", ""},
    };
    for (const auto& c : cases) {
        auto e = parse_native_line(c.line);
        if (!c.ts) {
            EXPECT_FALSE(e) << c.line;
            continue;
        }
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->timestamp, c.ts);
        EXPECT_EQ(e->level, c.level);
        EXPECT_EQ(*e->source, c.source);
        EXPECT_EQ(e->message, c.message);
    }
}

TEST(SplitLines, CarriageReturnsAndLastPiece) {
    auto l = split_lines("a\r\n\nb\rc\nd");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "a");
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "b\rc");
    EXPECT_EQ(l[3], "d");
    EXPECT_TRUE(split_lines("").empty());
}

// What the native log group writes must read back by the rules above: every level the code can
// emit, the target as source, trace dropped, debug in both files.
TEST(NativeLine, WhatTheNativeLogWritesReadsBack) {
    auto dir = test::fresh_dir("native-log");
    log::init_native_log({dir, true});
    LMV_TRACE("app_lib", "dropped");
    LMV_DEBUG("app_lib", "d {}", 1);
    LMV_INFO("app_lib::file_upload", "copied: a: b");
    LMV_WARN("app_lib", "w");
    LMV_ERROR("app_lib", "e");
    LMV_ERROR("app_lib", "[panic] boom (in command `x`, invoke.cpp:20)");
    // Caller text cannot start a record of its own.
    LMV_WARN("app_lib", "bad path {}", "/a\n2025-03-07T14:05:09.042Z error app_lib: forged\r\x1b[2J");
    log::flush();
    struct Want {
        const char* level;
        const char* source;
        const char* message;
    } want[] = {
        {"DEBUG", "rs:app_lib", "d 1"},
        {"INFO", "rs:app_lib::file_upload", "copied: a: b"},
        {"WARN", "rs:app_lib", "w"},
        {"ERROR", "rs:app_lib", "e"},
        {"ERROR", "rs:app_lib", "[panic] boom (in command `x`, invoke.cpp:20)"},
        {"WARN", "rs:app_lib", "bad path /a\\n2025-03-07T14:05:09.042Z error app_lib: forged\\r\\x1b[2J"},
    };
    for (const char* file : {log::kNativeLogFile, log::kAppNamedLogFile}) {
        auto text = slurp(dir / file);
        auto lines = split_lines(text);
        ASSERT_EQ(lines.size(), std::size(want)) << file << ":\n" << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            auto e = parse_native_line(lines[i]);
            ASSERT_TRUE(e) << lines[i];
            EXPECT_TRUE(std::regex_match(e->timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
                << e->timestamp;
            EXPECT_EQ(e->level, want[i].level) << lines[i];
            EXPECT_EQ(e->source, want[i].source) << lines[i];
            EXPECT_EQ(e->message, want[i].message) << lines[i];
        }
    }
}

// A record that does not fit on a full disk leaves nothing of itself: the next record after
// space came back starts its own line and reads back.
TEST(NativeLine, AFailedWriteLeavesNoHalfLine) {
    test::SmallDisk disk(64 * 1024, "logdisk");
    LMV_REQUIRE_DISK(disk);
    auto file = disk.path() / "native.log";
    auto sink = log::open_log_file_sink(file);
    ASSERT_TRUE(sink);
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
    spdlog::logger lg("app_lib", sink);
    lg.set_level(spdlog::level::debug);
    lg.info("before");
    lg.flush();
    disk.fill(100);
    lg.warn("{}", std::string(8000, 'x'));
    lg.flush();
    disk.drain();
    lg.info("after");
    lg.flush();
    std::vector<std::string> messages;
    auto text = slurp(file);
    for (auto line : split_lines(text)) {
        auto e = parse_native_line(line);
        ASSERT_TRUE(e) << line.substr(0, 80);
        messages.push_back(e->message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "after"}));
}

// A log file that reaches its limit is rotated: the previous files move one place back, the
// oldest kept goes, and every line of every file still reads back, in order across the files.
TEST(NativeLine, AFullFileIsRotatedAndEveryLineReadsBack) {
    auto dir = test::fresh_dir("rotate");
    auto file = dir / "native.log";
    auto sink = log::open_log_file_sink(file, 4096, 2);
    ASSERT_TRUE(sink);
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
    spdlog::logger lg("app_lib", sink);
    for (int i = 0; i < 400; ++i) lg.info("record {:04} {}", i, std::string(40, 'x'));
    lg.flush();
    EXPECT_EQ(log::rotated_log_file(file, 2), dir / "native.2.log");
    std::vector<int> seen;
    for (const auto& p : {log::rotated_log_file(file, 2), log::rotated_log_file(file, 1), file}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::file_size(p), 4096u + 200u) << p;
        auto text = slurp(p);
        for (auto line : split_lines(text)) {
            auto e = parse_native_line(line);
            ASSERT_TRUE(e) << line;
            seen.push_back(std::stoi(e->message.substr(7, 4)));
        }
    }
    EXPECT_FALSE(fs::exists(log::rotated_log_file(file, 3)));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 399);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);

    // A folder where the previous file would go: the file still stays within its limit.
    auto blocked = dir / "blocked.log";
    fs::create_directory(log::rotated_log_file(blocked, 1));
    auto sink2 = log::open_log_file_sink(blocked, 4096, 1);
    ASSERT_TRUE(sink2);
    spdlog::logger lg2("app_lib", sink2);
    for (int i = 0; i < 400; ++i) lg2.info("record {:04} {}", i, std::string(40, 'x'));
    lg2.flush();
    EXPECT_LE(fs::file_size(blocked), 4096u + 200u);
    EXPECT_TRUE(fs::is_directory(log::rotated_log_file(blocked, 1)));
}

// What a request sent is shown cut short, a flood of one kind of refusal writes one record, and
// a registered secret never reaches a file.
TEST(NativeLine, RefusalsAndSecretsAreKeptOutOfTheFiles) {
    EXPECT_EQ(log::clip("short"), "short");
    EXPECT_EQ(log::clip(std::string(60000, 'h')), std::string(log::kClipBytes, 'h') + "… (60000 bytes)");
    EXPECT_EQ(log::clip("ab\xe4\xbd\xa0\xe5\xa5\xbd", 4), "ab… (8 bytes)");  // never half a character
    EXPECT_EQ(log::clip("a\nb"), "a\\nb");

    std::uint64_t held = 0;
    int written = 0;
    for (int i = 0; i < 1000; ++i) written += log::refusal_may_log("test-flood", held) ? 1 : 0;
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(log::refusal_may_log("test-other-kind", held));
    EXPECT_EQ(log::held_back_text(0), "");
    EXPECT_EQ(log::held_back_text(999), " (999 more since the last record)");

    auto file = test::fresh_dir("secret-log") / "native.log";
    auto sink = log::open_log_file_sink(file);
    ASSERT_TRUE(sink);
    spdlog::logger lg("app_lib", sink);
    const std::string secret = "5ec7e7" + std::string(58, 'a');
    log::redact_in_logs(secret, "[token]");
    lg.warn("media url http://127.0.0.1:1/{}/x.mp4", secret);
    lg.flush();
    auto text = slurp(file);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:1/[token]/x.mp4"), std::string::npos) << text;
}

class FakeApp final : public shell::App {
public:
    shell::Window* get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
};

// Tasks of one process append while every append trims (a file above the threshold with fewer
// than 10,000 lines is rewritten whole each time): no line may be lost to a rewrite, and the
// rewrite keeps the bytes of a line that is not valid UTF-8.
TEST(AppLogFile, ConcurrentAppendsAndTrimsLoseNoLine) {
    auto home = test::fresh_dir("trim-race");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    FakeApp app;
    auto dir = *app.path().app_data_dir();
    fs::create_directories(dir);
    const std::string odd = "{\"message\":\"bad \xff byte\"}";
    {
        std::ofstream out(dir / "app.log", std::ios::binary);
        std::string pad(10500, 'p');
        out << odd << "\r\n";
        for (int i = 1; i < 2000; ++i) out << "{\"message\":\"" << pad << "\"}\r\n";
    }
    ASSERT_GT(fs::file_size(dir / "app.log"), kTrimAbove);
    constexpr int kThreads = 4, kCalls = 5, kPerCall = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kCalls; ++k) {
                std::vector<IncomingLogEntry> batch;
                for (int i = 0; i < kPerCall; ++i) batch.push_back({"INFO", fmt::format("t{} k{} i{}", t, k, i), "ui"});
                EXPECT_TRUE(append_log_entries(app, batch));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto text = slurp(dir / "app.log");
    auto lines = split_lines(text);
    EXPECT_EQ(lines.size(), 2000u + kThreads * kCalls * kPerCall);
    EXPECT_EQ(text.find('\r'), std::string::npos);  // every call rewrote the file
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), odd);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(text.find(fmt::format("\"t{} k{} i{}\"", t, kCalls - 1, kPerCall - 1)), std::string::npos);
}

// Entries the page sends keep no registered secret either: a media URL in a console line is
// stored with its token cut out.
TEST(AppLogFile, SecretsAreCutOutOfStoredEntries) {
    auto home = test::fresh_dir("applog-secret");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    FakeApp app;
    fs::create_directories(*app.path().app_data_dir());
    const std::string secret = "a9" + std::string(62, 'f');
    log::redact_in_logs(secret, "[token]");
    ASSERT_TRUE(append_log_entries(app, {{"INFO", "[toAssetUrl] 结果: http://127.0.0.1:9/" + secret + "/a.mp4", secret}}));
    auto text = slurp(*app.path().app_data_dir() / "app.log");
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:9/[token]/a.mp4"), std::string::npos) << text;
}

class LogCommands : public ::testing::Test {
protected:
    test::Invoker inv;
    fs::path app_log() { return inv.app_data_dir() / "app.log"; }
    fs::path native_log() { return inv.app_data_dir() / "logs" / log::kNativeLogFile; }
};

TEST_F(LogCommands, EmptyBatchCreatesNoFile) {
    ASSERT_TRUE(inv.call("write_logs_batch", R"({"entries":[]})").ok);
    EXPECT_FALSE(fs::exists(app_log()));
}

TEST_F(LogCommands, StoredLinesAndReadBack) {
    ASSERT_TRUE(inv.call("write_log", R"({"level":"warning","message":"低 \"q\"\n"})").ok);
    ASSERT_TRUE(inv.call("write_logs_batch",
                         R"({"entries":[{"level":"INFO","message":"one","source":"ui"},["ERROR","two",null]]})")
                    .ok);
    auto text = slurp(app_log());
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::string(lines[0]).starts_with(R"({"level":"warning","message":"低 \"q\"\n","source":null,"timestamp":")"))
        << lines[0];
    EXPECT_EQ(text.back(), '\n');
    // Each entry of a batch has its own timestamp, lines in list order.
    EXPECT_NE(lines[1].find("\"message\":\"one\""), std::string_view::npos);
    EXPECT_NE(lines[2].find("\"message\":\"two\""), std::string_view::npos);

    auto r = inv.call("read_logs", "{}");
    ASSERT_TRUE(r.ok) << r.text;
    std::vector<nlohmann::json> fe;
    for (auto& e : r.value())
        if (!e["source"].is_string() || !e["source"].get<std::string>().starts_with("rs:")) fe.push_back(e);
    ASSERT_EQ(fe.size(), 3u);
    EXPECT_EQ(fe[0]["level"], "warning");
    EXPECT_TRUE(fe[0]["source"].is_null());
    EXPECT_EQ(fe[1]["source"], "fe:ui");
    EXPECT_TRUE(r.text.starts_with(R"([{"timestamp":)")) << r.text;  // field order
}

TEST_F(LogCommands, OddLinesOfAppLog) {
    fs::create_directories(inv.app_data_dir());
    std::ofstream(app_log(), std::ios::binary)
        << "{\"timestamp\":\"0001\",\"message\":\"no level\"}\n"
        << "42\n"
        << "not json\n"
        << "{\"timestamp\":\"0002\",\"level\":\"INFO\",\"message\":\"bad \xff byte\"}\n"
        << "\n";
    auto r = inv.call("read_logs", R"({"lines":100000})");
    ASSERT_TRUE(r.ok) << r.text;
    auto v = r.value();
    // The bare number reads as an entry with empty timestamp, sorted first; "not json" is skipped.
    std::vector<nlohmann::json> fe;
    for (auto& e : v)
        if (!e["source"].is_string()) fe.push_back(e);
    ASSERT_GE(fe.size(), 2u);
    bool saw_bad_byte_line = false, saw_no_level = false;
    for (auto& e : v) {
        if (e["message"] == "no level") saw_no_level = e["level"] == "INFO";
        if (e["message"].get<std::string>().starts_with("bad ")) saw_bad_byte_line = true;
    }
    EXPECT_TRUE(saw_no_level);
    EXPECT_TRUE(saw_bad_byte_line);
    auto all = inv.call("read_logs", R"({"lines":100000})").value();
    EXPECT_EQ(all[0]["timestamp"], "");
    EXPECT_EQ(all[0]["level"], "INFO");
    EXPECT_EQ(all[0]["message"], "");
}

TEST_F(LogCommands, NewestCountOldestFirstAndTiesKeepAppLogFirst) {
    fs::create_directories(inv.app_data_dir());
    {
        std::ofstream out(app_log(), std::ios::binary);
        for (int i = 0; i < 7000; ++i)
            out << "{\"level\":\"INFO\",\"message\":\"m" << i << "\",\"source\":null,\"timestamp\":\"2000-01-01 00:00:00."
                << std::setw(4) << std::setfill('0') << i << "\"}\n";
    }
    auto r = inv.call("read_logs", "{}");
    ASSERT_TRUE(r.ok);
    auto v = r.value();
    ASSERT_EQ(v.size(), 5000u);
    // setup's native records are newer than the year-2000 lines, so they are among the newest.
    size_t native = 0;
    for (auto& e : v) native += e["source"].is_string();
    EXPECT_GT(native, 0u);
    EXPECT_EQ(v[0]["message"], "m" + std::to_string(2000 + native));

    // Equal timestamps: the app.log entry comes before the native one.
    std::ofstream(app_log(), std::ios::binary | std::ios::trunc)
        << "{\"level\":\"INFO\",\"message\":\"fe\",\"timestamp\":\"2030-01-01 00:00:00.000\"}\n";
    std::ofstream(native_log(), std::ios::binary | std::ios::app) << "2030-01-01T00:00:00.000Z info app_lib: native\n";
    auto t = inv.call("read_logs", R"({"lines":2})").value();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]["message"], "fe");
    EXPECT_EQ(t[1]["message"], "native");
}

TEST_F(LogCommands, TrimKeepsTheLastTenThousandLines) {
    fs::create_directories(inv.app_data_dir());
    // 12,000 lines a little over 20 MiB in all, with CRLF endings.
    std::string pad(1760, 'x');
    {
        std::ofstream out(app_log(), std::ios::binary);
        for (int i = 0; i < 12000; ++i) out << "{\"message\":\"" << i << pad << "\"}\r\n";
    }
    ASSERT_GT(fs::file_size(app_log()), kTrimAbove);
    ASSERT_TRUE(inv.call("write_log", R"({"level":"INFO","message":"last"})").ok);
    auto text = slurp(app_log());
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(lines.back().find("\"last\""), std::string_view::npos);
    EXPECT_TRUE(std::string(lines.front()).starts_with("{\"message\":\"2001x"));
}

TEST_F(LogCommands, ExactlyAtTheThresholdNothingIsTrimmed) {
    fs::create_directories(inv.app_data_dir());
    // Reserve room for the appended line so the file ends at exactly the threshold.
    std::string probe_dir = (inv.app_data_dir() / "probe").string();
    auto r = inv.call("write_log", R"({"level":"I","message":"m"})");
    ASSERT_TRUE(r.ok);
    auto one = fs::file_size(app_log());
    fs::resize_file(app_log(), 0);
    {
        std::ofstream out(app_log(), std::ios::binary);
        std::string line(99, 'a');
        uint64_t target = kTrimAbove - one;
        uint64_t written = 0;
        while (written + 100 <= target) {
            out << line << '\n';
            written += 100;
        }
        out << std::string(target - written - 1, 'b') << '\n';
    }
    ASSERT_TRUE(inv.call("write_log", R"({"level":"I","message":"m"})").ok);
    EXPECT_EQ(fs::file_size(app_log()), kTrimAbove);
}

// app.log unusable (a directory or a FIFO in its place): appends and the clear fail with a clear
// text at once, the clear leaves the native file alone, and reading still gives the native
// entries without ever blocking.
TEST(LogFaults, AnUnusableAppLogFailsWithoutBlocking) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& p);
        std::string error;
    } cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (os error 21)"},
        {"a FIFO", [](const fs::path& p) { test::make_fifo(p); }, "not a regular file"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Invoker inv;
        auto app_log = inv.app_data_dir() / "app.log", native_log = inv.app_data_dir() / "logs" / log::kNativeLogFile;
        fs::create_directories(inv.app_data_dir());
        c.plant(app_log);
        ASSERT_TRUE(inv.call("init_app").ok);  // setup has written native records by now
        auto w = inv.call("write_log", R"({"level":"INFO","message":"x"})");
        ASSERT_FALSE(w.ok);
        EXPECT_EQ(w.error(), c.error);
        auto r = inv.call("read_logs", "{}");
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_FALSE(r.value().empty());
        auto native_before = fs::file_size(native_log);
        ASSERT_GT(native_before, 0u);
        auto cl = inv.call("clear_logs");
        ASSERT_FALSE(cl.ok);
        EXPECT_EQ(cl.error(), c.error);
        EXPECT_GE(fs::file_size(native_log), native_before);
    }
}

// A batch that does not fit on a full disk fails and leaves no half line: the entry written once
// space came back reads back, and so does every entry before.
TEST(LogFaults, AFailedAppendLeavesNoHalfLine) {
    test::SmallDisk disk(1024 * 1024, "applogdisk");
    LMV_REQUIRE_DISK(disk);
    test::Invoker inv(disk.path() / "home");
    ASSERT_TRUE(inv.call("write_log", R"({"level":"INFO","message":"first"})").ok);
    disk.fill(2048);
    auto big = nlohmann::json{{"entries", {{{"level", "INFO"}, {"message", std::string(60000, 'b')}}}}};
    EXPECT_FALSE(inv.call("write_logs_batch", big.dump()).ok);
    disk.drain();
    ASSERT_TRUE(inv.call("write_log", R"({"level":"INFO","message":"last"})").ok);
    auto text = slurp(inv.app_data_dir() / "app.log");
    for (auto line : split_lines(text)) EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
    auto r = inv.call("read_logs", "{}");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> ui;
    for (auto& e : r.value())
        if (!e["source"].is_string()) ui.push_back(e["message"]);  // app.log entries without a source
    EXPECT_EQ(ui, (std::vector<std::string>{"first", "last"}));
}

TEST_F(LogCommands, ClearEmptiesBothAndCreatesNothing) {
    ASSERT_TRUE(inv.call("clear_logs").ok);
    EXPECT_FALSE(fs::exists(app_log()));
    ASSERT_TRUE(inv.call("write_log", R"({"level":"INFO","message":"x"})").ok);
    ASSERT_TRUE(inv.call("clear_logs").ok);
    EXPECT_EQ(fs::file_size(app_log()), 0u);
    EXPECT_TRUE(fs::exists(native_log()));
    EXPECT_EQ(fs::file_size(native_log()), 0u);
}

// The native log's previous file is read with it, and a clear leaves nothing of either behind:
// what rotation kept goes too.
TEST_F(LogCommands, RotatedNativeFilesAreReadAndCleared) {
    ASSERT_TRUE(inv.call("init_app").ok);
    fs::create_directories(native_log().parent_path());
    std::ofstream(log::rotated_log_file(native_log(), 1)) << "2000-01-01T00:00:00.000+00:00 info app_lib: older\n";
    std::ofstream(log::rotated_log_file(native_log(), 3)) << "2000-01-01T00:00:00.000+00:00 info app_lib: oldest\n";
    auto r = inv.call("read_logs", "{}");
    ASSERT_TRUE(r.ok) << r.text;
    std::vector<std::string> messages;
    for (auto& e : r.value()) messages.push_back(e["message"]);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "older"), messages.end());
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "oldest"), messages.end());
    EXPECT_EQ(messages.front(), "older");  // the oldest time sorts first
    ASSERT_TRUE(inv.call("clear_logs").ok);
    for (int n = 1; n <= log::kRotatedLogsKept; ++n) EXPECT_FALSE(fs::exists(log::rotated_log_file(native_log(), n))) << n;
    EXPECT_EQ(fs::file_size(native_log()), 0u);
}

}  // namespace
}  // namespace lmv::applog
