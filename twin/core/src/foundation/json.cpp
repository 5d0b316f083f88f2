// JSON reader and writer. The reader is a recursive-descent parser, lenient about numbers (what
// strtod takes) and strict about structure; it reports the first error with an excerpt of the
// text and limits nesting. The writer appends to a growable buffer; strings come out as valid
// UTF-8 whatever bytes went in.
#include "foundation/json.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

static const int MAX_DEPTH = 64;

// ---- parser ----------------------------------------------------------------------------------

struct parser {
    const char *p;
    char *err;
    size_t errlen;
};

// Only the first error is kept; later ones come from unwinding and say less.
static json_node *fail(parser *ps, const char *msg)
{
    if (ps->err && ps->errlen && !ps->err[0])
        snprintf(ps->err, ps->errlen, "%s near '%.20s'", msg, ps->p);
    return nullptr;
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void skip_space(parser *ps)
{
    while (is_space(*ps->p)) ps->p++;
}

static json_node *new_node(parser *ps, int32_t kind)
{
    json_node *n = (json_node *)calloc(1, sizeof *n);
    if (!n) return fail(ps, "out of memory");
    n->kind = kind;
    return n;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at s, or -1.
static long hex4(const char *s)
{
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_digit(s[i]);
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

// The position is on the opening quote mark; returns the decoded text (heap) or null.
static char *parse_string_text(parser *ps)
{
    const char *start = ps->p + 1, *q = start;
    while (*q && *q != '"') {
        if (*q == '\\' && q[1]) q += 2;
        else if (*q == '\\') q++;
        else q++;
    }
    if (!*q) return (char *)fail(ps, "unterminated string");
    char *out = (char *)malloc((size_t)(q - start) * 2 + 4);
    if (!out) return (char *)fail(ps, "out of memory");
    char *o = out;
    for (const char *s = start; s < q;) {
        if (*s != '\\') {
            *o++ = *s++;
        } else if (!decode_escape(&s, &o)) {
            free(out);
            ps->p = s - 2;
            return (char *)fail(ps, "bad \\u escape");
        }
    }
    *o = 0;
    ps->p = q + 1;
    return out;
}

static json_node *parse_value(parser *ps, int depth);

// Items and keys start with room for 8 and double; the capacity lives with the caller.
static bool append_member(json_node *n, size_t *cap, json_node *item, char *key)
{
    if (n->count == *cap) {
        size_t want = *cap ? *cap * 2 : 8;
        json_node **items = (json_node **)realloc(n->items, want * sizeof *items);
        if (!items) return false;
        n->items = items;
        if (n->kind == JSON_OBJECT) {
            char **keys = (char **)realloc(n->keys, want * sizeof *keys);
            if (!keys) return false;
            n->keys = keys;
        }
        *cap = want;
    }
    n->items[n->count] = item;
    if (n->keys) n->keys[n->count] = key;
    n->count++;
    return true;
}

static char *parse_member_name(parser *ps)
{
    skip_space(ps);
    if (*ps->p != '"') return (char *)fail(ps, "expected member name");
    char *key = parse_string_text(ps);
    if (!key) return nullptr;
    skip_space(ps);
    if (*ps->p != ':') {
        free(key);
        return (char *)fail(ps, "expected ':'");
    }
    ps->p++;
    return key;
}

static json_node *parse_container(parser *ps, int depth)
{
    bool object = *ps->p == '{';
    char close = object ? '}' : ']';
    json_node *n = new_node(ps, object ? JSON_OBJECT : JSON_ARRAY);
    if (!n) return nullptr;
    ps->p++;
    skip_space(ps);
    if (*ps->p == close) {
        ps->p++;
        return n;
    }
    size_t cap = 0;
    for (;;) {
        char *key = nullptr;
        if (object && !(key = parse_member_name(ps))) break;
        json_node *v = parse_value(ps, depth + 1);
        if (!v) {
            free(key);
            break;
        }
        if (!append_member(n, &cap, v, key)) {
            json_free(v);
            free(key);
            fail(ps, "out of memory");
            break;
        }
        skip_space(ps);
        if (*ps->p == close) {
            ps->p++;
            return n;
        }
        if (*ps->p != ',') {
            fail(ps, object ? "expected ',' or '}'" : "expected ',' or ']'");
            break;
        }
        ps->p++;
    }
    json_free(n);
    return nullptr;
}

static json_node *parse_word(parser *ps, const char *word, int32_t kind, bool flag)
{
    size_t len = strlen(word);
    if (strncmp(ps->p, word, len) != 0) return fail(ps, "unexpected token");
    json_node *n = new_node(ps, kind);
    if (!n) return nullptr;
    n->flag = flag;
    ps->p += len;
    return n;
}

static json_node *parse_number(parser *ps)
{
    char *end;
    double v = strtod(ps->p, &end);
    if (end == ps->p) return fail(ps, "unexpected token");
    json_node *n = new_node(ps, JSON_NUMBER);
    if (!n) return nullptr;
    n->number = v;
    ps->p = end;
    return n;
}

static json_node *parse_value(parser *ps, int depth)
{
    if (depth > MAX_DEPTH) return fail(ps, "nesting too deep");
    skip_space(ps);
    switch (*ps->p) {
    case '"': {
        char *text = parse_string_text(ps);
        if (!text) return nullptr;
        json_node *n = new_node(ps, JSON_STRING);
        if (n) n->text = text;
        else free(text);
        return n;
    }
    case '[':
    case '{': return parse_container(ps, depth);
    case 't': return parse_word(ps, "true", JSON_BOOL, true);
    case 'f': return parse_word(ps, "false", JSON_BOOL, false);
    case 'n': return parse_word(ps, "null", JSON_NULL, false);
    default: return parse_number(ps);
    }
}

json_node *json_parse(const char *text, char *err, size_t errlen)
{
    if (err && errlen) err[0] = 0;
    parser ps = {text ? text : "", err, errlen};
    json_node *root = parse_value(&ps, 0);
    if (!root) return nullptr;
    skip_space(&ps);
    if (*ps.p) {
        json_free(root);
        return fail(&ps, "trailing characters");
    }
    return root;
}

json_node *json_load(const char *path, char *err, size_t errlen)
{
    if (err && errlen) err[0] = 0;
    FILE *f = fopen(path, "rb");
    long size = -1;
    if (f && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        if (f) fclose(f);
        if (err && errlen) snprintf(err, errlen, "cannot open %s", path);
        return nullptr;
    }
    char *text = (char *)malloc((size_t)size + 1);
    if (!text) {
        fclose(f);
        if (err && errlen) snprintf(err, errlen, "out of memory reading %s", path);
        return nullptr;
    }
    size_t got = fread(text, 1, (size_t)size, f);
    fclose(f);
    text[got] = 0;
    json_node *root = json_parse(text, err, errlen);
    free(text);
    return root;
}

void json_free(json_node *n)
{
    if (!n) return;
    for (size_t i = 0; i < n->count; i++) {
        json_free(n->items[i]);
        if (n->keys) free(n->keys[i]);
    }
    free(n->items);
    free(n->keys);
    free(n->text);
    free(n);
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

const char *json_str(json_node *n, const char *def)
{
    if (!n || n->kind != JSON_STRING) return def;
    n->was_read = true;
    return n->text;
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

void jb_num(jb_buf *b, double x)
{
    if (!std::isfinite(x)) jb_puts(b, "null");
    else if (x == std::trunc(x) && std::fabs(x) < 1e15) jb_putf(b, "%.0f", x);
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
