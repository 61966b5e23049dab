// Byte lists that travel beside a JSON text instead of inside it: a call carrying a file's bytes
// as a JSON list of numbers costs about 3.6 bytes of text per byte, and as much again to decode.
// The text holds an empty list "[]" at `at` where such a list stands; `data` holds its bytes.
// The two together mean exactly what the text with every list written out in full means.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lmv::util {

struct ByteListPart {
    size_t at = 0;
    std::string data;
};

// "[1,2,255]": bytes written out as a JSON list.
std::string byte_list_text(std::string_view bytes);
// The numbers of that list, each followed by a comma, appended to `out` ("1,2,255,"); and the
// length they take.
void append_byte_numbers(std::string& out, std::string_view bytes);
size_t byte_numbers_size(std::string_view bytes);

// `text` with every part written out in its place (parts in the order of their places).
std::string with_byte_lists(std::string_view text, std::span<const ByteListPart> parts);

}  // namespace lmv::util
