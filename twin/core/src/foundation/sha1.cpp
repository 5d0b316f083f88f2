// SHA-1 as FIPS 180-4 gives it, in one call: the message is short (a handshake key), so it is
// padded in place block by block rather than streamed.
#include "foundation/sha1.h"

#include <cstring>

// Callers pass only 1, 5 and 30; a count of 0 would shift by 32, which C++ leaves undefined.
static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static void sha1_compress(uint32_t h[5], const uint8_t *p)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    // Words 16 to 79 each come from four earlier words, XORed together and rotated left by one.
    for (int i = 16; i < 80; i++) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5a827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
        else f = b ^ c ^ d, k = 0xca62c1d6;
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        // The five working values move down one place each round, with b rotated left by 30 on its
        // way to c.
        e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

void sha1(const void *bytes, size_t len, uint8_t out[20])
{
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const uint8_t *p = (const uint8_t *)bytes;
    size_t full = len / 64 * 64;
    for (size_t i = 0; i < full; i += 64) sha1_compress(h, p + i);
    // Room for two blocks: from 56 leftover bytes on, the 0x80 byte and the 8-byte length no
    // longer fit in one, so a 60-byte message gets 0x80 at 60 and its length in bytes 120 to 127.
    uint8_t tail[128] = {};
    size_t rest = len - full;
    if (rest) memcpy(tail, p + full, rest);
    tail[rest] = 0x80;
    size_t n = rest < 56 ? 64 : 128;
    uint64_t bits = (uint64_t)len * 8;
    // The message length in bits, big-endian, fills the last eight bytes of the padded tail.
    for (int i = 0; i < 8; i++) tail[n - 1 - i] = (uint8_t)(bits >> (8 * i));
    for (size_t i = 0; i < n; i += 64) sha1_compress(h, tail + i);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = (uint8_t)(h[i] >> (24 - 8 * j));
}
