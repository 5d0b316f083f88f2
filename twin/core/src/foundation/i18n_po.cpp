// Translation catalogues and the PO reader. The reader makes one pass over the text, line by
// line, keeping one entry under construction; every syntax fault is reported through the
// problem collector and reading goes on with the next line, so only the faulty entry is lost.
#include "foundation/i18n_po.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/ascii.h"

// ---- problems ---------------------------------------------------------------------------------

void po_report_init(po_report *r, const char *name, bool keep)
{
    *r = {};
    // A null name becomes empty so po_problem can always print it with %s.
    r->name = name ? name : "";
    r->keep = keep;
}

// Leaves the count and the name as they are, so the number of problems seen can still be read
// after the text is gone.
void po_report_free(po_report *r)
{
    free(r->text);
    r->text = nullptr;
    r->len = r->cap = 0;
}

static void report_append(po_report *r, const char *s, size_t n)
{
    // Room is needed for the n new bytes plus the terminating zero; capacity starts at 256 and
    // doubles, e.g. len 250 plus a 40-byte line needs 291, so 256 becomes 512.
    if (r->len + n + 1 > r->cap) {
        size_t cap = r->cap ? r->cap : 256;
        while (cap < r->len + n + 1) cap *= 2;
        char *p = (char *)realloc(r->text, cap);
        // When memory runs out the line is dropped and the text stays as it was; the count has
        // already grown in po_problem.
        if (!p) return;
        r->text = p;
        r->cap = cap;
    }
    memcpy(r->text + r->len, s, n);
    r->len += n;
    r->text[r->len] = 0;
}

void po_problem(po_report *r, int line, const char *fmt, ...)
{
    if (!r) return;
    // The count grows even when keep is false or the line cannot be stored, so it is always the
    // number of problems seen.
    r->count++;
    if (!r->keep) return;
    char msg[600], out[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // A line of 0 or below gives the "name: message" form without a number.
    int n = line > 0 ? snprintf(out, sizeof out, "%s:%d: %s\n", r->name, line, msg)
                     : snprintf(out, sizeof out, "%s: %s\n", r->name, msg);
    if (n < 0) return;
    // snprintf returns the length it would have written, so a line longer than out is clamped to
    // what actually landed in the buffer.
    report_append(r, out, (size_t)n < sizeof out ? (size_t)n : sizeof out - 1);
}

// ---- catalogue --------------------------------------------------------------------------------

uint32_t key_hash(const char *context, const char *msgid)
{
    // FNV-1a: starts from the 32-bit offset basis, and each byte is xored in and then multiplied
    // by the FNV prime.
    uint32_t h = 0x811c9dc5u;
    auto run = [&h](const char *s) {
        for (; *s; s++) h = (h ^ (uint8_t)*s) * 16777619u;
    };
    if (context && *context) {
        run(context);
        // The separator byte keeps context "ab" with msgid "c" apart from context "a" with msgid
        // "bc".
        h = (h ^ 0x04u) * 16777619u;
    }
    run(msgid ? msgid : "");
    return h;
}

static bool same_context(const char *a, const char *b)
{
    // Two null contexts match; null against non-null does not.
    if (!a || !b) return !a && !b;
    return strcmp(a, b) == 0;
}

i18n_entry *cat_get(const i18n_catalog *c, const char *context, const char *msgid, uint32_t key)
{
    if (!c || !c->slot_count || !msgid) return nullptr;
    // An empty context is looked up as no context, as key_hash also ignores it.
    if (context && !*context) context = nullptr;
    uint64_t mask = (uint64_t)c->slot_count - 1;
    // Linear probing from the key's slot; an empty slot ends the search, and the probe count
    // bounds it if no slot is empty.
    for (uint64_t i = key & mask, probes = 0; probes < (uint64_t)c->slot_count;
         i = (i + 1) & mask, probes++) {
        int32_t slot = c->slots[i];
        if (!slot) return nullptr;
        i18n_entry *e = &c->entries[slot - 1];
        // The hash is compared first as a cheap filter; equal hashes still need the msgid and the
        // context to match.
        if (e->key == key && strcmp(e->msgid, msgid) == 0 && same_context(e->context, context))
            return e;
    }
    return nullptr;
}

i18n_entry *cat_add(i18n_catalog *c)
{
    // Capacity starts at 256 entries and doubles; entry pointers handed out earlier are no longer
    // valid after a realloc.
    if (c->count == c->capacity) {
        int64_t cap = c->capacity ? c->capacity * 2 : 256;
        auto *p = (i18n_entry *)realloc(c->entries, (size_t)cap * sizeof(i18n_entry));
        // On failure the catalogue keeps its old array and count.
        if (!p) return nullptr;
        c->entries = p;
        c->capacity = cap;
    }
    i18n_entry *e = &c->entries[c->count++];
    *e = {};
    return e;
}

static void slot_put(i18n_catalog *c, int64_t entry)
{
    // cat_index and commit keep slot_count a power of two and at most half full, so the loop finds
    // an empty slot.
    uint64_t mask = (uint64_t)c->slot_count - 1;
    uint64_t i = c->entries[entry].key & mask;
    while (c->slots[i]) i = (i + 1) & mask;
    // Slots hold the entry number plus one so that zero can mean empty.
    c->slots[i] = (int32_t)(entry + 1);
}

void cat_index(i18n_catalog *c)
{
    free(c->slots);
    // The table has at least 16 slots and at least twice the entry count, e.g. 20 entries give 16,
    // 32, then 64 slots, so at most half are in use.
    int64_t n = 16;
    while (n < 2 * c->count) n *= 2;
    c->slots = (int32_t *)calloc((size_t)n, sizeof *c->slots);
    // When calloc fails the catalogue has no index and cat_get finds nothing.
    c->slot_count = c->slots ? n : 0;
    if (!c->slots) return;
    for (int64_t i = 0; i < c->count; i++) slot_put(c, i);
}

static void entry_free(i18n_entry *e)
{
    free(e->context);
    free(e->msgid);
    free(e->msgid_plural);
    // Forms never set are still null from cat_add's zeroing, so all six can be freed.
    for (char *f : e->forms) free(f);
}

void cat_free(i18n_catalog *c)
{
    if (!c) return;
    for (int64_t i = 0; i < c->count; i++) entry_free(&c->entries[i]);
    free(c->entries);
    free(c->slots);
    // Only text the catalogue copied is freed; borrowed text stays with its owner.
    if (c->text_owned) free((void *)c->text);
    free(c);
}

void cat_move_entries(i18n_catalog *to, i18n_catalog *from)
{
    // Only the entries and the index move; the tag, names and other header fields of `to` stay as
    // they were.
    for (int64_t i = 0; i < to->count; i++) entry_free(&to->entries[i]);
    free(to->entries);
    free(to->slots);
    to->entries = from ? from->entries : nullptr;
    to->count = from ? from->count : 0;
    to->capacity = from ? from->capacity : 0;
    to->slots = from ? from->slots : nullptr;
    to->slot_count = from ? from->slot_count : 0;
    if (!from) return;
    from->entries = nullptr;
    from->slots = nullptr;
    from->count = from->capacity = from->slot_count = 0;
    // The entries and index were detached first, so cat_free releases only what `from` still owns.
    cat_free(from);
}

// ---- growable texts ---------------------------------------------------------------------------

namespace {

// A growable NUL-terminated byte string; p stays null until the first append.
struct gtext {
    char *p;
    size_t len, cap;
};

// A failed append leaves the text as it was.
void gt_put(gtext *t, char ch)
{
    // Two bytes are needed, the new character and the terminator; capacity starts at 64 and
    // doubles.
    if (t->len + 2 > t->cap) {
        size_t cap = t->cap ? t->cap * 2 : 64;
        char *p = (char *)realloc(t->p, cap);
        if (!p) return;
        t->p = p;
        t->cap = cap;
    }
    t->p[t->len++] = ch;
    t->p[t->len] = 0;
}

void gt_clear(gtext *t)
{
    t->len = 0;
    // The allocation is kept for reuse by the next entry.
    if (t->p) t->p[0] = 0;
}

const char *gt_str(const gtext *t) { return t->p ? t->p : ""; }

char *gt_dup(const gtext *t) { return strdup(gt_str(t)); }

}  // namespace

// ---- UTF-8 ------------------------------------------------------------------------------------

static bool utf8_ok(const char *s, size_t n)
{
    // Checks exactly n bytes, not up to a NUL, so the length comes from the gtext.
    const uint8_t *p = (const uint8_t *)s, *end = p + n;
    while (p < end) {
        uint8_t b = *p++;
        if (b < 0x80) continue;
        int more;
        uint32_t v, min;
        // The lead byte fixes how many continuation bytes follow and the smallest value that
        // length may encode; C0, C1, F8 to FF and stray continuation bytes fall to the last
        // branch.
        if (b >= 0xC2 && b <= 0xDF) more = 1, v = b & 0x1F, min = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) more = 2, v = b & 0x0F, min = 0x800;
        else if (b >= 0xF0 && b <= 0xF7) more = 3, v = b & 0x07, min = 0x10000;
        else return false;
        // A sequence cut off by the end of the text is rejected.
        if (end - p < more) return false;
        for (int i = 0; i < more; i++, p++) {
            if ((*p & 0xC0) != 0x80) return false;
            v = (v << 6) | (*p & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past
        // U+10FFFF.
        if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
    }
    return true;
}

// ---- the reader -------------------------------------------------------------------------------

namespace {

// BETWEEN means no entry is open; each AFTER_ state names the last keyword read, which decides
// what may come next.
enum { BETWEEN, AFTER_CTXT, AFTER_ID, AFTER_PLURAL, AFTER_STR };

struct pending {
    int line;
    bool has_context, plural, fuzzy;
    gtext context, msgid, plural_text, forms[6];
    // Stays -1 until a msgstr is read, so commit stores no forms for an entry without one.
    int top_form;   // highest msgstr index read, -1 for none
};

struct reader {
    i18n_catalog *cat;
    po_report *rep;
    pending e;
    int state;
    // The text a quoted continuation line appends to; null after a bad keyword so its strings are
    // reported rather than added to another text.
    gtext *target;
    // Set by a "#, fuzzy" comment and handed by begin_entry to the next entry it starts.
    bool pending_fuzzy;
    // Counts msgid keywords; read_text returns null when there were none.
    int msgid_lines;
    gtext header;
    // Only the first entry with an empty msgid and no context becomes the header.
    bool header_seen;
};

void pending_reset(pending *e)
{
    e->line = 0;
    e->has_context = e->plural = e->fuzzy = false;
    gt_clear(&e->context);
    gt_clear(&e->msgid);
    gt_clear(&e->plural_text);
    for (gtext &f : e->forms) gt_clear(&f);
    e->top_form = -1;
}

void pending_free(pending *e)
{
    free(e->context.p);
    free(e->msgid.p);
    free(e->plural_text.p);
    for (gtext &f : e->forms) free(f.p);
}

void begin_entry(reader *rd, int line)
{
    // A fuzzy flag read before the entry's first keyword belongs to this entry and is cleared so
    // it does not reach the one after.
    pending_reset(&rd->e);
    rd->e.line = line;
    rd->e.fuzzy = rd->pending_fuzzy;
    rd->pending_fuzzy = false;
}

bool entry_is_utf8(const pending *e, int n)
{
    // Only the forms that were read (indices below n) are checked, and the context and plural text
    // only when the entry has them.
    if (e->has_context && !utf8_ok(gt_str(&e->context), e->context.len)) return false;
    if (!utf8_ok(gt_str(&e->msgid), e->msgid.len)) return false;
    if (e->plural && !utf8_ok(gt_str(&e->plural_text), e->plural_text.len)) return false;
    for (int i = 0; i < n; i++)
        if (!utf8_ok(gt_str(&e->forms[i]), e->forms[i].len)) return false;
    return true;
}

// Copies the entry under construction into a new catalogue entry; false when memory ran out.
bool store_entry(i18n_catalog *c, const pending *e, int n, uint32_t key)
{
    i18n_entry *out = cat_add(c);
    if (!out) return false;
    bool ok = true;
    // dup records any failed copy in ok so the entry can be undone as a whole.
    auto dup = [&ok](const gtext *t) {
        char *s = gt_dup(t);
        if (!s) ok = false;
        return s;
    };
    if (e->has_context) out->context = dup(&e->context);
    out->msgid = dup(&e->msgid);
    if (e->plural) out->msgid_plural = dup(&e->plural_text);
    out->form_count = n;
    out->key = key;
    out->fuzzy = e->fuzzy;
    for (int i = 0; i < n; i++)
        if (!e->fuzzy && e->forms[i].len && gt_str(&e->forms[i])[0]) out->forms[i] = dup(&e->forms[i]);
    if (!ok) {
        // Frees the copies made so far and takes the entry back off the end, leaving the catalogue
        // as before.
        entry_free(out);
        c->count--;
    }
    return ok;
}

void commit(reader *rd)
{
    pending *e = &rd->e;
    int n = e->top_form + 1;
    const char *msgid = gt_str(&e->msgid);
    // An entry with an empty msgid and no context is the header; it never enters the catalogue,
    // and any later one is dropped without a report.
    if (!e->has_context && !*msgid) {
        if (!rd->header_seen) {
            rd->header_seen = true;
            // Only msgstr[0] is taken; a failed append leaves part of the header.
            for (const char *s = gt_str(&e->forms[0]); *s; s++) gt_put(&rd->header, *s);
        }
        return;
    }
    if (!entry_is_utf8(e, n)) {
        po_problem(rd->rep, e->line, "not UTF-8: \"%.60s\"", msgid);
        return;
    }
    const char *context = e->has_context ? gt_str(&e->context) : nullptr;
    uint32_t key = key_hash(context, msgid);
    i18n_catalog *c = rd->cat;
    // The first of two entries with the same context and msgid stays; later ones are reported and
    // skipped.
    if (cat_get(c, context, msgid, key)) {
        po_problem(rd->rep, e->line, "\"%.60s\" is there twice (the first one counts)", msgid);
        return;
    }
    if (!store_entry(c, e, n, key)) return;
    // The index is rebuilt when it would become more than half full, e.g. the first entry meets
    // slot_count 0 and gets a 16-slot table; otherwise the new entry, the last one, is slotted in
    // directly.
    if (c->slot_count < 2 * c->count) cat_index(c);
    else slot_put(c, c->count - 1);
}

// Ends the entry when a msgstr was read, as a blank line, comment or new entry does.
void commit_if_done(reader *rd)
{
    // Until a msgstr is read the entry stays open, so blank lines or comments inside it end
    // nothing.
    if (rd->state != AFTER_STR) return;
    commit(rd);
    pending_reset(&rd->e);
    rd->state = BETWEEN;
    rd->target = nullptr;
}

// Decodes the quoted string at [s, end) onto `t`; false when it is not well formed (the bytes
// decoded before the fault stay).
bool read_string(const char *s, const char *end, gtext *t)
{
    // The string must start with a quote right here; the callers skip leading blanks.
    if (s >= end || *s != '"') return false;
    for (s++; s < end; s++) {
        char c = *s;
        if (c == '"') {
            // Only blanks may follow the closing quote; anything else makes the line malformed.
            for (s++; s < end; s++)
                if (*s != ' ' && *s != '\t') return false;
            return true;
        }
        if (c != '\\') {
            gt_put(t, c);
            continue;
        }
        // A backslash at the end of the line has nothing to escape.
        if (++s >= end) return false;
        c = *s;
        switch (c) {
        case '"': case '\'': case '?': case '\\': gt_put(t, c); continue;
        case 'a': gt_put(t, '\a'); continue;
        case 'b': gt_put(t, '\b'); continue;
        case 'f': gt_put(t, '\f'); continue;
        case 'n': gt_put(t, '\n'); continue;
        case 'r': gt_put(t, '\r'); continue;
        case 't': gt_put(t, '\t'); continue;
        case 'v': gt_put(t, '\v'); continue;
        }
        // \x takes one or two hex digits, e.g. \x41z gives 0x41 and leaves z as plain text; \x
        // with no digit is an error.
        if (c == 'x') {
            int v = 0, digits = 0;
            while (digits < 2 && s + 1 < end && ascii_hex_digit(s[1]) >= 0)
                v = v * 16 + ascii_hex_digit(*++s), digits++;
            if (!digits) return false;
            gt_put(t, (char)v);
            continue;
        }
        // Up to three octal digits, kept to one byte: \101 gives 65, \777 gives 511 & 0xFF = 255.
        if (c >= '0' && c <= '7') {
            int v = c - '0';
            for (int digits = 1; digits < 3 && s + 1 < end && s[1] >= '0' && s[1] <= '7'; digits++)
                v = v * 8 + (*++s - '0');
            gt_put(t, (char)(v & 0xFF));
            continue;
        }
        // Any other escaped character is an error.
        return false;
    }
    // Reached when the closing quote is missing.
    return false;
}

// The string after a keyword goes to the target the keyword chose.
void keyword_string(reader *rd, int line, const char *s, const char *end)
{
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    if (!rd->target || !read_string(s, end, rd->target))
        po_problem(rd->rep, line, "the string is not well formed");
}

// Which form a msgstr keyword names: 0 to 5, or -1 for a bad index.
int msgstr_form(const char *kw, size_t n)
{
    // Bare "msgstr" is form 0; an indexed one needs at least "msgstr[", one more character and
    // "]".
    if (n == 6) return 0;
    if (n < 8 || kw[6] != '[' || kw[n - 1] != ']') return -1;
    int v = 0;
    for (size_t i = 7; i < n && kw[i] >= '0' && kw[i] <= '9'; i++)
        if ((v = v * 10 + (kw[i] - '0')) > 5) return -1;
    return v;
}

void on_msgstr(reader *rd, int line, const char *kw, size_t kwlen, const char *rest, const char *end)
{
    int form = msgstr_form(kw, kwlen);
    // Both faults null the target so the continuation lines that follow are reported instead of
    // joining another text.
    if (form < 0 || (rd->state != AFTER_ID && rd->state != AFTER_PLURAL && rd->state != AFTER_STR)) {
        po_problem(rd->rep, line, form < 0 ? "bad msgstr index" : "msgstr without msgid");
        rd->target = nullptr;
        return;
    }
    pending *e = &rd->e;
    bool indexed = kwlen > 6;
    // These mismatches are reported, but the string is still stored in the form it names.
    if (indexed && !e->plural) po_problem(rd->rep, line, "msgstr[N] without msgid_plural");
    if (!indexed && e->plural) po_problem(rd->rep, line, "a count's entry needs msgstr[N]");
    // Forms may come in any order; the highest index seen decides form_count.
    if (form > e->top_form) e->top_form = form;
    rd->state = AFTER_STR;
    rd->target = &e->forms[form];
    keyword_string(rd, line, rest, end);
}

bool is_keyword_char(char c)
{
    // Brackets count as keyword characters so "msgstr[1]" is read as one keyword.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '[' ||
           c == ']' || c == '_';
}

void on_keyword(reader *rd, int line, const char *b, const char *end)
{
    const char *s = b;
    while (s < end && is_keyword_char(*s)) s++;
    size_t kwlen = (size_t)(s - b);
    auto is = [&](const char *kw) { return kwlen == strlen(kw) && memcmp(b, kw, kwlen) == 0; };
    // The state from before commit_if_done runs, so the checks below see what came before this
    // keyword.
    int st = rd->state;
    if (is("msgctxt")) {
        commit_if_done(rd);
        // An open entry without a msgstr is reported and then discarded by begin_entry.
        if (st >= AFTER_CTXT && st <= AFTER_PLURAL)
            po_problem(rd->rep, line, "msgctxt in the middle of an entry");
        begin_entry(rd, line);
        rd->e.has_context = true;
        rd->state = AFTER_CTXT;
        rd->target = &rd->e.context;
    } else if (is("msgid")) {
        commit_if_done(rd);
        if (st == AFTER_ID || st == AFTER_PLURAL)
            po_problem(rd->rep, line, "msgid without msgstr before it");
        // After msgctxt the entry is already begun and keeps its context.
        if (st != AFTER_CTXT) begin_entry(rd, line);
        rd->msgid_lines++;
        rd->state = AFTER_ID;
        rd->target = &rd->e.msgid;
    } else if (is("msgid_plural")) {
        // The plural text is still read after the report, so the entry can be stored.
        if (st != AFTER_ID) po_problem(rd->rep, line, "msgid_plural not after a msgid");
        rd->e.plural = true;
        rd->state = AFTER_PLURAL;
        rd->target = &rd->e.plural_text;
    } else if (kwlen >= 6 && memcmp(b, "msgstr", 6) == 0) {
        on_msgstr(rd, line, b, kwlen, s, end);
        return;
    } else {
        // At most 40 bytes of the line are quoted in the report.
        int n = (int)(end - b < 40 ? end - b : 40);
        po_problem(rd->rep, line, "not a PO line: %.*s", n, b);
        rd->target = nullptr;
        return;
    }
    keyword_string(rd, line, s, end);
}

void on_comment(reader *rd, const char *b, const char *end)
{
    commit_if_done(rd);
    // Only flag comments ("#,") are read; words are split on spaces and commas, so "#, c-format,
    // fuzzy" sets the fuzzy flag.
    if (end - b < 2 || b[1] != ',') return;
    for (const char *s = b + 2; s < end;) {
        while (s < end && (*s == ' ' || *s == ',')) s++;
        const char *w = s;
        while (s < end && *s != ' ' && *s != ',') s++;
        if (s - w == 5 && memcmp(w, "fuzzy", 5) == 0) rd->pending_fuzzy = true;
    }
}

void on_line(reader *rd, int line, const char *b, const char *end)
{
    while (end > b && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) end--;
    while (b < end && (*b == ' ' || *b == '\t')) b++;
    // Trailing CR was trimmed above, so CRLF files read like LF files; a blank line ends an entry
    // whose msgstr was read.
    if (b == end) {
        commit_if_done(rd);
    } else if (*b == '#') {
        on_comment(rd, b, end);
    } else if (*b == '"') {
        // A continuation line appends to the text the last keyword chose.
        if (!rd->target) po_problem(rd->rep, line, "a string without msgid / msgstr before it");
        else if (!read_string(b, end, rd->target))
            po_problem(rd->rep, line, "the string is not well formed");
    } else {
        on_keyword(rd, line, b, end);
    }
}

}  // namespace

// One pass of the reader; with `header_only` it stops as soon as the header is taken, which
// is all a later full read would take from the text as header.
static i18n_catalog *read_text(const char *text, size_t len, po_report *r, char **header,
                               bool header_only)
{
    // *header is null on every early return.
    if (header) *header = nullptr;
    if (!text || !len) return nullptr;
    auto *cat = (i18n_catalog *)calloc(1, sizeof(i18n_catalog));
    if (!cat) return nullptr;
    reader rd = {};
    rd.cat = cat;
    rd.rep = r;
    // No msgstr read yet, as pending_reset would leave it.
    rd.e.top_form = -1;

    const char *p = text, *end = text + len;
    // A leading UTF-8 byte order mark is skipped.
    if (len > 2 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    int line = 0;
    // Lines are split on LF; the last line needs no newline.
    while (p < end && !(header_only && rd.header_seen)) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *eol = nl ? nl : end;
        on_line(&rd, ++line, p, eol);
        p = nl ? nl + 1 : end;
    }
    // A header-only read stops with the next entry open on purpose, so neither the commit nor the
    // missing-msgstr report applies.
    bool stopped = header_only && rd.header_seen;   // the rest is left for the full read
    // The text may end right after a msgstr with no blank line, so the open entry is committed
    // here.
    if (!stopped && rd.state == AFTER_STR) commit(&rd);
    else if (!stopped && rd.state != BETWEEN) po_problem(r, line, "the last entry has no msgstr");

    pending_free(&rd.e);
    // A text with no msgid keyword at all is not taken as PO; its header text and catalogue are
    // dropped.
    if (!rd.msgid_lines) {
        free(rd.header.p);
        cat_free(cat);
        return nullptr;
    }
    // Rebuilds the index once all entries are in, sized to the final count.
    cat_index(cat);
    // The caller owns the header text; with no header found an empty copy is made.
    if (header) *header = rd.header.p ? rd.header.p : strdup("");
    else free(rd.header.p);
    return cat;
}

i18n_catalog *po_read(const char *text, size_t len, po_report *r, char **header)
{
    return read_text(text, len, r, header, false);
}

i18n_catalog *po_read_header(const char *text, size_t len, char **header)
{
    // A null collector makes every po_problem call return at once, so nothing is reported.
    return read_text(text, len, nullptr, header, true);
}

// ---- header -----------------------------------------------------------------------------------

void header_field(const char *header, const char *field, char *out, size_t cap)
{
    // out is terminated whenever cap is not zero; a missing field leaves it empty.
    if (!cap) return;
    out[0] = 0;
    if (!header) return;
    size_t flen = strlen(field);
    for (const char *line = header; *line;) {
        const char *eol = strchr(line, '\n');
        if (!eol) eol = line + strlen(line);
        // The name is matched without regard to case, must be followed directly by a colon, and
        // the line must be longer than the name.
        if ((size_t)(eol - line) > flen && strncasecmp(line, field, flen) == 0 && line[flen] == ':') {
            const char *v = line + flen + 1;
            while (v < eol && (*v == ' ' || *v == '\t')) v++;
            const char *e = eol;
            while (e > v && (e[-1] == ' ' || e[-1] == '\r')) e--;
            // Leading blanks and trailing blanks or CR were cut, e.g. "Language: de \r" gives
            // "de"; a longer value is cut to cap - 1 bytes.
            size_t n = (size_t)(e - v) < cap - 1 ? (size_t)(e - v) : cap - 1;
            memcpy(out, v, n);
            out[n] = 0;
            return;
        }
        // The last line may end without a newline.
        line = *eol ? eol + 1 : eol;
    }
}

static void check_charset(const char *header, po_report *r)
{
    char type[200];
    header_field(header, "Content-Type", type, sizeof type);
    const char *cs = strstr(type, "charset=");
    // A Content-Type without a charset is not reported.
    if (!cs) return;
    cs += strlen("charset=");
    // CHARSET is what an unfilled template carries, so it is let through; only the leading letters
    // are compared, so "UTF-8; x" also passes.
    if (strncasecmp(cs, "UTF-8", 5) != 0 && strncasecmp(cs, "CHARSET", 7) != 0)
        po_problem(r, 0, "the file must be UTF-8 (Content-Type says %s)", cs);
}

static void read_plural(i18n_catalog *c, const char *header, po_report *r)
{
    char rule[400];
    header_field(header, "Plural-Forms", rule, sizeof rule);
    // No Plural-Forms field gives the two-form rule where only 1 is singular.
    if (!rule[0]) plural_compile(&c->plural, "nplurals=2; plural=(n != 1);");
    else if (!plural_compile(&c->plural, rule))
        po_problem(r, 0, "Plural-Forms is not valid: %s (counts use the first form)", rule);
    c->plural_count = c->plural.form_count;
}

void read_header(i18n_catalog *c, const char *header, po_report *r)
{
    char v[64];
    header_field(header, "Language", v, sizeof v);
    // Language and fallback go through norm_tag, so e.g. "pt_BR" is stored as "pt-BR".
    norm_tag(v, c->tag, sizeof c->tag);
    header_field(header, "X-KR5-Name", c->name, sizeof c->name);
    header_field(header, "X-KR5-English-Name", c->english_name, sizeof c->english_name);
    header_field(header, "X-KR5-Font", c->font, sizeof c->font);
    header_field(header, "X-KR5-Fallback", v, sizeof v);
    norm_tag(v, c->fallback_tag, sizeof c->fallback_tag);
    header_field(header, "X-KR5-Currency", c->currency, sizeof c->currency);
    header_field(header, "X-KR5-Units", c->units, sizeof c->units);
    header_field(header, "Project-Id-Version", c->version, sizeof c->version);
    header_field(header, "X-KR5-Direction", v, sizeof v);
    // Any value other than rtl (in any case), or none, means left to right.
    c->right_to_left = strcasecmp(v, "rtl") == 0;
    check_charset(header, r);
    read_plural(c, header, r);
    // Names fall back in turn: the own name to the tag, the English name to the own name.
    if (!c->name[0]) snprintf(c->name, sizeof c->name, "%s", c->tag);
    if (!c->english_name[0]) snprintf(c->english_name, sizeof c->english_name, "%s", c->name);
}

// ---- tags -------------------------------------------------------------------------------------

void norm_tag(const char *text, char *out, size_t cap)
{
    if (!cap) return;
    out[0] = 0;
    char base[64];
    size_t n = 0;
    // The base stops at the encoding (".") or modifier ("@") part and turns underscores into
    // hyphens, e.g. "de_DE.UTF-8" gives "de-DE".
    for (; text && text[n] && text[n] != '.' && text[n] != '@' && n < sizeof base - 1; n++)
        base[n] = text[n] == '_' ? '-' : text[n];
    base[n] = 0;
    if (strcmp(base, "C") == 0 || strcmp(base, "POSIX") == 0) {
        snprintf(out, cap, "en");
        return;
    }
    size_t o = 0;
    const char *s = base;
    for (int index = 0; ; index++) {
        size_t len = strcspn(s, "-");
        char sub[16];
        // Each subtag is lower-cased and cut to 15 characters.
        size_t k = len < 15 ? len : 15;
        for (size_t i = 0; i < k; i++) sub[i] = ascii_lower(s[i]);
        sub[k] = 0;
        if (index > 0) {
            // After the first subtag, two letters become a region in capitals (cn to CN), three
            // starting with a digit stay as they are (419), four become title case (latn to Latn).
            if (k == 2 || (k == 3 && sub[0] >= '0' && sub[0] <= '9'))
                for (size_t i = 0; i < k; i++) sub[i] = ascii_upper(sub[i]);
            else if (k == 4) sub[0] = ascii_upper(sub[0]);
        }
        // Output stops at cap - 1 characters, so a long tag is cut but stays terminated.
        for (const char *c = index > 0 ? "-" : ""; *c && o + 1 < cap; c++) out[o++] = *c;
        for (size_t i = 0; i < k && o + 1 < cap; i++) out[o++] = sub[i];
        out[o] = 0;
        if (!s[len]) break;
        s += len + 1;
    }
}
