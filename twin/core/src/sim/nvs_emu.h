// The controller's non-volatile storage: one 4,096-byte image in memory that the firmware reads
// and writes through the board, loaded from and saved to image files (the raw bytes, nothing
// else), optionally written through to a file on every write. It survives board power cycles.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NVS_SIZE = 4096;

void nvs_emu_init(const char *path);                  // blank, then the file's first bytes
// Blank, then the first bytes of a regular file; false with a PLAT_ reason (foundation/plat.h)
// in *why and the image as it was when the file cannot be read.
bool nvs_emu_load(const char *path, int *why);
void nvs_emu_init_data(const void *bytes, size_t length);
// The image into the file through a private temporary beside it; false with a sentence in err
// (which may be null).
bool nvs_emu_save(const char *path, char *err, size_t errlen);
bool nvs_emu_write_through(const char *path);         // null clears; false for a too-long path
const char *nvs_emu_through(void);                    // null when none
uint64_t nvs_emu_writes(void);
void nvs_emu_set_unreadable(const char *name);
const char *nvs_emu_unreadable(void);                 // "" when the image was readable
uint64_t nvs_emu_hash(void);                          // FNV-1a 64 of the whole image

int nvs_emu_memcpy_to(uint32_t offset, const void *bytes, uint32_t count);
int nvs_emu_memcpy_from(void *buffer, uint32_t offset, uint32_t count);
uint8_t nvs_emu_get_byte(uint32_t offset);
void nvs_emu_put_byte(uint32_t offset, uint8_t byte);
size_t nvs_emu_image_read(void *buffer, size_t size);          // copies min(size, 4,096)
size_t nvs_emu_image_write(const void *bytes, size_t size);    // the same, into the image
