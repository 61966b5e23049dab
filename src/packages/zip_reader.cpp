/*
 * Parses an archive's central directory once, then serves entry data on demand from a descriptor
 * or a memory copy. Both ways of opening fill an Impl and run its load, which must succeed before
 * a reader exists; afterwards that state is only read. Each access to an entry first goes through
 * locate, which validates it and finds its data, and stream then decompresses, counts and
 * checksums the bytes on their way to a sink. Extracting to a file and reading into memory are
 * just different sinks, so they share the same checks.
 */
#include "packages/zip_reader.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "packages/zip_format.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace lmv::packages {
namespace {

using zipfmt::get16;
using zipfmt::get32;
using zipfmt::get64;

constexpr size_t kPiece = 64 * 1024;
// Length of the end record without its trailing comment.
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;

constexpr uint16_t kStored = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

lmv::unexpected<std::string> invalid(std::string what) { return lmv::fail("invalid Zip archive: " + what); }

// Indexed by the byte minus 0x80: byte 0x80 takes the first element, U+00C7, and byte 0xFF the
// last, U+00A0.
const char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Stops at three bytes, which covers every value in the table above; a code point from 0x10000 up
// would be encoded wrongly. For example 0x20A7 becomes E2 82 A7.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string quoted(const ZipEntryInfo& e) { return "\"" + e.name + "\""; }

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    put_utf8(out, b < 0x80 ? char32_t{b} : kCp437High[b - 0x80]);
  }
  return out;
}

// Exactly one source is in use: fd stays -1 for an archive in memory, and mem stays empty for a
// file. All offsets in here count from the start of the archive.
struct ZipReader::Impl {
  int fd = -1;
  std::vector<uint8_t> mem;  // the archive itself when opened from memory
  bool in_memory = false;
  uint64_t file_size = 0;
  uint64_t data_limit = 0;  // entry data must end before the central directory starts
  std::vector<ZipEntryInfo> entries;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Reads exactly n bytes at `at`; running past the end is a truncated archive.
  lmv::expected<void, std::string> read_at(uint64_t at, uint8_t* dst, size_t n) const {
    // Comparing against the remaining length instead of computing at + n keeps a huge offset from
    // wrapping around. The first test must come first, or the subtraction itself would wrap.
    if (at > file_size || n > file_size - at) return invalid("unexpected end of archive");
    if (in_memory) {
      if (n) std::memcpy(dst, mem.data() + at, n);
      return {};
    }
    // pread may deliver less than asked, so the loop goes on until n is used up. It takes an
    // explicit offset and leaves the descriptor's own position alone, which lets threads share the
    // descriptor.
    while (n) {
      ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(at));
      if (r < 0) {
        if (errno == EINTR) continue;
        return lmv::fail(os_error(errno));
      }
      // The range was checked against file_size, so reaching the end here means the file became
      // shorter after it was opened.
      if (r == 0) return invalid("unexpected end of archive");
      dst += r;
      n -= static_cast<size_t>(r);
      at += static_cast<uint64_t>(r);
    }
    return {};
  }

  lmv::expected<void, std::string> load() {
    // Also keeps the scan's start index below from going negative: tail_len is at least kEndSize
    // from here on.
    if (file_size < kEndSize) return invalid("not a ZIP archive (no end of central directory record)");
    // The end record sits within the last 22 + 65535 bytes (its comment may be that long).
    size_t tail_len = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + kMaxComment));
    uint64_t tail_at = file_size - tail_len;
    std::vector<uint8_t> tail(tail_len);
    LMV_TRY_VOID(read_at(tail_at, tail.data(), tail_len));
    size_t end_pos = SIZE_MAX;
    // Scans backwards, so the last plausible record wins. With a 22-byte file i starts at 1 and
    // the body runs once, for position 0.
    for (size_t i = tail_len - kEndSize + 1; i-- > 0;) {
      // The signature may also occur by chance, for instance inside the comment, so a candidate
      // counts only if its own comment length fits in the bytes that follow. Bytes after that
      // comment are tolerated.
      if (get32(&tail[i]) == zipfmt::kEndSig && i + kEndSize + get16(&tail[i + 20]) <= tail_len) {
        end_pos = i;
        break;
      }
    }
    if (end_pos == SIZE_MAX) return invalid("not a ZIP archive (no end of central directory record)");
    const uint8_t* e = &tail[end_pos];
    uint64_t end_at = tail_at + end_pos;
    uint32_t disk = get16(e + 4), cd_disk = get16(e + 6);
    uint64_t count_disk = get16(e + 8), count = get16(e + 10);
    uint64_t cd_size = get32(e + 12), cd_offset = get32(e + 16);
    uint64_t records_start = end_at;  // where the central directory must end

    // A ZIP64 locator, when present, lies right before the end record.
    if (end_at >= 20) {
      uint8_t loc[20];
      LMV_TRY_VOID(read_at(end_at - 20, loc, sizeof loc));
      if (get32(loc) == zipfmt::kZip64LocatorSig) {
        // The locator gives the ZIP64 record's absolute offset, which is checked before anything
        // is read from there.
        uint64_t rec_at = get64(loc + 8);
        if (get32(loc + 4) != 0 || get32(loc + 16) > 1)
          return lmv::fail("unsupported Zip archive: multi-disk archives are not supported");
        uint8_t r[56];
        // The whole fixed part of the record must fit before the locator. The first comparison
        // protects the subtraction in the second.
        if (rec_at > end_at - 20 || end_at - 20 - rec_at < sizeof r) return invalid("bad ZIP64 end of central directory locator");
        LMV_TRY_VOID(read_at(rec_at, r, sizeof r));
        if (get32(r) != zipfmt::kZip64EndSig) return invalid("bad ZIP64 end of central directory record");
        // The ZIP64 record replaces all values of the end record, not just those at their maximum,
        // and the directory must now end before this record.
        disk = get32(r + 16);
        cd_disk = get32(r + 20);
        count_disk = get64(r + 24);
        count = get64(r + 32);
        cd_size = get64(r + 40);
        cd_offset = get64(r + 48);
        records_start = rec_at;
      }
    }
    if (disk != 0 || cd_disk != 0 || count_disk != count)
      return lmv::fail("unsupported Zip archive: multi-disk archives are not supported");
    // Written as a subtraction so that 64-bit values from the archive cannot wrap. With
    // records_start 1000 and cd_offset 900, a cd_size of 100 passes and 101 is refused.
    if (cd_offset > records_start || cd_size > records_start - cd_offset)
      return invalid("central directory lies outside the archive");
    data_limit = cd_offset;

    // The check above bounds cd_size by the archive's length, so a made-up size cannot ask for
    // more memory than that.
    std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
    LMV_TRY_VOID(read_at(cd_offset, cd.data(), cd.size()));
    // The count is only a claim, while a record takes at least 46 bytes. A 920-byte directory
    // reserves at most 20 entries, whatever count says.
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd.size() / 46)));
    size_t p = 0;
    for (uint64_t i = 0; i < count; ++i) {
      // p never passes cd.size(), since each record's full length is verified before p advances;
      // the subtraction therefore cannot wrap.
      if (cd.size() - p < 46 || get32(&cd[p]) != zipfmt::kCentralSig) return invalid("central directory is truncated or damaged");
      const uint8_t* h = &cd[p];
      size_t name_len = get16(h + 28), extra_len = get16(h + 30), comment_len = get16(h + 32);
      // The three variable parts follow the 46 fixed bytes in this order: name, extra data,
      // comment. Nothing beyond the fixed part may be read before this check.
      if (cd.size() - p - 46 < name_len + extra_len + comment_len) return invalid("central directory is truncated or damaged");
      ZipEntryInfo info;
      info.made_by = get16(h + 4);
      info.flags = get16(h + 8);
      info.method = get16(h + 10);
      info.dos_time = get16(h + 12);
      info.dos_date = get16(h + 14);
      info.crc = get32(h + 16);
      info.compressed_size = get32(h + 20);
      info.size = get32(h + 24);
      uint32_t disk_start = get16(h + 34);
      info.external_attributes = get32(h + 38);
      info.local_header_offset = get32(h + 42);
      info.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);

      // ZIP64 extra field: 64-bit values for exactly those fields that hold their maximum.
      const uint8_t* x = h + 46 + name_len;
      // Extra data is a run of blocks, each with a 2-byte id, a 2-byte length and that many bytes.
      // The condition makes sure a block's head is complete before it is read.
      for (size_t k = 0; k + 4 <= extra_len;) {
        uint16_t id = get16(x + k), len = get16(x + k + 2);
        if (k + 4 + len > extra_len) break;  // damaged extra data is ignored, as other readers do
        if (id == zipfmt::kExtraZip64) {
          const uint8_t* f = x + k + 4;
          size_t left = len;
          // Consumes the next eight bytes of the block, or fails if fewer are left.
          auto take = [&](uint64_t& v) -> bool {
            if (left < 8) return false;
            v = get64(f);
            f += 8;
            left -= 8;
            return true;
          };
          // The order of these tests is the order of the values in the block, so it must not
          // change. A field below its maximum consumes nothing: with size 100 and compressed_size
          // 0xFFFFFFFF, the first eight bytes are the compressed size.
          if ((info.size == 0xFFFFFFFFu && !take(info.size)) ||
              (info.compressed_size == 0xFFFFFFFFu && !take(info.compressed_size)) ||
              (info.local_header_offset == 0xFFFFFFFFu && !take(info.local_header_offset)))
            return invalid("bad ZIP64 extra field of \"" + cp437_to_utf8(info.raw_name) + "\"");
          if (disk_start == 0xFFFF && left >= 4) disk_start = get32(f);
        }
        k += 4 + len;
      }
      // 0xFFFF that no ZIP64 field replaced is let through like disk 0.
      if (disk_start != 0 && disk_start != 0xFFFF)
        return lmv::fail("unsupported Zip archive: multi-disk archives are not supported");

      info.name = (info.flags & zipfmt::kFlagUtf8) ? util::utf8_lossy(info.raw_name) : cp437_to_utf8(info.raw_name);
      // Tested on the stored bytes, so the answer does not depend on how the name was decoded.
      info.is_dir = !info.raw_name.empty() && info.raw_name.back() == '/';
      // The 30 fixed bytes of the local header must fit before the central directory. This also
      // guarantees data_limit minus the offset cannot wrap in later use.
      if (info.local_header_offset >= data_limit || data_limit - info.local_header_offset < 30)
        return invalid("entry " + quoted(info) + " has a bad offset");
      entries.push_back(std::move(info));
      p += 46 + name_len + extra_len + comment_len;
    }
    return {};
  }

  // Checks the entry and returns where its data starts.
  lmv::expected<uint64_t, std::string> locate(size_t index) const {
    if (index >= entries.size()) return lmv::fail("no entry with index " + std::to_string(index));
    const ZipEntryInfo& e = entries[index];
    // These refusals need only the directory's record, so they come before any read of the
    // archive.
    if (e.flags & (zipfmt::kFlagEncrypted | zipfmt::kFlagStrongEncryption))
      return lmv::fail("unsupported Zip archive: entry " + quoted(e) + " is encrypted");
    if (e.method != kStored && e.method != kDeflate && e.method != kBzip2 && e.method != kZstd)
      return lmv::fail("unsupported Zip archive: entry " + quoted(e) + " uses compression method " + std::to_string(e.method));
    // Stored data is copied as it is, so differing sizes would contradict each other.
    if (e.method == kStored && e.compressed_size != e.size)
      return invalid("stored entry " + quoted(e) + " has different sizes");
    uint8_t h[30];
    LMV_TRY_VOID(read_at(e.local_header_offset, h, sizeof h));
    if (get32(h) != zipfmt::kLocalSig) return invalid("entry " + quoted(e) + " has a bad offset");
    // The local header carries its own flags, which may differ from the directory's, so encryption
    // is looked for in both.
    if (get16(h + 6) & (zipfmt::kFlagEncrypted | zipfmt::kFlagStrongEncryption))
      return lmv::fail("unsupported Zip archive: entry " + quoted(e) + " is encrypted");
    // The name and extra lengths come from the local header because its extra data may be longer
    // or shorter than the directory's. An offset of 100 with a 5-byte name and no extra data gives
    // 135.
    uint64_t start = e.local_header_offset + 30 + get16(h + 26) + get16(h + 28);
    if (start > data_limit || e.compressed_size > data_limit - start)
      return invalid("data of entry " + quoted(e) + " lies outside the archive");
    return start;
  }

  // Each method feeds its decoder through next_input and passes results through emit, so bounds,
  // size and checksum are handled in one place. The sink has already received data when a late
  // error appears, so its output counts only once this returns success.
  lmv::expected<void, std::string> stream(size_t index, const Sink& sink) const {
    LMV_TRY(uint64_t at, locate(index));
    const ZipEntryInfo& e = entries[index];
    uint64_t in_left = e.compressed_size;
    uint64_t produced = 0;
    uint32_t crc = 0;
    // At least one byte long whenever there is compressed data, so next_input always makes
    // progress; empty only for an entry with no compressed bytes.
    std::vector<uint8_t> in(static_cast<size_t>(std::min<uint64_t>(kPiece, in_left)));
    std::vector<uint8_t> out(kPiece);

    // Refills the input buffer from the start, so a decoder must have used up the previous piece
    // first. It never reads past the entry's compressed size.
    auto next_input = [&]() -> lmv::expected<size_t, std::string> {
      size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), in_left));
      LMV_TRY_VOID(read_at(at, in.data(), n));
      at += n;
      in_left -= n;
      return n;
    };
    auto emit = [&](const uint8_t* p, size_t n) -> lmv::expected<void, std::string> {
      if (!n) return {};
      // Checked before the sink sees the bytes, so the sink never gets more than the recorded
      // size, however far the data would expand. produced never exceeds e.size, which keeps the
      // subtraction from wrapping.
      if (n > e.size - produced) return invalid("entry " + quoted(e) + " holds more data than its recorded size");
      produced += n;
      crc = static_cast<uint32_t>(crc32_z(crc, p, n));
      return sink(std::span<const uint8_t>(p, n));
    };
    auto corrupt = [&] { return invalid("compressed data of entry " + quoted(e) + " is damaged or truncated"); };

    switch (e.method) {
      case kStored:
        while (in_left) {
          LMV_TRY(size_t n, next_input());
          LMV_TRY_VOID(emit(in.data(), n));
        }
        break;
      case kDeflate: {
        z_stream z{};
        // Negative window bits select raw Deflate, since ZIP entries have no zlib header or
        // trailer.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return lmv::fail("inflate: out of memory");
        // Releases the decoder on every way out, including the early returns inside LMV_TRY.
        struct Guard { z_stream* z; ~Guard() { inflateEnd(z); } } guard{&z};
        for (;;) {
          if (z.avail_in == 0 && in_left) {
            LMV_TRY(size_t n, next_input());
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
          }
          uInt had_in = z.avail_in;
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          int rc = inflate(&z, Z_NO_FLUSH);
          size_t got = out.size() - z.avail_out;
          // Z_BUF_ERROR only says that this call could make no progress; whether the data is
          // truncated is decided below.
          if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return corrupt();
          LMV_TRY_VOID(emit(out.data(), got));
          if (rc == Z_STREAM_END) break;
          // Output still held by the decoder comes out without input; no progress at all with
          // the input used up means the stream ends early.
          if (got == 0 && z.avail_in == had_in && !in_left) return corrupt();
        }
        break;
      }
      case kBzip2: {
        bz_stream b{};
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return lmv::fail("bzip2: out of memory");
        struct Guard { bz_stream* b; ~Guard() { BZ2_bzDecompressEnd(b); } } guard{&b};
        for (;;) {
          if (b.avail_in == 0 && in_left) {
            LMV_TRY(size_t n, next_input());
            b.next_in = reinterpret_cast<char*>(in.data());
            b.avail_in = static_cast<unsigned>(n);
          }
          unsigned had_in = b.avail_in;
          b.next_out = reinterpret_cast<char*>(out.data());
          b.avail_out = static_cast<unsigned>(out.size());
          int rc = BZ2_bzDecompress(&b);
          size_t got = out.size() - b.avail_out;
          // BZ_OK also comes back when the decoder merely lacks input, so the progress test below
          // is needed here too.
          if (rc != BZ_OK && rc != BZ_STREAM_END) return corrupt();
          LMV_TRY_VOID(emit(out.data(), got));
          if (rc == BZ_STREAM_END) break;
          if (got == 0 && b.avail_in == had_in && !in_left) return corrupt();
        }
        break;
      }
      case kZstd: {
        ZSTD_DCtx* d = ZSTD_createDCtx();
        if (!d) return lmv::fail("zstd: out of memory");
        struct Guard { ZSTD_DCtx* d; ~Guard() { ZSTD_freeDCtx(d); } } guard{d};
        // Starts out empty, so the first round of the loop fetches input.
        ZSTD_inBuffer zin{in.data(), 0, 0};
        size_t rc = 1;  // nonzero: a frame is still open (or none has started)
        for (;;) {
          if (zin.pos == zin.size) {
            // Leaving here with rc still 1, as for an entry without compressed bytes, leads to the
            // loop below, which reports it as damaged.
            if (!in_left) break;
            LMV_TRY(size_t n, next_input());
            zin = {in.data(), n, 0};
          }
          ZSTD_outBuffer zout{out.data(), out.size(), 0};
          // Returns 0 once a frame is fully decoded and written out. The loop carries on while
          // input remains, so several frames in a row are joined.
          rc = ZSTD_decompressStream(d, &zout, &zin);
          if (ZSTD_isError(rc)) return corrupt();
          LMV_TRY_VOID(emit(out.data(), zout.pos));
        }
        // Flush whatever the decoder still holds after the input is used up.
        while (rc != 0) {
          ZSTD_outBuffer zout{out.data(), out.size(), 0};
          rc = ZSTD_decompressStream(d, &zout, &zin);
          // A frame that is still open but yields nothing more without input was cut short.
          if (ZSTD_isError(rc) || (zout.pos == 0 && rc != 0)) return corrupt();
          LMV_TRY_VOID(emit(out.data(), zout.pos));
        }
        break;
      }
    }
    // emit already refused any excess, so only a shortfall is left to detect.
    if (produced != e.size) return invalid("entry " + quoted(e) + " holds less data than its recorded size");
    if (crc != e.crc) return lmv::fail("Invalid checksum of entry " + quoted(e));
    return {};
  }
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it,
// and the header only declares that type.
ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

lmv::expected<ZipReader, std::string> ZipReader::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  // Never blocks: a FIFO or a device is refused before it is opened.
  int err = 0;
  struct stat st {};
  impl->fd = util::open_regular_fd(path, err, &st);
  if (impl->fd < 0) {
    if (err == util::kNotRegularErr) return invalid("not a ZIP archive (not a regular file)");
    return lmv::fail(os_error(err));
  }
  // Taken once; every later read is bounded by this value, even if the file grows.
  impl->file_size = static_cast<uint64_t>(st.st_size);
  // On failure impl goes out of scope and its destructor closes the descriptor.
  LMV_TRY_VOID(impl->load());
  return ZipReader(std::move(impl));
}

lmv::expected<ZipReader, std::string> ZipReader::open_memory(std::span<const uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->mem.assign(bytes.begin(), bytes.end());
  impl->in_memory = true;
  impl->file_size = bytes.size();
  LMV_TRY_VOID(impl->load());
  return ZipReader(std::move(impl));
}

const std::vector<ZipEntryInfo>& ZipReader::entries() const { return impl_->entries; }

lmv::expected<void, std::string> ZipReader::check(size_t index) const {
  LMV_TRY_VOID(impl_->locate(index));
  return {};
}

lmv::expected<void, std::string> ZipReader::stream(size_t index, const Sink& sink) const {
  return impl_->stream(index, sink);
}

lmv::expected<void, std::string> ZipReader::extract_to(size_t index, const std::filesystem::path& out,
                                                       util::FlushBatch* batch) const {
  LMV_TRY_VOID(check(index));
  // A new file only: an object already there (a link above all) is never written through.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return lmv::fail(os_error(errno));
  if (batch) {
    // The descriptor is not owned by any object, so this early return has to close it by hand.
    if (auto w = batch->watch_fd(fd); !w) {
      ::close(fd);
      return w;
    }
  }
  auto r = impl_->stream(index, [fd](std::span<const uint8_t> piece) -> lmv::expected<void, std::string> {
    const uint8_t* p = piece.data();
    size_t n = piece.size();
    // write may accept only part of the piece, so the rest is offered again.
    while (n) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return lmv::fail(os_error(errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  });
  // r keeps the first failure: each later step runs only while everything before it succeeded, but
  // the descriptor is closed in either case.
  if (r && !batch && ::fsync(fd) != 0) r = lmv::fail(os_error(errno));
  if (r && batch) r = batch->file_written(fd, out.parent_path());
  // close can report a write error that surfaced late, so its result matters. It is passed on only
  // if no earlier error is waiting to be returned.
  if (::close(fd) != 0 && r) return lmv::fail(os_error(errno));
  return r;
}

lmv::expected<std::vector<uint8_t>, std::string> ZipReader::read(size_t index, size_t max_bytes) const {
  // The recorded size is enough to go by, because stream refuses data beyond it; the vector cannot
  // outgrow max_bytes. An index out of range skips this test and gets its error from stream.
  if (index < impl_->entries.size() && impl_->entries[index].size > max_bytes)
    return lmv::fail("entry \"" + impl_->entries[index].name + "\" is larger than " + std::to_string(max_bytes) + " bytes");
  std::vector<uint8_t> data;
  LMV_TRY_VOID(impl_->stream(index, [&](std::span<const uint8_t> piece) -> lmv::expected<void, std::string> {
    data.insert(data.end(), piece.begin(), piece.end());
    return {};
  }));
  return data;
}

}  // namespace lmv::packages
