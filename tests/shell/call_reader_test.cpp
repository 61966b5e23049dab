// Call lines of the headless carrier: byte lists at the top of the argument object are taken out
// of the text while the line is read, and the text with them written back is the line as sent.
#include <gtest/gtest.h>

#include <sstream>

#include "shell/headless/call_reader.hpp"

namespace lmv::shell::headless {
namespace {

TEST(CallReader, TakesPlainTopLevelByteListsAndKeepsTheMeaning) {
    struct Case {
        std::string body;  // as written after "cmd "
        size_t taken;      // lists carried as bytes
    } cases[] = {
        {R"({"fileData":[1,2,255],"originalName":"a.glb"})", 1},
        {R"({"a":[0,10,200],"b":[7]})", 2},
        {R"({"a":[1,2],"a":[3]})", 2},
        {R"( { "a" : [9] } )", 1},
        {R"({"a\":[1]":[3]})", 1},  // a key that holds a list's text
        {R"({"a":"[1,2]"})", 0},
        {R"({"a":[01,2]})", 0},
        {R"({"a":[1, 2]})", 0},
        {R"({"a":[ 1]})", 0},
        {R"({"a":[256]})", 0},
        {R"({"a":[1000]})", 0},
        {R"({"a":[1,2,]})", 0},
        {R"({"a":[,1]})", 0},
        {R"({"a":[]})", 0},
        {R"({"a":[1,-2]})", 0},
        {R"({"a":[1,2.5]})", 0},
        {R"({"a":[1,2e1]})", 0},
        {R"({"a":[1,[2]]})", 0},
        {R"({"a":{"b":[1,2]},"c":[3]})", 1},
        {R"([[1,2],{"a":[3]}])", 0},
        {R"({"a":[1,2)", 0},  // cut short at the end of the line
        {R"({"a":[1,2]} trailing)", 1},
    };
    for (const auto& c : cases) {
        std::istringstream in("cmd " + c.body + "\n");
        CallReader reader(in, 1 << 20);
        CallLine line;
        ASSERT_TRUE(reader.next(line)) << c.body;
        EXPECT_EQ(line.name, "cmd");
        EXPECT_EQ(line.binary.size(), c.taken) << c.body;
        EXPECT_EQ(util::with_byte_lists(line.body, line.binary), c.body);
        for (const auto& b : line.binary) EXPECT_EQ(line.body.substr(b.at, 2), "[]") << c.body;
        EXPECT_FALSE(reader.next(line));
    }
}

TEST(CallReader, LinesNamesAndLimits) {
    std::string big = "[" + std::string(1, '7');
    for (int i = 0; i < 100000; ++i) big += ",255";
    big += "]";
    std::istringstream in("bare\n\r\n\nwith_cr\r\nargs {\"d\":" + big + "}\r\n");
    CallReader reader(in, 500000);
    CallLine line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line.name, "bare");
    EXPECT_EQ(line.body, "{}");
    ASSERT_TRUE(reader.next(line));  // the empty lines are skipped
    EXPECT_EQ(line.name, "with_cr");
    EXPECT_EQ(line.body, "{}");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line.name, "args");
    EXPECT_EQ(line.body, "{\"d\":[]}");
    ASSERT_EQ(line.binary.size(), 1u);
    EXPECT_EQ(line.binary[0].data.size(), 100001u);
    EXPECT_EQ(line.binary[0].data.front(), '\x07');
    EXPECT_EQ(line.binary[0].data.back(), '\xff');

    EXPECT_FALSE(reader.next(line));

    // A line over the limit is read to its end and dropped; the next one is served.
    std::istringstream in2("long {\"x\":" + big + "}\nlast {}");
    CallReader small(in2, 100);
    ASSERT_TRUE(small.next(line));
    EXPECT_TRUE(line.too_long);
    EXPECT_TRUE(line.body.empty() && line.binary.empty());
    ASSERT_TRUE(small.next(line));
    EXPECT_EQ(line.name, "last");
    EXPECT_EQ(line.body, "{}");
    EXPECT_FALSE(small.next(line));
}

}  // namespace
}  // namespace lmv::shell::headless
