// Little-endian numbers in byte arrays, as files and wire formats store them.
#pragma once

#include <cstdint>

inline uint32_t le16_get(const uint8_t *p) { return (uint32_t)(p[0] | p[1] << 8); }
inline uint32_t le32_get(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void le16_put(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
inline void le32_put(uint8_t *p, uint32_t v) { le16_put(p, v), le16_put(p + 2, v >> 16); }
