// ZIP reader and DEFLATE decoder: any bytes open as an archive or give a "zip: " message, and
// every member reads or gives one; the same bytes as a raw DEFLATE stream decode or give an
// "inflate: " message; and the compressor's output of the bytes decodes back to them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/cam_zip.h"
#include "foundation/img.h"

static void said(const char *msg, const char *prefix)
{
    if (!memchr(msg, 0, 300) || strncmp(msg, prefix, strlen(prefix)) != 0) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char msg[300];
    cam_zip_t z;
    if (cam_zip_open(&z, data, size, msg, sizeof msg)) {
        for (int i = 0; i < z.count; i++) {
            uint64_t n = 0;
            msg[0] = 0;
            uint8_t *b = cam_zip_read(&z, i, &n, 1 << 16, msg, sizeof msg);
            if (b) {
                if (b[n] != 0 || cam_crc32(b, n) != z.entries[i].crc32) abort();
                free(b);
            } else {
                said(msg, "zip: ");
            }
            cam_zip_find(&z, z.entries[i].name);
        }
        cam_zip_close(&z);
    } else {
        said(msg, "zip: ");
    }

    // Raw DEFLATE into an exact size taken from the first two bytes.
    size_t want = size >= 2 ? (size_t)(data[0] | data[1] << 8) : 0;
    uint8_t *out = (uint8_t *)malloc(want + 1);
    msg[0] = 0;
    if (!cam_inflate(data, size, out, want, msg, sizeof msg)) said(msg, "inflate: ");
    free(out);

    // Our own stream always decodes to the input.
    uint8_t *zs = nullptr;
    size_t zlen = 0;
    if (!img_zlib(data, size, &zs, &zlen) || zlen < 6) abort();
    uint8_t *back = (uint8_t *)malloc(size + 1);
    if (!cam_inflate(zs + 2, zlen - 6, back, size, msg, sizeof msg) || memcmp(back, data, size) != 0) abort();
    free(back);
    free(zs);
    return 0;
}
