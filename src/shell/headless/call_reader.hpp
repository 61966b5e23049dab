// The call lines of the headless carrier, "NAME {json}", read from a stream one at a time.
//
// A byte list at the top level of the argument object (a file's bytes, say) is taken out of the
// text while the line is read and kept as bytes beside it (util/byte_lists): the line costs
// about 3.6 bytes of text per byte, which is never held. Only lists written in the plain form
// (decimal numbers 0 to 255 without leading zeros, separated by commas alone) are taken; any
// other list stays in the text as written, so the call means exactly what its line says.
//
// Such a list is most of an upload's line (230 MB of text for a 64 MiB file), so its numbers are
// read straight from the buffer, 64 characters at a time, and only the rest of the line goes
// through the character-by-character reading of the JSON structure.
//
// Two limits bound what one line may cost: the text outside the lists taken as bytes (`max_line`
// characters), and the bytes of those lists (`max_bytes`). A line over either is read to its end
// and dropped.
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
    bool too_long = false;        // over a limit: read to its end, nothing kept
    bool too_many_bytes = false;  // with too_long: the limit on the lists' bytes
};

class CallReader {
public:
    CallReader(std::istream& in, size_t max_line, size_t max_bytes, size_t buffer = size_t{1} << 16);

    // The next non-empty line; false at the end of the input.
    bool next(CallLine& line);

private:
    bool fill();
    // One character of the argument text.
    void feed(char c);
    void feed_plain(char c);
    // The numbers of the list being taken that lie whole in the buffer, as far as the list keeps
    // the plain form; whatever it cannot take is left to feed.
    void take_numbers();
    // A list being taken as bytes turns out not to be one: what was taken goes back into the
    // text as it was written, and the list goes on as text. False when that puts the line over
    // its limit (the line is dropped then).
    bool give_back();
    void end_body();
    // Drops what the line holds once it is over a limit.
    void check_limits();
    void drop(bool bytes);

    std::istream& in_;
    size_t max_line_, max_bytes_;
    std::vector<char> buf_;  // the read buffer with a margin before it (see take_numbers)
    char* base_;
    size_t capacity_;
    size_t pos_ = 0, end_ = 0;

    CallLine* line_ = nullptr;
    // The argument text's structure, as far as it matters for finding top-level values.
    bool started_ = false, top_object_ = false, in_string_ = false, escaped_ = false, want_value_ = false;
    size_t depth_ = 0;
    // The list being taken as bytes, and the bytes of the lists taken before it on this line.
    bool in_list_ = false;
    size_t list_at_ = 0;
    std::string list_;
    size_t taken_ = 0;
    char number_[3] = {};
    int digits_ = 0;
};

}  // namespace lmv::shell::headless
