#include "util/json.hpp"

#include <gtest/gtest.h>

namespace lmv::util {
namespace {

std::string nested(size_t levels, const char* open = "[", const char* close = "]") {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
}

// One nesting limit for every JSON text: 128 levels pass, the 129th is refused before a document
// is built, whatever the mix of arrays and objects; brackets inside strings are text.
TEST(JsonDepth, TheLimitHoldsForEveryShape) {
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1";
    for (int i = 0; i < 129; ++i) objects += "}";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"flat", R"({"a":[1,2,{"b":null}]})", true},
        {"128 arrays", nested(128), true},
        {"129 arrays", nested(129), false},
        {"129 objects", objects, false},
        {"100000 arrays", nested(100000), false},
        {"brackets in a string", "[\"" + nested(500) + "\"]", true},
        {"escaped quote keeps the string open", "[\"\\\"" + nested(500) + "\"]", true},
        {"closing brackets first", "]]]]" + nested(128), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_depth_ok(c.text), c.ok);
        auto doc = parse(c.text);
        if (c.ok && c.text.front() != ']') {
            EXPECT_TRUE(doc) << doc.error();
        }
        if (!c.ok) {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error(), kJsonTooDeepText);
        }
    }
}

}  // namespace
}  // namespace lmv::util
