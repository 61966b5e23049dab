/*
 * Produces random identifiers from a ChaCha generator kept per thread, so no lock is needed.
 * random_id asks uniform_below for one alphabet index per character; uniform_below calls
 * ensure_seeded before each word it draws, and next calls refill once the current block is used
 * up. That order has to stay, because next does not check for itself whether a key was set.
 */
#include "db/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lmv::db {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// ChaCha with 12 rounds as a stream of 64-bit words; keyed from the operating system and
// rekeyed after every 64 KiB of output, so a leaked state reveals little of what came before.
class ChaCha12 {
public:
    Status ensure_seeded() {
        if (seeded_ && produced_ < kReseedBytes) return {};
        std::array<uint8_t, 32> seed{};
        size_t got = 0;
        while (got < seed.size()) {
            // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the
            // loop continues from `got` until all 32 are there.
            ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("random source unavailable: {}", std::strerror(errno)));
            }
            got += static_cast<size_t>(n);
        }
        for (int i = 0; i < 8; ++i) std::memcpy(&key_[i], seed.data() + 4 * i, 4);
        counter_ = 0;
        // Marks the block as used up, so output left over from the previous key is dropped and the
        // next call refills.
        pos_ = 16;
        produced_ = 0;
        seeded_ = true;
        return {};
    }

    uint64_t next() {
        if (pos_ >= 16) refill();
        // Words are taken in pairs from a block of 16, so `pos_` stays even and the second read
        // cannot run past the end.
        uint64_t lo = block_[pos_++];
        uint64_t hi = block_[pos_++];
        produced_ += 8;
        return lo | (hi << 32);
    }

private:
    // Equals 8192 calls of next, or 1024 blocks.
    static constexpr uint64_t kReseedBytes = 64 * 1024;

    static uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
    static void quarter(uint32_t* x, int a, int b, int c, int d) {
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    }

    void refill() {
        uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
        // The counter makes successive blocks under one key differ.
        in[12] = static_cast<uint32_t>(counter_);
        in[13] = static_cast<uint32_t>(counter_ >> 32);
        in[14] = in[15] = 0;
        ++counter_;
        uint32_t x[16];
        std::memcpy(x, in, sizeof x);
        // Each pass does two rounds, first the columns and then the diagonals, so six passes make
        // twelve.
        for (int r = 0; r < 12; r += 2) {
            quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
            quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12); quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
        }
        // Adding the input back keeps the permutation from being run backwards from the output.
        for (int i = 0; i < 16; ++i) block_[i] = x[i] + in[i];
        pos_ = 0;
    }

    uint32_t key_[8] = {};
    uint32_t block_[16] = {};
    uint64_t counter_ = 0;
    uint64_t produced_ = 0;
    int pos_ = 16;
    bool seeded_ = false;
};

thread_local ChaCha12 tls_rng;

// An index in [0, range) without modulo bias: the high half of w * range, retrying the words
// whose low half falls in the short last stripe.
Result<uint64_t> uniform_below(uint64_t range) {
    // `range` must not be zero, for which the bit count is undefined. For 36 the shift is 58, so a
    // low half below 36 * 2^58 is accepted; every index then gets exactly 2^58 words, and 9 of 16
    // draws succeed on average.
    const uint64_t zone = (range << __builtin_clzll(range)) - 1;
    for (;;) {
        LMV_TRY_VOID(tls_rng.ensure_seeded());
        unsigned __int128 m = static_cast<unsigned __int128>(tls_rng.next()) * range;
        if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
    }
}

}  // namespace

Result<std::string> random_id(int n) {
    std::string out;
    if (n <= 0) return out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        LMV_TRY(auto k, uniform_below(kAlphabet.size()));
        out.push_back(kAlphabet[k]);
    }
    return out;
}

}  // namespace lmv::db
