/*
 * Writes bytes as decimal JSON lists and puts such lists back into a text that holds "[]" in their
 * place.
 */
#include "util/byte_lists.hpp"

namespace lmv::util {

// Must match append_byte_numbers exactly, which writes into space of this size: 1, 2, 255 take 3
// commas and 1 + 1 + 3 digits, 8 in all.
size_t byte_numbers_size(std::string_view bytes) {
    size_t n = bytes.size();  // the commas
    for (unsigned char b : bytes) n += b >= 100 ? 3 : b >= 10 ? 2 : 1;
    return n;
}

void append_byte_numbers(std::string& out, std::string_view bytes) {
    size_t at = out.size();
    out.resize(at + byte_numbers_size(bytes));
    char* w = out.data() + at;
    for (unsigned char b : bytes) {
        if (b >= 100) *w++ = static_cast<char>('0' + b / 100);
        // Tested against 10, not against a nonzero digit, so 205 keeps its middle 0.
        if (b >= 10) *w++ = static_cast<char>('0' + b / 10 % 10);
        *w++ = static_cast<char>('0' + b % 10);
        *w++ = ',';
    }
}

std::string byte_list_text(std::string_view bytes) {
    std::string out;
    out.reserve(byte_numbers_size(bytes) + 2);
    out.push_back('[');
    append_byte_numbers(out, bytes);
    // The last number's comma becomes the bracket; an empty list has none to replace.
    if (bytes.empty())
        out.push_back(']');
    else
        out.back() = ']';
    return out;
}

std::string with_byte_lists(std::string_view text, std::span<const ByteListPart> parts) {
    std::string out;
    size_t from = 0;
    for (const auto& p : parts) {
        out.append(text.substr(from, p.at - from));
        out += byte_list_text(p.data);
        // Places count in `text`, not in the growing `out`, so earlier insertions do not shift
        // them.
        from = p.at + 2;  // past the "[]" that stands for it
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace lmv::util
