// Call lines of the headless carrier: byte lists at the top of the argument object are taken out
// of the text while the line is read, and the text with them written back is the line as sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "shell/headless/call_reader.hpp"
#include "shell/headless/read_ahead.hpp"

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
        CallReader reader(in, 1 << 20, 1 << 20);
        CallLine line;
        ASSERT_TRUE(reader.next(line)) << c.body;
        EXPECT_EQ(line.name, "cmd");
        EXPECT_EQ(line.binary.size(), c.taken) << c.body;
        EXPECT_EQ(util::with_byte_lists(line.body, line.binary), c.body);
        for (const auto& b : line.binary) EXPECT_EQ(line.body.substr(b.at, 2), "[]") << c.body;
        EXPECT_FALSE(reader.next(line));
    }
}

// Whether the list that `list` starts with ("[...]", up to its first "]") is in the plain form
// the reader takes as bytes, and its bytes. (What follows the first "]" is text either way.)
bool plain_list(std::string_view list, std::string& bytes) {
    bytes.clear();
    list = list.substr(0, list.find(']') + 1);
    if (list.size() < 3 || list.front() != '[' || list.back() != ']') return false;
    size_t i = 1;
    for (;;) {
        size_t start = i;
        while (i < list.size() && list[i] >= '0' && list[i] <= '9') ++i;
        size_t n = i - start;
        if (n == 0 || n > 3 || (n > 1 && list[start] == '0')) return false;
        unsigned v = 0;
        for (size_t k = start; k < i; ++k) v = v * 10 + unsigned(list[k] - '0');
        if (v > 255) return false;
        bytes.push_back(static_cast<char>(v));
        if (list[i] == ']') return i + 1 == list.size();
        if (list[i] != ',') return false;
        ++i;
    }
}

// Reads `line` ("cmd {\"d\":LIST}") with a read buffer of `buffer` characters and checks that the
// call means what the line says: the list is taken exactly when it is plain, with its bytes.
void expect_read_as_written(const std::string& list, size_t buffer) {
    std::string body = "{\"d\":" + list + ",\"n\":\"x\"}";
    std::istringstream in("cmd " + body + "\nnext\n");
    CallReader reader(in, 1 << 24, 1 << 24, buffer);
    CallLine line;
    ASSERT_TRUE(reader.next(line));
    std::string bytes;
    bool plain = plain_list(list, bytes);
    ASSERT_EQ(line.binary.size(), plain ? 1u : 0u) << list.substr(0, 80) << " buffer " << buffer;
    if (plain) {
        EXPECT_TRUE(line.binary[0].data == bytes) << " buffer " << buffer;
    }
    ASSERT_EQ(util::with_byte_lists(line.body, line.binary), body) << " buffer " << buffer;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line.name, "next");
}

// Long lists go through the block reader; one character changed anywhere, whatever it falls
// on (a block's or the buffer's edge, a number's first or last digit), gives the list back as
// written, or is still taken when the list is still plain.
TEST(CallReader, LongListsWithAFaultAnywhere) {
    std::mt19937 gen(5);
    std::string plain = "[";
    for (int i = 0; i < 3000; ++i) plain += std::to_string(i % 7 == 0 ? i % 10 : i % 3 == 0 ? 10 + i % 90 : gen() % 256) + ",";
    plain.back() = ']';
    for (size_t buffer : {size_t(64), size_t(97), size_t(1000), size_t(1) << 16}) expect_read_as_written(plain, buffer);

    // What a fault can be: overflow (a digit more, or 256 to 299 from a two-digit number), a sign,
    // an exponent or fraction, blanks, an empty element, a leading zero, another value, a closing
    // bracket too early.
    const char* faults[] = {"9", "2", "0", "-", "+", "e", ".", " ", "\t", "\r", ",", "]", "[", "x", "\"", "\xc3"};
    std::uniform_int_distribution<size_t> place(1, plain.size() - 2);
    for (size_t buffer : {size_t(64), size_t(97), size_t(1000)}) {
        for (int k = 0; k < 400; ++k) {
            // Every place in the first blocks, then places at random.
            size_t at = k < 200 ? 1 + size_t(k) : place(gen);
            std::string list = plain;
            const char* f = faults[size_t(k) % std::size(faults)];
            if (k % 2)
                list.replace(at, 1, f);
            else
                list.insert(at, f);
            expect_read_as_written(list, buffer);
            if (HasFatalFailure()) return;
        }
    }
}

// A line cut anywhere inside a list: the call is the text as it stands, the list not taken.
TEST(CallReader, TruncatedAtEveryPoint) {
    std::string list = "[";
    for (int i = 0; i < 120; ++i) list += std::to_string((i * 37) % 256) + ",";
    list.back() = ']';
    std::string line = "cmd {\"d\":" + list + "}";
    for (size_t buffer : {size_t(64), size_t(1) << 16}) {
        for (size_t cut = 4; cut < line.size(); ++cut) {
            std::istringstream in(line.substr(0, cut));
            CallReader reader(in, 1 << 20, 1 << 20, buffer);
            CallLine got;
            ASSERT_TRUE(reader.next(got));
            EXPECT_EQ(util::with_byte_lists(got.body, got.binary), line.substr(4, cut - 4)) << cut;
            EXPECT_EQ(got.binary.size(), cut == line.size() - 1 ? 1u : 0u) << cut;
        }
    }
}

TEST(CallReader, LinesNamesAndLimits) {
    std::string big = "[" + std::string(1, '7');
    for (int i = 0; i < 100000; ++i) big += ",255";
    big += "]";
    std::istringstream in("bare\n\r\n\nwith_cr\r\nargs {\"d\":" + big + "}\r\n");
    CallReader reader(in, 500000, 500000);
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
    CallReader small(in2, 100, 100);
    ASSERT_TRUE(small.next(line));
    EXPECT_TRUE(line.too_long);
    EXPECT_TRUE(line.body.empty() && line.binary.empty());
    ASSERT_TRUE(small.next(line));
    EXPECT_EQ(line.name, "last");
    EXPECT_EQ(line.body, "{}");
    EXPECT_FALSE(small.next(line));
}

// The text limit counts the text outside the lists taken as bytes; the bytes have their own. A
// list given back as text counts as text.
TEST(CallReader, TheTwoLimits) {
    std::string list = "[";
    for (int i = 0; i < 100000; ++i) list += std::to_string(i % 256) + ",";
    list.back() = ']';
    std::string spaced = list;
    spaced.insert(1, " ");
    std::string late = list;
    late.insert(late.size() - 1, ",256");
    struct Case {
        std::string line;
        bool too_long, too_many_bytes;
    } cases[] = {
        {"cmd {\"d\":" + list + "}", false, false},
        {"cmd {\"d\":" + list + ",\"e\":" + list + "}", true, true},  // 200,000 bytes
        {"cmd {\"d\":" + spaced + "}", true, false},
        {"cmd {\"d\":" + late + "}", true, false},
        {"cmd {\"pad\":\"" + std::string(200, 'x') + "\"}", true, false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.line + "\nnext {}\n");
        CallReader reader(in, 150, 150000);
        CallLine line;
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line.too_long, c.too_long) << c.line.substr(0, 40);
        EXPECT_EQ(line.too_many_bytes, c.too_many_bytes) << c.line.substr(0, 40);
        if (c.too_long)
            EXPECT_TRUE(line.body.empty() && line.binary.empty());
        else
            EXPECT_EQ(util::with_byte_lists(line.body, line.binary), c.line.substr(4));
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line.name, "next");
        EXPECT_FALSE(line.too_long);
    }
}

// Writes `text` into a pipe in pieces of odd sizes on a thread of its own; the read end is `fd`.
struct PipeWriter {
    int fd = -1, to = -1;
    std::thread writer;
    explicit PipeWriter(std::string text) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        fd = p[0];
        to = p[1];
        writer = std::thread([this, text = std::move(text)] {
            for (size_t at = 0, n = 1; at < text.size(); at += n, n = n * 7 % 65521 + 1)
                if (::write(to, text.data() + at, std::min(n, text.size() - at)) < 0) break;
            ::close(to);
        });
    }
    ~PipeWriter() {
        writer.join();
        ::close(fd);
    }
};

// The carrier's input read ahead on a thread: the same calls as the text read at once, whatever
// the pieces the pipe and the reads cut it into, and the end of the input ends the calls.
TEST(CallReader, ReadAheadGivesTheSameCalls) {
    std::string list = "[";
    for (int i = 0; i < 200000; ++i) list += std::to_string(i * 31 % 256) + ",";
    list.back() = ']';
    std::string text = "a {}\nupload {\"n\":\"x.glb\",\"d\":" + list + "}\n\nb {\"d\":[1, 2]}\r\nlast";
    for (auto [piece, pieces] : {std::pair<size_t, size_t>{7, 1}, {4096, 4}, {size_t(1) << 16, 4}}) {
        PipeWriter pipe(text);
        ReadAheadBuf buf(pipe.fd, piece, pieces);
        std::istream ahead(&buf);
        std::istringstream whole(text);
        CallReader got(ahead, 1 << 24, 1 << 24), want(whole, 1 << 24, 1 << 24);
        CallLine g, w;
        for (int n = 0;; ++n) {
            bool more = want.next(w);
            ASSERT_EQ(got.next(g), more) << "call " << n << ", pieces of " << piece;
            if (!more) break;
            EXPECT_EQ(g.name, w.name);
            EXPECT_EQ(g.body, w.body);
            ASSERT_EQ(g.binary.size(), w.binary.size());
            for (size_t k = 0; k < g.binary.size(); ++k) EXPECT_TRUE(g.binary[k].data == w.binary[k].data);
        }
    }
}

// A call is served as soon as its line is in, while the input stays open; a stream whose thread
// still waits on an open input is destroyed without waiting for it; a read that fails ends it.
TEST(CallReader, ReadAheadServesALineAtOnceAndEnds) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        ReadAheadBuf buf(p[0]);
        std::istream in(&buf);
        CallReader reader(in, 1 << 20, 1 << 20);
        CallLine line;
        ASSERT_EQ(::write(p[1], "first {}\nsec", 13), 13);
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line.name, "first");
    }
    // The thread ends at the input's end; its descriptor stays open, as the carrier's input does,
    // so that it never reads one that a later open reuses.
    ::close(p[1]);

    ReadAheadBuf failed(-1);
    std::istream in(&failed);
    CallReader reader(in, 1 << 20, 1 << 20);
    CallLine line;
    EXPECT_FALSE(reader.next(line));
}

}  // namespace
}  // namespace lmv::shell::headless
