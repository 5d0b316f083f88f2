// JSON reader and writer. The reader is a recursive-descent parser, lenient about numbers (what
// strtod takes) and strict about structure; it reports the first error with an excerpt of the
// text and limits nesting. It scans white space and strings 16 bytes at a time where it can,
// reads common numbers without strtod and keeps a tree's nodes and keys in a few large blocks.
// The writer appends to a growable buffer; strings come out as valid UTF-8 whatever bytes went in.
#include "foundation/json.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

static const int JSON_MAX_DEPTH = 64;
enum { INLINE_MEMBERS = 256 };
enum { CHUNK_BYTES = 60000 };   // the second node slab, byte chunks after a small first
// Each further slab or chunk doubles the last, up to this: a large document takes a few large
// blocks rather than thousands of small ones.
static const size_t CHUNK_MAX = (size_t)64 << 20;
static const size_t HUGE_PAGE = (size_t)2 << 20;
// Blocks from this size on are mapped by the tree itself, so that they can be kept as spares:
// malloc hands blocks this large back to the system as they are freed, or trims its heap, and
// the next document of the size faults every page in again.
static const size_t MAPPED_LEAST = (size_t)64 << 10;
static const size_t SMALL_PAGE = 4096;

// ---- parser ----------------------------------------------------------------------------------
// A tree lives in one block of memory that starts with its root node, plus further slabs of nodes
// and chunks of keys and item arrays, all released together. String values alone get their own
// heap block, since callers may replace a node's text with free() and a new copy.

struct chunk {
    chunk *next;
    size_t used;            // nodes in a node slab; bytes are not counted
    size_t cap;
    size_t mapped;          // bytes mapped for a large block; 0 for one from malloc
};

struct tree_mem {
    chunk *nodes;           // node slabs, newest first; the last is `first`
    chunk *bytes;           // key and item-array chunks, newest first
    chunk first;            // the slab inside this block; its node 0 is the root
};

static json_node *slab_nodes(tree_mem *t, chunk *c)
{
    return c == &t->first ? (json_node *)(t + 1) : (json_node *)(c + 1);
}

static tree_mem *tree_of(json_node *root) { return (tree_mem *)((char *)root - sizeof(tree_mem)); }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Mapped blocks of released trees, kept for the next document up to a total: mapping and
// clearing fresh pages costs more than reading the document. Any thread may parse.
enum { SPARE_BLOCKS = 32 };
static const size_t SPARE_MAX = (size_t)96 << 20;
static std::mutex spare_lock;
static chunk *spare[SPARE_BLOCKS];
static size_t spare_total;

static chunk *spare_take(size_t whole)
{
    std::lock_guard<std::mutex> hold(spare_lock);
    for (chunk *&c : spare)
        if (c && c->mapped == whole) {
            chunk *r = c;
            c = nullptr;
            spare_total -= whole;
            return r;
        }
    return nullptr;
}

// Every document takes its blocks smallest first, so small spares serve documents of any size
// and large ones only large documents: when the spares are full, larger ones go to make room.
static bool spare_keep(chunk *c)
{
    std::lock_guard<std::mutex> hold(spare_lock);
    for (;;) {
        chunk **room = nullptr, **largest = nullptr;
        for (chunk *&s : spare) {
            if (!s) room = room ? room : &s;
            else if (!largest || s->mapped > (*largest)->mapped) largest = &s;
        }
        if (room && spare_total + c->mapped <= SPARE_MAX) {
            *room = c;
            spare_total += c->mapped;
            return true;
        }
        if (!largest || (*largest)->mapped <= c->mapped) return false;
        spare_total -= (*largest)->mapped;
        munmap(*largest, (*largest)->mapped);
        *largest = nullptr;
    }
}
#endif

// A block of a large tree: filling fresh memory costs a page fault each 4 KiB, so blocks of a few
// MiB are mapped on their own, aligned for and advised to use the kernel's 2 MiB pages where it
// has them, and unmapped or kept as spares when the tree goes.
static chunk *block_alloc(size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= HUGE_PAGE) {
        size_t whole = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        if (chunk *c = spare_take(whole)) return c;
        void *m = mmap(nullptr, whole + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        // Only the aligned part is kept.
        uintptr_t at = ((uintptr_t)m + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
        size_t head = at - (uintptr_t)m;
        if (head) munmap(m, head);
        munmap((char *)at + whole, HUGE_PAGE - head);
        madvise((void *)at, whole, MADV_HUGEPAGE);   // advice only: the block works without it
        chunk *c = (chunk *)at;
        c->mapped = whole;
        return c;
    }
    if (size >= MAPPED_LEAST) {
        size_t whole = (size + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1);
        if (chunk *c = spare_take(whole)) return c;
        void *m = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        chunk *c = (chunk *)m;
        c->mapped = whole;
        return c;
    }
#endif
    chunk *c = (chunk *)malloc(size);
    if (c) c->mapped = 0;
    return c;
}

static void block_free(chunk *c)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (c->mapped) {
        if (!spare_keep(c)) munmap(c, c->mapped);
        return;
    }
#endif
    free(c);
}

// The next block's size: twice the last, within [least, CHUNK_MAX], and at least `need`.
static size_t grown(size_t last, size_t least, size_t need)
{
    size_t cap = last * 2 < least ? least : last * 2;
    if (cap > CHUNK_MAX) cap = CHUNK_MAX;
    return cap < need ? need : cap;
}

// Texts that json_set_text gave nodes of trees still alive, in all trees of all threads. While
// there are none, releasing a tree need not visit its nodes, which for a large document costs a
// pass over all of them. A tree is used by one thread at a time, so what it set is seen here.
static std::atomic<size_t> json_heap_texts;

static void release_tree(tree_mem *t)
{
    bool any_text = json_heap_texts.load(std::memory_order_relaxed) != 0;
    for (chunk *c = t->nodes; c;) {
        json_node *a = slab_nodes(t, c);
        for (size_t i = 0; any_text && i < c->used; i++)
            if (a[i].heap_text) {
                free(a[i].text);
                json_heap_texts.fetch_sub(1, std::memory_order_relaxed);
            }
        chunk *next = c->next;
        if (c != &t->first) block_free(c);
        c = next;
    }
    for (chunk *c = t->bytes; c;) {
        chunk *next = c->next;
        block_free(c);
        c = next;
    }
    free(t);
}

// The functions below take the position and return the one after what they read, or null once
// they have reported an error.
struct json_parser {
    const char *end;        // the text's terminating NUL
    char *err;
    size_t errlen;
    tree_mem *tree;
    chunk *slab;            // the slab nodes now come from
    json_node *node_next, *node_end;
    char *byte_next, *byte_end;
    // Members of the containers being read, innermost last; a container takes its own when it
    // closes, so its item array is allocated once at its final size.
    json_node **items;
    char **keys;
    size_t top, cap;
};

// Only the first error is kept; later ones come from unwinding and say less.
static const char *json_fail(json_parser *ps, const char *at, const char *msg)
{
    if (ps->err && ps->errlen && !ps->err[0])
        snprintf(ps->err, ps->errlen, "%s near '%.20s'", msg, at);
    return nullptr;
}

static bool is_space(char c) { return c == ' ' || (unsigned char)(c - '\t') <= '\r' - '\t'; }

// Runs of indentation go 16 bytes at a time; the NUL at the end stops the byte loop.
static const char *__attribute__((noinline)) skip_space_run(const char *s, const char *end)
{
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
    for (; end - s >= 16; s += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)s);
        __m128i ctl = _mm_sub_epi8(v, tab);   // tab to carriage return become 0 to 4
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(ctl, four), ctl);
        __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, blank), low);
        unsigned other = ~(unsigned)_mm_movemask_epi8(sp) & 0xFFFF;
        if (other) return s + __builtin_ctz(other);
    }
#endif
    while (is_space(*s)) s++;
    return s;
}

// Compact text has none, so the common case is one test.
static inline const char *json_skip_space(const char *s, const char *end)
{
    return is_space(*s) ? skip_space_run(s, end) : s;
}

// The first quote mark or backslash in [s, end), or end.
static inline const char *find_quote_or_backslash(const char *s, const char *end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; end - s >= 16; s += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)s);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        unsigned m = (unsigned)_mm_movemask_epi8(hit);
        if (m) return s + __builtin_ctz(m);
    }
#endif
    while (s < end && *s != '"' && *s != '\\') s++;
    return s;
}

static bool __attribute__((noinline)) new_slab(json_parser *ps)
{
    size_t cap = grown(ps->slab->cap * sizeof(json_node), CHUNK_BYTES, 0) / sizeof(json_node);
    chunk *c = block_alloc(sizeof(chunk) + cap * sizeof(json_node));
    if (!c) return false;
    ps->slab->used = ps->slab->cap;
    c->next = ps->tree->nodes;
    c->used = 0;
    c->cap = cap;
    ps->tree->nodes = c;
    ps->slab = c;
    ps->node_next = slab_nodes(ps->tree, c);
    ps->node_end = ps->node_next + cap;
    return true;
}

// A zero-filled node, or null when memory ran out.
static inline json_node *new_node(json_parser *ps, int32_t kind)
{
    if (ps->node_next == ps->node_end && !new_slab(ps)) return nullptr;
    json_node *n = ps->node_next++;
    *n = json_node{};
    n->kind = kind;
    return n;
}

static bool __attribute__((noinline)) new_byte_chunk(json_parser *ps, size_t size)
{
    // small documents need little
    size_t cap = ps->tree->bytes ? grown(ps->tree->bytes->cap, CHUNK_BYTES, size) : size < 1024 ? 1024 : size;
    chunk *c = block_alloc(sizeof(chunk) + cap);
    if (!c) return false;
    c->next = ps->tree->bytes;
    c->used = 0;
    c->cap = cap;
    ps->tree->bytes = c;
    ps->byte_next = (char *)(c + 1);
    ps->byte_end = ps->byte_next + cap;
    return true;
}

// Bytes for keys and item arrays, 8-aligned.
static inline void *take_bytes(json_parser *ps, size_t size)
{
    size = (size + 7) & ~(size_t)7;
    if ((size_t)(ps->byte_end - ps->byte_next) < size && !new_byte_chunk(ps, size)) return nullptr;
    void *r = ps->byte_next;
    ps->byte_next += size;
    return r;
}

static bool __attribute__((noinline)) grow_members(json_parser *ps)
{
    size_t want = ps->cap * 2;
    json_node **items = (json_node **)malloc(want * sizeof *items);
    char **keys = (char **)malloc(want * sizeof *keys);
    if (!items || !keys) {
        free(items);
        free(keys);
        return false;
    }
    memcpy(items, ps->items, ps->top * sizeof *items);
    memcpy(keys, ps->keys, ps->top * sizeof *keys);
    if (ps->cap > INLINE_MEMBERS) {
        free(ps->items);
        free(ps->keys);
    }
    ps->items = items;
    ps->keys = keys;
    ps->cap = want;
    return true;
}

static inline bool push_member(json_parser *ps, json_node *item, char *key)
{
    if (ps->top == ps->cap && !grow_members(ps)) return false;
    ps->items[ps->top] = item;
    ps->keys[ps->top] = key;
    ps->top++;
    return true;
}

// Four hex digits at s, or -1.
static long hex4(const char *s)
{
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int d = ascii_hex_digit(s[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Surrogates go out as their own 3-byte forms; the writer replaces them when the text is written.
static char *put_utf8(char *o, long cp)
{
    if (cp < 0x80) {
        *o++ = (char)cp;
    } else if (cp < 0x800) {
        *o++ = (char)(0xC0 | (cp >> 6));
        *o++ = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = (char)(0xE0 | (cp >> 12));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (char)(0x80 | (cp & 0x3F));
    } else {
        *o++ = (char)(0xF0 | (cp >> 18));
        *o++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (char)(0x80 | (cp & 0x3F));
    }
    return o;
}

// Decodes one escape after its backslash at *s; moves *s past it.
static bool decode_escape(const char **s, char **o)
{
    char e = (*s)[1];
    *s += 2;
    switch (e) {
    case 'b': *(*o)++ = '\b'; return true;
    case 'f': *(*o)++ = '\f'; return true;
    case 'n': *(*o)++ = '\n'; return true;
    case 'r': *(*o)++ = '\r'; return true;
    case 't': *(*o)++ = '\t'; return true;
    case 'u': break;
    default: *(*o)++ = e; return true;
    }
    long cp = hex4(*s);
    if (cp < 0) return false;
    *s += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && (*s)[0] == '\\' && (*s)[1] == 'u') {
        long low = hex4(*s + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + (cp - 0xD800) * 1024 + (low - 0xDC00);
            *s += 6;
        }
    }
    *o = put_utf8(*o, cp);
    return true;
}

// Decodes [s, q) into out, which has room for q - s bytes and a NUL: output never runs ahead of
// input, so a 16-byte store while 16 bytes of input are left stays inside it. Returns null, or
// on a bad \u escape the position of its backslash.
static const char *decode_string(const char *s, const char *q, char *out)
{
    char *o = out;
    while (s < q) {
        if (*s == '\\') {
            if (!decode_escape(&s, &o)) return s - 2;
            continue;
        }
#if defined(__SSE2__)
        if (q - s >= 16) {
            __m128i v = _mm_loadu_si128((const __m128i *)s);
            _mm_storeu_si128((__m128i *)o, v);
            unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
            size_t run = m ? (size_t)__builtin_ctz(m) : 16;
            s += run;
            o += run;
            continue;
        }
#endif
        *o++ = *s++;
    }
    *o = 0;
    return nullptr;
}

// p is on the opening quote mark. Keys and values go into the tree's chunks; decoding never makes
// a text longer, so the scanned length is enough.
static const char *parse_string_text(json_parser *ps, const char *p, char **text)
{
    const char *start = p + 1, *q = start;
    bool escaped = false;
    for (;;) {
        q = find_quote_or_backslash(q, ps->end);
        if (q == ps->end) return json_fail(ps, p, "unterminated string");
        if (*q == '"') break;
        escaped = true;
        q += q + 1 < ps->end ? 2 : 1;
    }
    size_t len = (size_t)(q - start);
    char *out = (char *)take_bytes(ps, len + 1);
    if (!out) return json_fail(ps, p, "out of memory");
    if (escaped) {
        const char *bad = decode_string(start, q, out);
        if (bad) return json_fail(ps, bad, "bad \\u escape");
#if defined(__SSE2__)
    } else if (len < 16 && ps->end - start >= 16 && ps->byte_end - out >= 16) {
        // A short text goes as one vector; the bytes past it are the chunk's unused room.
        _mm_storeu_si128((__m128i *)out, _mm_loadu_si128((const __m128i *)start));
        out[len] = 0;
#endif
    } else {
        memcpy(out, start, len);
        out[len] = 0;
    }
    *text = out;
    return q + 1;
}

// Eight digits at s as a number, or -1 when any of the eight bytes is not a digit.
static inline int64_t eight_digits(const char *s)
{
    uint64_t x;
    memcpy(&x, s, 8);
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull, zeros = 0x3030303030303030ull;
    if ((x & high) != zeros || ((x + 0x0606060606060606ull) & high) != zeros) return -1;
    x -= zeros;
    x = x * 10 + (x >> 8);                                    // pairs of digits in every other byte
    x = ((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
         ((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >> 32;
    return (int64_t)x;
}

// Digits at *s added to *w; returns how many there were. The NUL at the end stops the byte loop.
static inline long take_digits(const char **s, const char *end, uint64_t *w)
{
    const char *t = *s;
    for (int64_t v; end - t >= 8 && (v = eight_digits(t)) >= 0; t += 8)
        *w = *w * 100000000 + (uint64_t)v;
    for (; ascii_is_digit(*t); t++) *w = *w * 10 + (uint64_t)(*t - '0');
    long n = t - *s;
    *s = t;
    return n;
}

// Plain decimals of at most 19 digits whose value fits in a double's 53 bits and whose power of
// ten is exact (up to 1e22) give the correctly rounded value with one multiplication or
// division: the same double strtod gives. Anything else (hexadecimal, inf, nan, long or far-out
// numbers) returns false and goes to strtod.
static inline bool quick_number(const char *s, const char *end, double *out, const char **stop)
{
    static const double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return false;
    uint64_t w = 0;
    long digits = take_digits(&s, end, &w), scale = 0;
    if (*s == '.') {
        s++;
        scale = -take_digits(&s, end, &w);
        digits -= scale;
    }
    if (digits == 0 || digits > 19) return false;
    if (*s == 'e' || *s == 'E') {
        const char *t = s + 1;
        bool below = *t == '-';
        if (*t == '-' || *t == '+') t++;
        if (ascii_is_digit(*t)) {
            long x = 0;
            for (; ascii_is_digit(*t); t++)
                if (x < 100000) x = x * 10 + (*t - '0');
            scale += below ? -x : x;
            s = t;
        }
    }
    double v;
    if (w == 0) v = 0;
    else if (w > ((uint64_t)1 << 53)) return false;
    else if (scale >= 0 && scale <= 22) v = (double)w * POW10[scale];
    else if (scale < 0 && scale >= -22) v = (double)w / POW10[-scale];
    else return false;
    *out = negative ? -v : v;
    *stop = s;
    return true;
}

static const char *parse_value(json_parser *ps, const char *p, int depth, json_node **out);

// On failure whatever was read stays in the tree's memory, which the caller releases.
static const char *parse_container(json_parser *ps, const char *p, int depth, json_node **out)
{
    bool object = *p == '{';
    char close = object ? '}' : ']';
    json_node *n = new_node(ps, object ? JSON_OBJECT : JSON_ARRAY);
    if (!n) return json_fail(ps, p, "out of memory");
    *out = n;
    p = json_skip_space(p + 1, ps->end);
    if (*p == close) return p + 1;
    size_t base = ps->top;
    for (;;) {
        char *key = nullptr;
        if (object) {
            p = json_skip_space(p, ps->end);
            if (*p != '"') return json_fail(ps, p, "expected member name");
            if (!(p = parse_string_text(ps, p, &key))) return nullptr;
            p = json_skip_space(p, ps->end);
            if (*p != ':') return json_fail(ps, p, "expected ':'");
            p++;
        }
        json_node *v;
        if (!(p = parse_value(ps, p, depth + 1, &v))) return nullptr;
        if (!push_member(ps, v, key)) return json_fail(ps, p, "out of memory");
        p = json_skip_space(p, ps->end);
        if (*p == close) break;
        if (*p != ',') return json_fail(ps, p, object ? "expected ',' or '}'" : "expected ',' or ']'");
        p++;
    }
    size_t count = ps->top - base;
    json_node **items = (json_node **)take_bytes(ps, count * sizeof *items);
    char **keys = object ? (char **)take_bytes(ps, count * sizeof *keys) : nullptr;
    if (!items || (object && !keys)) return json_fail(ps, p, "out of memory");
    for (size_t i = 0; i < count; i++) items[i] = ps->items[base + i];
    if (object)
        for (size_t i = 0; i < count; i++) keys[i] = ps->keys[base + i];
    n->items = items;
    n->keys = keys;
    n->count = count;
    ps->top = base;
    return p + 1;
}

// true, false or null: the first four letters compared at once, then the last.
static const char *parse_word(json_parser *ps, const char *p, const char *word, size_t len, int32_t kind,
                              json_node **out)
{
    uint32_t have = 0, want;
    memcpy(&want, word, 4);
    if ((size_t)(ps->end - p) >= len) memcpy(&have, p, 4);
    if ((size_t)(ps->end - p) < len || have != want || p[len - 1] != word[len - 1])
        return json_fail(ps, p, "unexpected token");
    json_node *n = new_node(ps, kind);
    if (!n) return json_fail(ps, p, "out of memory");
    n->flag = word[0] == 't';
    *out = n;
    return p + len;
}

static const char *parse_number(json_parser *ps, const char *p, json_node **out)
{
    double v;
    const char *after;
    if (!quick_number(p, ps->end, &v, &after)) {
        char *e;
        v = strtod(p, &e);
        if (e == p) return json_fail(ps, p, "unexpected token");
        after = e;
    }
    json_node *n = new_node(ps, JSON_NUMBER);
    if (!n) return json_fail(ps, p, "out of memory");
    n->number = v;
    *out = n;
    return after;
}

static const char *parse_value(json_parser *ps, const char *p, int depth, json_node **out)
{
    if (depth > JSON_MAX_DEPTH) return json_fail(ps, p, "nesting too deep");
    p = json_skip_space(p, ps->end);
    switch (*p) {
    case '"': {
        char *text;
        const char *after = parse_string_text(ps, p, &text);
        if (!after) return nullptr;
        json_node *n = new_node(ps, JSON_STRING);
        if (!n) return json_fail(ps, after, "out of memory");
        n->text = text;
        *out = n;
        return after;
    }
    case '[':
    case '{': return parse_container(ps, p, depth, out);
    case 't': return parse_word(ps, p, "true", 4, JSON_BOOL, out);
    case 'f': return parse_word(ps, p, "false", 5, JSON_BOOL, out);
    case 'n': return parse_word(ps, p, "null", 4, JSON_NULL, out);
    default: return parse_number(ps, p, out);
    }
}

json_node *json_parse(const char *text, char *err, size_t errlen)
{
    if (err && errlen) err[0] = 0;
    if (!text) text = "";
    size_t len = strlen(text);
    json_node *inline_items[INLINE_MEMBERS];
    char *inline_keys[INLINE_MEMBERS];
    json_parser ps = {};
    ps.end = text + len;
    ps.err = err;
    ps.errlen = errlen;
    ps.items = inline_items;
    ps.keys = inline_keys;
    ps.cap = INLINE_MEMBERS;

    // The first slab holds about one node per 16 bytes of text, within limits.
    size_t first = len / 16 + 8;
    if (first > CHUNK_BYTES / sizeof(json_node)) first = CHUNK_BYTES / sizeof(json_node);
    tree_mem *t = (tree_mem *)malloc(sizeof(tree_mem) + first * sizeof(json_node));
    if (!t) {
        json_fail(&ps, text, "out of memory");
        return nullptr;
    }
    t->nodes = &t->first;
    t->bytes = nullptr;
    t->first = {nullptr, 0, first, 0};
    ps.tree = t;
    ps.slab = &t->first;
    ps.node_next = (json_node *)(t + 1);
    ps.node_end = ps.node_next + first;

    json_node *root = nullptr;
    const char *p = parse_value(&ps, text, 0, &root);
    if (p) {
        p = json_skip_space(p, ps.end);
        if (*p) p = json_fail(&ps, p, "trailing characters");
    }
    ps.slab->used = (size_t)(ps.node_next - slab_nodes(t, ps.slab));
    if (ps.cap > INLINE_MEMBERS) {
        free(ps.items);
        free(ps.keys);
    }
    if (!p) {
        release_tree(t);
        return nullptr;
    }
    root->owns_tree = true;   // the first node made, so it sits right after the header
    return root;
}

// Nodes other than a root go with the tree they belong to.
void json_free(json_node *n)
{
    if (n && n->owns_tree) release_tree(tree_of(n));
}

// ---- getters ---------------------------------------------------------------------------------

static json_node *mark_leaf(json_node *n)
{
    if (n && n->kind <= JSON_STRING) n->was_read = true;
    return n;
}

json_node *json_get(json_node *n, const char *key)
{
    if (!n || n->kind != JSON_OBJECT || !key) return nullptr;
    for (size_t i = 0; i < n->count; i++)
        if (!strcmp(n->keys[i], key)) return mark_leaf(n->items[i]);
    return nullptr;
}

json_node *json_at(json_node *n, size_t index)
{
    if (!n || n->kind != JSON_ARRAY || index >= n->count) return nullptr;
    return mark_leaf(n->items[index]);
}

json_node *json_path(json_node *n, const char *path)
{
    const char *p = path ? path : "";
    while (n && *p) {
        const char *dot = strchr(p, '.');
        size_t len = dot ? (size_t)(dot - p) : strlen(p);
        if (len > 63) return nullptr;
        char part[64];
        memcpy(part, p, len);
        part[len] = 0;
        p += len + (dot ? 1 : 0);
        if (n->kind == JSON_ARRAY && part[0] >= '0' && part[0] <= '9')
            n = json_at(n, (size_t)strtoull(part, nullptr, 10));
        else
            n = json_get(n, part);
    }
    return n;
}

double json_num(json_node *n, double def)
{
    if (!n || n->kind != JSON_NUMBER) return def;
    n->was_read = true;
    return n->number;
}

double json_path_num(json_node *n, const char *path, double def) { return json_num(json_path(n, path), def); }

const char *json_str(json_node *n, const char *def)
{
    if (!n || n->kind != JSON_STRING) return def;
    n->was_read = true;
    return n->text;
}

bool json_flag(json_node *n, bool def)
{
    if (!n || (n->kind != JSON_BOOL && n->kind != JSON_NUMBER)) return def;
    n->was_read = true;
    return n->kind == JSON_BOOL ? n->flag : n->number != 0;
}

bool json_set_text(json_node *n, const char *value)
{
    char *copy = strdup(value);
    if (!copy) return false;
    if (n->heap_text) free(n->text);
    else json_heap_texts.fetch_add(1, std::memory_order_relaxed);
    n->text = copy;
    n->heap_text = true;
    n->kind = JSON_STRING;
    return true;
}

// ---- builder ---------------------------------------------------------------------------------

const char *jb_put(jb_buf *b, const void *bytes, size_t len)
{
    if (b->cap < b->len + len + 1) {
        size_t want = 2 * (b->len + len + 1);
        if (want < 1024) want = 1024;
        char *t = (char *)realloc(b->text, want);
        if (!t) {
            fputs("kr5sim: out of memory building a JSON text\n", stderr);
            abort();
        }
        b->text = t;
        b->cap = want;
    }
    if (len) memcpy(b->text + b->len, bytes, len);
    b->len += len;
    b->text[b->len] = 0;
    return b->text;
}

void jb_puts(jb_buf *b, const char *text)
{
    jb_put(b, text, strlen(text));
}

// Glibc's vsnprintf takes positional arguments ("%2$s") as translated formats need.
void jb_putf(jb_buf *b, const char *fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n < (int)sizeof small) {
        jb_put(b, small, (size_t)n);
        return;
    }
    char *big = (char *)malloc((size_t)n + 1);
    if (!big) return;
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    jb_put(b, big, (size_t)n);
    free(big);
}

static bool cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 sequence at s (at most avail bytes), or 0.
static size_t utf8_len(const unsigned char *s, size_t avail)
{
    unsigned char c = s[0];
    unsigned char lo = 0x80, hi = 0xBF;
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return 0;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (avail < n || s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < n; i++)
        if (!cont(s[i])) return 0;
    return n;
}

static const char *escape_for(unsigned char c, char *tmp)
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: snprintf(tmp, 8, "\\u%04x", c); return tmp;
    }
}

void jb_strn(jb_buf *b, const void *bytes, size_t len)
{
    const unsigned char *s = (const unsigned char *)bytes;
    size_t run = 0, i = 0;
    jb_put(b, "\"", 1);
    while (i < len) {
        unsigned char c = s[i];
        if (c >= 0x80) {
            size_t n = utf8_len(s + i, len - i);
            if (n) {
                i += n;
                continue;
            }
        } else if (c >= 0x20 && c != '"' && c != '\\') {
            i++;
            continue;
        }
        jb_put(b, s + run, i - run);
        char tmp[8];
        if (c >= 0x80) jb_put(b, "\xEF\xBF\xBD", 3);
        else jb_puts(b, escape_for(c, tmp));
        run = ++i;
    }
    jb_put(b, s + run, i - run);
    jb_put(b, "\"", 1);
}

void jb_str(jb_buf *b, const char *text)
{
    if (!text) text = "";
    jb_strn(b, text, strlen(text));
}

// "%.0f" for whole numbers, else "%.10g": to_chars writes exactly what printf would, without its
// format parsing, which dominated writing large profiles and results.
void jb_num(jb_buf *b, double x)
{
    if (!std::isfinite(x)) {
        jb_puts(b, "null");
        return;
    }
    char text[64];
    std::to_chars_result r = x == std::trunc(x) && std::fabs(x) < 1e15
                                 ? std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, 0)
                                 : std::to_chars(text, text + sizeof text, x, std::chars_format::general, 10);
    if (r.ec == std::errc()) jb_put(b, text, (size_t)(r.ptr - text));
    else jb_putf(b, "%.10g", x);
}

void jb_json(jb_buf *b, const json_node *n)
{
    if (!n || n->kind == JSON_NULL) {
        jb_puts(b, "null");
        return;
    }
    switch (n->kind) {
    case JSON_BOOL: jb_puts(b, n->flag ? "true" : "false"); return;
    case JSON_NUMBER: jb_num(b, n->number); return;
    case JSON_STRING: jb_str(b, n->text); return;
    case JSON_ARRAY:
    case JSON_OBJECT: break;
    default: jb_puts(b, "null"); return;
    }
    bool object = n->kind == JSON_OBJECT;
    jb_puts(b, object ? "{" : "[");
    for (size_t i = 0; i < n->count; i++) {
        if (i) jb_puts(b, ",");
        if (object) {
            jb_str(b, n->keys ? n->keys[i] : nullptr);
            jb_puts(b, ":");
        }
        jb_json(b, n->items[i]);
    }
    jb_puts(b, object ? "}" : "]");
}

void jb_base64(jb_buf *b, const void *bytes, size_t len)
{
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *s = (const unsigned char *)bytes;
    for (size_t i = 0; i < len; i += 3) {
        size_t left = len - i;
        uint32_t v = (uint32_t)s[i] << 16;
        if (left > 1) v |= (uint32_t)s[i + 1] << 8;
        if (left > 2) v |= s[i + 2];
        char out[4] = {A[v >> 18], A[(v >> 12) & 63], left > 1 ? A[(v >> 6) & 63] : '=',
                       left > 2 ? A[v & 63] : '='};
        jb_put(b, out, 4);
    }
}

char *jb_take(jb_buf *b)
{
    char *t = b->text;
    if (!t) t = (char *)calloc(1, 1);
    b->text = nullptr;
    b->len = b->cap = 0;
    return t;
}

void jb_free(jb_buf *b)
{
    free(b->text);
    b->text = nullptr;
    b->len = b->cap = 0;
}

void json_fput_str(FILE *f, const char *text)
{
    if (!text) {
        fputs("null", f);
        return;
    }
    jb_buf b = {};
    jb_str(&b, text);
    fputs(b.text, f);
    jb_free(&b);
}
