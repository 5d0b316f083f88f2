// Language tools and the catalogue for the browser. The tools speak the English of the PO
// reader's own reports, which is what translators work from; they never change the loaded
// languages, except that the self-test adds its test pack and selects languages while it runs.
#include "foundation/i18n_tools.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"

// MAX_FILE_BYTES caps how much of a file read_all takes; LISTED_MISSING and LISTED_OBSOLETE cap
// how many missing and obsolete texts a check lists; REPORT_BYTES sizes the command-line report
// buffer.
enum { MAX_FILE_BYTES = 16777215, REPORT_BYTES = 65536, LISTED_MISSING = 20,
       LISTED_OBSOLETE = 10 };

static const char USAGE[] = "kr5sim: --lang-list | --lang-check FILE.po ... | --lang-template FILE.pot | --i18n-test\n";

// ---- columns -----------------------------------------------------------------------------------

static bool wide(unsigned cp)
{
    // Code points in these ranges, and every one past 0x1FFFF, take two terminal columns; all
    // others take one.
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || cp > 0x1FFFF;
}

static int columns(const char *text)
{
    int cols = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p;) {
        unsigned cp = *p;
        // The lead byte gives the sequence length and its payload bits, e.g. "é" is C3 A9: cp =
        // 0x03 << 6 | 0x29 = 0xE9, one column.
        int len = cp < 0xC0 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
        cp = len == 1 ? cp : cp & (0xFF >> (len + 1));
        int i = 1;
        for (; i < len && (p[i] & 0xC0) == 0x80; i++) cp = cp << 6 | (p[i] & 0x3F);
        // A sequence broken by a non-continuation byte counts as one column and the scan resumes
        // at that byte.
        cols += i == len && wide(cp) ? 2 : 1;
        p += i;
    }
    return cols;
}

void put_col(const char *text, int width)
{
    if (!text) text = "";
    fputs(text, stdout);
    // Pads by columns rather than bytes, since a printf width counts bytes and would misalign
    // names with accents or wide characters; text already wider is not cut.
    for (int c = columns(text); c < width; c++) putchar(' ');
}

// ---- the language table ------------------------------------------------------------------------

static void print_dir(const char *dir, void *) { printf("  %s\n", dir); }

static int lang_list(void)
{
    printf("%-10s %-24s %-28s %-9s %s\n", "tag", "name", "English name", "texts", "from");
    for (int i = 0; i < i18n_count(); i++) {
        const i18n_catalog *c = i18n_lang(i);
        if (!c) continue;
        char texts[32];
        // The first row shows only the total; the others show translated of total.
        if (i == 0) snprintf(texts, sizeof texts, "%d", i18n_texts());
        else snprintf(texts, sizeof texts, "%d/%d", i18n_translated(i), i18n_texts());
        printf("%-10s ", c->tag);
        // Widths are one more than the heading's 24 and 28, giving the separating space.
        put_col(c->name, 25);
        put_col(c->english_name, 29);
        printf("%-9s %s%s%s\n", texts, c->source, c->file[0] ? " " : "", c->file);
    }
    printf("in use: %s; folders looked in:\n", i18n_tag());
    i18n_dirs(print_dir, nullptr);
    return 0;
}

// ---- checking a file ---------------------------------------------------------------------------

// The file's bytes, NUL-terminated, or null (*why says why) when it cannot be read whole.
static char *read_all(const char *path, size_t *len, int *why)
{
    FILE *f = plat_fopen_regular(path, false, why);
    if (!f) return nullptr;
    struct stat st;
    char *buf = nullptr;
    if (fstat(fileno(f), &st) == 0) {
        // Files larger than MAX_FILE_BYTES are read only up to that size.
        size_t want = st.st_size < MAX_FILE_BYTES ? (size_t)st.st_size : (size_t)MAX_FILE_BYTES;
        buf = (char *)malloc(want + 1);
        if (buf) {
            *len = fread(buf, 1, want, f);
            buf[*len] = 0;
            // A read error drops everything rather than return a partial text.
            if (ferror(f)) {
                free(buf);
                buf = nullptr;
            }
        }
    }
    fclose(f);
    return buf;
}

// Moves what the collector wrote so far to the end of the report.
static void take_problems(po_report *r, jb_buf *out)
{
    if (r->text && r->len) jb_put(out, r->text, r->len);
    // Resetting len keeps each problem from being copied twice; count is kept so the totals still
    // include it.
    r->len = 0;
    if (r->text) r->text[0] = 0;
}

// Layer and fallback links may be replaced by a rescan on another thread.
static const i18n_catalog *linked(i18n_catalog *const &field)
{
    // The pointer is loaded atomically with acquire ordering, so a link swapped by another thread
    // is read whole.
    return std::atomic_ref<i18n_catalog *>(const_cast<i18n_catalog *&>(field)).load(std::memory_order_acquire);
}

// An empty context is treated as none, as key_hash and cat_get do.
static const char *context_of(const i18n_entry *e) { return e->context && *e->context ? e->context : nullptr; }

// Lists the template's texts the file does not translate and the file's texts the program does
// not have; returns the number missing.
static int32_t compare_with_template(const char *path, const i18n_catalog *c, const i18n_catalog *t,
                                     jb_buf *out)
{
    int32_t missing = 0;
    for (int64_t i = 0; i < t->count; i++) {
        const i18n_entry *te = &t->entries[i];
        const i18n_entry *e = cat_get(c, te->context, te->msgid, te->key);
        // A text counts as translated only when its first form is set; fuzzy or empty ones count
        // as missing.
        if (e && e->forms[0]) continue;
        // Counting goes on past the limit so the total is right; only the listing stops.
        if (++missing > LISTED_MISSING) continue;
        const char *ctx = context_of(te);
        jb_putf(out, "%s: missing: %s%s%s\"%.70s\"\n", path, ctx ? "[" : "", ctx ? ctx : "", ctx ? "] " : "",
                te->msgid);
    }
    if (missing > LISTED_MISSING)
        jb_putf(out, "%s: ... %d texts missing in all (they show in the fallback language)\n", path, missing);
    int listed = 0;
    // At most LISTED_OBSOLETE obsolete texts are listed, and the scan ends there.
    for (int64_t i = 0; i < c->count && listed < LISTED_OBSOLETE; i++) {
        const i18n_entry *e = &c->entries[i];
        if (cat_get(t, e->context, e->msgid, e->key)) continue;
        jb_putf(out, "%s: not in the program (obsolete?): \"%.70s\"\n", path, e->msgid);
        listed++;
    }
    return missing;
}

bool i18n_check_file(const char *path, char *report, size_t cap, int32_t *missing, int32_t *problems)
{
    if (!path) path = "";
    po_report r;
    po_report_init(&r, path, true);
    jb_buf out = {};
    jb_puts(&out, "");
    int32_t lacking = 0;
    bool usable = false;

    size_t len = 0;
    int why = 0;
    char *bytes = read_all(path, &len, &why);
    char *header = nullptr;
    // po_read adds its syntax problems to r itself.
    i18n_catalog *c = bytes ? po_read(bytes, len, &r, &header) : nullptr;
    if (!bytes) {
        po_problem(&r, 0, why == PLAT_NOT_REGULAR ? "not a regular file (a folder, a pipe or a device)"
                                                  : "cannot be read");
    } else if (!c) {
        po_problem(&r, 0, "not a PO file");
    } else {
        read_header(c, header ? header : "", &r);
        // A file is usable only with a Language other than English.
        usable = c->tag[0] && strcmp(c->tag, "en");
        if (!strcmp(c->tag, "en")) po_problem(&r, 0, "English is the program's own language: a file for it is not used");
        else if (!c->tag[0]) po_problem(&r, 0, "the header has no Language (e.g. \"Language: de\")");
        // Problems are moved out in stages so the report reads header problems, the name note,
        // validation problems, then the template comparison.
        take_problems(&r, &out);
        if (!strcmp(c->name, c->tag))
            jb_putf(&out, "%s: note: no X-KR5-Name (the language's own name, shown in the list)\n", path);
        cat_validate(c, &r);
        take_problems(&r, &out);
        if (const i18n_catalog *t = i18n_template()) {
            lacking = compare_with_template(path, c, t, &out);
            // The translated count is the template's size minus the missing ones, e.g. 300 texts
            // with 12 missing gives 288 of 300; the problem count covers everything collected so
            // far.
            jb_putf(&out, "%s: %s, %d of %d texts translated, %d problem(s)\n", path, c->tag,
                    (int)t->count - lacking, (int)t->count, r.count);
        } else {
            jb_putf(&out, "%s: %s, %d entries (the program's own texts are not known here)\n", path, c->tag,
                    (int)c->count);
        }
    }
    // Takes the problems raised when the file was unreadable or not PO, which the branches above
    // did not move.
    take_problems(&r, &out);

    if (missing) *missing = lacking;
    if (problems) *problems = r.count;
    if (report && cap) {
        // The report is cut to cap - 1 bytes and always terminated.
        size_t n = out.len < cap - 1 ? out.len : cap - 1;
        memcpy(report, out.text, n);
        report[n] = 0;
    }
    jb_free(&out);
    po_report_free(&r);
    free(header);
    if (c) cat_free(c);
    free(bytes);
    return usable;
}

// ---- the template ------------------------------------------------------------------------------

static bool copy_file(FILE *from, FILE *to)
{
    char *piece = (char *)malloc(65536);
    if (!piece) return false;
    bool ok = true;
    size_t n;
    while (ok && (n = fread(piece, 1, 65536, from)) > 0) ok = fwrite(piece, 1, n, to) == n;
    ok = ok && !ferror(from);
    free(piece);
    return ok;
}

bool i18n_write_template(const char *path)
{
    if (!path || !*path) return false;
    FILE *from = nullptr;
    const builtin_file *f = builtin_find("@lang/kr5sim.pot");
    // An embedded template with no bytes counts as absent, so the copy beside the executable is
    // tried.
    bool embedded = f && f->end > f->begin;
    if (!embedded) {
        char *beside = plat_beside_exe("../../lang/kr5sim.pot");
        from = beside ? plat_fopen_regular(beside, false, nullptr) : nullptr;
        free(beside);
        if (!from) return false;
    }
    plat_out o;
    FILE *to = plat_out_open(&o, path, nullptr);
    bool ok = to != nullptr;
    // The embedded bytes go out in one write; a short write fails the result.
    if (ok && embedded) ok = fwrite(f->begin, 1, (size_t)(f->end - f->begin), to) == (size_t)(f->end - f->begin);
    else if (ok) ok = copy_file(from, to);
    if (from) fclose(from);
    // The result is what plat_out_close returns when given ok.
    return plat_out_close(&o, ok);
}

// ---- the catalogue as JSON ---------------------------------------------------------------------

// The keys already written, by their entries; open addressing on the key hash.
struct key_set {
    const i18n_entry **slots;
    // Slot count minus one; the slot count is a power of two.
    size_t mask;
};

static bool same_key(const i18n_entry *a, const i18n_entry *b)
{
    const char *ca = context_of(a), *cb = context_of(b);
    // Same rule as cat_get: key, msgid, then context, with empty meaning none.
    return a->key == b->key && !strcmp(a->msgid, b->msgid) && (ca && cb ? !strcmp(ca, cb) : ca == cb);
}

// True when the entry's key was not in the set (it is now).
static bool first_time(key_set *s, const i18n_entry *e)
{
    // The table holds at least twice as many slots as there are entries in all, so an empty slot
    // is always found.
    for (size_t i = e->key & s->mask;; i = (i + 1) & s->mask) {
        if (!s->slots[i]) {
            s->slots[i] = e;
            return true;
        }
        if (same_key(s->slots[i], e)) return false;
    }
}

static void message_key(jb_buf *b, const char *context, const char *msgid)
{
    // Without a context the key is the msgid itself; with one it is context, byte 0x04, msgid, the
    // layout key_hash hashes.
    if (!context || !*context) {
        jb_str(b, msgid);
        return;
    }
    jb_buf key = {};
    jb_puts(&key, context);
    jb_put(&key, "\x04", 1);
    jb_puts(&key, msgid);
    jb_strn(b, key.text, key.len);
    jb_free(&key);
}

static void message(jb_buf *b, bool *first, const char *context, const char *msgid, const char *const *forms,
                    int count, bool plural)
{
    // first tells whether a comma must come before this member.
    jb_puts(b, *first ? "" : ",");
    *first = false;
    message_key(b, context, msgid);
    jb_puts(b, ":");
    // A singular text maps to a string, a plural one to an array of its forms with null for each
    // form that is missing.
    if (!plural) {
        jb_str(b, forms[0]);
        return;
    }
    jb_puts(b, "[");
    for (int i = 0; i < count; i++) {
        if (i) jb_puts(b, ",");
        if (forms[i]) jb_str(b, forms[i]);
        else jb_puts(b, "null");
    }
    jb_puts(b, "]");
}

static void pseudo_messages(jb_buf *b)
{
    const i18n_catalog *t = i18n_template();
    bool first = true;
    for (int64_t i = 0; t && i < t->count; i++) {
        const i18n_entry *e = &t->entries[i];
        const char *ctx = context_of(e);
        if (e->msgid_plural) {
            // Counts 1 and 2 give the two forms each plural entry carries; the lookups return what
            // the selected language gives.
            const char *forms[2] = {i18n_ngettext(ctx, e->msgid, e->msgid_plural, 1),
                                    i18n_ngettext(ctx, e->msgid, e->msgid_plural, 2)};
            message(b, &first, ctx, e->msgid, forms, 2, true);
        } else {
            const char *form = i18n_gettext(ctx, e->msgid);
            message(b, &first, ctx, e->msgid, &form, 1, false);
        }
    }
}

// Every translated entry of the language's layers and then of its fallbacks, each key once.
static void language_messages(jb_buf *b, const i18n_catalog *lang)
{
    size_t total = 0;
    int steps = 0;
    // The first pass counts the entries of every layer of the language and its fallbacks to size
    // the set; the step limit stops a cyclic chain.
    for (const i18n_catalog *l = lang; l && steps < I18N_CHAIN_MAX; l = linked(l->fallback), steps++)
        for (const i18n_catalog *layer = l; layer; layer = linked(layer->next_layer)) total += (size_t)layer->count;
    size_t slots = 16;
    while (slots < 2 * total) slots *= 2;
    key_set seen = {(const i18n_entry **)calloc(slots, sizeof(i18n_entry *)), slots - 1};
    // Without memory the messages object stays empty.
    if (!seen.slots) return;
    bool first = true;
    steps = 0;
    for (const i18n_catalog *l = lang; l && steps < I18N_CHAIN_MAX; l = linked(l->fallback), steps++)
        for (const i18n_catalog *layer = l; layer; layer = linked(layer->next_layer))
            for (int64_t i = 0; i < layer->count; i++) {
                const i18n_entry *e = &layer->entries[i];
                // Untranslated entries are skipped; the first layer to supply a key wins, so the
                // language's own layers hide its fallbacks.
                if (!e->forms[0] || !first_time(&seen, e)) continue;
                message(b, &first, context_of(e), e->msgid, e->forms, e->form_count, e->msgid_plural != nullptr);
            }
    free(seen.slots);
}

// The rule's expression without parentheses around the whole of it: "(n != 1)" -> "n != 1".
static void write_rule(jb_buf *b, const char *expression)
{
    const char *s = expression;
    size_t n = strlen(s);
    while (n && (*s == ' ' || *s == '\t')) s++, n--;
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
    // Strips one pair of outer parentheses at a time while they enclose the whole text: "(n != 1)"
    // gives "n != 1", but "(a) || (b)" stays, because depth first reaches 0 at the ")" of "(a)",
    // not at the last character.
    while (n >= 2 && s[0] == '(' && s[n - 1] == ')') {
        int depth = 0;
        size_t i = 0;
        for (; i < n; i++) {
            depth += s[i] == '(' ? 1 : s[i] == ')' ? -1 : 0;
            if (depth == 0) break;
        }
        if (i != n - 1) break;
        s++;
        n -= 2;
    }
    jb_strn(b, s, n);
}

// Writes the members of an object without its enclosing braces and returns the buffer's text.
const char *i18n_catalog_json(jb_buf *b)
{
    const i18n_catalog *c = i18n_current();
    jb_puts(b, "\"lang\":");
    jb_str(b, c->tag);
    jb_puts(b, ",\"name\":");
    jb_str(b, c->name);
    jb_puts(b, ",\"english\":");
    jb_str(b, c->english_name);
    // A rule that did not compile takes the first form for every count; so does the view.
    bool valid = c->plural.form_count > 0;
    jb_putf(b, ",\"dir\":\"%s\",\"nplurals\":%d,\"plural\":", c->right_to_left ? "rtl" : "ltr",
            valid ? c->plural.form_count : 1);
    write_rule(b, valid ? c->plural.expression : "0");
    jb_puts(b, ",\"messages\":{");
    if (c->pseudo) pseudo_messages(b);
    else if (strcmp(c->tag, "en")) language_messages(b, c);
    jb_puts(b, "}");
    return b->text;
}

// ---- the self-test -----------------------------------------------------------------------------

// The test pack: a made-up language with one case of everything the reader and lookups handle.
static const char TEST_PACK[] =
    "msgid \"\"\n"
    "msgstr \"\"\n"
    "\"Language: xx_YY\\n\"\n"
    "\"Plural-Forms: nplurals=2; plural=(n > 1);\\n\"\n"
    "\"X-KR5-Name: Test\\n\"\n"
    "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\n"
    "msgid \"Hello\"\n"
    "msgstr \"Salut\"\n"
    "\n"
    "msgctxt \"button\"\n"
    "msgid \"Stop\"\n"
    "msgstr \"Arrêt\"\n"
    "\n"
    "msgid \"%d line\"\n"
    "msgid_plural \"%d lines\"\n"
    "msgstr[0] \"%d ligne\"\n"
    "msgstr[1] \"%d lignes\"\n"
    "\n"
    "msgid \"%s is %d mm\"\n"
    "msgstr \"%2$d mm : %1$s\"\n"
    "\n"
    "msgid \"Bad %d\"\n"
    "msgstr \"Mauvais %s\"\n"
    "\n"
    "#, fuzzy\n"
    "msgid \"Fuzzy\"\n"
    "msgstr \"Flou\"\n"
    "\n"
    "msgid \"Multi\"\n"
    "\"line\"\n"
    "msgstr \"\"\n"
    "\"Multi\\n\"\n"
    "\"ligne\"\n";

namespace {

struct tally {
    int failed = 0;
    void check(const char *name, bool ok)
    {
        printf("  %-58s %s\n", name, ok ? "ok" : "FAILED");
        failed += !ok;
    }
};

bool sig_is(const char *format, const char *want)
{
    char sig[40];
    int n = i18n_format_sig(format, sig, sizeof sig);
    // A null want means the format must be refused, shown by a negative result.
    return want ? n >= 0 && !strcmp(sig, want) : n < 0;
}

bool plural_gives(const char *rule, const uint64_t *counts, const uint64_t *forms, int n)
{
    plural_prog p;
    if (!plural_compile(&p, rule)) return false;
    for (int i = 0; i < n; i++)
        if (p_eval(&p, p.root, counts[i]) != forms[i]) return false;
    return true;
}

bool plural_refused(const char *rule)
{
    plural_prog p;
    // A refused rule must also leave no forms, so one form is assumed, as the catalogue JSON does.
    return !plural_compile(&p, rule) && p.form_count == 0;
}

// Lookups of texts that are data here, not the program's own.
const char *tr(const char *context, const char *text) { return i18n_gettext(context, text); }

// A text is untranslated when the lookup returns the English text itself.
bool untranslated(const char *context, const char *text) { return !strcmp(tr(context, text), text); }

void format_checks(tally *t)
{
    t->check("sig: %d %s %.2f", sig_is("%d %s %.2f", "isd"));
    t->check("sig: positional %2$s %1$d", sig_is("%2$s %1$d", "is"));
    t->check("sig: %*d uses two ints", sig_is("%*d", "ii"));
    t->check("sig: %ls %lc %zu %lld %p", sig_is("%ls %lc %zu %lld %p", "Sczqp"));
    t->check("sig: %n is refused", sig_is("%d %n", nullptr));
    t->check("sig: mixed positional refused", sig_is("%1$d %s", nullptr));
    t->check("sig: a gap refused (%2$s alone)", sig_is("%2$s", nullptr));
    t->check("sig: plain text 100% is no format", sig_is("100%", nullptr));
    t->check("sig: %% only", sig_is("50%% done", ""));
    t->check("forms: reorder allowed", forms_ok("%s is %d mm", "%2$d mm 是 %1$s"));
    t->check("forms: other type refused", !forms_ok("%s is %d mm", "%d is %s mm"));
    t->check("forms: extra argument refused", !forms_ok("%d", "%d %d"));
    t->check("forms: last argument left out allowed", forms_ok("%d lines of %s", "%d lines"));

    char buf[64];
    tr_snprintf(buf, sizeof buf, "%2$s = %1$.3f mm (%3$d%%)", 1.5, "depth", 7);
    t->check("tr_snprintf positional", !strcmp(buf, "depth = 1.500 mm (7%)"));
    tr_snprintf(buf, sizeof buf, "%1$*2$d|%3$-4s|", 42, 5, "ab");
    t->check("tr_snprintf positional width", !strcmp(buf, "   42|ab  |"));
    tr_snprintf(buf, sizeof buf, "plain %d %s", 3, "x");
    t->check("tr_snprintf plain", !strcmp(buf, "plain 3 x"));
    char small[8];
    int n = tr_snprintf(small, sizeof small, "%2$s%1$s", "defgh", "abc");
    // Like snprintf, the return is the full length (8 for "abcdefgh") while the buffer holds the
    // first 7 bytes and the terminator.
    t->check("tr_snprintf truncates like snprintf", n == 8 && !strcmp(small, "abcdefg"));
}

void plural_checks(tally *t)
{
    // Traced through the rule: 1 and 21 end in 1 (not 11) and give 0; 3 and 104 end in 2 to 4
    // outside the teens and give 1; 5 and 11 give 2.
    const uint64_t counts[] = {1, 3, 5, 11, 21, 104}, forms[] = {0, 1, 2, 2, 0, 1};
    t->check("plural: Russian",
             plural_gives("nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
                          "(n%100<10 || n%100>=20) ? 1 : 2);",
                          counts, forms, 6));
    const uint64_t five[] = {5}, zero[] = {0};
    t->check("plural: Chinese", plural_gives("nplurals=1; plural=0;", five, zero, 1));
    t->check("plural: bad rule refused", plural_refused("nplurals=2; plural=n+;"));
    t->check("plural: out-of-range rule refused", plural_refused("nplurals=2; plural=n;"));
}

void pack_checks(tally *t)
{
    po_report r;
    po_report_init(&r, "self-test.po", true);
    bool loaded = load_text(TEST_PACK, sizeof TEST_PACK - 1, "test", "self-test.po", &r);
    // Links the newly loaded language before it is selected.
    resolve_fallbacks();
    t->check("pack: loaded", loaded && lang_index("xx-YY") > 0);
    i18n_select("xx_YY.UTF-8");
    t->check("pack: selected by a POSIX name", !strcmp(i18n_tag(), "xx-YY"));
    t->check("pack: plain text", !strcmp(tr(nullptr, "Hello"), "Salut"));
    const char *button = "button";
    t->check("pack: context", !strcmp(tr(button, "Stop"), "Arrêt") && untranslated(nullptr, "Stop"));
    const char *one = "%d line", *many = "%d lines";
    // With (n > 1) a count of 0 takes the singular form.
    t->check("pack: plural rule (n > 1)", !strcmp(i18n_ngettext(nullptr, one, many, 1), "%d ligne") &&
                                              !strcmp(i18n_ngettext(nullptr, one, many, 0), "%d ligne") &&
                                              !strcmp(i18n_ngettext(nullptr, one, many, 2), "%d lignes"));
    char buf[64];
    tr_snprintf(buf, sizeof buf, tr(nullptr, "%s is %d mm"), "depth", 3);
    t->check("pack: reordered arguments", !strcmp(buf, "3 mm : depth"));
    // The pack's msgstr for "Bad %d" uses %s, so the lookup must give the English and the report
    // must name the text.
    t->check("pack: mismatched conversions not used",
             untranslated(nullptr, "Bad %d") && r.text && strstr(r.text, "Bad %d"));
    t->check("pack: fuzzy not used", untranslated(nullptr, "Fuzzy"));
    // "Multi" and "line" join without a space, and the \n in the translation becomes a newline.
    t->check("pack: strings joined, escapes", !strcmp(tr(nullptr, "Multiline"), "Multi\nligne"));
    t->check("pack: unknown text is the English", untranslated(nullptr, "Never translated"));
    po_report_free(&r);
}

void pseudo_checks(tally *t)
{
    i18n_select("qps-ploc");
    const char *text = tr(nullptr, "Spindle %d rpm");
    printf("  (pseudo: %s)\n", text);
    t->check("pseudo: accented, bracketed, conversion kept",
             strstr(text, "«") && strstr(text, "%d") && strstr(text, "ŕþɱ"));
    char buf[200];
    tr_snprintf(buf, sizeof buf, text, 1200);
    t->check("pseudo: still a working format", strstr(buf, "1200") != nullptr);
}

}  // namespace

int self_test(void)
{
    char before[64];
    // The current tag is saved so the selections the tests make can be undone at the end.
    snprintf(before, sizeof before, "%s", i18n_tag());
    printf("i18n self-test\n");
    tally t;
    format_checks(&t);
    plural_checks(&t);
    pack_checks(&t);
    pseudo_checks(&t);
    i18n_select(before);
    printf("%s (%d failed)\n", t.failed ? "FAILED" : "all ok", t.failed);
    return t.failed ? 1 : 0;
}

// ---- the command line --------------------------------------------------------------------------

static int usage(void)
{
    fputs(USAGE, stderr);
    return 2;
}

static int lang_check(int argc, char **argv, int first)
{
    if (first >= argc) return usage();
    // One static buffer serves every file; each report is cut to its size.
    static char report[REPORT_BYTES];
    int status = 0;
    for (int i = first; i < argc; i++) {
        int32_t missing = 0, problems = 0;
        bool usable = i18n_check_file(argv[i], report, sizeof report, &missing, &problems);
        fputs(report, stdout);
        // The status is 1 when any file is unusable or has any problem, 0 only when every file is
        // usable with none.
        if (!usable || problems) status = 1;
    }
    return status;
}

int i18n_main(int argc, char **argv)
{
    // The first option recognised decides; for --lang-check every argument after it is taken as a
    // file.
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--lang-list")) return lang_list();
        if (!strcmp(a, "--lang-check")) return lang_check(argc, argv, i + 1);
        if (!strcmp(a, "--i18n-test")) return self_test();
        if (!strcmp(a, "--lang-template")) {
            if (i + 1 >= argc) return usage();
            if (!i18n_write_template(argv[i + 1])) {
                fprintf(stderr, "kr5sim: the template could not be written to %s\n", argv[i + 1]);
                return 1;
            }
            // The count printed comes from i18n_texts(), not from the bytes copied.
            printf("%d texts -> %s\n", i18n_texts(), argv[i + 1]);
            return 0;
        }
    }
    return usage();
}
