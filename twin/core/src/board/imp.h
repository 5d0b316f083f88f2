// Settings importer: answers questions about an EEPROM image with the firmware itself, by
// booting a private instance of the kernel on a private port and storage and driving it in
// steps of one millisecond of its own time. Callable from any thread, one call at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<int> imp_busy;   // a call is under way; a second caller fails at once

// The answers to "$I", "$$", "$#" and "$N" with this image; 0 when busy.
int kn_twin_settings_text(const uint8_t *image, size_t length, char *text, size_t size);
// Whether a storage record is well formed: mark, length and CRC.
bool kn_twin_flash_reads(const uint8_t *record, size_t size);
// Whether a well-formed record is the one a freshly booted firmware writes on a blank storage;
// false when busy.
bool kn_twin_flash_generic(const uint8_t *record, size_t size);
