// XML reader: one pass with a cursor and a line counter over markup only; the tree is built as it
// goes, so a failure frees what was built. Every allocation goes through realloc.
#include "cam/cam_xml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/ascii.h"

// 64 MiB, the limit named in the size message.
static const size_t xr_max_bytes = 67108864;
static const int xr_max_elements = 1000000;
static const int xr_max_depth = 256;

struct xr_state_t {
    const char *p;
    int line;
    cam_xml_t *root;
    cam_xml_t *cur;   // innermost open element, null at the top level
    int depth;        // open elements
    // Elements started, checked against the limit before each allocation.
    int count;
    // Set when the top-level element closes, and any later element is then an error.
    bool root_closed;
    char why[160];
};

static bool xr_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static bool xr_name_char(char c)
{
    // Every other byte counts as a name byte, bytes of UTF-8 included.
    return c != 0 && !xr_space(c) && !strchr("\"'/<=>", c);
}

// Moves the cursor to `to`, counting the line feeds passed.
static void xr_move(xr_state_t *st, const char *to)
{
    // Counts the line feeds in [p, to). to must not be before p.
    for (const char *q = st->p; (q = (const char *)memchr(q, '\n', (size_t)(to - q))) != nullptr; q++) st->line++;
    st->p = to;
}

static void xr_skip_space(xr_state_t *st)
{
    const char *q = st->p;
    while (xr_space(*q)) q++;
    xr_move(st, q);
}

static int xr_fail(xr_state_t *st, const char *why)
{
    snprintf(st->why, sizeof st->why, "%s", why);
    return 0;
}

// Skips from `open` (already matched at the cursor) through the next `close`.
static int xr_skip_through(xr_state_t *st, size_t open, const char *close, const char *why)
{
    // The close is searched only after the opening bytes, so "<!-->" does not count as closed.
    const char *end = strstr(st->p + open, close);
    if (!end) return xr_fail(st, why);
    xr_move(st, end + strlen(close));
    return 1;
}

// A declaration: to the first '>' outside square brackets.
static int xr_skip_declaration(xr_state_t *st)
{
    // The bracket level lets '>' inside an internal subset such as <!DOCTYPE x [ ... ]> pass.
    int level = 0;
    const char *q = st->p + 2;
    for (; *q; q++) {
        if (*q == '[') level++;
        else if (*q == ']' && level > 0) level--;
        else if (*q == '>' && level == 0) break;
    }
    if (!*q) return xr_fail(st, "a declaration is not closed");
    xr_move(st, q + 1);
    return 1;
}

static char *xr_strndup(const char *s, size_t n)
{
    char *d = (char *)realloc(nullptr, n + 1);
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = 0;
    return d;
}

static size_t xr_utf8(uint32_t cp, char *out)
{
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// The entity body between '&' and ';' (n bytes) as bytes in out; 0 when it is not one we decode.
static size_t xr_entity(const char *s, size_t n, char *out)
{
    static const char *const named[5][2] = {{"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}};
    for (const auto &e : named) {
        if (strlen(e[0]) == n && memcmp(s, e[0], n) == 0) {
            out[0] = e[1][0];
            return 1;
        }
    }
    // Numeric forms are &#NNN; and &#xHH;. A body with no digits, or with any other character, is
    // kept literally.
    if (n < 2 || s[0] != '#') return 0;
    bool hex = s[1] == 'x' || s[1] == 'X';
    size_t i = hex ? 2 : 1;
    if (i == n) return 0;
    uint64_t cp = 0;
    for (; i < n; i++) {
        int d = hex ? ascii_hex_digit(s[i]) : ascii_is_digit(s[i]) ? s[i] - '0' : -1;
        if (d < 0) return 0;
        cp = cp * (hex ? 16 : 10) + (uint64_t)d;
    }
    // Code point 0 and values past U+10FFFF are left undecoded. The body holds at most 11 bytes,
    // so cp cannot overflow 64 bits.
    if (cp < 1 || cp > 0x10FFFF) return 0;
    return xr_utf8((uint32_t)cp, out);
}

// The value s[0 .. n) with entities decoded, as a heap string.
static char *xr_decode(const char *s, size_t n)
{
    char *d = (char *)realloc(nullptr, n + 1);   // decoding never lengthens
    if (!d) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (s[i] == '&') {
            // ';' is looked for only within the next 12 bytes. Without one, or with an unknown
            // entity, '&' is copied as it is.
            const char *semi = (const char *)memchr(s + i + 1, ';', n - i - 1 < 12 ? n - i - 1 : 12);
            char bytes[4];
            size_t k = semi ? xr_entity(s + i + 1, (size_t)(semi - s - i - 1), bytes) : 0;
            if (k > 0) {
                memcpy(d + o, bytes, k);
                o += k;
                i = (size_t)(semi - s) + 1;
                continue;
            }
        }
        d[o++] = s[i++];
    }
    d[o] = 0;
    return d;
}

static int xr_add_kid(cam_xml_t *parent, cam_xml_t *kid)
{
    if (parent->nkids == parent->capkids) {
        // The kids array starts at 4 and doubles.
        int cap = parent->capkids ? parent->capkids * 2 : 4;
        void *k = realloc(parent->kids, sizeof(cam_xml_t *) * (size_t)cap);
        if (!k) return 0;
        parent->kids = (cam_xml_t **)k;
        parent->capkids = cap;
    }
    parent->kids[parent->nkids++] = kid;
    kid->parent = parent;
    return 1;
}

static int xr_add_attr(cam_xml_t *e, char *name, char *value)
{
    // Room for 2, then doubling: the array is full exactly when the count is a power of two.
    int n = e->nattr;
    if (n == 0 || (n >= 2 && (n & (n - 1)) == 0)) {
        // For example, at n = 2 the array grows to 4, and at n = 3 it has room, so there is no
        // realloc.
        void *a = realloc(e->attr, sizeof(char *[2]) * (size_t)(n ? 2 * n : 2));
        if (!a) return 0;
        e->attr = (char *(*)[2])a;
    }
    e->attr[e->nattr][0] = name;
    e->attr[e->nattr][1] = value;
    e->nattr++;
    return 1;
}

// One attribute at the cursor of element e.
static int xr_attribute(xr_state_t *st, cam_xml_t *e)
{
    // The name runs to the first byte that is not a name byte. Then come optional spaces, '=',
    // optional spaces and an opening quote.
    const char *q = st->p;
    while (xr_name_char(*q)) q++;
    const char *name = st->p;
    size_t nname = (size_t)(q - name);
    xr_move(st, q);
    xr_skip_space(st);
    if (nname == 0 || *st->p != '=') {
        snprintf(st->why, sizeof st->why, "an attribute of <%.40s> without '=\"value\"'", e->name);
        return 0;
    }
    xr_move(st, st->p + 1);
    xr_skip_space(st);
    char quote = *st->p;
    if (quote != '"' && quote != '\'') {
        snprintf(st->why, sizeof st->why, "an attribute value of <%.40s> without quotes", e->name);
        return 0;
    }
    // The value runs to the next matching quote. Nothing inside it is checked except entities.
    const char *end = strchr(st->p + 1, quote);
    if (!end) return xr_fail(st, "an attribute value is not closed");
    char *n = xr_strndup(name, nname);
    char *v = n ? xr_decode(st->p + 1, (size_t)(end - st->p - 1)) : nullptr;
    // On failure both strings are freed, and the element keeps only its earlier attributes.
    if (!v || !xr_add_attr(e, n, v)) {
        free(n);
        free(v);
        return xr_fail(st, "out of memory");
    }
    xr_move(st, end + 1);
    return 1;
}

static int xr_start_tag(xr_state_t *st)
{
    const char *q = st->p + 1;
    while (xr_name_char(*q)) q++;
    // A '<' followed by a space, '>' or another non-name byte.
    if (q == st->p + 1) return xr_fail(st, "a '<' that starts no element");
    if (++st->count > xr_max_elements) return xr_fail(st, "more than a million elements");
    cam_xml_t *e = (cam_xml_t *)realloc(nullptr, sizeof(cam_xml_t));
    if (!e) return xr_fail(st, "out of memory");
    memset(e, 0, sizeof *e);
    e->line = st->line;
    e->name = xr_strndup(st->p + 1, (size_t)(q - st->p - 1));
    // The element joins the open element, or else becomes the root. Once attached it belongs to
    // the tree, so a later failure is freed by cam_xml_free.
    if (!e->name || (st->cur ? !xr_add_kid(st->cur, e) : (st->root = e, false))) {
        free(e->name);
        free(e);
        return xr_fail(st, "out of memory");
    }
    xr_move(st, q);
    for (;;) {
        xr_skip_space(st);
        if (st->p[0] == '/' && st->p[1] == '>') {
            xr_move(st, st->p + 2);
            // A self-closed top-level element is a finished root.
            if (!st->cur) st->root_closed = true;
            return 1;
        }
        if (st->p[0] == '>') {
            xr_move(st, st->p + 1);
            // Only elements left open count toward the depth limit.
            if (++st->depth > xr_max_depth) return xr_fail(st, "elements nested more than 256 deep");
            st->cur = e;
            return 1;
        }
        if (!xr_attribute(st, e)) return 0;
    }
}

static int xr_end_tag(xr_state_t *st)
{
    const char *name = st->p + 2, *q = name;
    while (xr_name_char(*q)) q++;
    size_t n = (size_t)(q - name);
    xr_move(st, q);
    xr_skip_space(st);
    if (*st->p != '>') return xr_fail(st, "a '<' that starts no element");
    if (!st->cur || strlen(st->cur->name) != n || memcmp(st->cur->name, name, n) != 0) {
        snprintf(st->why, sizeof st->why, "</%.*s> does not close <%s>", (int)(n > 40 ? 40 : n), name,
                 st->cur ? st->cur->name : "(nothing)");
        return 0;
    }
    xr_move(st, st->p + 1);
    // Closing the root makes cur null, which marks the root as closed.
    st->cur = st->cur->parent;
    st->depth--;
    if (!st->cur) st->root_closed = true;
    return 1;
}

static int xr_markup(xr_state_t *st)
{
    const char *p = st->p;
    // Comments and CDATA are tested before the general '!' case, and CDATA text is dropped.
    if (strncmp(p, "<!--", 4) == 0) return xr_skip_through(st, 4, "-->", "a comment is not closed");
    if (strncmp(p, "<![CDATA[", 9) == 0) return xr_skip_through(st, 9, "]]>", "a CDATA section is not closed");
    if (p[1] == '?') return xr_skip_through(st, 2, "?>", "a processing instruction is not closed");
    if (p[1] == '!') return xr_skip_declaration(st);
    // Comments, processing instructions and declarations may still follow the root. Only elements
    // may not.
    if (st->root_closed) return xr_fail(st, "an element after the root element");
    return p[1] == '/' ? xr_end_tag(st) : xr_start_tag(st);
}

static int xr_document(xr_state_t *st)
{
    for (;;) {
        // Text between markup is skipped unread.
        const char *lt = strchr(st->p, '<');
        if (!lt) break;
        xr_move(st, lt);
        if (!xr_markup(st)) return 0;
    }
    // Moving to the end counts every line of the text.
    xr_move(st, st->p + strlen(st->p));
    if (st->cur) {
        snprintf(st->why, sizeof st->why, "<%.40s> from line %d is not closed", st->cur->name, st->cur->line);
        return 0;
    }
    return 1;
}

static const char xr_no_element[] = "the text has no XML element (an SVG starts with <svg ...>)";

cam_xml_t *cam_xml_parse(const char *text, char *err, size_t errn)
{
    if (!text) text = "";
    // strnlen stops one byte past the limit, so an oversized text is never read through.
    if (strnlen(text, xr_max_bytes + 1) > xr_max_bytes) {
        snprintf(err, errn, "the SVG is larger than %u MB", 64u);
        return nullptr;
    }
    // A UTF-8 byte order mark is skipped.
    if (strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
    xr_state_t st = {};
    st.p = text;
    st.line = 1;
    if (!xr_document(&st)) {
        snprintf(err, errn, "the SVG is not well-formed XML: %s (line %d)", st.why, st.line);
        // The partial tree is freed from the root, which holds every element attached so far.
        cam_xml_free(st.root);
        return nullptr;
    }
    // With no element the result is null, with the message set.
    if (!st.root) snprintf(err, errn, "%s", xr_no_element);
    return st.root;
}

const char *cam_xml_attr(const cam_xml_t *e, const char *name)
{
    if (!e) return nullptr;
    // The parser does not reject duplicate attributes, so the first one wins.
    for (int i = 0; i < e->nattr; i++)
        if (strcmp(e->attr[i][0], name) == 0) return e->attr[i][1];
    return nullptr;
}

bool cam_xml_is(const cam_xml_t *e, const char *name)
{
    if (!e || !e->name) return false;
    // A namespace prefix is ignored: "svg:path" matches "path".
    const char *local = strrchr(e->name, ':');
    return strcmp(local ? local + 1 : e->name, name) == 0;
}

static void xr_free_one(cam_xml_t *e)
{
    for (int i = 0; i < e->nattr; i++) {
        free(e->attr[i][0]);
        free(e->attr[i][1]);
    }
    free(e->attr);
    free(e->kids);
    free(e->name);
    free(e);
}

void cam_xml_free(cam_xml_t *e)
{
    cam_xml_t *cur = e;
    while (cur) {
        if (cur->nkids > 0) {
            // The tree is freed without recursion. It descends into the last kid and drops it from
            // the count, so each parent shrinks to none before it is freed.
            cur = cur->kids[--cur->nkids];
            continue;
        }
        // The walk stops at e even when e has a parent, so a subtree can be freed on its own.
        cam_xml_t *up = cur == e ? nullptr : cur->parent;
        xr_free_one(cur);
        cur = up;
    }
}
