// Arguments of one call, decoded straight from the request body by key.
//
// The body is scanned once: the scan checks the whole text's syntax (with a depth cap) and
// remembers where each top-level member's value lies. Each argument is then decoded from its
// own span by its type; a byte list goes straight into a byte buffer and never becomes a JSON
// document. Reasons are the reader's descriptions of a mismatch; `Args` adds the key and the
// command to make the argument error text.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/byte_lists.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::commands {

inline constexpr size_t kMaxDepth = util::kJsonMaxDepth;

class ArgObject {
public:
    // `body` and `binary` must outlive the object. `binary` are the byte lists that travelled
    // beside the body (see util/byte_lists).
    explicit ArgObject(std::string_view body, bool bytes_payload = false,
                       std::span<const util::ByteListPart> binary = {});

    // The raw text of the value stored under `key`, or nullopt when absent.
    std::optional<std::string_view> find(std::string_view key) const;
    // The byte list that stands at `value` (a span that find gave), or null when the value is
    // written in the body itself.
    const util::ByteListPart* binary_at(std::string_view value) const;
    bool bytes_payload() const { return bytes_payload_; }
    // Set when the body is not valid JSON: every keyed argument then fails with it.
    const std::optional<std::string>& syntax_error() const { return error_; }
    bool is_object() const { return is_object_; }

private:
    std::string_view body_;
    std::span<const util::ByteListPart> binary_;
    bool bytes_payload_;
    bool is_object_ = false;
    std::optional<std::string> error_;
    std::unordered_map<std::string, std::string_view> members_;
};

// Decoders of one value's text; the error is the reason.
namespace decode {
Result<int64_t> i64(std::string_view v);
Result<uint64_t> u64(std::string_view v);
Result<bool> boolean(std::string_view v);
Result<double> f64(std::string_view v);
Result<std::string> text(std::string_view v);
Result<std::vector<std::string>> text_list(std::string_view v);
Result<std::vector<uint8_t>> bytes(std::string_view v);
Result<json> value(std::string_view v);
bool is_null(std::string_view v);
}  // namespace decode

// Validates a full JSON text (syntax and depth); the error is the reader's reason.
Status check_json(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace lmv::commands
