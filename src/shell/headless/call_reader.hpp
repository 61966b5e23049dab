// The call lines of the headless carrier, "NAME {json}", read from a stream one at a time.
//
// A byte list at the top level of the argument object (a file's bytes, say) is taken out of the
// text while the line is read and kept as bytes beside it (util/byte_lists): the line costs
// about 3.6 bytes of text per byte, which is never held. Only lists written in the plain form
// (decimal numbers 0 to 255 without leading zeros, separated by commas alone) are taken; any
// other list stays in the text as written, so the call means exactly what its line says.
#pragma once
#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "util/byte_lists.hpp"

namespace lmv::shell::headless {

struct CallLine {
    std::string name;
    std::string body;  // "{}" for a bare name
    std::vector<util::ByteListPart> binary;
    bool too_long = false;  // longer than the limit: read to its end, nothing kept
};

class CallReader {
public:
    CallReader(std::istream& in, size_t max_line) : in_(in), max_line_(max_line), buf_(1 << 16) {}

    // The next non-empty line; false at the end of the input.
    bool next(CallLine& line);

private:
    bool fill();
    // One character of the argument text.
    void feed(char c);
    void feed_plain(char c);
    // A list being taken as bytes turns out not to be one: what was taken goes back into the
    // text as it was written, and the list goes on as text.
    void give_back();
    void end_body();

    std::istream& in_;
    size_t max_line_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;

    CallLine* line_ = nullptr;
    // The argument text's structure, as far as it matters for finding top-level values.
    bool started_ = false, top_object_ = false, in_string_ = false, escaped_ = false, want_value_ = false;
    size_t depth_ = 0;
    // The list being taken as bytes.
    bool in_list_ = false;
    size_t list_at_ = 0;
    std::string list_;
    char number_[3] = {};
    int digits_ = 0;
};

}  // namespace lmv::shell::headless
