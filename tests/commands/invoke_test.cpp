// The dispatcher itself: exact names, task rows, a throwing body, the poisoned lock.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "commands/table.hpp"
#include "db/state.hpp"
#include "support/invoke_client.hpp"
#include "util/log.hpp"

#include <fstream>

namespace lmv::commands {
namespace {

class FakeApp final : public shell::App {
public:
    shell::Window* get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
};

Answer throws_inside(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_TRY(auto guard, db->lock());
    throw std::runtime_error("boom");
}

Answer locks_db(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_TRY(auto guard, db->lock());
    return ok_json(json("locked"));
}

Answer echo_task(Invocation& in) {
    LMV_ARG(auto v, in.i64("n"));
    return ok_json(json(v * 2));
}

LMV_COMMAND_ROWS({
    {"test_throws_inside", Run::call, throws_inside},
    {"test_locks_db", Run::call, locks_db},
    {"test_echo_task", Run::task, echo_task},
});

shell::Answer call(shell::App& app, const std::string& name, const std::string& body, bool* handled = nullptr) {
    std::promise<shell::Answer> p;
    auto f = p.get_future();
    shell::Call c;
    c.name = name;
    c.body = body;
    c.respond = shell::answer_once([&p](shell::Answer a) { p.set_value(std::move(a)); });
    bool h = invoke_handler(app, std::move(c));
    if (handled) *handled = h;
    if (!h) return fail("<not handled>");
    return f.get();
}

TEST(Invoke, UnknownNamesAreNotHandled) {
    FakeApp app;
    for (const char* name : {"Test_echo_task", "test_echo_task ", "", "test_echo"}) {
        bool handled = true;
        call(app, name, "{}", &handled);
        EXPECT_FALSE(handled) << name;
    }
}

TEST(Invoke, TaskRowsAnswerFromThePool) {
    FakeApp app;
    auto a = call(app, "test_echo_task", R"({"n":21})");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "42");
    auto b = call(app, "test_echo_task", R"({"n":"21"})");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "invalid args `n` for command `test_echo_task`: invalid type: string \"21\", expected i64");
}

TEST(Invoke, MissingDbStateNamesTheField) {
    FakeApp app;
    auto a = call(app, "test_locks_db", "{}");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("`db`"), std::string::npos);
    EXPECT_NE(a.error().find("test_locks_db"), std::string::npos);
}

TEST(Invoke, ThrowingBodyIsAnsweredAndPoisonsTheLock) {
    auto logs = test::fresh_dir("panic-logs");
    log::init_native_log({logs, true});
    FakeApp app;
    auto conn = db::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    app.state().manage(std::make_shared<db::DbState>(std::move(*conn)));
    testing::internal::CaptureStderr();
    auto a = call(app, "test_throws_inside", "{}");
    auto report = testing::internal::GetCapturedStderr();
    // After the log record, the plain report on standard error.
    EXPECT_NE(report.find("panicked: boom"), std::string::npos) << report;
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("boom"), std::string::npos);
    auto b = call(app, "test_locks_db", "{}");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "poisoned lock: another task failed inside");
    log::flush();
    std::ifstream in(logs / log::kNativeLogFile);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t n = 0;
    for (size_t at = text.find("[panic] "); at != std::string::npos; at = text.find("[panic] ", at + 1)) ++n;
    EXPECT_EQ(n, 1u) << text;
    EXPECT_NE(text.find(" error app_lib: [panic] boom"), std::string::npos) << text;
    EXPECT_NE(text.find("test_throws_inside"), std::string::npos);
}

TEST(Invoke, BytesPayloadFailsKeyedArguments) {
    FakeApp app;
    std::promise<shell::Answer> p;
    shell::Call c;
    c.name = "test_echo_task";
    c.body = "\x01\x02";
    c.bytes_payload = true;
    c.respond = [&p](shell::Answer a) { p.set_value(std::move(a)); };
    ASSERT_TRUE(invoke_handler(app, std::move(c)));
    auto a = p.get_future().get();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(),
              "invalid args `n` for command `test_echo_task`: command test_echo_task expected a value for key n but "
              "the IPC call used a bytes payload");
}

}  // namespace
}  // namespace lmv::commands
