// The argument decoder takes whatever the page sends: scan the body, then decode every member
// as every type. Nothing may crash, hang or read out of bounds.
//
// The same text as the argument part of a headless call line: the carrier's reader takes plain
// byte lists out of it as bytes, with a large buffer and with one of 64 characters (so lists
// cross its edges); the text with those lists written back must be the line as sent, and the
// decoder must read the lists where they stood.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "shell/headless/call_reader.hpp"

namespace {

void decode_all(const lmv::commands::ArgObject& obj) {
    for (const char* key : {"id", "fileData", "config", "tags", "x", "a", ""}) {
        auto v = obj.find(key);
        if (!v) continue;
        using namespace lmv::commands::decode;
        (void)obj.binary_at(*v);
        (void)i64(*v);
        (void)u64(*v);
        (void)boolean(*v);
        (void)f64(*v);
        (void)text(*v);
        (void)text_list(*v);
        (void)bytes(*v);
        (void)value(*v);
    }
}

void read_as_a_call_line(std::string_view body, size_t buffer) {
    std::string text(body);
    for (auto& c : text)
        if (c == '\n') c = ' ';
    std::istringstream in("cmd " + text + "\n");
    lmv::shell::headless::CallReader reader(in, size_t{1} << 24, size_t{1} << 24, buffer);
    lmv::shell::headless::CallLine line;
    if (!reader.next(line) || line.too_long) std::abort();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (lmv::util::with_byte_lists(line.body, line.binary) != text) std::abort();
    decode_all(lmv::commands::ArgObject(line.body, false, line.binary));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    decode_all(lmv::commands::ArgObject(body));
    (void)lmv::commands::check_json(body);
    read_as_a_call_line(body, size_t{1} << 16);
    read_as_a_call_line(body, 64);
    return 0;
}
