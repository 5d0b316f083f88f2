// The program's own 64-bit FNV-1a: the usual prime, but its own start value, so its hashes never
// match ones made with the published basis.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint64_t { AI_FNV_START = 0x14650fb0739d0383ull, AI_FNV_PRIME = 0x100000001b3ull };

inline uint64_t ai_fnv_more(uint64_t h, const void *bytes, size_t len)
{
    const unsigned char *p = (const unsigned char *)bytes;
    for (size_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= AI_FNV_PRIME;
    }
    return h;
}

inline uint64_t ai_fnv(const void *bytes, size_t len)
{
    return ai_fnv_more(AI_FNV_START, bytes, len);
}
