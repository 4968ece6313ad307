/*
 * Folds each byte in at bits 16 to 23 and shifts left bit by bit, reducing whenever bit 24 gets
 * set.
 */
#include <cstddef>
#include <cstdint>

#include "firmware/image_store.h"

namespace qx14 {

uint32_t Crc24(const uint8_t* data, std::size_t size) {
  uint32_t crc = 0xB704CE;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

}  // namespace qx14
