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

// take_numbers looks at the buffer 64 characters at a time, and reads each number as the four
// characters that end at its comma: up to four before the buffer for a number at its start.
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

// Whether the elements of a block that starts where an element starts, up to and including the
// last of `commas`, are all numbers of one to three digits without a leading zero (values above
// 255 are for the caller to see). Digits and commas only lie there.
bool plain_shapes(const BlockMasks& m, uint64_t commas) {
    uint64_t upto = ~uint64_t(0) >> std::countl_zero(commas);
    uint64_t digits = ~m.nondigit & upto;
    uint64_t starts = ((commas << 1) | 1) & upto;
    uint64_t four = digits & (digits >> 1) & (digits >> 2) & (digits >> 3);
    uint64_t empty = starts & commas;
    uint64_t leading_zero = starts & m.zero & (digits >> 1);
    return (four | empty | leading_zero) == 0;
}

// ---- the numbers of one block --------------------------------------------------------------
//
// Both ways take the numbers of a block whose shapes are plain (plain_shapes) up to its last
// comma, writing their bytes at `out` and moving it past them; false when one is above 255. The
// one with SSSE3 looks at eight characters at a time and may write up to three bytes beyond.

// The value of the number of `len` (1 to 3) digits that ends just before `end`.
inline unsigned number_before(const char* end, unsigned len) {
    uint32_t w;
    std::memcpy(&w, end - 4, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    // The number's digits are the top len of the four bytes; each becomes its value.
    uint32_t d = (w ^ 0x30303030u) & (0xFFFFFFFFu << (32 - 8 * len));
    return ((d >> 8) & 0xFF) * 100 + ((d >> 16) & 0xFF) * 10 + (d >> 24);
}

bool take_block_scalar(const char* p, uint64_t commas, char*& out) {
    unsigned start = 0, above = 0;
    char* w = out;
    while (commas) {
        auto e = static_cast<unsigned>(std::countr_zero(commas));
        commas &= commas - 1;
        unsigned v = number_before(p + e, e - start);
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
// The numbers among eight characters that start where a number starts, by the pattern of their
// commas: where each number's digits go, right-aligned in a lane of four bytes, how many numbers
// end there, and how many characters they take with their commas (0: not a plain pattern).
struct Window {
    alignas(16) unsigned char shuffle[16];
    unsigned char count, used;
};
constexpr auto kWindows = [] {
    std::array<Window, 256> t{};
    for (unsigned idx = 0; idx < 256; ++idx) {
        Window w{};
        for (auto& b : w.shuffle) b = 0x80;  // a zero byte
        unsigned start = 0, lane = 0;
        bool plain = true;
        for (unsigned e = 0; e < 8 && plain; ++e) {
            if (!(idx >> e & 1)) continue;
            unsigned len = e - start;
            plain = len >= 1 && len <= 3;
            for (unsigned k = 0; plain && k < len; ++k)
                w.shuffle[4 * lane + 4 - len + k] = static_cast<unsigned char>(start + k);
            ++lane;
            start = e + 1;
        }
        if (plain) {
            w.count = static_cast<unsigned char>(lane);
            w.used = static_cast<unsigned char>(start);
        } else {
            for (auto& b : w.shuffle) b = 0x80;
        }
        t[idx] = w;
    }
    return t;
}();

__attribute__((target("ssse3"))) bool take_block_ssse3(const char* p, uint64_t commas, char*& out) {
    const __m128i zero = _mm_set1_epi8('0'), ones = _mm_set1_epi16(1), max = _mm_set1_epi32(255);
    // Hundreds, tens and ones of each lane, and the lanes' low bytes.
    const __m128i weights = _mm_setr_epi8(0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1);
    const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, 12, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                            -128, -128);
    unsigned s = 0, end = 64 - static_cast<unsigned>(std::countl_zero(commas));
    __m128i above = _mm_setzero_si128();
    char* w = out;
    while (s < end) {
        const Window& win = kWindows[(commas >> s) & 0xFF];
        if (!win.used) return false;
        __m128i digits = _mm_subs_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s)), zero);
        __m128i lanes = _mm_shuffle_epi8(digits, _mm_load_si128(reinterpret_cast<const __m128i*>(win.shuffle)));
        __m128i values = _mm_madd_epi16(_mm_maddubs_epi16(lanes, weights), ones);
        above = _mm_or_si128(above, _mm_cmpgt_epi32(values, max));
        auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(values, low_bytes)));
        std::memcpy(w, &bytes, 4);
        w += win.count;
        s += win.used;
    }
    if (_mm_movemask_epi8(above)) return false;
    out = w;
    return true;
}

// Asked for in a static initializer, the processor's features must be read first.
const bool kSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
#endif

bool take_block(const char* p, uint64_t commas, char*& out) {
#if defined(LMV_HAVE_SSSE3_PATH)
    if (kSsse3) return take_block_ssse3(p, commas, out);
#endif
    return take_block_scalar(p, commas, out);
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
    const char* p = from;
    size_t had = list_.size();
    // A long list is a file's bytes: room for as many as the line may still hold is taken at
    // once (and for one buffer more, read before the limit is looked at). Only the pages written
    // become memory, and the list is never copied to grow, which would hold it twice for a moment.
    size_t room = max_bytes_ - std::min(max_bytes_, taken_) + capacity_ / 2 + 4;
    if (had >= kLongList && list_.capacity() < room) {
        try {
            list_.reserve(room);
            ask_for_huge_pages(list_.data(), list_.capacity());
        } catch (const std::bad_alloc&) {
            // No room for that much at once: the list grows as it goes.
        }
    }
    // A number and its comma take two characters at least; a block may write three bytes more.
    list_.resize_and_overwrite(had + (end_ - pos_) / 2 + 4, [&](char* out, size_t) {
        char* o = out + had;
        while (p <= last) {
            BlockMasks m = block_masks(p);
            uint64_t commas = m.comma;
            uint64_t other = m.nondigit & ~m.comma;
            // Only the numbers before anything that is neither a digit nor a comma (the list's
            // end, a blank, a sign): feed sees to that.
            if (other) commas &= (other & (0 - other)) - 1;
            // An element the plain form does not allow: feed reads this block again and gives
            // the list back where it must.
            if (!commas || !plain_shapes(m, commas)) break;
            auto used = 64 - static_cast<unsigned>(std::countl_zero(commas));
            if (!take_block(p, commas, o)) break;
            p += used;
            if (other) break;
        }
        return static_cast<size_t>(o - out);
    });
    pos_ += static_cast<size_t>(p - from);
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
