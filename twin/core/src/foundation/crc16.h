// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR), the
// checksum of the controller's storage records and of its device-channel frames.
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t crc16_ccitt(const uint8_t *bytes, size_t count);
