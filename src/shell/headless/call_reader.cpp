#include "shell/headless/call_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace lmv::shell::headless {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// take_numbers looks at the buffer 64 characters at a time. Reading a number it may look at up
// to four characters before the buffer (a number at its start, read as the four characters that
// end at its comma); nothing past a block is read.
constexpr size_t kBlock = 64;
constexpr size_t kMargin = 8;
constexpr size_t kLongList = 1 << 20;

struct BlockMasks {
    uint64_t nondigit = 0;  // bit i: p[i] is not a digit
    uint64_t comma = 0;     // bit i: p[i] is a comma
    uint64_t zero = 0;      // bit i: p[i] is '0'
};

BlockMasks block_masks(const char* p) {
    BlockMasks m;
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8('9'), comma = _mm_set1_epi8(',');
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        // Signed comparisons: bytes from 0x80 up count as below '0', so as non-digits.
        __m128i nd = _mm_or_si128(_mm_cmplt_epi8(v, zero), _mm_cmpgt_epi8(v, nine));
        m.nondigit |= uint64_t(uint32_t(_mm_movemask_epi8(nd))) << (16 * i);
        m.comma |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << (16 * i);
        m.zero |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * i);
    }
#else
    for (size_t i = 0; i < kBlock; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        m.nondigit |= uint64_t(unsigned(c - '0') > 9u) << i;
        m.comma |= uint64_t(c == ',') << i;
        m.zero |= uint64_t(c == '0') << i;
    }
#endif
    return m;
}

// What the blocks before leave to the next: the blocks lie end to end whatever their numbers do,
// so a number may begin in one and end in the next.
struct Carry {
    uint64_t digits = 0;       // bit i: character i of the block before is a digit
    uint64_t zero_starts = 0;  // bit i: it is a '0' that starts a number
    uint64_t start = 1;        // 1: the block's first character starts a number
    int before = -1;           // where the comma before the block's first number ending in it lies
    bool faulty = false;       // the number it ends in began with a fault (too long, a leading zero)
};

// Whether the elements up to and including the last of `commas` are all numbers of one to three
// digits without a leading zero (values above 255 are for the caller to see), the block before
// counted; digits and commas only lie there. When they are, `carry` moves on to the next block.
bool plain_shapes(const BlockMasks& m, uint64_t commas, Carry& carry) {
    auto last = 63 - static_cast<unsigned>(std::countl_zero(commas));
    uint64_t upto = ~uint64_t(0) >> (63 - last);
    uint64_t digits = ~m.nondigit;
    uint64_t starts = (m.comma << 1) | carry.start;
    // Bit i: characters i - 3 to i are all digits.
    uint64_t four = digits & ((digits << 1) | (carry.digits >> 63)) & ((digits << 2) | (carry.digits >> 62)) &
                    ((digits << 3) | (carry.digits >> 61));
    uint64_t empty = starts & m.comma;
    uint64_t zero_starts = starts & m.zero;
    uint64_t leading_zero = digits & ((zero_starts << 1) | (carry.zero_starts >> 63));
    if (carry.faulty || ((four | empty | leading_zero) & upto)) return false;
    // A fault in the number after the last comma is the next block's: that number ends there.
    carry = {digits, zero_starts, m.comma >> 63, static_cast<int>(last) - static_cast<int>(kBlock),
             ((four | leading_zero) & ~upto) != 0};
    return true;
}

// ---- the numbers of one block --------------------------------------------------------------
//
// Both ways take the numbers that end at `commas` in a block whose shapes are plain
// (plain_shapes), writing their bytes at `out` and moving it past them; false when one is above
// 255. `before` is where the comma before the first of them lies (-1 to -4); in the `first` block
// the characters before it are not the list's. Each may write up to eight bytes beyond.

// The value of the number of `len` (1 to 3) digits that ends just before `end`.
inline unsigned number_before(const char* end, unsigned len) {
    uint32_t w;
    std::memcpy(&w, end - 4, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    // The number's digits are the top len of the four bytes; each becomes its value.
    uint32_t d = (w ^ 0x30303030u) & (0xFFFFFFFFu << (32 - 8 * len));
    return ((d >> 8) & 0xFF) * 100 + ((d >> 16) & 0xFF) * 10 + (d >> 24);
}

bool take_block_scalar(const char* p, uint64_t commas, int before, char*& out) {
    int start = before + 1;
    unsigned above = 0;
    char* w = out;
    while (commas) {
        auto e = std::countr_zero(commas);
        commas &= commas - 1;
        unsigned v = number_before(p + e, static_cast<unsigned>(e - start));
        above |= v >> 8;
        *w++ = static_cast<char>(v);
        start = e + 1;
    }
    if (above) return false;
    out = w;
    return true;
}

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define LMV_HAVE_SSSE3_PATH 1
// Sixteen characters at a time, every place is read as the end of a number: the value of the
// digits before it (the one before, the one before that, and the third back when the second is
// a digit too). The values at the commas are the list's bytes; they are packed together eight
// places at a time by the pattern of the commas there. Nothing waits for the step before (a walk
// that found where each step starts from the step before was a chain of dependent loads).
//
// kPack[m]: the places of the set bits of m, in order (0x80 past them: a zero byte).
constexpr auto kPack = [] {
    std::array<std::array<unsigned char, 8>, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (m >> i & 1) t[m][n++] = static_cast<unsigned char>(i);
        while (n < 8) t[m][n++] = 0x80;
    }
    return t;
}();

__attribute__((target("ssse3,popcnt"))) bool take_block_ssse3(const char* p, uint64_t commas, bool first, char*& out) {
    const __m128i comma = _mm_set1_epi8(','), zero = _mm_set1_epi8('0'), two = _mm_set1_epi8(2);
    // Ten times and a hundred times a digit (a hundred for 0 to 2 only: a number whose third
    // digit back is above 2 is above 255 anyway).
    const __m128i tens = _mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
    const __m128i hundreds = _mm_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i high_half = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);
    // The first block starts where the first number starts: what lies before it is read as commas.
    const __m128i before[3] = {_mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                               _mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                               _mm_setr_epi8(-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)};
    uint64_t above = 0;
    char* w = out;
    for (unsigned i = 0; i < 4; ++i) {
        const char* q = p + 16 * i;
        __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
        __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 2));
        __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 3));
        if (first && i == 0) {
            c1 = _mm_or_si128(_mm_andnot_si128(before[0], c1), _mm_and_si128(before[0], comma));
            c2 = _mm_or_si128(_mm_andnot_si128(before[1], c2), _mm_and_si128(before[1], comma));
            c3 = _mm_or_si128(_mm_andnot_si128(before[2], c3), _mm_and_si128(before[2], comma));
        }
        // Digits as their values, commas as zero.
        __m128i d1 = _mm_subs_epu8(c1, zero), d2 = _mm_subs_epu8(c2, zero);
        __m128i d3 = _mm_andnot_si128(_mm_cmpeq_epi8(c2, comma), _mm_subs_epu8(c3, zero));
        __m128i h = _mm_shuffle_epi8(hundreds, d3), t = _mm_shuffle_epi8(tens, d2);
        // Above 255: a third digit back above 2, or a sum that does not fit a byte.
        __m128i sum = _mm_adds_epu8(_mm_adds_epu8(h, t), d1);
        __m128i fits = _mm_cmpeq_epi8(sum, _mm_add_epi8(_mm_add_epi8(h, t), d1));
        __m128i bad = _mm_or_si128(_mm_cmpgt_epi8(d3, two), _mm_cmpeq_epi8(fits, _mm_setzero_si128()));
        auto here = static_cast<unsigned>(commas >> (16 * i)) & 0xFFFF;
        above |= static_cast<unsigned>(_mm_movemask_epi8(bad)) & here;
        __m128i pick = _mm_add_epi8(
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack[here & 0xFF].data())),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack[here >> 8].data()))),
            high_half);
        __m128i bytes = _mm_shuffle_epi8(sum, pick);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w), bytes);
        w += std::popcount(here & 0xFF);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(bytes, bytes));
        w += std::popcount(here >> 8);
    }
    if (above) return false;
    out = w;
    return true;
}

// Asked for in a static initializer, the processor's features must be read first.
const bool kSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"));
#endif

bool take_block(const char* p, uint64_t commas, int before, bool first, char*& out) {
#if defined(LMV_HAVE_SSSE3_PATH)
    if (kSsse3) return take_block_ssse3(p, commas, first, out);
#endif
    (void)first;
    return take_block_scalar(p, commas, before, out);
}

// The pages of a long list are written once, front to back: in huge pages that costs one fault
// in 512 (a fifth of the reading of a 64 MiB list). Only a hint; where the system does not take
// it, nothing changes.
void ask_for_huge_pages(char* data, size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    auto from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data, (void)size;
#endif
}

}  // namespace

CallReader::CallReader(std::istream& in, size_t max_line, size_t max_bytes, size_t buffer)
    : in_(in), max_line_(max_line), max_bytes_(max_bytes), buf_(kMargin + std::max<size_t>(buffer, 1) + kMargin),
      base_(buf_.data() + kMargin), capacity_(std::max<size_t>(buffer, 1)) {}

// Takes what the stream has buffered (at least one character, waiting for it when there is
// none): a call must be served as soon as its line is complete, not when a buffer is full.
bool CallReader::fill() {
    std::streambuf* rb = in_.rdbuf();
    pos_ = end_ = 0;
    if (std::char_traits<char>::eq_int_type(rb->sgetc(), std::char_traits<char>::eof())) return false;
    std::streamsize ready = std::max<std::streamsize>(1, rb->in_avail());
    end_ = static_cast<size_t>(rb->sgetn(base_, std::min<std::streamsize>(ready, static_cast<std::streamsize>(capacity_))));
    return end_ > 0;
}

bool CallReader::next(CallLine& line) {
    for (;;) {
        line = CallLine{};
        line_ = &line;
        started_ = top_object_ = in_string_ = escaped_ = want_value_ = in_list_ = false;
        depth_ = 0;
        list_.clear();
        taken_ = 0;
        digits_ = 0;
        bool in_name = true, any = false, ended = false;
        while (!ended) {
            if (pos_ == end_ && !fill()) break;
            any = true;
            if (line.too_long) {
                const char* at = base_ + pos_;
                const auto* nl = static_cast<const char*>(std::memchr(at, '\n', end_ - pos_));
                pos_ = nl ? static_cast<size_t>(nl - base_) + 1 : end_;
                ended = nl != nullptr;
                continue;
            }
            if (in_list_ && digits_ == 0) {
                take_numbers();
                check_limits();
                if (line.too_long || pos_ == end_) continue;
            }
            char c = base_[pos_++];
            if (c == '\n') {
                ended = true;
                break;
            }
            if (in_name) {
                if (c == ' ')
                    in_name = false;
                else
                    line.name.push_back(c);
            } else {
                feed(c);
            }
            check_limits();
        }
        if (!any) return false;
        if (line.too_long) return true;
        if (in_name) {
            if (!line.name.empty() && line.name.back() == '\r') line.name.pop_back();
            if (line.name.empty()) {
                if (!ended) return false;
                continue;  // an empty line
            }
            line.body = "{}";
            return true;
        }
        end_body();
        if (line.too_long) return true;
        if (!line.body.empty() && line.body.back() == '\r') line.body.pop_back();
        return true;
    }
}

void CallReader::check_limits() {
    const CallLine& l = *line_;
    if (l.too_long) return;
    if (taken_ + list_.size() > max_bytes_)
        drop(true);
    else if (l.name.size() + l.body.size() > max_line_)
        drop(false);
}

void CallReader::drop(bool bytes) {
    *line_ = CallLine{};
    line_->too_long = true;
    line_->too_many_bytes = bytes;
    in_list_ = false;
    std::string().swap(list_);
}

void CallReader::take_numbers() {
    if (end_ - pos_ < kBlock) return;
    const char* const from = base_ + pos_;
    const char* const last = base_ + end_ - kBlock;  // where the last whole block starts
    const char* taken = from;                        // just past the last comma taken
    size_t had = list_.size();
    // A long list is a file's bytes: room for as many as the line may still hold is taken at
    // once (and for one buffer more, read before the limit is looked at). Only the pages written
    // become memory, and the list is never copied to grow, which would hold it twice for a moment.
    size_t room = max_bytes_ - std::min(max_bytes_, taken_) + capacity_ / 2 + 16;
    if (had >= kLongList && list_.capacity() < room) {
        try {
            list_.reserve(room);
            ask_for_huge_pages(list_.data(), list_.capacity());
        } catch (const std::bad_alloc&) {
            // No room for that much at once: the list grows as it goes.
        }
    }
    // A number and its comma take two characters at least; a block may write eight bytes more.
    list_.resize_and_overwrite(had + (end_ - pos_) / 2 + 16, [&](char* out, size_t) {
        char* o = out + had;
        Carry carry;
        // The blocks lie end to end from the first number on: where one starts never waits for
        // the one before to be read.
        for (const char* p = from; p <= last; p += kBlock) {
            BlockMasks m = block_masks(p);
            uint64_t commas = m.comma;
            uint64_t other = m.nondigit & ~m.comma;
            // Only the numbers before anything that is neither a digit nor a comma (the list's
            // end, a blank, a sign): feed sees to that.
            if (other) commas &= (other & (0 - other)) - 1;
            // An element the plain form does not allow: feed reads from the last comma taken on
            // and gives the list back where it must.
            int before = carry.before;
            if (!commas || !plain_shapes(m, commas, carry)) break;
            if (!take_block(p, commas, before, p == from, o)) break;
            taken = p + kBlock + carry.before + 1;
            if (other) break;
        }
        return static_cast<size_t>(o - out);
    });
    pos_ += static_cast<size_t>(taken - from);
}

void CallReader::feed(char c) {
    if (!in_list_) {
        feed_plain(c);
        return;
    }
    if (c >= '0' && c <= '9') {
        // No leading zeros, nothing above 255: such a number is not taken.
        bool plain = !(digits_ == 1 && number_[0] == '0') && digits_ < 3;
        if (plain && digits_ == 2)
            plain = unsigned(number_[0] - '0') * 100 + unsigned(number_[1] - '0') * 10 + unsigned(c - '0') <= 255;
        if (!plain) {
            if (give_back()) feed_plain(c);
            return;
        }
        number_[digits_++] = c;
        return;
    }
    if ((c == ',' || c == ']') && digits_ > 0) {
        unsigned v = 0;
        for (int i = 0; i < digits_; ++i) v = v * 10 + unsigned(number_[i] - '0');
        list_.push_back(static_cast<char>(v));
        digits_ = 0;
        if (c == ']') {
            taken_ += list_.size();
            line_->binary.push_back({list_at_, std::move(list_)});
            list_ = std::string();
            line_->body += "[]";
            in_list_ = false;
        }
        return;
    }
    if (give_back()) feed_plain(c);
}

void CallReader::feed_plain(char c) {
    line_->body.push_back(c);
    if (!started_) {
        if (is_ws(c)) return;
        started_ = true;
        top_object_ = c == '{';
    }
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        return;
    }
    if (want_value_) {
        if (is_ws(c)) return;
        want_value_ = false;
        if (c == '[') {
            // A top-level value that is a list: take it as bytes for as long as it is one.
            line_->body.pop_back();
            in_list_ = true;
            list_at_ = line_->body.size();
            digits_ = 0;
            return;
        }
    }
    switch (c) {
        case '"': in_string_ = true; break;
        case '{':
        case '[': ++depth_; break;
        case '}':
        case ']':
            if (depth_) --depth_;
            break;
        case ':':
            if (depth_ == 1 && top_object_) want_value_ = true;
            break;
        default: break;
    }
}

bool CallReader::give_back() {
    in_list_ = false;
    std::string& body = line_->body;
    // The list as it was written: its bracket, every taken number with the comma that followed
    // it, and the digits of the number being read. It counts as text now, so it may be too long
    // to keep; that is known before it is written.
    size_t written = 1 + util::byte_numbers_size(list_) + static_cast<size_t>(digits_);
    if (line_->name.size() + body.size() + written > max_line_) {
        drop(false);
        return false;
    }
    body.push_back('[');
    util::append_byte_numbers(body, list_);
    body.append(number_, static_cast<size_t>(digits_));
    std::string().swap(list_);
    digits_ = 0;
    ++depth_;  // the list's opening bracket is in the text now
    return true;
}

void CallReader::end_body() {
    if (in_list_) give_back();
}

}  // namespace lmv::shell::headless
