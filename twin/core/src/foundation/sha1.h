// SHA-1 (FIPS 180-4): only for the WebSocket handshake, which RFC 6455 defines with it. Not for
// anything that must resist forgery; that is SHA-256's work.
#pragma once

#include <cstddef>
#include <cstdint>

void sha1(const void *bytes, size_t len, uint8_t out[20]);
