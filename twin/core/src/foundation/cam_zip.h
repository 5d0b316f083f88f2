// ZIP archives read in place (3MF meshes, support archives): the central directory with ZIP64,
// stored and deflated members checked against their CRC-32; the raw DEFLATE decoder and the
// CRC-32 that the PNG writer shares.
#pragma once

#include <cstddef>
#include <cstdint>

struct cam_zip_entry {
    char *name;            // owned copy of the directory's name
    int32_t method;        // 0 stored, 8 deflated; others are refused at reading
    uint32_t crc32;
    uint64_t comp_size;
    uint64_t size;         // uncompressed
    uint64_t offset;       // of the local header
    bool encrypted;
};

struct cam_zip_t {
    const uint8_t *data;   // borrowed: the caller keeps the bytes alive while the archive is open
    uint64_t size;
    cam_zip_entry *entries;
    int32_t count;
};

// The most a member may be, whatever its caller asks for.
constexpr uint64_t CAM_ZIP_MAX = 1073741824u;

int cam_zip_open(cam_zip_t *z, const uint8_t *data, uint64_t size, char *msg, size_t msg_size);
// Index of the first entry of that name (ASCII case and one leading "/" ignored), or -1.
int cam_zip_find(const cam_zip_t *z, const char *name);
// The member's bytes and a NUL after them (freed with free()); null with a message otherwise.
// A member above `limit` bytes (0 or above CAM_ZIP_MAX: CAM_ZIP_MAX) is refused before anything
// is allocated.
uint8_t *cam_zip_read(cam_zip_t *z, int index, uint64_t *size, uint64_t limit, char *msg,
                      size_t msg_size);
void cam_zip_close(cam_zip_t *z);

// Raw DEFLATE (RFC 1951) into exactly out_size bytes; 1, or 0 with an "inflate: " message.
int cam_inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size, char *msg,
                size_t msg_size);
// CRC-32 of ISO 3309 (reflected 0xEDB88320), as ZIP and PNG use it.
uint32_t cam_crc32(const uint8_t *bytes, size_t len);
