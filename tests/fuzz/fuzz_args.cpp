// The argument decoder takes whatever the page sends: scan the body, then decode every member
// as every type. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    lmv::commands::ArgObject obj(body);
    for (const char* key : {"id", "fileData", "config", "tags", "x", "a", ""}) {
        auto v = obj.find(key);
        if (!v) continue;
        using namespace lmv::commands::decode;
        (void)i64(*v);
        (void)u64(*v);
        (void)boolean(*v);
        (void)f64(*v);
        (void)text(*v);
        (void)text_list(*v);
        (void)bytes(*v);
        (void)value(*v);
    }
    (void)lmv::commands::check_json(body);
    return 0;
}
