// ZIP reader over bytes in memory, raw DEFLATE decoder and CRC-32. Every size and offset comes
// from outside, so each is checked against the data before it is used.
#include "foundation/cam_zip.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/deflate_tables.h"

namespace {

// Built at compile time: no thread can see it half-built. t[0] is the usual byte table; t[k]
// advances a byte through k more zero bytes, so that eight bytes go in one step.
struct CrcTable {
    uint32_t t[8][256];
    constexpr CrcTable() : t()
    {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (int k = 1; k < 8; k++)
            for (uint32_t n = 0; n < 256; n++) t[k][n] = t[0][t[k - 1][n] & 255] ^ (t[k - 1][n] >> 8);
    }
};
constexpr CrcTable crc_table{};

inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t *p) { return (uint32_t)rd16(p) | (uint32_t)rd16(p + 2) << 16; }
inline uint64_t rd64(const uint8_t *p) { return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32; }

// ---- bit reader --------------------------------------------------------------------------------

struct Bits {
    const uint8_t *in;
    size_t len;
    size_t pos = 0;        // next byte to load
    uint64_t buf = 0;      // cnt valid bits, least significant first
    int cnt = 0;
    bool out = false;      // a read went past the end of the input
    size_t consumed() const { return pos - (size_t)(cnt / 8); }
};

// Loads bytes until n bits (n <= 56) are held; false when the input ends first.
inline bool need(Bits *b, int n)
{
    if (b->cnt >= n) return true;
    if (b->pos + 8 <= b->len) {
        uint64_t v;
        memcpy(&v, b->in + b->pos, 8);
        int k = (63 - b->cnt) >> 3;
        int total = b->cnt + 8 * k;
        b->buf |= (v << b->cnt) & ((1ull << total) - 1);
        b->pos += (size_t)k;
        b->cnt = total;
        return true;
    }
    while (b->cnt < n) {
        if (b->pos >= b->len) return false;
        b->buf |= (uint64_t)b->in[b->pos++] << b->cnt;
        b->cnt += 8;
    }
    return true;
}

// n bits (0..16); past the end the missing bits read as zeros and the input is marked exhausted.
inline uint32_t bits(Bits *b, int n)
{
    if (!need(b, n)) {
        b->out = true;
        uint32_t v = (uint32_t)b->buf;
        b->buf = 0;
        b->cnt = 0;
        return v & ((1u << n) - 1);
    }
    uint32_t v = (uint32_t)(b->buf & ((1ull << n) - 1));
    b->buf >>= n;
    b->cnt -= n;
    return v;
}

enum { FAST_BITS = 10 };

// Canonical Huffman code: symbols counted per length and listed in code order, and the codes of
// up to FAST_BITS bits looked up at once by their next input bits (symbol << 4 | length; 0 for
// a longer code or none, which the bit-by-bit walk then settles).
struct Huff {
    uint16_t count[16];
    uint16_t sym[288];
    uint16_t fast[1 << FAST_BITS];
};

// Each short code's entry repeats under every value of the bits after it; codes arrive least
// significant bit first, so the index is the code reversed.
void fill_fast(Huff *h)
{
    memset(h->fast, 0, sizeof h->fast);
    int code = 0, index = 0;
    for (int l = 1; l <= FAST_BITS; l++) {
        for (int k = 0; k < h->count[l]; k++, code++) {
            int rev = 0;
            for (int i = 0; i < l; i++) rev |= ((code >> i) & 1) << (l - 1 - i);
            uint16_t e = (uint16_t)(h->sym[index + k] << 4 | l);
            for (int i = rev; i < (1 << FAST_BITS); i += 1 << l) h->fast[i] = e;
        }
        index += h->count[l];
        code <<= 1;
    }
}

// Negative for an over-subscribed code, else the number of codes left unused.
int huff_build(Huff *h, const uint8_t *lens, int n)
{
    memset(h->count, 0, sizeof h->count);
    for (int i = 0; i < n; i++) h->count[lens[i]]++;
    int left = 1;
    for (int l = 1; l < 16; l++) {
        left <<= 1;
        left -= h->count[l];
        if (left < 0) return left;
    }
    uint16_t offs[16];
    offs[1] = 0;
    for (int l = 1; l < 15; l++) offs[l + 1] = (uint16_t)(offs[l] + h->count[l]);
    for (int i = 0; i < n; i++)
        if (lens[i]) h->sym[offs[lens[i]]++] = (uint16_t)i;
    fill_fast(h);
    return left;
}

// ---- the fast path -----------------------------------------------------------------------------
// Away from both ends of the input and the output, a block's codes are looked up in wider tables
// whose entries say at once what a code means: a literal byte, or a length or distance base with
// its extra bits, which come out in the same step. Anything else (the end code, codes longer than
// the table, codes out of range, distances back past the start) goes to the careful path above
// from the start of that symbol, which then reports exactly as it does alone.

enum { LIT_BITS = 11, DIST_BITS = 9 };
// Entry: value << 16 | kind | code length << 8 | bits taken with the extra bits. A zero entry
// sends the symbol to the careful path.
enum : uint32_t { KIND_LITERAL = 1u << 12, KIND_COPY = 1u << 13 };

struct FastCodes {
    uint32_t lit[1 << LIT_BITS];
    uint32_t dist[1 << DIST_BITS];
};

uint32_t lit_entry(int sym, int len)
{
    if (sym < 256) return (uint32_t)sym << 16 | KIND_LITERAL | (uint32_t)len;
    if (sym == 256 || sym - 257 >= 29) return 0;
    int k = sym - 257;
    return (uint32_t)deflate::len_base[k] << 16 | KIND_COPY | (uint32_t)len << 8 |
           (uint32_t)(len + deflate::len_extra[k]);
}

uint32_t dist_entry(int sym, int len)
{
    if (sym >= 30) return 0;
    return (uint32_t)deflate::dist_base[sym] << 16 | KIND_COPY | (uint32_t)len << 8 |
           (uint32_t)(len + deflate::dist_extra[sym]);
}

// As fill_fast, for a code already checked not to be over-subscribed.
void fill_entries(uint32_t *table, int width, const Huff *h, uint32_t (*entry)(int, int))
{
    memset(table, 0, sizeof(uint32_t) << width);
    int code = 0, index = 0;
    for (int l = 1; l <= width; l++) {
        for (int k = 0; k < h->count[l]; k++, code++) {
            int rev = 0;
            for (int i = 0; i < l; i++) rev |= ((code >> i) & 1) << (l - 1 - i);
            uint32_t e = entry(h->sym[index + k], l);
            for (int i = rev; i < (1 << width); i += 1 << l) table[i] = e;
        }
        index += h->count[l];
        code <<= 1;
    }
}

void fast_build(FastCodes *f, const Huff *lit, const Huff *dist)
{
    fill_entries(f->lit, LIT_BITS, lit, lit_entry);
    fill_entries(f->dist, DIST_BITS, dist, dist_entry);
}

// A symbol, -1 when the input ends first, -2 for a code the table lacks.
inline int zip_decode(Bits *b, const Huff *h)
{
    need(b, 15);
    int avail = b->cnt;
    // Bits above cnt read as zeros, so an entry no longer than what is held is the code itself.
    unsigned e = h->fast[b->buf & ((1u << FAST_BITS) - 1)];
    if (e && (int)(e & 15) <= avail) {
        b->buf >>= e & 15;
        b->cnt -= (int)(e & 15);
        return (int)(e >> 4);
    }
    uint64_t bb = b->buf;
    int code = 0, first = 0, index = 0;
    for (int l = 1; l < 16; l++) {
        if (l > avail) {
            b->out = true;
            return -1;
        }
        code |= (int)(bb & 1);
        bb >>= 1;
        int count = h->count[l];
        if (code - first < count) {
            b->buf >>= l;
            b->cnt -= l;
            return h->sym[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -2;
}

const char *const ENDS_INSIDE = "the data ends inside a block";
const char *const TOO_MUCH = "more data than the archive says";

struct Out {
    uint8_t *p;
    size_t size;
    size_t at = 0;
};

// Bytes of slack the fast path keeps: two refills of eight bytes ahead in the input; three
// literals, the longest match and the last wide store's overrun in the output.
enum { FAST_IN = 16, FAST_OUT = 3 + 258 + 16 + 16 };

// A match of len bytes from d back, at least FAST_OUT - 3 bytes from the output's end. Stores go
// a chunk at a time and may run up to 15 bytes past the match, where later bytes will go.
inline void copy_match(uint8_t *dst, size_t d, size_t len)
{
    uint8_t *end = dst + len;
    const uint8_t *src = dst - d;
    if (d >= 16) {
        // no chunk reads what it writes
        do {
            memcpy(dst, src, 16);
            dst += 16, src += 16;
        } while (dst < end);
    } else if (d >= 8) {
        do {
            memcpy(dst, src, 8);
            dst += 8, src += 8;
        } while (dst < end);
    } else if (d == 1) {
        uint64_t v = src[0] * 0x0101010101010101ull;
        do {
            memcpy(dst, &v, 8);
            dst += 8;
        } while (dst < end);
    } else {
        // The output repeats every d bytes from src on, so also every multiple of d: once the
        // first bytes are out one at a time, eight-byte chunks come from far enough back.
        size_t far = d * ((8 + d - 1) / d), lead = far - d;
        for (size_t i = 0; i < lead && dst < end; i++) *dst++ = *src++;
        for (src = dst - far; dst < end; dst += 8, src += 8) memcpy(dst, src, 8);
    }
}

// Decodes what it safely can of a block's codes, leaving the reader at the start of a symbol for
// the careful path: near either end, at the end code, or at anything unusual.
void fast_codes(Bits *b, Out *o, const FastCodes *f)
{
    if (b->len < FAST_IN || o->size < FAST_OUT) return;
    const uint8_t *in = b->in;
    size_t pos = b->pos, in_stop = b->len - FAST_IN;
    uint64_t buf = b->buf;
    int cnt = b->cnt;
    uint8_t *out = o->p;
    size_t at = o->at, out_stop = o->size - FAST_OUT;
    // Eight bytes in, as many whole ones kept as fit; the bits above cnt are then the input's
    // next bits, so loading them again changes nothing.
    auto refill = [&] {
        uint64_t v;
        memcpy(&v, in + pos, 8);
        buf |= v << cnt;
        pos += (size_t)((63 - cnt) >> 3);
        cnt |= 56;
    };
    auto take = [&](uint32_t e) {
        buf >>= e & 0xFF;
        cnt -= (int)(e & 0xFF);
    };
    // The base plus the extra bits after the code.
    auto value = [&](uint32_t e) {
        return (size_t)(e >> 16) + (size_t)((buf & ((1ull << (e & 0xFF)) - 1)) >> ((e >> 8) & 0xF));
    };
    const uint32_t lit_mask = (1u << LIT_BITS) - 1, dist_mask = (1u << DIST_BITS) - 1;
    while (pos <= in_stop && at <= out_stop) {
        refill();
        uint32_t e = f->lit[buf & lit_mask];
        // Up to three literals of at most LIT_BITS each leave 23 of the 56 bits.
        for (int k = 0; k < 3 && (e & KIND_LITERAL); k++) {
            out[at++] = (uint8_t)(e >> 16);
            take(e);
            e = f->lit[buf & lit_mask];
        }
        if (e & KIND_LITERAL) continue;
        if (!(e & KIND_COPY)) break;
        uint64_t buf0 = buf;
        int cnt0 = cnt;
        size_t pos0 = pos;
        if (cnt < 16 + 22) refill();   // a length with its extra bits, then a distance with its
        size_t len = value(e);
        take(e);
        uint32_t de = f->dist[buf & dist_mask];
        size_t d = value(de);
        if (!(de & KIND_COPY) || d > at) {
            buf = buf0, cnt = cnt0, pos = pos0;
            break;
        }
        take(de);
        copy_match(out + at, d, len);
        at += len;
    }
    b->pos = pos;
    b->buf = buf & ((1ull << cnt) - 1);   // the careful path wants zeros above cnt
    b->cnt = cnt;
    o->at = at;
}

const char *codes(Bits *b, Out *o, const Huff *lit, const Huff *dist, const FastCodes *f)
{
    for (;;) {
        fast_codes(b, o, f);
        int s = zip_decode(b, lit);
        if (s < 0) return b->out ? ENDS_INSIDE : "a code that is not in the block's table";
        if (s < 256) {
            if (o->at >= o->size) return TOO_MUCH;
            o->p[o->at++] = (uint8_t)s;
            continue;
        }
        if (s == 256) return nullptr;
        s -= 257;
        if (s >= 29) return "a length code out of range";
        size_t len = deflate::len_base[s] + (deflate::len_extra[s] ? bits(b, deflate::len_extra[s]) : 0);
        int ds = zip_decode(b, dist);
        if (ds < 0) return b->out ? ENDS_INSIDE : "a code that is not in the block's table";
        if (ds > 29) return "a distance code out of range";
        size_t d = deflate::dist_base[ds] + (deflate::dist_extra[ds] ? bits(b, deflate::dist_extra[ds]) : 0);
        if (b->out) return ENDS_INSIDE;
        if (d > o->at) return "a distance back past the start";
        if (len > o->size - o->at) return TOO_MUCH;
        uint8_t *dst = o->p + o->at;
        const uint8_t *src = dst - d;
        if (d >= 8 && o->size - o->at >= len + 8) {
            // Eight bytes at a time never read what this copy writes; the last store may run
            // up to seven bytes past the match, inside the output, where later bytes go.
            for (size_t i = 0; i < len; i += 8) memcpy(dst + i, src + i, 8);
        } else {
            for (size_t i = 0; i < len; i++) dst[i] = src[i];   // byte by byte: overlaps repeat
        }
        o->at += len;
    }
}

const char *stored(Bits *b, Out *o)
{
    // Back to the byte boundary: whole bytes already loaded go back to the input.
    b->pos -= (size_t)(b->cnt / 8);
    b->buf = 0;
    b->cnt = 0;
    if (b->len - b->pos < 4) return ENDS_INSIDE;
    uint16_t n = rd16(b->in + b->pos), nn = rd16(b->in + b->pos + 2);
    b->pos += 4;
    if ((uint16_t)~nn != n) return "a stored block's length and its complement do not match";
    if (b->len - b->pos < n) return ENDS_INSIDE;
    if (o->size - o->at < n) return TOO_MUCH;
    memcpy(o->p + o->at, b->in + b->pos, n);
    b->pos += n;
    o->at += n;
    return nullptr;
}

struct FixedHuff {
    Huff lit, dist;
    FastCodes fast;
    FixedHuff()
    {
        uint8_t l[288];
        for (int i = 0; i < 288; i++) l[i] = (uint8_t)deflate::fixed_len(i);
        huff_build(&lit, l, 288);
        // 32 codes, so that 30 and 31 decode and are refused as out of range.
        memset(l, 5, 32);
        huff_build(&dist, l, 32);
        fast_build(&fast, &lit, &dist);
    }
};

int used_codes(const uint8_t *lens, int n)
{
    int k = 0;
    for (int i = 0; i < n; i++) k += lens[i] != 0;
    return k;
}

const char *dynamic(Bits *b, Out *o)
{
    int hlit = (int)bits(b, 5) + 257, hdist = (int)bits(b, 5) + 1, hclen = (int)bits(b, 4) + 4;
    if (b->out) return ENDS_INSIDE;
    if (hlit > 286 || hdist > 30) return "a block with too many codes";
    uint8_t cl[19] = {0};
    for (int i = 0; i < hclen; i++) cl[deflate::cl_order[i]] = (uint8_t)bits(b, 3);
    if (b->out) return ENDS_INSIDE;
    Huff clh, lit, dist;
    if (huff_build(&clh, cl, 19) != 0) return "a block whose code lengths' code is incomplete";
    uint8_t lens[286 + 30];
    int total = hlit + hdist;
    for (int i = 0; i < total;) {
        int s = zip_decode(b, &clh);
        if (s < 0) return b->out ? ENDS_INSIDE : "a code length's code not in the table";
        if (s < 16) {
            lens[i++] = (uint8_t)s;
            continue;
        }
        int rep, val = 0;
        if (s == 16) {
            if (i == 0) return "a repeat with nothing before it";
            val = lens[i - 1];
            rep = 3 + (int)bits(b, 2);
        } else if (s == 17) {
            rep = 3 + (int)bits(b, 3);
        } else {
            rep = 11 + (int)bits(b, 7);
        }
        if (b->out) return ENDS_INSIDE;
        if (rep > total - i) return "more code lengths than the block has codes";
        memset(lens + i, val, (size_t)rep);
        i += rep;
    }
    if (!lens[256]) return "a block without an end code";
    int left = huff_build(&lit, lens, hlit);
    if (left < 0 || (left > 0 && used_codes(lens, hlit) != 1)) return "a block whose literal code is incomplete";
    // No distance code at all is a block of literals only; a match in it is a code not in the
    // table.
    left = huff_build(&dist, lens + hlit, hdist);
    if (left < 0 || (left > 0 && used_codes(lens + hlit, hdist) > 1))
        return "a block whose distance code is incomplete";
    FastCodes fast;
    fast_build(&fast, &lit, &dist);
    return codes(b, o, &lit, &dist, &fast);
}

int zip_fail(char *msg, size_t msg_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int zip_fail(char *msg, size_t msg_size, const char *fmt, ...)
{
    if (msg && msg_size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, msg_size, fmt, ap);
        va_end(ap);
    }
    return 0;
}

void free_entries(cam_zip_t *z, int64_t n)
{
    for (int64_t i = 0; i < n; i++) free(z->entries[i].name);
    free(z->entries);
    z->entries = nullptr;
    z->count = 0;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

}  // namespace

uint32_t cam_crc32(const uint8_t *bytes, size_t len)
{
    uint32_t c = 0xFFFFFFFFu;
    const auto &t = crc_table.t;
    size_t i = 0;
    for (; len - i >= 8; i += 8) {
        uint32_t lo = c ^ ((uint32_t)bytes[i] | (uint32_t)bytes[i + 1] << 8 | (uint32_t)bytes[i + 2] << 16 |
                           (uint32_t)bytes[i + 3] << 24);
        c = t[7][lo & 255] ^ t[6][(lo >> 8) & 255] ^ t[5][(lo >> 16) & 255] ^ t[4][lo >> 24] ^
            t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    for (; i < len; i++) c = t[0][(c ^ bytes[i]) & 255] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int cam_inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size, char *msg,
                size_t msg_size)
{
    static const FixedHuff fixed;   // built once; C++ makes concurrent first uses wait
    Bits b{in, in ? in_len : 0};
    Out o{out, out ? out_size : 0};
    const char *why = nullptr;
    for (bool last = false; !last && !why;) {
        last = bits(&b, 1);
        int type = (int)bits(&b, 2);
        if (b.out) {
            why = "the data ends before its last block";
            break;
        }
        if (type == 0) why = stored(&b, &o);
        else if (type == 1) why = codes(&b, &o, &fixed.lit, &fixed.dist, &fixed.fast);
        else if (type == 2) why = dynamic(&b, &o);
        else why = "a block of an unknown type";
        if (why && b.out) why = ENDS_INSIDE;
    }
    if (!why && o.at != out_size) why = "less data than the archive says";
    if (why) return zip_fail(msg, msg_size, "inflate: %s (at byte %zu of %zu)", why, b.consumed(), in_len);
    return 1;
}

int cam_zip_open(cam_zip_t *z, const uint8_t *data, uint64_t size, char *msg, size_t msg_size)
{
    if (!z) return zip_fail(msg, msg_size, "zip: no archive to open");
    z->data = data;
    z->size = data ? size : 0;
    z->entries = nullptr;
    z->count = 0;
    size = z->size;
    if (size < 22) return zip_fail(msg, msg_size, "zip: %zu bytes - too short for an archive", (size_t)size);
    uint64_t lowest = size - 22 > 65535 ? size - 22 - 65535 : 0, end = 0;
    bool found = false;
    for (uint64_t p = size - 22;; p--) {
        if (rd32(data + p) == 0x06054b50u && p + 22 + rd16(data + p + 20) == size) {
            end = p;
            found = true;
            break;
        }
        if (p == lowest) break;
    }
    if (!found)
        return zip_fail(msg, msg_size,
                    "zip: no end of central directory - not a ZIP archive (a 3MF file is one), or cut short");
    uint64_t entries = rd16(data + end + 10), dir_size = rd32(data + end + 12), dir_at = rd32(data + end + 16);
    if ((dir_size == 0xFFFFFFFFu || dir_at == 0xFFFFFFFFu || entries == 0xFFFF) && end >= 20 &&
        rd32(data + end - 20) == 0x07064b50u) {
        uint64_t at = rd64(data + end - 20 + 8);
        if (at > size || size - at < 56 || rd32(data + at) != 0x06064b50u)
            return zip_fail(msg, msg_size, "zip: a ZIP64 end record that is not where its locator says");
        entries = rd64(data + at + 32);
        dir_size = rd64(data + at + 40);
        dir_at = rd64(data + at + 48);
    }
    if (dir_at > size || dir_size > size - dir_at || entries > dir_size / 46 || entries > 0x7FFFFFFF)
        return zip_fail(msg, msg_size, "zip: a central directory past the end of the file (%llu entries at %llu)",
                    (unsigned long long)entries, (unsigned long long)dir_at);
    z->entries = (cam_zip_entry *)calloc(entries ? entries : 1, sizeof(cam_zip_entry));
    if (!z->entries) return zip_fail(msg, msg_size, "zip: out of memory");
    const uint8_t *p = data + dir_at, *dir_end = p + dir_size;
    for (uint64_t k = 0; k < entries; k++) {
        size_t rest = (size_t)(dir_end - p);
        if (rest < 46 || rd32(p) != 0x02014b50u ||
            46 + (size_t)rd16(p + 28) + rd16(p + 30) + rd16(p + 32) > rest) {
            free_entries(z, (int64_t)k);
            return zip_fail(msg, msg_size, "zip: central directory entry %llu is damaged", (unsigned long long)k);
        }
        size_t name_len = rd16(p + 28), extra_len = rd16(p + 30);
        cam_zip_entry *e = &z->entries[k];
        e->name = (char *)malloc(name_len + 1);
        if (!e->name) {
            free_entries(z, (int64_t)k);
            return zip_fail(msg, msg_size, "zip: out of memory");
        }
        memcpy(e->name, p + 46, name_len);
        e->name[name_len] = 0;
        z->count = (int32_t)(k + 1);
        e->encrypted = rd16(p + 8) & 1;
        e->method = rd16(p + 10);
        e->crc32 = rd32(p + 16);
        e->comp_size = rd32(p + 20);
        e->size = rd32(p + 24);
        e->offset = rd32(p + 42);
        const uint8_t *x = p + 46 + name_len, *x_end = x + extra_len;
        while (x_end - x >= 4) {
            size_t id = rd16(x), n = rd16(x + 2);
            if (n > (size_t)(x_end - x) - 4) break;
            if (id == 1) {
                const uint8_t *v = x + 4, *v_end = v + n;
                uint64_t *fields[3] = {&e->size, &e->comp_size, &e->offset};
                for (uint64_t *f : fields) {
                    if (*f != 0xFFFFFFFFu) continue;
                    if (v_end - v < 8) break;
                    *f = rd64(v);
                    v += 8;
                }
            }
            x += 4 + n;
        }
        p += 46 + name_len + extra_len + rd16(p + 32);
    }
    return 1;
}

int cam_zip_find(const cam_zip_t *z, const char *name)
{
    if (!z || !name) return -1;
    if (*name == '/') name++;
    for (int i = 0; i < z->count; i++) {
        const char *a = z->entries[i].name, *b = name;
        if (*a == '/') a++;
        while (*a && lower(*a) == lower(*b)) a++, b++;
        if (!*a && !*b) return i;
    }
    return -1;
}

uint8_t *cam_zip_read(cam_zip_t *z, int index, uint64_t *size, uint64_t limit, char *msg,
                      size_t msg_size)
{
    uint64_t dummy;
    if (!size) size = &dummy;
    *size = 0;
    if (!z || index < 0 || index >= z->count) return (zip_fail(msg, msg_size, "zip: no such entry"), nullptr);
    const cam_zip_entry *e = &z->entries[index];
    const char *nm = e->name;
    if (e->encrypted) return (zip_fail(msg, msg_size, "zip: %s is encrypted", nm), nullptr);
    if (e->method != 0 && e->method != 8)
        return (
            zip_fail(msg, msg_size, "zip: %s is compressed with method %d - only stored (0) and deflated (8) are read",
                     nm, (int)e->method),
            nullptr);
    if (limit == 0 || limit > CAM_ZIP_MAX) limit = CAM_ZIP_MAX;
    // DEFLATE cannot expand past about 1,032 to 1: a larger claim is false and is not allocated.
    bool too_large = e->size > limit || (e->method == 0 && e->comp_size != e->size) ||
                     (e->method == 8 && e->comp_size < (1ull << 40) && e->size > 1032 * e->comp_size + 1032);
    if (too_large)
        return (zip_fail(msg, msg_size, "zip: %s would be %llu bytes - too large", nm, (unsigned long long)e->size),
                nullptr);
    const uint8_t *d = z->data;
    uint64_t at = e->offset;
    if (z->size < 30 || at > z->size - 30 || rd32(d + at) != 0x04034b50u)
        return (zip_fail(msg, msg_size, "zip: %s's local header is not where the directory says", nm), nullptr);
    uint64_t name_len = rd16(d + at + 26), extra_len = rd16(d + at + 28);
    if (name_len != strlen(nm) || name_len > z->size - at - 30 || memcmp(d + at + 30, nm, name_len) != 0)
        return (zip_fail(msg, msg_size, "zip: %s's local header names another file", nm), nullptr);
    uint64_t start = at + 30 + name_len + extra_len;
    if (start > z->size || e->comp_size > z->size - start)
        return (zip_fail(msg, msg_size, "zip: %s's data runs past the end of the file", nm), nullptr);
    uint8_t *buf = (uint8_t *)malloc((size_t)e->size + 1);
    if (!buf)
        return (zip_fail(msg, msg_size, "zip: out of memory for %s (%llu bytes)", nm, (unsigned long long)e->size),
                nullptr);
    if (e->method == 0) {
        memcpy(buf, d + start, (size_t)e->size);
    } else {
        char why[160];
        if (!cam_inflate(d + start, (size_t)e->comp_size, buf, (size_t)e->size, why, sizeof why)) {
            free(buf);
            return (zip_fail(msg, msg_size, "zip: %s: %s", nm, why), nullptr);
        }
    }
    if (cam_crc32(buf, (size_t)e->size) != e->crc32) {
        free(buf);
        return (zip_fail(msg, msg_size, "zip: %s is damaged (its CRC-32 does not match)", nm), nullptr);
    }
    buf[e->size] = 0;
    *size = e->size;
    return buf;
}

void cam_zip_close(cam_zip_t *z)
{
    if (!z) return;
    free_entries(z, z->count);
}
