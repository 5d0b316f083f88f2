// PNG files made in the tests: chunks with their CRCs, image data through the foundation's zlib
// writer, and the scanlines of a picture laid out in one pass or Adam7's seven.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/img.h"

inline uint32_t pngmk_crc(const std::string &bytes)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

inline void pngmk_be32(std::string &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out += (char)(v >> s);
}

inline void pngmk_chunk(std::string &out, const char *type, const std::string &data)
{
    pngmk_be32(out, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    out += body;
    pngmk_be32(out, pngmk_crc(body));
}

inline std::string pngmk_ihdr(uint32_t w, uint32_t h, int depth, int colour, int interlace = 0)
{
    std::string d;
    pngmk_be32(d, w);
    pngmk_be32(d, h);
    d += (char)depth, d += (char)colour, d += '\0', d += '\0', d += (char)interlace;
    return d;
}

inline std::string pngmk_zlib(const std::string &raw)
{
    uint8_t *z = nullptr;
    size_t n = 0;
    if (!img_zlib((const uint8_t *)raw.data(), raw.size(), &z, &n)) return {};
    std::string s((const char *)z, n);
    free(z);
    return s;
}

// The signature, IHDR, a PLTE when given, one IDAT of the filtered bytes, IEND.
inline std::string pngmk_file(const std::string &ihdr, const std::string &raw, const std::string &plte = {})
{
    std::string out("\x89PNG\r\n\x1a\n", 8);
    pngmk_chunk(out, "IHDR", ihdr);
    if (!plte.empty()) pngmk_chunk(out, "PLTE", plte);
    pngmk_chunk(out, "IDAT", pngmk_zlib(raw));
    pngmk_chunk(out, "IEND", "");
    return out;
}

// Unfiltered scanlines of an 8-bit RGB picture (w * h * 3 bytes), in one pass or in Adam7's.
inline std::string pngmk_rgb_rows(const std::vector<uint8_t> &px, int w, int h, bool adam7)
{
    static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static const int single[1][4] = {{0, 0, 1, 1}};
    const int(*p)[4] = adam7 ? passes : single;
    std::string raw;
    for (int k = 0; k < (adam7 ? 7 : 1); k++) {
        if (p[k][0] >= w || p[k][1] >= h) continue;
        for (int y = p[k][1]; y < h; y += p[k][3]) {
            raw += '\0';
            for (int x = p[k][0]; x < w; x += p[k][2]) raw.append((const char *)&px[((size_t)y * w + x) * 3], 3);
        }
    }
    return raw;
}
