// A fresh application data directory driven through lmv-invoke, with direct access to its
// database for arranging rows.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "db/sqlite.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {
namespace fs = std::filesystem;

struct MediaEnv {
    std::unique_ptr<Invoker> inv;
    fs::path data;      // the application data directory
    fs::path sitepack;  // its media tree
    fs::path outside;   // a scratch directory outside the data home

    // `home`: the data home to use (a small disk, say); empty makes a fresh one.
    explicit MediaEnv(std::map<std::string, std::string> env = {}, fs::path home = {}) {
        inv = std::make_unique<Invoker>(std::move(home), std::move(env));
        data = inv->app_data_dir();
        sitepack = data / "sitepack";
        // The first answer means setup ran: the database and sitepack exist.
        EXPECT_TRUE(inv->call("get_hdri_list").ok);
        outside = fresh_dir("outside");
    }
    // Ends the running lmv-invoke (killed or not) and starts a new one on the same data home.
    void restart(std::map<std::string, std::string> env = {}) {
        auto home = inv->data_home();
        inv.reset();
        inv = std::make_unique<Invoker>(home, std::move(env));
    }
    Reply call(const std::string& name, const std::string& body = "{}") { return inv->call(name, body); }
    nlohmann::json ok(const std::string& name, const std::string& body = "{}") {
        auto r = call(name, body);
        EXPECT_TRUE(r.ok) << name << " " << body.substr(0, 200) << " -> " << r.text;
        return r.ok ? r.value() : nlohmann::json();
    }
    std::string err(const std::string& name, const std::string& body = "{}") {
        auto r = call(name, body);
        EXPECT_FALSE(r.ok) << name << " " << body.substr(0, 200) << " -> " << r.text;
        return r.ok ? std::string() : r.error();
    }
    void sql(const std::string& q) {
        auto c = db::Connection::open(data / "lmv.db");
        ASSERT_TRUE(c) << c.error();
        auto r = c->exec(q);
        ASSERT_TRUE(r) << r.error() << " in " << q;
    }
    std::string setting(const std::string& key) {
        auto c = db::Connection::open(data / "lmv.db");
        auto st = c->prepare("SELECT value FROM settings WHERE key = '" + key + "'");
        if (!st || !*st->step()) return "<none>";
        return st->column_text(0);
    }
};

// Someone writing to `file` for as long as this lives, a byte every 50 µs: appending (a recording
// still growing) or rewriting its first bytes in place, the length unchanged (an editor saving).
class WritingTo {
public:
    WritingTo(const fs::path& file, bool append) : fd_(::open(file.c_str(), O_WRONLY | (append ? O_APPEND : 0))) {
        EXPECT_GE(fd_, 0) << file;
        writer_ = std::thread([this, append] {
            for (unsigned i = 0; fd_ >= 0 && !stop_; ++i) {
                char b = static_cast<char>('a' + i % 26);
                if (append)
                    (void)!::write(fd_, &b, 1);
                else
                    (void)!::pwrite(fd_, &b, 1, static_cast<off_t>(i % 4096));
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~WritingTo() {
        stop_ = true;
        writer_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

inline std::string q(const std::string& s) { return nlohmann::json(s).dump(); }
inline std::string arg(const char* key, const std::string& v) { return "{\"" + std::string(key) + "\":" + q(v) + "}"; }

}  // namespace lmv::test
