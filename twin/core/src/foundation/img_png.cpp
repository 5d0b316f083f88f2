// zlib-format compressor (greedy LZ77, per-block dynamic or fixed Huffman codes) and the PNG
// writer of the canvas.
#include <cstdlib>
#include <cstring>

#include "foundation/cam_zip.h"
#include "foundation/deflate_tables.h"
#include "foundation/img.h"

namespace {

// Largest back-reference distance deflate allows; also the size of the head and prev tables in
// find_matches, indexed through MASK.
constexpr int WINDOW = 32768;
constexpr int MASK = WINDOW - 1;
// At most this many earlier positions with the same hash are tried for each byte; a longer chain
// finds better matches but takes longer.
constexpr int CHAIN = 64;
// Tokens per deflate block, each block choosing its own codes; also the first capacity of a token
// array.
constexpr size_t BLOCK_TOKENS = 65536;
// Longer inputs are refused, since find_matches holds positions and the length in int32_t.
constexpr size_t PNG_MAX_INPUT = 2147483632u;

// Length 3..258 -> length code index 0..28.
struct LenCodes {
    uint8_t of[256];
    constexpr LenCodes() : of()
    {
        // Each length code c covers lengths from its base up to the next code's base; the last
        // range is closed at 259 so that length 258 gets code 28.
        for (int c = 0; c < 29; c++)
            for (int l = deflate::len_base[c]; l < (c == 28 ? 259 : deflate::len_base[c + 1]); l++)
                of[l - 3] = (uint8_t)c;
    }
};
// Built at compile time, so the tables cost nothing at run time.
constexpr LenCodes len_code{};

// Distance 1..32768 -> distance code: directly below 257, by 128-byte steps above.
struct DistCodes {
    uint8_t small[256];
    uint8_t big[256];
    constexpr DistCodes() : small(), big()
    {
        for (int c = 0; c < 30; c++) {
            int end = c == 29 ? 32769 : deflate::dist_base[c + 1];
            for (int d = deflate::dist_base[c]; d < end; d++) {
                // Above 256 every code's range starts one past a multiple of 128, so a 128-wide
                // bucket holds one code: d = 257 gives (256 >> 7) = 2, d = 32768 gives 255.
                if (d <= 256) small[d - 1] = (uint8_t)c;
                else big[(d - 1) >> 7] = (uint8_t)c;
            }
        }
    }
};
constexpr DistCodes dist_code_table{};

// d must be 1 to 32768; 0 would index small[-1].
inline int dist_code(uint32_t d)
{
    return d <= 256 ? dist_code_table.small[d - 1] : dist_code_table.big[(d - 1) >> 7];
}

// ---- bit writer --------------------------------------------------------------------------------

struct BitWriter {
    uint8_t *buf = nullptr;
    size_t len = 0, cap = 0;
    // Pending bits, least significant first; n counts them and stays below 32 between calls.
    uint64_t acc = 0;
    int n = 0;
    // Sticky: once set by a failed realloc, every later bw_reserve fails, so callers test it once
    // at the end.
    bool failed = false;
};

// Room for `extra` more bytes, so that the writes that follow need no checks.
bool bw_reserve(BitWriter *w, size_t extra)
{
    if (w->failed) return false;
    if (w->len + extra <= w->cap) return true;
    // Doubles from 64 KiB until the request fits.
    size_t cap = w->cap ? w->cap : 65536;
    while (cap < w->len + extra) cap *= 2;
    // On failure the old buffer stays in buf, so the caller can still free it.
    uint8_t *b = (uint8_t *)realloc(w->buf, cap);
    if (!b) {
        w->failed = true;
        return false;
    }
    w->buf = b;
    w->cap = cap;
    return true;
}

// Writes without bounds checks and relies on an earlier bw_reserve; count must be at most 32, so
// acc holds at most 63 bits.
inline void bw_put(BitWriter *w, uint32_t bits, int count)
{
    w->acc |= (uint64_t)bits << w->n;
    w->n += count;
    if (w->n >= 32) {
        uint32_t v = (uint32_t)w->acc;
        w->buf[w->len] = (uint8_t)v;
        w->buf[w->len + 1] = (uint8_t)(v >> 8);
        w->buf[w->len + 2] = (uint8_t)(v >> 16);
        w->buf[w->len + 3] = (uint8_t)(v >> 24);
        w->len += 4;
        w->acc >>= 32;
        w->n -= 32;
    }
}

void bw_flush(BitWriter *w)
{
    // Pads the last byte with zero bits: n = 3 writes one byte, and n falls below 0 to end the
    // loop.
    while (w->n > 0) {
        w->buf[w->len++] = (uint8_t)w->acc;
        w->acc >>= 8;
        w->n -= 8;
    }
    w->acc = 0;
    w->n = 0;
}

// ---- Huffman code lengths ----------------------------------------------------------------------

// Code lengths of at most `limit` bits for n symbols (n <= 288) from their counts.
void huff_lengths(const uint32_t *counts, int n, int limit, uint8_t *lens)
{
    uint32_t c[288];
    int used = 0;
    // Gives unused symbols a count of 1 until two are in use, since a one-leaf tree would give its
    // symbol a zero-length code.
    for (int i = 0; i < n; i++) used += (c[i] = counts[i]) != 0;
    for (int i = 0; i < n && used < 2; i++)
        if (!c[i]) c[i] = 1, used++;
    for (;;) {
        // Leaves sorted by weight, then merged with a second queue of internal nodes, whose
        // weights come out in order; a node's parent always has a higher index.
        int sym[288], m = 0;
        for (int i = 0; i < n; i++)
            if (c[i]) sym[m++] = i;
        for (int i = 1; i < m; i++) {   // insertion sort: at most 288 symbols
            int s = sym[i], k = i;
            while (k > 0 && c[sym[k - 1]] > c[s]) sym[k] = sym[k - 1], k--;
            sym[k] = s;
        }
        if (m < 2) {   // only with fewer than two symbols in all
            memset(lens, 0, (size_t)n);
            if (m) lens[sym[0]] = 1;
            return;
        }
        uint64_t weight[576];
        int parent[576];
        for (int i = 0; i < m; i++) weight[i] = c[sym[i]];
        int leaf = 0, inner = m, next = m;
        // Takes the lighter of the next leaf and the next internal node, preferring the leaf on a
        // tie; both queues are in weight order.
        auto take = [&]() {
            if (leaf < m && (inner >= next || weight[leaf] <= weight[inner])) return leaf++;
            return inner++;
        };
        // m leaves need m - 1 merges; the root ends up at index 2m - 2.
        while (next < 2 * m - 1) {
            int a = take(), b = take();
            weight[next] = weight[a] + weight[b];
            parent[a] = parent[b] = next;
            next++;
        }
        uint8_t depth[576];
        depth[2 * m - 2] = 0;
        int longest = 0;
        // Walks from the root down: parents have higher indices, so each parent's depth is already
        // known.
        for (int i = 2 * m - 3; i >= 0; i--) {
            depth[i] = (uint8_t)(depth[parent[i]] + 1);
            if (i < m && depth[i] > longest) longest = depth[i];
        }
        if (longest <= limit) {
            memset(lens, 0, (size_t)n);
            for (int i = 0; i < m; i++) lens[sym[i]] = depth[i];
            return;
        }
        // Too deep: halving every count flattens the weights and shortens the longest code, and |
        // 1 keeps used symbols used; the loop rebuilds until the limit holds.
        for (int i = 0; i < n; i++)
            if (c[i]) c[i] = (c[i] >> 1) | 1;
    }
}

// Canonical codes (RFC 1951, 3.2.2), bit-reversed for the LSB-first writer.
void huff_codes(const uint8_t *lens, int n, uint16_t *codes)
{
    int count[16] = {0}, next[16] = {0};
    for (int i = 0; i < n; i++) count[lens[i]]++;
    count[0] = 0;
    // next[b] becomes the first code of length b, as the canonical construction gives.
    for (int b = 1, code = 0; b < 16; b++) next[b] = code = (code + count[b - 1]) << 1;
    for (int i = 0; i < n; i++) {
        int l = lens[i];
        if (!l) continue;
        uint32_t c = (uint32_t)next[l]++, r = 0;
        // Reverses the l bits: with l = 3, code 110 is stored as 011, since Huffman codes go out
        // most significant bit first.
        for (int k = 0; k < l; k++) r |= ((c >> k) & 1) << (l - 1 - k);
        codes[i] = (uint16_t)r;
    }
}

struct FixedCodes {
    uint8_t lit_len[288];
    uint16_t lit_code[288];
    uint8_t dist_len[30];
    uint16_t dist_code[30];
    FixedCodes()
    {
        for (int i = 0; i < 288; i++) lit_len[i] = (uint8_t)deflate::fixed_len(i);
        // Fixed Huffman distances are all 5 bits.
        for (int i = 0; i < 30; i++) dist_len[i] = 5;
        huff_codes(lit_len, 288, lit_code);
        huff_codes(dist_len, 30, dist_code);
    }
};

const FixedCodes &fixed_codes()
{
    static const FixedCodes f;   // built once; C++ makes concurrent first uses wait
    return f;
}

// ---- one block ---------------------------------------------------------------------------------

void put_block(BitWriter *w, const uint32_t *tok, size_t n, bool last)
{
    // A token takes at most 48 bits (15-bit length code, 5 extra, 15-bit distance code, 13 extra),
    // so 6 bytes each plus room for the header and tables.
    if (!bw_reserve(w, n * 6 + 1024)) return;
    uint32_t lit_count[286] = {0}, dist_count[30] = {0};
    // The end-of-block symbol occurs once per block and must get a code.
    lit_count[256] = 1;
    for (size_t i = 0; i < n; i++) {
        uint32_t t = tok[i];
        // Token layout: top bit set for a match, bits 16 to 23 length minus 3, low 16 bits
        // distance minus 1; otherwise the literal byte.
        if (t & 0x80000000u) {
            lit_count[257 + len_code.of[(t >> 16) & 255]]++;
            dist_count[dist_code((t & 0xFFFF) + 1)]++;
        } else {
            lit_count[t]++;
        }
    }
    uint8_t lens[286 + 30];
    uint8_t *lit_len = lens, *dist_len = lens + 286;
    huff_lengths(lit_count, 286, 15, lit_len);
    huff_lengths(dist_count, 30, 15, dist_len);
    // Trailing unused codes are left out of the header, down to the minimums of 257 literal/length
    // and 1 distance codes.
    int hlit = 286, hdist = 30;
    while (hlit > 257 && !lit_len[hlit - 1]) hlit--;
    while (hdist > 1 && !dist_len[hdist - 1]) hdist--;

    // The code lengths as one run-length coded sequence: symbol | extra value << 8.
    uint8_t seq[286 + 30];
    memcpy(seq, lit_len, (size_t)hlit);
    memcpy(seq + hlit, dist_len, (size_t)hdist);
    int total = hlit + hdist, nrle = 0;
    uint16_t rle[286 + 30];
    for (int i = 0; i < total;) {
        int v = seq[i], run = 1;
        while (i + run < total && seq[i + run] == v) run++;
        i += run;
        if (v == 0) {
            // Symbol 18 repeats zero 11 to 138 times and 17 repeats zero 3 to 10 times: 145 zeros
            // become 18 with extra 127, then 17 with extra 4.
            while (run > 10) {
                int k = run < 138 ? run : 138;
                rle[nrle++] = (uint16_t)(18 | (k - 11) << 8);
                run -= k;
            }
            if (run >= 3) {
                rle[nrle++] = (uint16_t)(17 | (run - 3) << 8);
                run = 0;
            }
            while (run-- > 0) rle[nrle++] = 0;
        } else {
            // The value goes out once so that 16 has something to repeat: nine 8s become 8, 16
            // with extra 3, then 8 and 8.
            rle[nrle++] = (uint16_t)v;
            int rest = run - 1;
            while (rest > 2) {
                int k = rest < 6 ? rest : 6;
                rle[nrle++] = (uint16_t)(16 | (k - 3) << 8);
                rest -= k;
            }
            while (rest-- > 0) rle[nrle++] = (uint16_t)v;
        }
    }
    uint32_t cl_count[19] = {0};
    for (int i = 0; i < nrle; i++) cl_count[rle[i] & 255]++;
    uint8_t cl_len[19];
    uint16_t cl_code[19];
    // Code-length code lengths are sent in 3-bit fields, hence the 7-bit limit.
    huff_lengths(cl_count, 19, 7, cl_len);
    huff_codes(cl_len, 19, cl_code);
    int hclen = 19;
    while (hclen > 4 && !cl_len[deflate::cl_order[hclen - 1]]) hclen--;

    static const int rle_extra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    // Sizes in bits of both encodings; the 3 block-header bits and the extra bits of lengths and
    // distances are the same in both, so neither counts them.
    uint64_t dyn = 14 + 3 * (uint64_t)hclen, fixed = 0;
    for (int i = 0; i < nrle; i++) dyn += cl_len[rle[i] & 255] + rle_extra[rle[i] & 255];
    for (int i = 0; i < 286; i++) {
        dyn += (uint64_t)lit_count[i] * lit_len[i];
        fixed += (uint64_t)lit_count[i] * deflate::fixed_len(i);
    }
    for (int i = 0; i < 30; i++) {
        dyn += (uint64_t)dist_count[i] * dist_len[i];
        fixed += 5 * (uint64_t)dist_count[i];
    }

    uint16_t dyn_lit_code[286], dyn_dist_code[30];
    const uint8_t *ll, *dl;
    const uint16_t *lc, *dc;
    // BFINAL bit, then the 2-bit block type: 2 for dynamic and 1 for fixed codes. A tie picks
    // fixed.
    bw_put(w, last ? 1 : 0, 1);
    if (dyn < fixed) {
        huff_codes(lit_len, 286, dyn_lit_code);
        huff_codes(dist_len, 30, dyn_dist_code);
        bw_put(w, 2, 2);
        bw_put(w, (uint32_t)(hlit - 257), 5);
        bw_put(w, (uint32_t)(hdist - 1), 5);
        bw_put(w, (uint32_t)(hclen - 4), 4);
        for (int i = 0; i < hclen; i++) bw_put(w, cl_len[deflate::cl_order[i]], 3);
        for (int i = 0; i < nrle; i++) {
            int s = rle[i] & 255;
            bw_put(w, cl_code[s], cl_len[s]);
            if (rle_extra[s]) bw_put(w, rle[i] >> 8, rle_extra[s]);
        }
        ll = lit_len, dl = dist_len, lc = dyn_lit_code, dc = dyn_dist_code;
    } else {
        const FixedCodes &f = fixed_codes();
        bw_put(w, 1, 2);
        ll = f.lit_len, dl = f.dist_len, lc = f.lit_code, dc = f.dist_code;
    }
    // Both branches write the tokens in the same way, through the chosen length and code tables.
    for (size_t i = 0; i < n; i++) {
        uint32_t t = tok[i];
        if (!(t & 0x80000000u)) {
            bw_put(w, lc[t], ll[t]);
            continue;
        }
        uint32_t l = ((t >> 16) & 255) + 3, d = (t & 0xFFFF) + 1;
        int c = len_code.of[l - 3];
        bw_put(w, lc[257 + c], ll[257 + c]);
        if (deflate::len_extra[c]) bw_put(w, l - deflate::len_base[c], deflate::len_extra[c]);
        int e = dist_code(d);
        bw_put(w, dc[e], dl[e]);
        if (deflate::dist_extra[e]) bw_put(w, d - deflate::dist_base[e], deflate::dist_extra[e]);
    }
    bw_put(w, lc[256], ll[256]);
}

// ---- match finder ------------------------------------------------------------------------------

inline uint32_t hash3(const uint8_t *p) { return (((uint32_t)p[0] << 10) ^ ((uint32_t)p[1] << 5) ^ p[2]) & MASK; }

// Compares 8 bytes at a time; the lowest set bit of the XOR marks the first differing byte.
inline int match_len(const uint8_t *a, const uint8_t *b, int max)
{
    int l = 0;
    while (l + 8 <= max) {
        uint64_t x, y;
        memcpy(&x, a + l, 8);
        memcpy(&y, b + l, 8);
        if (x != y) return l + (__builtin_ctzll(x ^ y) >> 3);   // little-endian: lowest byte first
        l += 8;
    }
    while (l < max && a[l] == b[l]) l++;
    return l;
}

struct Tokens {
    uint32_t *t = nullptr;
    size_t n = 0, cap = 0;
};

inline bool tok_push(Tokens *k, uint32_t v)
{
    if (k->n == k->cap) {
        size_t cap = k->cap ? k->cap * 2 : BLOCK_TOKENS;
        uint32_t *t = (uint32_t *)realloc(k->t, cap * sizeof *t);
        if (!t) return false;
        k->t = t;
        k->cap = cap;
    }
    k->t[k->n++] = v;
    return true;
}

bool find_matches(const uint8_t *in, size_t len, Tokens *out)
{
    int32_t *head = (int32_t *)malloc(sizeof(int32_t) * WINDOW);
    int32_t *prev = (int32_t *)malloc(sizeof(int32_t) * WINDOW);
    bool ok = head && prev;
    if (ok) {
        // All 0xFF bytes make every entry -1, meaning no earlier position.
        memset(head, 0xFF, sizeof(int32_t) * WINDOW);
        memset(prev, 0xFF, sizeof(int32_t) * WINDOW);
    }
    auto insert = [&](int32_t p) {
        uint32_t h = hash3(in + p);
        prev[p & MASK] = head[h];
        head[h] = p;
    };
    int32_t n = (int32_t)len;
    for (int32_t i = 0; ok && i < n;) {
        // Fewer than 3 bytes remain, too few to hash or to match, so they go out as literals.
        if (n - i < 3) {
            ok = tok_push(out, in[i]);
            i++;
            continue;
        }
        int max = n - i < 258 ? n - i : 258;
        int best = 0, best_d = 0;
        int32_t c = head[hash3(in + i)];
        for (int k = 0; c >= 0 && k < CHAIN; k++) {
            // Positions more than WINDOW back cannot be encoded.
            if (i - c > WINDOW) break;
            // A candidate can only beat the best so far if it matches at offset best; checking
            // that byte and the first skips most hash collisions cheaply.
            if (in[c + best] == in[i + best] && in[c] == in[i]) {
                int l = match_len(in + c, in + i, max);
                if (l > best) {
                    best = l;
                    best_d = i - c;
                    if (l == max) break;
                }
            }
            int32_t next = prev[c & MASK];
            // prev is a ring of WINDOW slots, so an entry may belong to a later position; a value
            // not below c ends the chain.
            if (next >= c) break;
            c = next;
        }
        // Inserted after the search so that the position is not matched against itself.
        insert(i);
        if (best >= 3) {
            ok = tok_push(out, 0x80000000u | (uint32_t)(best - 3) << 16 | (uint32_t)(best_d - 1));
            // Positions inside the match are hashed too, but only while 3 bytes remain in the
            // input. Matching is greedy: the first match found is taken.
            for (int32_t k = i + 1; k < i + best && n - k >= 3; k++) insert(k);
            i += best;
        } else {
            ok = tok_push(out, in[i]);
            i++;
        }
    }
    free(head);
    free(prev);
    return ok;
}

uint32_t adler32(const uint8_t *p, size_t n)
{
    uint32_t a = 1, b = 0;
    while (n > 0) {
        size_t k = n < 5552 ? n : 5552;   // the most bytes before b can overflow 32 bits
        n -= k;
        while (k--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

// PNG fields and the zlib trailer are big-endian.
inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// PNG's Paeth predictor: the neighbour nearest to a + b - c, with ties going to a, then b.
inline int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

}  // namespace

uint32_t img_adler32(const uint8_t *p, size_t n) { return adler32(p, n); }

int img_zlib(const uint8_t *in, size_t len, uint8_t **out, size_t *out_len)
{
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    // The output pointers are cleared first, so a failure always leaves null and 0.
    if (len > PNG_MAX_INPUT || (!in && len)) return 0;
    Tokens tok;
    if (!find_matches(in, len, &tok)) {
        free(tok.t);
        return 0;
    }
    BitWriter w;
    if (bw_reserve(&w, 2)) {
        // zlib header: deflate with a 32 KiB window, and 0x7801 = 31 × 991 passes the header
        // check.
        w.buf[w.len++] = 0x78;
        w.buf[w.len++] = 0x01;
    }
    size_t at = 0;
    // A do-while, so empty input still gets one final block holding only end-of-block.
    do {
        size_t n = tok.n - at < BLOCK_TOKENS ? tok.n - at : BLOCK_TOKENS;
        put_block(&w, tok.t + at, n, at + n == tok.n);
        at += n;
    } while (at < tok.n && !w.failed);
    free(tok.t);
    // After the flush at most 8 bytes of bits remain, plus 4 for the Adler-32 of the uncompressed
    // input.
    if (bw_reserve(&w, 16)) {
        bw_flush(&w);
        put_be32(w.buf + w.len, adler32(in, len));
        w.len += 4;
    }
    // Any failure in the header, a block or the trailer ends here and frees the partial buffer.
    if (w.failed) {
        free(w.buf);
        return 0;
    }
    *out = w.buf;
    *out_len = w.len;
    return 1;
}

int img_png(const img_t *im, uint8_t **out, size_t *out_len)
{
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    if (!im || !im->px || im->w < 1 || im->h < 1) return 0;
    // Each PNG row is a filter-type byte followed by the row's bytes.
    size_t stride = (size_t)im->w * 3, row = stride + 1;
    uint8_t *raw = (uint8_t *)malloc(row * im->h);
    uint8_t *cand = (uint8_t *)malloc(stride * 5);
    // Zero bytes stand for the row above the first, as PNG filters define.
    uint8_t *zeros = (uint8_t *)calloc(stride, 1);
    uint8_t *z = nullptr;
    size_t zlen = 0;
    int ok = raw && cand && zeros;
    for (int j = 0; ok && j < im->h; j++) {
        const uint8_t *cur = im->px + stride * j, *up = j ? cur - stride : zeros;
        long sum[5] = {0};
        for (size_t i = 0; i < stride; i++) {
            // a is the same channel one pixel left, b above, c upper left; outside the image they
            // are 0.
            int a = i >= 3 ? cur[i - 3] : 0, b = up[i], c = i >= 3 ? up[i - 3] : 0, x = cur[i];
            // Filters 0 to 4 (none, sub, up, average, Paeth); differences wrap modulo 256.
            uint8_t v[5] = {(uint8_t)x, (uint8_t)(x - a), (uint8_t)(x - b), (uint8_t)(x - ((a + b) >> 1)),
                            (uint8_t)(x - paeth(a, b, c))};
            for (int f = 0; f < 5; f++) {
                cand[f * stride + i] = v[f];
                // Bytes are taken as signed, so 255 counts as 1; the filter with the smallest sum
                // wins, lower types winning ties.
                sum[f] += abs((int8_t)v[f]);
            }
        }
        int best = 0;
        for (int f = 1; f < 5; f++)
            if (sum[f] < sum[best]) best = f;
        raw[row * j] = (uint8_t)best;
        memcpy(raw + row * j + 1, cand + best * stride, stride);
    }
    free(cand);
    free(zeros);
    // img_zlib refuses input above PNG_MAX_INPUT, so a very large canvas fails here.
    if (ok) ok = img_zlib(raw, row * im->h, &z, &zlen);
    free(raw);
    // 57 bytes: 8 of signature, 25 for the IHDR chunk, and 12 each of IDAT and IEND framing.
    uint8_t *png = ok ? (uint8_t *)malloc(zlen + 57) : nullptr;
    if (!png) {
        free(z);
        return 0;
    }
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t *p = png;
    memcpy(p, sig, 8);
    p += 8;
    // Chunk layout: length, type, data, then a CRC taken over the type and data bytes (n + 4 from
    // p + 4).
    auto chunk = [&](const char *type, const uint8_t *data, size_t n) {
        put_be32(p, (uint32_t)n);
        memcpy(p + 4, type, 4);
        if (n) memcpy(p + 8, data, n);
        put_be32(p + 8 + n, cam_crc32(p + 4, n + 4));
        p += n + 12;
    };
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0.
    uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};
    put_be32(ihdr, (uint32_t)im->w);
    put_be32(ihdr + 4, (uint32_t)im->h);
    chunk("IHDR", ihdr, 13);
    // The whole zlib stream goes into a single IDAT chunk.
    chunk("IDAT", z, zlen);
    chunk("IEND", nullptr, 0);
    free(z);
    *out = png;
    *out_len = zlen + 57;
    return 1;
}
