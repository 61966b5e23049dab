// Record signatures, flags and little-endian helpers shared by the ZIP writer and reader.
// Internal to the packages folder.
#pragma once

#include <cstdint>
#include <vector>

namespace lmv::packages::zipfmt {

inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kCentralSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kZip64EndSig = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;

inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr uint16_t kFlagUtf8 = 0x0800;

inline constexpr uint16_t kExtraZip64 = 0x0001;

// Low byte first: 0x0403 is appended as 03 04.
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x));
  put16(v, static_cast<uint16_t>(x >> 16));
}
// No length is passed, so the caller must know that two bytes are readable here, four for get32
// and eight for get64.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift, because a 16-bit value would promote to signed int
// and could overflow. Bytes 50 4b 03 04 give 0x4b50 and 0x0403, hence 0x04034b50.
inline uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
inline uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

}  // namespace lmv::packages::zipfmt
