// The loopback media origin, spoken to over plain sockets so that every header (Host above all)
// is what the test says it is.
#include "shell/gtk/media_origin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.hpp"

namespace lmv::shell::gtk {
namespace {
namespace fs = std::filesystem;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

int port_of(const std::string& origin) { return std::atoi(origin.substr(origin.rfind(':') + 1).c_str()); }

int connect_to(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void send_all(int s, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        auto n = ::send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

Reply parse(const std::string& raw) {
    Reply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    r.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
    }
    return r;
}

// One request on its own connection; `extra` holds whole header lines. An empty `host` sends none.
Reply request(int port, const std::string& method, const std::string& target, const std::string& host,
              const std::string& extra = "") {
    int s = connect_to(port);
    if (s < 0) return {};
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    text += extra + "Connection: close\r\n\r\n";
    send_all(s, text);
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(s);
    return parse(raw);
}

// One answer read off a connection the client keeps: up to the end of its body (Content-Length),
// or to the end of the stream.
Reply read_answer(int s) {
    std::string raw;
    char buf[65536];
    for (;;) {
        auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto r = parse(raw);
            auto it = r.headers.find("content-length");
            if (it != r.headers.end() && r.body.size() >= std::stoul(it->second)) return r;
        }
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return parse(raw);
        raw.append(buf, static_cast<size_t>(n));
    }
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

// Waits until `pred` holds, looking every 20 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string encode_path(const fs::path& p) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

class MediaOriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lmv-media-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        in_ = root_ / "in dir";
        out_ = root_ / "out";
        fs::create_directories(in_);
        fs::create_directories(out_);
        // Several of the server's chunks and a ragged tail, so streaming shows in the bytes.
        clip_ = pattern(3 * 256 * 1024 + 123);
        write(in_ / "clip 1.mp4", clip_);
        write(in_ / "notes.txt", "not media");
        write(in_ / "song.mp3", "ID3");
        write(in_ / "empty.webm", "");
        write(out_ / "secret.mp4", "outside");
        fs::create_directories(in_ / "folder.mp4");
        fs::create_symlink(out_ / "secret.mp4", in_ / "link.mp4");
        scope_.allow_directory(in_);
        origin_ = std::make_unique<MediaOrigin>(scope_, "app://localhost");
        ASSERT_TRUE(origin_->start());
        port_ = port_of(origin_->origin());
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        origin_.reset();
        fs::remove_all(root_);
    }
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    std::string target(const fs::path& p) const {
        return origin_->base().substr(origin_->origin().size()) + encode_path(p);
    }

    fs::path root_, in_, out_;
    std::string clip_;
    PathScope scope_;
    std::unique_ptr<MediaOrigin> origin_;
    int port_ = 0;
    std::string host_;
};

TEST_F(MediaOriginTest, ServesOnLoopbackWithATokenPerStart) {
    EXPECT_EQ(origin_->origin(), "http://" + host_);
    auto token = origin_->base().substr(origin_->origin().size() + 1);
    EXPECT_GE(token.size(), 32u);
    MediaOrigin second(scope_, "app://localhost");
    ASSERT_TRUE(second.start());
    EXPECT_NE(second.origin(), origin_->origin());
    auto token2 = second.base().substr(second.origin().size() + 1);
    EXPECT_NE(token2, token);
    // A URL of one start is worthless at another.
    auto other_host = second.origin().substr(7);
    EXPECT_EQ(request(port_of(second.origin()), "GET", target(in_ / "clip 1.mp4"), other_host).status, 404);
    EXPECT_EQ(request(port_of(second.origin()), "GET", second.base().substr(second.origin().size()) +
                                                           encode_path(in_ / "clip 1.mp4"), other_host)
                  .status,
              200);
}

TEST_F(MediaOriginTest, AnswersByteRangesLikeTheAssetScheme) {
    const auto n = clip_.size();
    const auto ns = std::to_string(n);
    struct Case {
        const char* range;  // nullptr: no Range header
        int status;
        std::string content_range;
        size_t first, length;
    };
    const Case cases[] = {
        {nullptr, 200, "", 0, n},
        {"bytes=10-19", 206, "bytes 10-19/" + ns, 10, 10},
        {"bytes=262140-262150", 206, "bytes 262140-262150/" + ns, 262140, 11},  // across a chunk seam
        {"bytes=-5", 206, "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" + ns, n - 5, 5},
        {"bytes=500000-", 206, "bytes 500000-" + std::to_string(n - 1) + "/" + ns, 500000, n - 500000},
        {"bytes=0-99999999", 206, "bytes 0-" + std::to_string(n - 1) + "/" + ns, 0, n},
        {"bytes=5-2", 200, "", 0, n},      // malformed: the whole file
        {"bytes=0-1,5-6", 200, "", 0, n},  // several ranges: the whole file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        std::string extra = c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        auto r = request(port_, "GET", target(in_ / "clip 1.mp4"), host_, extra);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["content-length"], std::to_string(c.length));
        EXPECT_EQ(r.headers["content-range"], c.content_range);
        EXPECT_EQ(r.headers["content-type"], "video/mp4");
        EXPECT_EQ(r.headers["accept-ranges"], "bytes");
        EXPECT_EQ(r.headers["access-control-allow-origin"], "app://localhost");
        EXPECT_TRUE(r.body == clip_.substr(c.first, c.length)) << "body of " << r.body.size() << " bytes";
    }
    for (const char* range : {"bytes=99999999-", "bytes=786555-"}) {
        SCOPED_TRACE(range);
        auto r = request(port_, "GET", target(in_ / "clip 1.mp4"), host_, std::string("Range: ") + range + "\r\n");
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(r.headers["content-range"], "bytes */" + ns);
    }
    auto r = request(port_, "GET", target(in_ / "empty.webm"), host_, "Range: bytes=0-\r\n");
    EXPECT_EQ(r.status, 416);
    r = request(port_, "GET", target(in_ / "empty.webm"), host_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "0");
}

TEST_F(MediaOriginTest, HeadGivesTheLengthWithoutTheBody) {
    auto r = request(port_, "HEAD", target(in_ / "clip 1.mp4"), host_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(clip_.size()));
    EXPECT_EQ(r.body, "");
    r = request(port_, "HEAD", target(in_ / "clip 1.mp4"), host_, "Range: bytes=4-7\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["content-length"], "4");
    EXPECT_EQ(r.body, "");
}

TEST_F(MediaOriginTest, RefusesEverythingElse) {
    auto tok = origin_->base().substr(origin_->origin().size());
    struct Case {
        const char* what;
        std::string method, target, host;
        int status;
    };
    const Case cases[] = {
        {"POST", "POST", target(in_ / "clip 1.mp4"), host_, 405},
        {"PUT", "PUT", target(in_ / "clip 1.mp4"), host_, 405},
        {"OPTIONS", "OPTIONS", target(in_ / "clip 1.mp4"), host_, 405},
        {"DELETE", "DELETE", target(in_ / "clip 1.mp4"), host_, 405},
        {"no token", "GET", encode_path(in_ / "clip 1.mp4"), host_, 404},
        {"wrong token", "GET", "/0123456789abcdef0123456789abcdef" + encode_path(in_ / "clip 1.mp4"), host_, 404},
        {"token prefix only", "GET", tok.substr(0, tok.size() - 1) + encode_path(in_ / "clip 1.mp4"), host_, 404},
        {"root", "GET", "/", host_, 404},
        {"outside the scope", "GET", target(out_ / "secret.mp4"), host_, 403},
        {"link out of the scope", "GET", target(in_ / "link.mp4"), host_, 403},
        {"encoded dot-dot", "GET", tok + encode_path(in_) + "/%2E%2E/out/secret.mp4", host_, 403},
        {"relative", "GET", tok + "/../" + encode_path(in_ / "clip 1.mp4"), host_, 404},
        {"not a media file", "GET", target(in_ / "notes.txt"), host_, 403},
        {"missing file", "GET", target(in_ / "gone.mp4"), host_, 404},
        {"a directory", "GET", target(in_ / "folder.mp4"), host_, 404},
        {"host by name", "GET", target(in_ / "clip 1.mp4"), "localhost:" + std::to_string(port_), 403},
        {"host of another site", "GET", target(in_ / "clip 1.mp4"), "media.example", 403},
        {"host without port", "GET", target(in_ / "clip 1.mp4"), "127.0.0.1", 403},
        {"host missing", "GET", target(in_ / "clip 1.mp4"), "", 400},  // HTTP/1.1 without Host: malformed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = request(port_, c.method, c.target, c.host);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.find("outside"), std::string::npos);
    }
    // The same file, asked for properly, is there: the refusals above are about the request.
    EXPECT_EQ(request(port_, "GET", target(in_ / "song.mp3"), host_).headers["content-type"], "audio/mpeg");
}

size_t resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

// A client that says it brings a body (players send none) and sends one far larger than the
// process could keep: what it sends is dropped as it comes, and a small one is answered as the
// method is.
TEST_F(MediaOriginTest, ARequestBodyIsNeverKept) {
    // Time enough to send it all on a loaded machine before the connection counts as idle.
    MediaOrigin::Limits limits;
    limits.idle = std::chrono::minutes(5);
    MediaOrigin origin(scope_, "app://localhost", limits);
    ASSERT_TRUE(origin.start());
    const std::string host = origin.origin().substr(7);
    const std::string clip = origin.base().substr(origin.origin().size()) + encode_path(in_ / "clip 1.mp4");
    const size_t before = resident_kib();
    int s = connect_to(port_of(origin.origin()));
    ASSERT_GE(s, 0);
    const size_t total = 256u << 20;
    send_all(s, "POST " + clip + " HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    const std::string piece(1 << 20, 'b');
    size_t sent = 0;
    while (sent < total) {
        auto n = ::send(s, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    auto r = read_answer(s);
    ::close(s);
    EXPECT_EQ(sent, total);
    EXPECT_EQ(r.status, 405);
    // Kept, the body alone would add 256 MiB and more.
    EXPECT_LT(resident_kib(), before + (128u << 10)) << before << " KiB before";
}

TEST_F(MediaOriginTest, AStalledDownloadDoesNotHoldUpOthers) {
    auto big = pattern(16 << 20);
    write(in_ / "big.mkv", big);
    // Asks for the big file and reads nothing: the server's socket buffer fills and its writes stop.
    int stalled = connect_to(port_);
    ASSERT_GE(stalled, 0);
    send_all(stalled, "GET " + target(in_ / "big.mkv") + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
    auto r = request(port_, "GET", target(in_ / "clip 1.mp4"), host_, "Range: bytes=0-3\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, clip_.substr(0, 4));
    // The stalled one then gets all of its bytes, in order.
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(stalled, buf, sizeof buf, 0)) > 0) {
        raw.append(buf, static_cast<size_t>(n));
        auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos && raw.size() - end - 4 >= big.size()) break;
    }
    ::close(stalled);
    auto full = parse(raw);
    EXPECT_EQ(full.status, 200);
    EXPECT_TRUE(full.body == big) << full.body.size() << " of " << big.size() << " bytes";
}

// A process that can write inside the scope swaps a folder for a link out of it while a player
// reads through it: no answer carries the file outside.
TEST_F(MediaOriginTest, ALinkSwappedInAfterTheCheckLeadsNowhere) {
    fs::create_directories(in_ / "race");
    write(in_ / "race" / "clip.mp4", "inside");
    write(out_ / "clip.mp4", "outside");
    test::LinkSwapper swapper(in_ / "race", out_);
    int inside = 0;
    for (int i = 0; i < 600; ++i) {
        auto r = request(port_, "GET", target(in_ / "race" / "clip.mp4"), host_);
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << "answer " << r.status;
        if (r.status == 200 && r.body == "inside") ++inside;
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(swapper.swaps(), 0u);
}

// Clients that keep their connections, and clients that open many and never ask: every
// descriptor the server took comes back, the answers say the connection closes, and a full house
// of idle connections does not keep the page's player out.
TEST_F(MediaOriginTest, ConnectionsGiveTheirDescriptorsBack) {
    MediaOrigin::Limits limits;
    limits.idle = std::chrono::milliseconds(300);
    limits.per_peer = 8;
    limits.total = 12;
    MediaOrigin origin(scope_, "app://localhost", limits);
    ASSERT_TRUE(origin.start());
    const int port = port_of(origin.origin());
    const std::string host = origin.origin().substr(7);
    const std::string tok = origin.base().substr(origin.origin().size());
    const std::string clip = tok + encode_path(in_ / "clip 1.mp4");
    const size_t base = open_descriptors();

    // Keep-alive clients, one of each answer: each reads its answer and then hangs up itself.
    struct Ask {
        const char* method;
        std::string target, host, extra;
        int status;
    };
    const Ask asks[] = {
        {"GET", clip, host, "", 200},
        {"GET", clip, host, "Range: bytes=0-9\r\n", 206},
        {"HEAD", clip, host, "", 200},
        {"GET", tok + encode_path(out_ / "secret.mp4"), host, "", 403},
        {"GET", encode_path(in_ / "clip 1.mp4"), host, "", 404},
        {"GET", clip, "elsewhere.example", "", 403},
    };
    for (int round = 0; round < 10; ++round) {
        for (const auto& a : asks) {
            int s = connect_to(port);
            ASSERT_GE(s, 0);
            send_all(s, std::string(a.method) + " " + a.target + " HTTP/1.1\r\nHost: " + a.host + "\r\n" + a.extra +
                            "\r\n");
            auto r = std::string(a.method) == "HEAD" ? parse([&] {
                std::string raw;
                char buf[4096];
                ssize_t n;
                while (raw.find("\r\n\r\n") == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0)
                    raw.append(buf, static_cast<size_t>(n));
                return raw;
            }())
                                                                        : read_answer(s);
            EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
            EXPECT_EQ(r.headers["connection"], "close") << a.target;
            ::close(s);
        }
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors() == base; }))
        << open_descriptors() << " descriptors open, " << base << " before";

    // Idle clients: more than a client may hold. The server never holds more than its bound and
    // lets every one go once it has waited its time; the client's end then reads the close.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    // A player asking now still gets its answer: it takes the place of the oldest idle one.
    auto r = request(port, "GET", clip, host, "Range: bytes=0-3\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, clip_.substr(0, 4));
    EXPECT_TRUE(eventually([&] { return open_descriptors() == base + idle.size(); }))
        << open_descriptors() << " descriptors open, " << base + idle.size() << " expected";
    for (int s : idle) {
        char c;
        EXPECT_EQ(::recv(s, &c, 1, 0), 0);
        ::close(s);
    }
    EXPECT_EQ(open_descriptors(), base);
}

}  // namespace
}  // namespace lmv::shell::gtk
