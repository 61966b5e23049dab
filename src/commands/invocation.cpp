#include "commands/invocation.hpp"

#include <fmt/format.h>

namespace lmv::commands {

Invocation::Invocation(shell::App& app, const shell::Call& call)
    : app_(app), name_(call.name), window_(call.window), args_(call.body, call.bytes_payload, call.binary) {}

Result<std::shared_ptr<db::DbState>> Invocation::db() {
    auto s = app_.state().get<db::DbState>();
    if (!s)
        return fail(fmt::format(
            "state not managed for field `db` on command `{}`. You must call `.manage()` before using this command",
            name_));
    return s;
}

std::string Invocation::arg_error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason);
}

Result<std::string_view> Invocation::lookup(std::string_view key) {
    if (args_.bytes_payload())
        return fail(arg_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                               name_, key)));
    if (args_.syntax_error()) return fail(arg_error(key, *args_.syntax_error()));
    auto v = args_.find(key);
    if (!v) return fail(arg_error(key, fmt::format("command {} missing required key {}", name_, key)));
    return *v;
}

std::string_view Invocation::written_out(std::string_view raw) {
    const shell::BinaryArg* b = args_.binary_at(raw);
    if (!b) return raw;
    return written_.emplace_back(util::byte_list_text(b->data));
}

Result<std::string_view> Invocation::required(std::string_view key) {
    LMV_TRY(auto raw, lookup(key));
    return written_out(raw);
}

Result<std::optional<std::string_view>> Invocation::optional(std::string_view key) {
    if (args_.bytes_payload())
        return fail(arg_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                               name_, key)));
    if (args_.syntax_error()) return fail(arg_error(key, *args_.syntax_error()));
    auto v = args_.find(key);
    if (!v || decode::is_null(*v)) return std::optional<std::string_view>{};
    return std::optional<std::string_view>(written_out(*v));
}

#define LMV_DECODE_REQUIRED(fn)                                           \
    LMV_TRY(auto raw, required(key));                                     \
    auto r = decode::fn(raw);                                             \
    if (!r) return fail(arg_error(key, r.error()));                       \
    return std::move(*r)

Result<int64_t> Invocation::i64(std::string_view key) { LMV_DECODE_REQUIRED(i64); }
Result<bool> Invocation::boolean(std::string_view key) { LMV_DECODE_REQUIRED(boolean); }
Result<double> Invocation::f64(std::string_view key) { LMV_DECODE_REQUIRED(f64); }
Result<std::string> Invocation::text(std::string_view key) { LMV_DECODE_REQUIRED(text); }
Result<ByteArg> Invocation::bytes(std::string_view key) {
    LMV_TRY(auto raw, lookup(key));
    if (const shell::BinaryArg* b = args_.binary_at(raw))
        return ByteArg(std::span(reinterpret_cast<const uint8_t*>(b->data.data()), b->data.size()));
    auto r = decode::bytes(raw);
    if (!r) return fail(arg_error(key, r.error()));
    return ByteArg(std::move(*r));
}
Result<json> Invocation::value(std::string_view key) { LMV_DECODE_REQUIRED(value); }

#define LMV_DECODE_OPTIONAL(T, fn)                                        \
    LMV_TRY(auto raw, optional(key));                                     \
    if (!raw) return std::optional<T>{};                                  \
    auto r = decode::fn(*raw);                                            \
    if (!r) return fail(arg_error(key, r.error()));                       \
    return std::optional<T>(std::move(*r))

Result<std::optional<std::string>> Invocation::opt_text(std::string_view key) {
    LMV_DECODE_OPTIONAL(std::string, text);
}
Result<std::optional<uint64_t>> Invocation::opt_u64(std::string_view key) { LMV_DECODE_OPTIONAL(uint64_t, u64); }
Result<std::optional<std::vector<std::string>>> Invocation::opt_text_list(std::string_view key) {
    LMV_DECODE_OPTIONAL(std::vector<std::string>, text_list);
}

Answer ok_null() { return std::string("null"); }
Answer ok_json(const json& j) { return util::dump(j); }
Answer ok_json(const ordered_json& j) { return util::dump(j); }
Answer from(const Status& s) {
    if (!s) return fail(s.error());
    return ok_null();
}
Answer from(const Result<json>& r) {
    if (!r) return fail(r.error());
    return ok_json(*r);
}
Answer from(const Result<ordered_json>& r) {
    if (!r) return fail(r.error());
    return ok_json(*r);
}

}  // namespace lmv::commands
