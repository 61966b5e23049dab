// Archives built byte by byte, for entries and damage that no tool here produces: the ZIP tests
// and the fuzz seed generator share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmv::test {

using ZipBytes = std::vector<uint8_t>;

struct HandEntry {
  std::string name;
  uint16_t method = 0;
  ZipBytes data;          // as stored (already compressed)
  uint64_t size = 0;      // uncompressed
  uint32_t crc = 0;
  uint16_t flags = 0;
  bool zip64 = false;     // sizes and offset only in a ZIP64 extra field
  uint16_t needed = 20;   // "version needed to extract" of the central record
  uint32_t external = 0;  // external attributes of the central record
};

inline void p16(ZipBytes& v, uint64_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void p32(ZipBytes& v, uint64_t x) {
  p16(v, x & 0xFFFF);
  p16(v, (x >> 16) & 0xFFFF);
}
inline void p64(ZipBytes& v, uint64_t x) {
  p32(v, x & 0xFFFFFFFF);
  p32(v, x >> 32);
}

// Local records, the central directory and the end record (with the ZIP64 end record and locator
// before it when `zip64_end`).
inline ZipBytes build_zip(const std::vector<HandEntry>& entries, bool zip64_end = false) {
  ZipBytes z, cd;
  for (const auto& e : entries) {
    uint64_t off = z.size();
    p32(z, 0x04034b50); p16(z, 20); p16(z, e.flags); p16(z, e.method); p16(z, 0); p16(z, 0x21);
    p32(z, e.crc); p32(z, e.data.size()); p32(z, e.size); p16(z, e.name.size()); p16(z, 0);
    z.insert(z.end(), e.name.begin(), e.name.end());
    z.insert(z.end(), e.data.begin(), e.data.end());
    ZipBytes extra;
    if (e.zip64) { p16(extra, 1); p16(extra, 24); p64(extra, e.size); p64(extra, e.data.size()); p64(extra, off); }
    p32(cd, 0x02014b50); p16(cd, 0x031E); p16(cd, e.needed); p16(cd, e.flags); p16(cd, e.method); p16(cd, 0);
    p16(cd, 0x21); p32(cd, e.crc);
    p32(cd, e.zip64 ? 0xFFFFFFFF : e.data.size()); p32(cd, e.zip64 ? 0xFFFFFFFF : e.size);
    p16(cd, e.name.size()); p16(cd, extra.size()); p16(cd, 0); p16(cd, 0); p16(cd, 0); p32(cd, e.external);
    p32(cd, e.zip64 ? 0xFFFFFFFF : off);
    cd.insert(cd.end(), e.name.begin(), e.name.end());
    cd.insert(cd.end(), extra.begin(), extra.end());
  }
  uint64_t cd_off = z.size();
  z.insert(z.end(), cd.begin(), cd.end());
  if (zip64_end) {
    uint64_t rec = z.size();
    p32(z, 0x06064b50); p64(z, 44); p16(z, 45); p16(z, 45); p32(z, 0); p32(z, 0);
    p64(z, entries.size()); p64(z, entries.size()); p64(z, cd.size()); p64(z, cd_off);
    p32(z, 0x07064b50); p32(z, 0); p64(z, rec); p32(z, 1);
  }
  p32(z, 0x06054b50); p16(z, 0); p16(z, 0);
  p16(z, zip64_end ? 0xFFFF : entries.size()); p16(z, zip64_end ? 0xFFFF : entries.size());
  p32(z, zip64_end ? 0xFFFFFFFF : cd.size()); p32(z, zip64_end ? 0xFFFFFFFF : cd_off); p16(z, 0);
  return z;
}

}  // namespace lmv::test
