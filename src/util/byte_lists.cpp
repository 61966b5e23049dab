#include "util/byte_lists.hpp"

namespace lmv::util {

std::string byte_list_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + 2);
    out.push_back('[');
    char digits[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        unsigned v = static_cast<unsigned char>(bytes[i]);
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) out.push_back(digits[--n]);
    }
    out.push_back(']');
    return out;
}

std::string with_byte_lists(std::string_view text, std::span<const ByteListPart> parts) {
    std::string out;
    size_t from = 0;
    for (const auto& p : parts) {
        out.append(text.substr(from, p.at - from));
        out += byte_list_text(p.data);
        from = p.at + 2;  // past the "[]" that stands for it
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace lmv::util
