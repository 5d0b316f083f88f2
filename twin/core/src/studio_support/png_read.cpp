// The picture viewer's PNG reader: walks the chunks, checks the header, inflates the joined image
// data with a small DEFLATE decoder of its own (bit by bit through the code counts, no lookup
// tables), undoes the scanline filters pass by pass and brings every colour type and depth to
// 8-bit RGB over the viewer's light grey. CRCs, the Adler-32 and ancillary chunks are not read.
#include "studio_support/png_read.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/img.h"
#include "foundation/json.h"

// The inflate state: the input after the zlib header, its bit buffer and the output of exactly
// the size the header implies.
struct siv_inflate_t {
    // in, in_len and in_pos cover the joined image data after its 2-byte zlib header.
    const uint8_t *in;
    size_t in_len;
    size_t in_pos;
    // bits holds unread bits lowest first and nbits their count; between calls nbits stays below
    // 8, the rest of the current byte.
    uint32_t bits;
    int nbits;
    uint8_t *out;
    // out_cap is the exact byte count the filtered rows need; writing past it fails the decode.
    size_t out_cap;
    size_t out_pos;
};

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct siv_huff_t {
    // count[0] also counts unused symbols, but huff_get starts at length 1 and never reaches them.
    uint16_t count[16];
    // 288 slots cover the largest alphabet, the literal/length one.
    uint16_t symbol[288];
};

namespace siv_png {

// read_file refuses files larger than this.
constexpr size_t MAX_FILE = 67108864;
constexpr int BG_R = 232, BG_G = 234, BG_B = 237;
// BG packs the background channels as one RGB value for img_new; put_pixel blends the same
// channels under transparent pixels.
constexpr int32_t BG = (BG_R << 16) | (BG_G << 8) | BG_B;
const uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Offsets and steps of the passes: the single pass, then Adam7's seven.
const int PASS[8][4] = {{0, 0, 1, 1}, {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                        {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Length symbols 257 to 285 index these two tables by symbol - 257; the length is the base plus
// that many extra bits.
const uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbols 0 to 29 index these two tables the same way.
const uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The code-length code's lengths arrive in this order, so the first hclen + 4 entries are filled
// and the rest stay 0.
const uint8_t CLEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct header {
    uint32_t w, h;
    int depth, colour, compression, filter, interlace;
    // taken marks that an IHDR was read; later IHDR chunks are then ignored.
    bool taken;
};

struct palette {
    uint8_t rgb[256][3];
    // count is the number of entries taken, at most 256; 0 means no PLTE was seen.
    int count;
};

static uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The next n bits (n at most 24), first bit read lowest, or -1 when the input runs out.
static int32_t need(siv_inflate_t *s, int n)
{
    // Bytes go above the bits already held, so the earliest bits come out first; with n at most 24
    // and under 8 bits left over, the 32-bit buffer never overflows, and n = 0 gives 0 without
    // reading.
    while (s->nbits < n) {
        if (s->in_pos >= s->in_len) return -1;
        s->bits |= (uint32_t)s->in[s->in_pos++] << s->nbits;
        s->nbits += 8;
    }
    int32_t v = (int32_t)(s->bits & ((1u << n) - 1));
    s->bits >>= n;
    s->nbits -= n;
    return v;
}

static int huff_make(siv_huff_t *t, const uint8_t *lengths, int n)
{
    memset(t->count, 0, sizeof t->count);
    for (int i = 0; i < n; i++) t->count[lengths[i]]++;
    int left = 1;
    // left is the number of unused codes at each length: doubled per length, less the codes used.
    // Negative means more codes than fit, so the set is refused; an incomplete set passes. Lengths
    // {1, 1, 1} give 2 - 3 = -1 at length 1.
    for (int len = 1; len < 16; len++) {
        left = left * 2 - t->count[len];
        if (left < 0) return 0;
    }
    uint16_t offs[16];
    offs[1] = 0;
    // offs[len] is where symbols of that length start, so symbols end sorted by length and then by
    // value, the canonical order.
    for (int len = 1; len < 15; len++) offs[len + 1] = (uint16_t)(offs[len] + t->count[len]);
    for (int i = 0; i < n; i++)
        if (lengths[i]) t->symbol[offs[lengths[i]]++] = (uint16_t)i;
    return 1;
}

// Bit by bit through the counts of each length; the bit buffer is kept in locals on this, the
// decoder's hottest path.
static int huff_get(siv_inflate_t *s, const siv_huff_t *t)
{
    // code is the bits read so far, first the first code of the current length, and index where
    // that length's symbols start. With lengths {1, 2, 2} for A, B, C: bit 0 gives A; bits 1, 0
    // give code 2, first 2, so symbol[1 + 0] = B.
    int code = 0, first = 0, index = 0, sym = -1;
    uint32_t bits = s->bits;
    int nbits = s->nbits;
    for (int len = 1; len < 16; len++) {
        if (nbits == 0) {
            // Running out of input mid-code, or no match within 15 bits, returns -1; the bits used
            // are written back either way.
            if (s->in_pos >= s->in_len) break;
            bits = s->in[s->in_pos++];
            nbits = 8;
        }
        code |= (int)(bits & 1);
        bits >>= 1;
        nbits--;
        int count = t->count[len];
        if (code - first < count) {
            sym = t->symbol[index + code - first];
            break;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    s->bits = bits;
    s->nbits = nbits;
    return sym;
}

static int inf_codes(siv_inflate_t *s, const siv_huff_t *lit, const siv_huff_t *dist)
{
    for (;;) {
        int sym = huff_get(s, lit);
        if (sym < 0) return 0;
        if (sym < 256) {
            // A literal past out_cap fails the block.
            if (s->out_pos >= s->out_cap) return 0;
            s->out[s->out_pos++] = (uint8_t)sym;
            continue;
        }
        if (sym == 256) return 1;
        sym -= 257;
        // Symbols 286 and 287 have no length and fail.
        if (sym >= 29) return 0;
        int32_t extra = need(s, LEN_EXTRA[sym]);
        if (extra < 0) return 0;
        size_t len = LEN_BASE[sym] + (size_t)extra;
        int dsym = huff_get(s, dist);
        // Distance symbols 30 and 31 fail the same way.
        if (dsym < 0 || dsym > 29) return 0;
        extra = need(s, DIST_EXTRA[dsym]);
        if (extra < 0) return 0;
        size_t d = DIST_BASE[dsym] + (size_t)extra;
        // A distance reaching before the output's start, or a length past out_cap, fails the
        // block.
        if (d > s->out_pos || len > s->out_cap - s->out_pos) return 0;
        uint8_t *o = s->out + s->out_pos;
        // Copied byte by byte so a distance shorter than the length repeats bytes just written:
        // distance 1, length 5 repeats the last byte five times.
        for (size_t i = 0; i < len; i++) o[i] = o[(ptrdiff_t)i - (ptrdiff_t)d];
        s->out_pos += len;
    }
}

static int stored(siv_inflate_t *s)
{
    // The held bits are always the rest of the current byte, so dropping them moves to the byte
    // boundary where the stored length starts.
    s->bits = 0;
    s->nbits = 0;
    if (s->in_len - s->in_pos < 4) return 0;
    const uint8_t *p = s->in + s->in_pos;
    unsigned len = p[0] | (p[1] << 8), nlen = p[2] | (p[3] << 8);
    // nlen must be the ones' complement of len: len 5 needs nlen 0xFFFA.
    if (len != (~nlen & 0xFFFFu)) return 0;
    s->in_pos += 4;
    if (s->in_len - s->in_pos < len || s->out_cap - s->out_pos < len) return 0;
    memcpy(s->out + s->out_pos, s->in + s->in_pos, len);
    s->in_pos += len;
    s->out_pos += len;
    return 1;
}

static int fixed(siv_inflate_t *s)
{
    // The fixed code's lengths, literals/lengths then 30 distance codes of 5 bits; neither set is
    // over-full, so huff_make's result is not checked.
    uint8_t l[288 + 30];
    int i = 0;
    for (; i < 144; i++) l[i] = 8;
    for (; i < 256; i++) l[i] = 9;
    for (; i < 280; i++) l[i] = 7;
    for (; i < 288; i++) l[i] = 8;
    for (; i < 288 + 30; i++) l[i] = 5;
    siv_huff_t lit, dist;
    huff_make(&lit, l, 288);
    huff_make(&dist, l + 288, 30);
    return inf_codes(s, &lit, &dist);
}

// The literal/length and distance code lengths of a dynamic block, read through the
// code-length code; 0 on any fault of them.
static int dynamic_lengths(siv_inflate_t *s, uint8_t *l, int total)
{
    // hclen + 4 code-length lengths follow, 4 to 19 of them.
    int32_t hclen = need(s, 4);
    if (hclen < 0) return 0;
    uint8_t cl[19] = {};
    for (int i = 0; i < hclen + 4; i++) {
        int32_t v = need(s, 3);
        if (v < 0) return 0;
        cl[CLEN_ORDER[i]] = (uint8_t)v;
    }
    siv_huff_t clc;
    if (!huff_make(&clc, cl, 19)) return 0;
    int n = 0;
    while (n < total) {
        int sym = huff_get(s, &clc);
        if (sym < 0) return 0;
        // Symbols 0 to 15 are lengths themselves.
        if (sym < 16) {
            l[n++] = (uint8_t)sym;
            continue;
        }
        int value = 0, times;
        int32_t extra;
        // 16 repeats the previous length 3 to 6 times and needs one before it; 17 writes 3 to 10
        // zeros and 18 writes 11 to 138. Repeats may cross from literal into distance lengths,
        // since both are read as one list.
        if (sym == 16) {
            if (n == 0) return 0;
            value = l[n - 1];
            extra = need(s, 2);
            times = 3 + extra;
        } else if (sym == 17) {
            extra = need(s, 3);
            times = 3 + extra;
        } else {
            extra = need(s, 7);
            times = 11 + extra;
        }
        // extra < 0 means the input ran out; a repeat past the total fails.
        if (extra < 0 || n + times > total) return 0;
        while (times--) l[n++] = (uint8_t)value;
    }
    return 1;
}

static int dynamic(siv_inflate_t *s)
{
    int32_t hlit = need(s, 5), hdist = need(s, 5);
    if (hlit < 0 || hdist < 0) return 0;
    int nlit = hlit + 257, ndist = hdist + 1;
    // 286 literal/length and 30 distance codes are the most accepted here.
    if (nlit > 286 || ndist > 30) return 0;
    uint8_t l[286 + 30];
    // A code without symbol 256 could never end the block, so it is refused.
    if (!dynamic_lengths(s, l, nlit + ndist) || l[256] == 0) return 0;
    siv_huff_t lit, dist;
    if (!huff_make(&lit, l, nlit) || !huff_make(&dist, l + nlit, ndist)) return 0;
    return inf_codes(s, &lit, &dist);
}

// Every block up to the final one; 1 when the output came out exactly full.
static int inflate(siv_inflate_t *s)
{
    for (;;) {
        // Each block begins with the last-block bit and a two-bit type; type 3 is refused.
        int32_t last = need(s, 1), type = need(s, 2);
        if (last < 0 || type < 0) return 0;
        int ok = type == 0 ? stored(s) : type == 1 ? fixed(s) : type == 2 ? dynamic(s) : 0;
        if (!ok) return 0;
        // After the final block the output must be exactly full; fewer bytes mean short image
        // data, and nothing after the final block is read.
        if (last) return s->out_pos == s->out_cap;
    }
}

// 16-bit samples are cut to their first, more significant byte; smaller depths are packed from the
// high bit down, so depth 2, sample 5 is bit 10: byte 1 shifted right by 8 - 2 - 2 = 4.
static int sample(const uint8_t *row, size_t n, int depth)
{
    if (depth == 8) return row[n];
    if (depth == 16) return row[2 * n];
    size_t bit = n * (size_t)depth;
    return (row[bit / 8] >> (8 - depth - (int)(bit % 8))) & ((1 << depth) - 1);
}

static int channels(int colour)
{
    // Grey and palette images have one channel per pixel.
    return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
}

static bool kind_ok(const header &h, const palette &pal)
{
    switch (h.colour) {
    case 0: return h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8 || h.depth == 16;
    case 2:
    case 4:
    case 6: return h.depth == 8 || h.depth == 16;
    // Palette images also need a PLTE with at least one entry.
    case 3: return (h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8) && pal.count > 0;
    default: return false;
    }
}

static void pass_size(const header &h, int p, size_t *cols, size_t *rows, size_t *row_bytes)
{
    // Columns and rows round up: at width 10, pass 1 (start 0, step 8) has 2 columns and pass 2
    // (start 4, step 8) has 1. Row bytes round bits up, so 2 columns of 1-bit grey take 1 byte.
    size_t x0 = (size_t)PASS[p][0], y0 = (size_t)PASS[p][1], dx = (size_t)PASS[p][2], dy = (size_t)PASS[p][3];
    *cols = h.w > x0 ? (h.w - x0 + dx - 1) / dx : 0;
    *rows = h.h > y0 ? (h.h - y0 + dy - 1) / dy : 0;
    *row_bytes = (*cols * (size_t)(h.depth * channels(h.colour)) + 7) / 8;
}

static uint8_t over(int bg, int c, int alpha)
{
    // Rounded blend: background 232 under black at alpha 128 gives (232 * 127 + 127) / 255 = 116.
    return (uint8_t)((bg * (255 - alpha) + c * alpha + 127) / 255);
}

static void put_pixel(img_t *im, size_t x, size_t y, int r, int g, int b, int alpha)
{
    // Three bytes per pixel, row after row.
    uint8_t *p = im->px + (y * (size_t)im->w + x) * 3;
    if (alpha == 255) {
        p[0] = (uint8_t)r, p[1] = (uint8_t)g, p[2] = (uint8_t)b;
        return;
    }
    p[0] = over(BG_R, r, alpha), p[1] = over(BG_G, g, alpha), p[2] = over(BG_B, b, alpha);
}

static void row_pixels(img_t *im, const header &h, const palette &pal, const uint8_t *row, size_t cols,
                       size_t y, int p)
{
    int d = h.depth;
    for (size_t n = 0; n < cols; n++) {
        // A pass's column n sits at the pass's start plus n steps.
        size_t x = (size_t)PASS[p][0] + n * (size_t)PASS[p][2];
        int r, g, b, a = 255;
        switch (h.colour) {
        case 0:
            r = sample(row, n, d);
            // Grey below 8 bits is stretched to 0–255: a 2-bit value 1 gives 85.
            if (d < 8) r = r * 255 / ((1 << d) - 1);
            g = b = r;
            break;
        case 2: r = sample(row, 3 * n, d), g = sample(row, 3 * n + 1, d), b = sample(row, 3 * n + 2, d); break;
        case 3: {
            int i = sample(row, n, d);
            // Indexes past the palette paint black.
            if (i < pal.count) r = pal.rgb[i][0], g = pal.rgb[i][1], b = pal.rgb[i][2];
            else r = g = b = 0;
            break;
        }
        case 4: r = g = b = sample(row, 2 * n, d), a = sample(row, 2 * n + 1, d); break;
        default:
            r = sample(row, 4 * n, d), g = sample(row, 4 * n + 1, d), b = sample(row, 4 * n + 2, d);
            a = sample(row, 4 * n + 3, d);
            break;
        }
        put_pixel(im, x, y, r, g, b, a);
    }
}

static int paeth(int a, int b, int c)
{
    // Picks whichever of left a, above b and upper-left c is nearest a + b - c, preferring a, then
    // b, on ties.
    int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes the filter of one row in place; prev is the pass's row above, or null.
static void unfilter(uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, int type)
{
    // lead covers the first pixel's bytes, which have no left neighbour, cut to n for rows shorter
    // than one pixel.
    size_t lead = bpp < n ? bpp : n;
    switch (type) {
    case 1:
        for (size_t i = bpp; i < n; i++) row[i] = (uint8_t)(row[i] + row[i - bpp]);
        break;
    case 2:
        // Up without a row above adds zeros, leaving the row unchanged.
        if (prev)
            for (size_t i = 0; i < n; i++) row[i] = (uint8_t)(row[i] + prev[i]);
        break;
    case 3:
        // Over the first pixel Average uses only the byte above, halved.
        for (size_t i = 0; i < lead; i++) row[i] = (uint8_t)(row[i] + (prev ? prev[i] : 0) / 2);
        for (size_t i = bpp; i < n; i++) row[i] = (uint8_t)(row[i] + (row[i - bpp] + (prev ? prev[i] : 0)) / 2);
        break;
    case 4:
        if (!prev) {   // b and c are 0: Paeth picks a
            for (size_t i = bpp; i < n; i++) row[i] = (uint8_t)(row[i] + row[i - bpp]);
            break;
        }
        for (size_t i = 0; i < lead; i++) row[i] = (uint8_t)(row[i] + paeth(0, prev[i], 0));
        for (size_t i = bpp; i < n; i++) row[i] = (uint8_t)(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
        break;
    // Type 0 leaves the row unchanged; paint refuses types above 4 before calling.
    default: break;
    }
}

// Unfilters the inflated data pass by pass and paints the pixels; 0 with the message on an
// unknown filter.
static int paint(img_t *im, const header &h, const palette &pal, uint8_t *data, char *msg, size_t msglen)
{
    // Sub-byte pixels filter against the previous byte, hence at least 1; 16-bit RGBA gives 8.
    size_t bpp = (size_t)(h.depth * channels(h.colour)) / 8;
    if (bpp < 1) bpp = 1;
    // Pass 0 alone for a plain image, passes 1 to 7 for Adam7.
    int first = h.interlace ? 1 : 0, last = h.interlace ? 7 : 0;
    for (int p = first; p <= last; p++) {
        size_t cols, rows, rb;
        pass_size(h, p, &cols, &rows, &rb);
        // Empty passes have no rows in the data; decode_checked skips them the same way when
        // sizing it.
        if (!cols || !rows) continue;
        // prev is reset per pass, so each pass's first row has no row above.
        const uint8_t *prev = nullptr;
        for (size_t r = 0; r < rows; r++) {
            // Each row is a filter-type byte followed by rb bytes; the row unfiltered in place
            // becomes prev for the next.
            int type = data[0];
            if (type > 4) {
                snprintf(msg, msglen, "a scanline of the PNG has an unknown filter (%d)", type);
                return 0;
            }
            uint8_t *row = data + 1;
            unfilter(row, prev, rb, bpp, type);
            row_pixels(im, h, pal, row, cols, (size_t)PASS[p][1] + r * (size_t)PASS[p][3], p);
            prev = row;
            data += rb + 1;
        }
    }
    return 1;
}

// The chunk walk: the header, the palette and the image data joined; 0 with the message.
static int walk(const uint8_t *data, size_t len, header *h, palette *pal, jb_buf *idat, char *msg, size_t msglen)
{
    // Chunks start after the 8-byte signature; each takes 12 bytes besides its body: length, type
    // and a CRC skipped unread.
    size_t at = 8;
    while (len - at >= 12) {
        uint32_t n = be32(data + at);
        const uint8_t *type = data + at + 4, *body = data + at + 8;
        if (n > len - at - 12) {
            snprintf(msg, msglen, "the PNG is cut short");
            return 0;
        }
        // Only the first IHDR of at least 13 bytes is taken.
        if (!memcmp(type, "IHDR", 4) && n >= 13 && !h->taken) {
            h->w = be32(body), h->h = be32(body + 4);
            h->depth = body[8], h->colour = body[9], h->compression = body[10], h->filter = body[11];
            h->interlace = body[12];
            // Compression and filter method must be 0, interlace 0 or 1.
            if (h->compression || h->filter || h->interlace > 1) {
                snprintf(msg, msglen, "a PNG of an unknown kind (compression %d, filters %d, interlace %d)",
                         h->compression, h->filter, h->interlace);
                return 0;
            }
            h->taken = true;
        } else if (!memcmp(type, "PLTE", 4)) {
            // A later PLTE replaces an earlier one; entries past 256 and leftover bytes of a
            // length not divisible by 3 are ignored.
            pal->count = (int)(n / 3 < 256 ? n / 3 : 256);
            memcpy(pal->rgb, body, (size_t)pal->count * 3);
        } else if (!memcmp(type, "IDAT", 4)) {
            // IDAT bodies are joined in order into one zlib stream.
            jb_put(idat, body, n);
        } else if (!memcmp(type, "IEND", 4)) {
            // The walk also ends without IEND when fewer than 12 bytes remain, and that is not an
            // error.
            break;
        }
        at += 12 + (size_t)n;
    }
    return 1;
}

static int check_header(const header &h, const palette &pal, size_t idat_len, char *msg, size_t msglen)
{
    if (!h.taken) {
        snprintf(msg, msglen, "a PNG without its header");
        return 0;
    }
    // The 4096 bound keeps the size in decode_checked and its int casts in range.
    if (!h.w || !h.h || h.w > 4096 || h.h > 4096) {
        snprintf(msg, msglen, "a PNG of %lu x %lu pixels: none, or too big (4096 x 4096 at most)",
                 (unsigned long)h.w, (unsigned long)h.h);
        return 0;
    }
    if (!kind_ok(h, pal)) {
        snprintf(msg, msglen, "a PNG of an unknown kind (colour type %d, %d bits%s)", h.colour, h.depth,
                 h.colour == 3 && pal.count == 0 ? ", no palette" : "");
        return 0;
    }
    // zlib_ok reads two header bytes, so at least 2 are required here.
    if (idat_len <= 1) {
        snprintf(msg, msglen, "a PNG without its image data");
        return 0;
    }
    return 1;
}

static bool zlib_ok(const uint8_t *z)
{
    // Method 8 in the low nibble, the two bytes as a 16-bit number divisible by 31, and no preset
    // dictionary bit.
    return (z[0] & 15) == 8 && ((z[0] << 8) | z[1]) % 31 == 0 && !(z[1] & 0x20);
}

// Inflates, unfilters and paints the checked image; null with the message.
static img_t *decode_checked(const header &h, const palette &pal, const jb_buf &idat, char *msg, size_t msglen)
{
    // expected sums rows * (row bytes + 1 filter byte) over the passes: 10 x 2 pixels of 8-bit
    // RGB, not interlaced, give 2 * (30 + 1) = 62.
    size_t expected = 0;
    for (int p = h.interlace ? 1 : 0, last = h.interlace ? 7 : 0; p <= last; p++) {
        size_t cols, rows, rb;
        pass_size(h, p, &cols, &rows, &rb);
        if (cols && rows) expected += rows * (rb + 1);
    }
    const uint8_t *z = (const uint8_t *)idat.text;
    uint8_t *out = (uint8_t *)malloc(expected);
    if (!zlib_ok(z)) {
        free(out);
        snprintf(msg, msglen, "the PNG's image data is not zlib");
        return nullptr;
    }
    // A failed malloc shows up here as a null out and is reported as out of memory.
    img_t *im = out ? img_new((int)h.w, (int)h.h, BG) : nullptr;
    if (!im) {
        free(out);
        snprintf(msg, msglen, "out of memory for a PNG of %d x %d pixels", (int)h.w, (int)h.h);
        return nullptr;
    }
    // Inflation starts after the 2-byte zlib header with an empty bit buffer and fills out up to
    // expected bytes.
    siv_inflate_t s = {z + 2, idat.len - 2, 0, 0, 0, out, expected, 0};
    if (!inflate(&s)) {
        snprintf(msg, msglen, "the PNG's image data is damaged");
        img_free(im);
        im = nullptr;
    } else if (!paint(im, h, pal, out, msg, msglen)) {
        img_free(im);
        im = nullptr;
    }
    free(out);
    return im;
}

} // namespace siv_png

uint8_t *read_file(const char *path, size_t *len, char *msg, size_t msglen)
{
    *len = 0;
    // *len stays 0 on every failure, with msg saying why.
    if (!path || !*path) {
        snprintf(msg, msglen, "cannot open %s", "(no file)");
        return nullptr;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(msg, msglen, "cannot open %s", path);
        return nullptr;
    }
    // A failing seek or tell gives -1 and, like an empty file, is reported as unreadable.
    long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    uint8_t *buf = nullptr;
    if (size <= 0) {
        snprintf(msg, msglen, "cannot read %s", path);
    } else if ((unsigned long)size > siv_png::MAX_FILE) {
        snprintf(msg, msglen, "%s is too big for a picture", path);
    } else {
        // On success the caller owns buf; on a short read it is freed here.
        buf = fseek(f, 0, SEEK_SET) == 0 ? (uint8_t *)malloc((size_t)size) : nullptr;
        if (!buf || fread(buf, 1, (size_t)size, f) != (size_t)size) {
            free(buf);
            buf = nullptr;
            snprintf(msg, msglen, "cannot read %s", path);
        } else {
            *len = (size_t)size;
        }
    }
    fclose(f);
    return buf;
}

img_t *siv_decode(const uint8_t *data, size_t len, char *msg, size_t msglen)
{
    using namespace siv_png;
    if (!data || len < 8 || memcmp(data, SIGNATURE, 8) != 0) {
        snprintf(msg, msglen, "not a PNG");
        return nullptr;
    }
    // Fewer than 20 bytes cannot hold the signature plus one chunk's 12-byte frame.
    if (len < 20) {
        snprintf(msg, msglen, "a PNG without its header");
        return nullptr;
    }
    header h = {};
    palette pal = {};
    jb_buf idat = {};
    img_t *im = nullptr;
    if (walk(data, len, &h, &pal, &idat, msg, msglen) && check_header(h, pal, idat.len, msg, msglen))
        im = decode_checked(h, pal, idat, msg, msglen);
    // idat is freed on every path; im is null on any failure, with msg set.
    jb_free(&idat);
    return im;
}

img_t *siv_load(const char *path, char *msg, size_t msglen)
{
    size_t len;
    uint8_t *data = read_file(path, &len, msg, msglen);
    if (!data) return nullptr;
    img_t *im = siv_decode(data, len, msg, msglen);
    // The file bytes are freed once decoded; only the image is returned.
    free(data);
    return im;
}
