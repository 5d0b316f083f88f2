// SHA-256 (FIPS 180-4), incremental: the audit log's hash chain and fingerprints of files.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_ctx {
    uint32_t state[8];
    uint64_t total;          // bytes added so far
    uint8_t block[64];
    uint32_t used;           // bytes waiting in block, 0 to 63
};

void sha256_init(sha256_ctx *c);
void sha256_add(sha256_ctx *c, const void *bytes, size_t len);
void sha256_end(sha256_ctx *c, uint8_t out[32]);
void sha256_hex(const void *bytes, size_t len, char out[65]);

// True when blocks go through the CPU's SHA instructions (checked once, on first use).
bool sha256_hardware(void);
// Makes every digest use the portable code, so tests and benchmarks can compare the two.
void sha256_force_portable(bool on);
