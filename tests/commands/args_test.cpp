// The argument decoder: one value's text against each type, and the body scan.
#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace lmv::commands {
namespace {

struct Case {
    const char* type;
    const char* value;
    const char* want;  // decoded value as text, or "!" + the reason
};

std::string run(const Case& c) {
    auto show = [](auto r, auto fmt) -> std::string { return r ? fmt(*r) : "!" + r.error(); };
    std::string_view v = c.value;
    std::string t = c.type;
    if (t == "i64") return show(decode::i64(v), [](int64_t x) { return std::to_string(x); });
    if (t == "u64") return show(decode::u64(v), [](uint64_t x) { return std::to_string(x); });
    if (t == "bool") return show(decode::boolean(v), [](bool x) { return std::string(x ? "true" : "false"); });
    if (t == "f64") return show(decode::f64(v), [](double x) { return std::to_string(x); });
    if (t == "text") return show(decode::text(v), [](const std::string& x) { return x; });
    if (t == "list") return show(decode::text_list(v), [](const std::vector<std::string>& x) {
        std::string s;
        for (auto& e : x) s += e + "|";
        return s;
    });
    if (t == "bytes") return show(decode::bytes(v), [](const std::vector<uint8_t>& x) {
        std::string s;
        for (auto b : x) s += std::to_string(b) + ",";
        return s;
    });
    if (t == "value") return show(decode::value(v), [](const json& x) { return x.dump(); });
    return "?";
}

TEST(ArgDecode, TypesAndMismatches) {
    const Case cases[] = {
        {"i64", "42", "42"},
        {"i64", "-9223372036854775808", "-9223372036854775808"},
        {"i64", "9223372036854775808", "!invalid value: integer `9223372036854775808`, expected i64"},
        {"i64", "1.5", "!invalid type: floating point `1.5`, expected i64"},
        {"i64", "1e3", "!invalid type: floating point `1000`, expected i64"},
        {"i64", "\"12\"", "!invalid type: string \"12\", expected i64"},
        {"i64", "true", "!invalid type: boolean `true`, expected i64"},
        {"i64", "null", "!invalid type: null, expected i64"},
        {"i64", "[1]", "!invalid type: sequence, expected i64"},
        {"i64", "{}", "!invalid type: map, expected i64"},
        {"u64", "0", "0"},
        {"u64", "-1", "!invalid value: integer `-1`, expected u64"},
        {"bool", "false", "false"},
        {"bool", "0", "!invalid type: integer `0`, expected a boolean"},
        {"f64", "3", "3.000000"},
        {"f64", "-0.25", "-0.250000"},
        {"f64", "\"1\"", "!invalid type: string \"1\", expected f64"},
        {"text", "\"a\\u00e9\\n\\ud83d\\ude00\"", "a\xC3\xA9\n\xF0\x9F\x98\x80"},
        {"text", "5", "!invalid type: integer `5`, expected a string"},
        {"list", "[\"a\",\"b\"]", "a|b|"},
        {"list", "[\"a\",1]", "!invalid type: integer `1`, expected a string"},
        {"list", "\"a\"", "!invalid type: string \"a\", expected a sequence"},
        {"bytes", "[0, 1,255 ]", "0,1,255,"},
        {"bytes", "[]", ""},
        {"bytes", "[256]", "!invalid value: integer `256`, expected u8"},
        {"bytes", "[1,12345]", "!invalid value: integer `12345`, expected u8"},
        {"bytes", "[-1]", "!invalid value: integer `-1`, expected u8"},
        {"bytes", "[1.0]", "!invalid type: floating point `1`, expected u8"},
        {"bytes", "[\"a\"]", "!invalid type: string \"a\", expected u8"},
        {"bytes", "[[1]]", "!invalid type: sequence, expected u8"},
        {"bytes", "\"AAEC\"", "!invalid type: string \"AAEC\", expected a sequence"},
        {"value", "{\"b\":1,\"a\":[true]}", "{\"a\":[true],\"b\":1}"},
        {"value", "null", "!invalid type: null, expected any valid JSON value"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.type << " " << c.value;
}

TEST(ArgObject, FindsTopLevelMembersOnly) {
    std::string body = R"({"a": {"id": 1}, "id" : 7, "s":"x\"y", "id2":null})";
    ArgObject o(body);
    ASSERT_FALSE(o.syntax_error());
    EXPECT_EQ(*o.find("id"), "7");
    EXPECT_EQ(*o.find("a"), R"({"id": 1})");
    EXPECT_EQ(*o.find("s"), R"("x\"y")");
    EXPECT_FALSE(o.find("ID"));
}

TEST(ArgObject, DuplicateKeyKeepsTheLast) {
    std::string body = R"({"id":1,"id":2})";
    ArgObject o(body);
    EXPECT_EQ(*o.find("id"), "2");
}

TEST(ArgObject, SyntaxErrors) {
    const char* bad[] = {"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":01}",
                         "{\"a\":1} x", "{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}", "{\"a\":tru}",
                         "{\"a\":\"\\ud800\"}", "{\"a\":-}", "[1,2"};
    for (const char* b : bad) {
        ArgObject o(b);
        EXPECT_TRUE(o.syntax_error()) << b;
    }
}

TEST(ArgObject, DepthIsCapped) {
    std::string deep(kMaxDepth + 10, '[');
    deep += std::string(kMaxDepth + 10, ']');
    std::string body = "{\"a\":" + deep + "}";
    ArgObject o(body);
    ASSERT_TRUE(o.syntax_error());
    EXPECT_NE(o.syntax_error()->find("recursion limit exceeded"), std::string::npos);

    std::string ok(kMaxDepth - 2, '[');
    ok += std::string(kMaxDepth - 2, ']');
    ArgObject fine("{\"a\":" + ok + "}");
    EXPECT_FALSE(fine.syntax_error());
}

TEST(ArgObject, NonObjectBodyHasNoMembers) {
    ArgObject o("[1,2]");
    EXPECT_FALSE(o.syntax_error());
    EXPECT_FALSE(o.is_object());
    EXPECT_FALSE(o.find("id"));
}

}  // namespace
}  // namespace lmv::commands
