// What a command row's body sees of its call: the injected arguments (application handle,
// `db`, the calling window) and the keyed arguments, each taken with the command's name so a
// failure names both.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "db/state.hpp"
#include "shell/app.hpp"
#include "shell/call.hpp"
#include "util/json.hpp"

namespace lmv::commands {

using shell::Answer;

// A bytes argument: decoded from its JSON list, or a view of the bytes that travelled beside the
// JSON text (valid while the call is).
class ByteArg {
public:
    explicit ByteArg(std::vector<uint8_t> owned) : owned_(std::move(owned)), view_(owned_) {}
    explicit ByteArg(std::span<const uint8_t> view) : view_(view) {}
    ByteArg(ByteArg&&) noexcept = default;  // a moved vector keeps its buffer, so the view holds
    ByteArg(const ByteArg&) = delete;
    ByteArg& operator=(const ByteArg&) = delete;
    operator std::span<const uint8_t>() const { return view_; }
    size_t size() const { return view_.size(); }
    const uint8_t* data() const { return view_.data(); }

private:
    std::vector<uint8_t> owned_;
    std::span<const uint8_t> view_;
};

class Invocation {
public:
    Invocation(shell::App& app, const shell::Call& call);

    const std::string& command() const { return name_; }
    shell::App& app() { return app_; }
    shell::Window* window() { return window_; }
    // The managed database state; fails when setup has not registered it.
    Result<std::shared_ptr<db::DbState>> db();

    Result<int64_t> i64(std::string_view key);
    Result<bool> boolean(std::string_view key);
    Result<double> f64(std::string_view key);
    Result<std::string> text(std::string_view key);
    Result<std::optional<std::string>> opt_text(std::string_view key);
    Result<std::optional<uint64_t>> opt_u64(std::string_view key);
    Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key);
    Result<ByteArg> bytes(std::string_view key);
    Result<json> value(std::string_view key);

    // A record read from its JSON form by `reader`, whose error is the reason.
    template <class T, class Reader>
    Result<T> record(std::string_view key, Reader&& reader) {
        LMV_TRY(auto raw, required(key));
        auto doc = decode::value(raw);
        if (!doc) return fail(arg_error(key, doc.error()));
        auto rec = reader(*doc);
        if (!rec) return fail(arg_error(key, rec.error()));
        return std::move(*rec);
    }

    // A record read straight from its value's text by `reader` (for readers that need more
    // than the parsed document shows, such as a field given twice).
    template <class T, class Reader>
    Result<T> record_text(std::string_view key, Reader&& reader) {
        LMV_TRY(auto raw, required(key));
        if (decode::is_null(raw)) return fail(arg_error(key, "invalid type: null, expected a sequence"));
        auto rec = reader(raw);
        if (!rec) return fail(arg_error(key, rec.error()));
        return std::move(*rec);
    }

    std::string arg_error(std::string_view key, std::string_view reason) const;

private:
    // The value's text for a required key, or the argument error.
    Result<std::string_view> required(std::string_view key);
    // The value's text, nullopt when absent or null, or the argument error.
    Result<std::optional<std::string_view>> optional(std::string_view key);
    // The value's span in the body, which may be the "[]" standing for a binary argument.
    Result<std::string_view> lookup(std::string_view key);
    // A binary argument written out as its JSON list (kept until the call ends), other values
    // as they are: every reader but `bytes` sees the value the caller meant.
    std::string_view written_out(std::string_view raw);

    shell::App& app_;
    std::string name_;
    shell::Window* window_;
    ArgObject args_;
    std::deque<std::string> written_;
};

// Result encoders.
Answer ok_null();
Answer ok_json(const json& j);
Answer ok_json(const ordered_json& j);
Answer from(const Status& s);
Answer from(const Result<json>& r);
Answer from(const Result<ordered_json>& r);

}  // namespace lmv::commands

// Inside a row body: take an argument or answer its error.
#define LMV_ARG(decl, expr) LMV_TRY(decl, expr)
