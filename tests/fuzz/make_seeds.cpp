// Writes the seed corpora of the ZIP fuzz targets (committed under tests/fuzz/seeds): small
// archives built byte by byte, one per road through the reader — each method, ZIP64 records and
// fields, UTF-8 and code page 437 names, names that climb, carry roots or drive letters, names
// that meet on one path, and damaged records — so that mutation starts past the end record.
//
//   make_fuzz_seeds tests/fuzz/seeds
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/hand_zip.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Turns short lists of entries into ZIP archives in memory and writes each one into the corpus
// folder of both fuzz targets. compress encodes an entry's content, build adds the header values
// and leaves the layout to lmv::test::build_zip, and save puts the bytes on disk. Two archives are
// damaged after they are built, because build keeps checksums and sizes consistent with the
// content.
constexpr uint16_t kStored = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93;

// Returns only the compressed stream, without any ZIP header. A method not listed here yields no
// bytes.
Bytes compress(uint16_t method, const std::string& in) {
  Bytes out;
  switch (method) {
    case kStored:
      out.assign(in.begin(), in.end());
      break;
    case kDeflate: {
      z_stream z{};
      // Negative window bits select raw deflate: ZIP stores the stream without zlib's header and
      // checksum.
      deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // deflateBound makes the buffer large enough for a single Z_FINISH call, so no loop is
      // needed; the surplus is cut off afterwards.
      out.resize(deflateBound(&z, in.size()) + 16);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      break;
    }
    case kBzip2: {
      // len goes in as the capacity and comes back as the compressed size. Small input can grow
      // under bzip2, hence the fixed extra: 100 bytes of content get 800 of room.
      unsigned len = static_cast<unsigned>(in.size() * 2 + 600);
      out.resize(len);
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, const_cast<char*>(in.data()),
                               static_cast<unsigned>(in.size()), 1, 0, 0);
      out.resize(len);
      break;
    }
    case kZstd: {
      out.resize(ZSTD_compressBound(in.size()));
      // The inner call finishes before the outer resize, so it still sees the full capacity.
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
      break;
    }
  }
  return out;
}

// The defaults let a seed name only what it varies: {"sitepack/"} is an empty stored entry, and
// its trailing slash makes it a folder.
struct Entry {
  std::string name;
  std::string content;
  uint16_t method = kStored;
  uint16_t flags = 0;
  bool zip64 = false;  // sizes and offset only in a ZIP64 extra field
};

Bytes build(const std::vector<Entry>& entries, bool zip64_end = false) {
  std::vector<lmv::test::HandEntry> hand;
  for (const auto& e : entries) {
    lmv::test::HandEntry h;
    h.name = e.name;
    h.method = e.method;
    h.data = compress(e.method, e.content);
    h.size = e.content.size();
    // ZIP records the CRC and size of the uncompressed content, so both come from e.content and
    // not from h.data.
    h.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                        static_cast<uInt>(e.content.size())));
    h.flags = e.flags;
    h.zip64 = e.zip64;
    // The ZIP version needed to extract, times ten: 4.5 brought ZIP64, 2.0 covers folders and
    // deflate.
    h.needed = e.zip64 ? 45 : 20;
    // The upper 16 bits hold the Unix mode, folder or regular file; 0x10 is the DOS directory
    // attribute.
    h.external = e.name.ends_with("/") ? (040755u << 16) | 0x10 : 0100755u << 16;
    hand.push_back(std::move(h));
  }
  return lmv::test::build_zip(hand, zip64_end);
}

void save(const fs::path& file, const Bytes& b) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A few repeated lines compress under every method and stay small.
const std::string kText = "exhibit model preview video audio sitepack thumb_\nexhibit model preview video\n";
// The explicit length 16 keeps the NUL that ends the signature. With 84 zeros this makes 100
// bytes, the length of a SQLite file header.
const std::string kDb = std::string("SQLite format 3\0", 16) + std::string(84, '\0');

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEEDS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // General purpose flag bit 11, which declares a name to be UTF-8. The seeds set it on valid and
  // on invalid UTF-8, and leave it off for the code page 437 name.
  constexpr uint16_t kUtf8 = 0x0800;

  struct Seed {
    const char* file;
    Bytes bytes;
  };
  // The name with a NUL needs its length spelled out, 9 + 3 + 1 + 4 = 17, or it would end at
  // "nul".
  std::vector<Seed> seeds = {
      {"stored.zip", build({{"sitepack/"}, {"sitepack/a/m.glb", kText}, {"lmv.db", kDb}})},
      {"deflate.zip", build({{"sitepack/"}, {"sitepack/a/m.glb", kText, kDeflate}, {"lmv.db", kDb, kDeflate}})},
      {"bzip2.zip", build({{"sitepack/"}, {"sitepack/a/m.glb", kText, kBzip2}, {"lmv.db", kDb, kBzip2}})},
      {"zstd.zip", build({{"sitepack/"}, {"sitepack/a/m.glb", kText, kZstd}, {"lmv.db", kDb, kZstd}})},
      {"zip64.zip", build({{"sitepack/", "", kStored, 0, true}, {"sitepack/a/m.glb", kText, kDeflate, 0, true},
                           {"lmv.db", kDb, kStored, 0, true}},
                          true)},
      {"names-utf8-cp437.zip", build({{"sitepack/展品/模型.glb", kText, kDeflate, kUtf8},
                                      {"sitepack/\x80\x9a\xe1.txt", "cp437"},
                                      {"sitepack/\xff\xfe.bin", "bad utf-8", kStored, kUtf8}})},
      {"names-climb.zip", build({{"sitepack/a/../b.glb", kText}, {"../evil.txt", "x"},
                                 {"sitepack/../../evil.txt", "x"}, {"sitepack\\..\\..\\evil.txt", "x"}})},
      {"names-roots.zip", build({{"/evil.txt", "x"}, {"\\evil.txt", "x"}, {"//srv/share/evil.txt", "x"},
                                 {"\\\\srv\\share\\evil.txt", "x"}, {"C:\\evil.txt", "x"}, {"c:evil.txt", "x"},
                                 {"sitepack/C:/evil.txt", "x"}, {std::string("sitepack/nul\0.txt", 17), "x"}})},
      {"names-meet.zip", build({{"sitepack/a/b.glb", "one"}, {"sitepack/a\\b.glb", "two"},
                                {"sitepack/./a/b.glb", "three"}, {"sitepack/x", "file"}, {"sitepack/x/y", "below"}})},
      {"empty.zip", build({})},
      {"data-descriptor-flag.zip", build({{"sitepack/d.bin", kText, kDeflate, 0x0008}})},
  };
  // Damage that only a hand-made archive shows: a CRC that does not match, a truncated tail.
  Bytes bad_crc = build({{"sitepack/c.bin", kText}});
  // A local header has 30 fixed bytes followed by the name, here 14 long, so this is byte 44. The
  // entry is stored, so the flip turns the content's first 'e' into 'd' while the recorded CRC
  // stays.
  bad_crc[30 + std::string("sitepack/c.bin").size()] ^= 0x01;  // the first byte of its data
  seeds.push_back({"bad-crc.zip", bad_crc});
  Bytes cut = build({{"sitepack/"}, {"sitepack/a/m.glb", kText, kDeflate}});
  // Removes bytes 40 to 59 from the middle, so all that follows sits 20 bytes before the offsets
  // recorded for it.
  cut.erase(cut.begin() + 40, cut.begin() + 60);
  seeds.push_back({"cut.zip", cut});

  for (const char* target : {"zip_reader", "package_import"})
    for (const auto& s : seeds) save(root / target / s.file, s.bytes);
  return 0;
}
