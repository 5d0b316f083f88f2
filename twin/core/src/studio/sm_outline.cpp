// Program outline: the sections of the loaded program (from its comments, or from the report of
// the window's own generator when that report describes this text), their layers, the per-line
// time arrays the program record fills, and the rows the Outline view draws.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"

// Outline data shared by the program record, the rows built here and the toolpath legend.
outline_state_t sm_outl;
// The published rows. Their rev grows only when the contents change.
static sm_outline_t rows_rec = {0, 0, {}, -1, "", "", "", "", ""};

void outline_plan_times(void)
{
    free(sm_outl.plan_times);
    sm_outl.plan_times = nullptr;
    int32_t n = sm_prog.line_count;
    if (n <= 0 || sm_outl.sample_count <= 0) return;
    float *t = (float *)calloc((size_t)n + 1, sizeof *t);
    if (!t) return;
    for (int32_t k = 0; k < sm_outl.sample_count; k++) {
        int32_t line = sm_outl.sample_lines[k];
        float step = k ? sm_outl.sample_times[k] - sm_outl.sample_times[k - 1] : sm_outl.sample_times[0];
        if (line >= 1 && line <= n && step > 0) t[line] += step;
    }
    sm_outl.plan_times = t;
}

// ---- building blocks -------------------------------------------------------------------------------

// Room for one more element: the capacity starts at `first` and then doubles; false when memory ran out.
template <typename T> static bool outline_room(T *&items, int32_t count, int32_t &cap, int32_t first)
{
    if (count < cap) return true;
    int32_t grown = cap ? cap * 2 : first;
    // realloc may move the array, so pointers into sections or layers taken before a call can be
    // stale after it.
    void *p = realloc(items, sizeof *items * (size_t)grown);
    if (!p) return false;
    items = (T *)p;
    cap = grown;
    return true;
}

static outline_section_t *outline_add(int32_t first, int32_t kind)
{
    outline_state_t &o = sm_outl;
    if (!outline_room(o.sections, o.section_count, o.section_cap, 16)) return nullptr;
    outline_section_t *s = &o.sections[o.section_count++];
    memset(s, 0, sizeof *s);
    s->first = s->last = first;
    s->kind = kind;
    // layer0 is the current layer count, so the section's layers are the ones added right after
    // it.
    s->layer0 = o.layer_count;
    return s;
}

static outline_layer_t *outline_layer_add(int32_t first)
{
    outline_state_t &o = sm_outl;
    // Layers always belong to the last section, so they must be added before the next section is
    // opened.
    if (!o.section_count || !outline_room(o.layers, o.layer_count, o.layer_cap, 32)) return nullptr;
    outline_layer_t *l = &o.layers[o.layer_count++];
    memset(l, 0, sizeof *l);
    l->first = l->last = first;
    o.sections[o.section_count - 1].layer_count++;
    return l;
}

static bool outline_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// 0 blank, 1 comment (its text in text), 2 code.
static int line_kind(const char *s, int32_t len, char *text, size_t size)
{
    int32_t k = 0;
    while (k < len && outline_blank(s[k])) k++;
    if (k >= len) return 0;
    if (s[k] != '(' && s[k] != ';') return 2;
    int32_t a = k + 1, b = len;
    // A parenthesis comment ends at the first ')'. The line counts as code if anything but blanks
    // follows before another comment: "(rough) G1 X5" is code, "(rough) ; note" gives "rough".
    // Without ')' the text runs to the end.
    if (s[k] == '(') {
        const char *close = (const char *)memchr(s + a, ')', (size_t)(len - a));
        if (close) {
            b = (int32_t)(close - s);
            for (int32_t j = b + 1; j < len && s[j] != '(' && s[j] != ';'; j++)
                if (!outline_blank(s[j])) return 2;
        }
    }
    while (a < b && outline_blank(s[a])) a++;
    while (b > a && outline_blank(s[b - 1])) b--;
    sm_copyn(text, size, s + a, (size_t)(b - a));
    return 1;
}

static bool starts_nocase(const char *s, const char *word)
{
    return !strncasecmp(s, word, strlen(word));
}

static bool is_layer_comment(const char *t)
{
    for (const char *w : {"level", "layer", "pass"}) {
        if (!starts_nocase(t, w)) continue;
        const char *p = t + strlen(w);
        while (*p == ' ') p++;
        // Accepts a number, Z or minus after the word, e.g. "Layer 3", "pass Z-1", "level -2".
        if (isdigit((unsigned char)*p) || *p == 'Z' || *p == 'z' || *p == '-') return true;
    }
    // Also accepts a comment starting with 第 and containing 层.
    if (!strncmp(t, "第", strlen("第")) && strstr(t, "层")) return true;
    // A bare Z word also counts, e.g. "Z-0.5" or "Z=2", but "Zone" does not.
    if (t[0] == 'Z' || t[0] == 'z') {
        if (isdigit((unsigned char)t[1])) return true;
        if ((t[1] == '+' || t[1] == '-' || t[1] == '=') && (isdigit((unsigned char)t[2]) || t[2] == '.')) return true;
    }
    return false;
}

// The layer's Z text from its comment: "Z", the sign and the number after the first Z word.
static void lay_add(int32_t line, const char *text)
{
    outline_layer_t *l = outline_layer_add(line);
    if (!l) return;
    for (const char *p = text; *p; p++) {
        // A Z preceded by a letter is part of a word ("size Z=3" skips the z of "size"). '=' is
        // dropped, so "Z=3" gives "Z3". With no Z number the layer is kept with an empty z.
        if ((*p != 'Z' && *p != 'z') || (p > text && isalpha((unsigned char)p[-1]))) continue;
        const char *q = p + 1;
        if (*q == '=') q++;
        const char *sign = q;
        if (*q == '+' || *q == '-') q++;
        const char *num = q;
        if (*q == '.' && !isdigit((unsigned char)q[1])) continue;
        while (isdigit((unsigned char)*q) || *q == '.') q++;
        if (q == num) continue;
        l->z[0] = 'Z';
        sm_copyn(l->z + 1, sizeof l->z - 1, sign, (size_t)(q - sign));
        return;
    }
}

// The comment up to its first separator at byte 4 or later, trailing blanks removed.
static void section_label(outline_section_t *s, const char *text)
{
    size_t n = strlen(text);
    for (size_t i = 4; i < n; i++) {
        // The full-width comma and colon are three UTF-8 bytes each. Starting at byte 4 keeps a
        // short lead such as "T1: drill" whole, while "Contour outside, 2 passes" becomes "Contour
        // outside".
        if (strchr("(,:;[", text[i]) || !strncmp(text + i, "，", 3) || !strncmp(text + i, "：", 3)) {
            n = i;
            break;
        }
    }
    while (n > 0 && text[n - 1] == ' ') n--;
    sm_copyn(s->label, sizeof s->label, text, n);
}

// A CAM comment names a tool change or an operation key; false changes nothing.
static bool cam_section(outline_section_t *s, const char *text)
{
    // For "tool T4 v 6 90 n2 L15, 6061-T6: S24000, F168", spec is "v 6 90 n2 L15". The label is
    // "T4 " followed by tool_brief's summary of it.
    if (!strncmp(text, "tool T", 6) && isdigit((unsigned char)text[6])) {
        char *end;
        long number = strtol(text + 6, &end, 10);
        const char *space = strchr(end, ' ');
        if (!space) return false;
        char spec[80], brief[160];
        size_t n = strcspn(space + 1, ",");
        sm_copyn(spec, sizeof spec, space + 1, n);
        tool_brief(spec, brief);
        sm_fmt(s->label, sizeof s->label, "T%d %.100s", (int)number, brief);
        return true;
    }
    // Otherwise the first word, 1..15 bytes up to a space or quote, becomes op only if op_label
    // knows it; "pocket circle …" gives "pocket".
    size_t n = strcspn(text, " \"");
    if (n < 1 || n > 15) return false;
    char word[16];
    memcpy(word, text, n);
    word[n] = 0;
    if (!op_label(word)) return false;
    memcpy(s->op, word, n + 1);
    return true;
}

// ---- building from the comments ---------------------------------------------------------------------

static bool code_has_motion(const char *s, int32_t len, int *m_code)
{
    bool motion = false;
    for (int32_t i = 0; i < len; i++) {
        char c = s[i];
        // Scanning stops at a ';' comment or an unclosed '('; parenthesis comments are skipped
        // over.
        if (c == ';') break;
        if (c == '(') {
            const char *close = (const char *)memchr(s + i, ')', (size_t)(len - i));
            if (!close) break;
            i = (int32_t)(close - s);
            continue;
        }
        char u = (char)toupper((unsigned char)c);
        char next = i + 1 < len ? s[i + 1] : 0;
        if ((u == 'X' || u == 'Y' || u == 'Z') && (isdigit((unsigned char)next) || next == '+' || next == '-' || next == '.'))
            motion = true;
        if (u == 'M' && isdigit((unsigned char)next)) {
            long v = strtol(s + i + 1, nullptr, 10);
            // Any M2 or M30 sets *m_code, whether or not the line also moves.
            if (v == 2 || v == 30) *m_code = 1;
        }
    }
    return motion;
}

static void outline_from_comments(void)
{
    int32_t lines = sm_prog.line_count;
    if (!outline_add(1, 1)) return;
    char text[200];
    bool cam = false;
    // The program counts as CAM output only when a "program zero:" comment appears in its first
    // six lines.
    for (int32_t n = 1; n <= lines && n <= 6 && !cam; n++) {
        int32_t len;
        const char *s = pline(n - 1, &len);
        cam = line_kind(s, len, text, sizeof text) == 1 && !strncmp(text, "program zero:", 13);
    }
    bool code_since = false, full = false;
    int32_t pending = -1;
    for (int32_t n = 1; n <= lines && !full; n++) {
        int32_t len;
        const char *s = pline(n - 1, &len);
        int kind = line_kind(s, len, text, sizeof text);
        if (kind == 0) continue;
        if (kind == 2) {
            pending = -1;
            code_since = true;
            continue;
        }
        if (is_layer_comment(text)) {
            int32_t before = sm_outl.layer_count;
            lay_add(n, text);
            // A failed layer add means memory ran out, and building stops.
            full = sm_outl.layer_count == before;
            code_since = false;
        } else if (code_since) {
            outline_section_t *sec = outline_add(n, 0);
            if (!sec) {
                full = true;
                continue;
            }
            section_label(sec, text);
            code_since = false;
            // In CAM output, a section whose opening comment names no tool or operation stays
            // pending. Later comments before the next code line may still name it. An index is
            // kept because outline_add may move the array.
            pending = cam && !cam_section(sec, text) ? sm_outl.section_count - 1 : -1;
            continue;
        }
        if (pending >= 0 && cam_section(&sm_outl.sections[pending], text)) pending = -1;
    }
    outline_state_t &o = sm_outl;
    for (int32_t i = 0; cam && i < o.section_count; i++) {
        outline_section_t &a = o.sections[i];
        if (!a.op[0]) continue;
        int32_t same = 0, before = 0;
        for (int32_t j = 0; j < o.section_count; j++) {
            if (strcmp(o.sections[j].op, a.op)) continue;
            same++;
            if (j < i) before++;
        }
        // Sections sharing an op are numbered by position among them, e.g. three pockets get 1, 2,
        // 3. A unique op gets 0.
        a.ordinal = same >= 2 ? before + 1 : 0;
    }
    int32_t motion = 0;
    bool m_after = false;
    // Walks back to the last code line with motion. M2 or M30 on code lines after it set m_after.
    for (int32_t n = lines; n >= 1 && !motion; n--) {
        int32_t len;
        const char *s = pline(n - 1, &len);
        if (line_kind(s, len, text, sizeof text) != 2) continue;
        int m = 0;
        if (code_has_motion(s, len, &m)) motion = n;
        else if (m) m_after = true;
    }
    // Each section ends the line before the next starts; the last ends at the program's end.
    for (int32_t i = 0; i < o.section_count; i++) o.sections[i].last = i + 1 < o.section_count ? o.sections[i + 1].first - 1 : lines;
    bool ops = false;
    for (int32_t i = 0; i < o.section_count; i++) ops = ops || o.sections[i].kind == 0;
    outline_section_t &last = o.sections[o.section_count - 1];
    if (!ops) {
        // With no section opened, Start becomes the whole program.
        o.sections[0].kind = 3;
    } else if (m_after && motion && last.first <= motion && motion < lines) {
        last.last = motion;
        outline_section_t *end = outline_add(motion + 1, 2);
        if (end) end->last = lines;
    }
}

// ---- building from the generator's report ---------------------------------------------------------------

static void gen_layers(const gops_op_t &op, const outline_section_t *sec)
{
    for (int32_t k = 0; k < op.layer_count; k++) {
        int32_t idx = op.layer0 + k;
        if (idx < 0 || idx >= sm_gops.layer_count) continue;
        const gops_layer_t &g = sm_gops.layers[idx];
        // Only report layers lying wholly inside the section are copied; their ends come from the
        // report, not from outline_parse.
        if (g.first > g.last || g.first < sec->first || g.last > sec->last) continue;
        outline_layer_t *l = outline_layer_add(g.first);
        if (!l) return;
        l->last = g.last;
        // e.g. z -1.5 gives "Z-1.500".
        sm_fmt(l->z, sizeof l->z, "Z%.3f", (double)g.z);
    }
}

static void gen_section(outline_section_t *s, const gops_op_t &op, int32_t ordinal)
{
    sm_copy(s->label, op.name);
    sm_copy(s->op, op.name);
    s->ordinal = ordinal;
}

static void gen_mark(int32_t first, int32_t last, uint8_t kind)
{
    for (int32_t n = first; n <= last; n++) sm_outl.pass_kinds[n] = kind;
}

// An operation with passes: one section per pass; false when memory ran out.
static bool gen_passes(const gops_op_t &op, int32_t ordinal, int32_t next)
{
    bool first_pass = true;
    for (int32_t k = 0; k < op.pass_count; k++) {
        int32_t idx = op.pass0 + k;
        if (idx < 0 || idx >= sm_gops.pass_count) continue;
        const gops_pass_t &p = sm_gops.passes[idx];
        // Passes outside the operation, or starting before next, are skipped.
        if (p.first > p.last || p.first < op.first || p.last > op.last || p.first < next) continue;
        // The first pass's section starts at next, so lines before it join that pass. Later
        // sections start at their own pass's first line.
        outline_section_t *s = outline_add(first_pass ? next : p.first, 0);
        if (!s) return false;
        s->last = p.last;
        gen_section(s, op, ordinal);
        s->by_pass = true;
        s->pass_label = p.label;
        s->colour = p.colour;
        s->gen_first = p.first;
        s->gen_rough_last = s->gen_last = p.last;
        // The pass's colour marks its lines in pass_kinds.
        gen_mark(p.first, p.last, (uint8_t)p.colour);
        gen_layers(op, s);
        next = p.last + 1;
        first_pass = false;
    }
    return true;
}

static void outline_from_report(void)
{
    int32_t lines = sm_prog.line_count;
    // One byte per line index 1..lines; 0 means unmarked.
    sm_outl.pass_kinds = (uint8_t *)calloc((size_t)lines + 1, 1);
    if (!sm_outl.pass_kinds) return;
    int32_t prev_last = 0;
    bool any = false;
    for (int32_t i = 0; i < sm_gops.op_count; i++) {
        const gops_op_t &op = sm_gops.ops[i];
        // Operations that are empty, run past the program or overlap the previous kept one are
        // skipped.
        if (op.first <= 0 || op.first > op.last || op.last > lines || op.first <= prev_last) continue;
        if (!sm_outl.section_count && op.first > 1) {
            outline_section_t *start = outline_add(1, 1);
            if (!start) return;
            start->last = op.first - 1;
        }
        int32_t same = 0;
        for (int32_t j = 0; j < sm_gops.op_count; j++) same += !strcmp(sm_gops.ops[j].name, op.name);
        // A name used more than once takes the operation's 1-based index in the report: ops
        // pocket, drill, pocket give pocket 1 and pocket 3.
        int32_t ordinal = same > 1 ? i + 1 : 0;
        // After the first operation, sections start right after the previous one, so lines between
        // operations join the next.
        int32_t next = any ? prev_last + 1 : op.first;
        if (op.pass_count > 0) {
            if (!gen_passes(op, ordinal, next)) return;
        } else {
            outline_section_t *s = outline_add(next, 0);
            if (!s) return;
            s->last = op.last;
            gen_section(s, op, ordinal);
            s->gen_first = op.first;
            s->gen_last = op.last;
            s->gen_rough_last = op.last;
            // Without passes, the end of the last layer, if inside the operation, splits roughing
            // (marked 2) from finishing (marked 3).
            if (op.layer_count > 0 && op.layer0 + op.layer_count - 1 < sm_gops.layer_count && op.layer0 >= 0) {
                int32_t l = sm_gops.layers[op.layer0 + op.layer_count - 1].last;
                if (l >= op.first && l <= op.last) s->gen_rough_last = l;
            }
            gen_mark(op.first, s->gen_rough_last, 2);
            gen_mark(s->gen_rough_last + 1, op.last, 3);
            gen_layers(op, s);
        }
        prev_last = op.last;
        any = true;
    }
    if (!sm_outl.section_count) {
        outline_section_t *s = outline_add(1, 3);
        if (s) s->last = lines;
    } else if (any && prev_last < lines) {
        outline_section_t *s = outline_add(prev_last + 1, 2);
        if (s) s->last = lines;
    }
}

void outline_parse(void)
{
    outline_state_t &o = sm_outl;
    // Per-run arrays and marks are freed and counters reset, because line numbers of the old
    // program no longer apply.
    free(o.done_times);
    free(o.run_times);
    free(o.pass_kinds);
    o.done_times = o.run_times = nullptr;
    o.pass_kinds = nullptr;
    o.done_total = 0;
    o.run_line = o.stop_line = 0;
    o.section_count = o.layer_count = 0;
    o.from_generator = gops_matches();
    outline_plan_times();
    if (sm_prog.line_count > 0) {
        if (o.from_generator) outline_from_report();
        else outline_from_comments();
        for (int32_t i = 0; i < o.section_count; i++) {
            const outline_section_t &s = o.sections[i];
            for (int32_t k = 0; k < s.layer_count; k++) {
                outline_layer_t &l = o.layers[s.layer0 + k];
                // Outlines built from comments get layer ends here: each layer runs to the line
                // before the next layer, and the last one runs to its section's end.
                if (!o.from_generator) l.last = k + 1 < s.layer_count ? o.layers[s.layer0 + k + 1].first - 1 : s.last;
            }
        }
    }
    // Both revisions grow on every parse so row and pass-kind readers rebuild.
    o.rev++;
    o.pass_kinds_rev++;
}

// ---- names and places -------------------------------------------------------------------------------------

static const char *sec_label(const outline_section_t &s)
{
    // Two rotating buffers let two results be used together, as in the self-test. A third call
    // overwrites the first.
    static char bufs[2][160];
    static int next;
    next ^= 1;
    char *out = bufs[next];
    // A known op gives its display name plus ordinal ("Pocket 2"); otherwise the comment label is
    // used.
    const char *name = op_label(s.op[0] ? s.op : nullptr);
    if (!name) return sm_copy(out, sizeof bufs[0], s.label);
    if (s.ordinal) sm_fmt(out, sizeof bufs[0], "%s %d", name, s.ordinal);
    else sm_copy(out, sizeof bufs[0], name);
    static const char *const suffix[4] = {nullptr, i18n_mark("legend", "%s · roughing"),
                                          i18n_mark("legend", "%s · walls"), i18n_mark("legend", "%s · floor")};
    // pass_label 1..3 adds the roughing, walls or floor suffix.
    if (s.pass_label >= 1 && s.pass_label <= 3) {
        char base[160];
        sm_copy(base, out);
        sm_fmt(out, sizeof bufs[0], i18n_gettext("legend", suffix[s.pass_label]), base);
    }
    return out;
}

static const char *sec_name(const outline_section_t &s)
{
    if (s.kind == 1) return i18n_gettext("outline", "Start");
    if (s.kind == 2) return i18n_gettext("outline", "End");
    if (s.kind == 3) return i18n_gettext("outline", "Whole program");
    return sec_label(s);
}

static const outline_section_t *section_of(int32_t line)
{
    // Returns the first section holding the line, or null for lines below 1 or outside every
    // section.
    for (int32_t i = 0; line >= 1 && i < sm_outl.section_count; i++)
        if (line >= sm_outl.sections[i].first && line <= sm_outl.sections[i].last) return &sm_outl.sections[i];
    return nullptr;
}

// The index (in the section) of the last layer holding the line; -1 when none.
static int32_t layer_holding(const outline_section_t &s, int32_t line)
{
    int32_t found = -1;
    for (int32_t k = 0; k < s.layer_count; k++) {
        const outline_layer_t &l = sm_outl.layers[s.layer0 + k];
        if (line >= l.first && line <= l.last) found = k;
    }
    return found;
}

char *outline_where_z(int32_t line, bool with_z, char *buf, size_t size)
{
    if (!buf || !size) return buf;
    buf[0] = 0;
    const outline_section_t *s = section_of(line);
    if (!s) return buf;
    // For a whole-program section the name is empty, leaving only the layer text.
    const char *name = s->kind == 3 ? "" : sec_name(*s);
    int32_t k = layer_holding(*s, line);
    if (k < 0) return sm_copy(buf, size, name);
    const outline_layer_t &l = sm_outl.layers[s->layer0 + k];
    // e.g. "Pocket 2 · layer 3/5 · Z-1.500".
    if (with_z && l.z[0])
        return sm_fmt(buf, size, i18n_gettext("outline", "%s · layer %d/%d · %s"), name, k + 1, s->layer_count, l.z);
    return sm_fmt(buf, size, i18n_gettext("outline", "%s · layer %d/%d"), name, k + 1, s->layer_count);
}

char *outline_where(int32_t line, char *buf, size_t size)
{
    return outline_where_z(line, true, buf, size);
}

bool sm_layer_at(int32_t line, int32_t *layer, int32_t *count, int32_t *first, int32_t *last)
{
    const outline_section_t *s = section_of(line);
    if (!s) return false;
    // Unlike layer_holding this takes the first matching layer, and gives it 1-based.
    for (int32_t k = 0; k < s->layer_count; k++) {
        const outline_layer_t &l = sm_outl.layers[s->layer0 + k];
        if (line < l.first || line > l.last) continue;
        if (layer) *layer = k + 1;
        if (count) *count = s->layer_count;
        if (first) *first = l.first;
        if (last) *last = l.last;
        return true;
    }
    return false;
}

bool outline_layer_of(int32_t line, int32_t *layer, int32_t *count)
{
    int32_t l = 0, c = 0;
    bool in = sm_layer_at(line, &l, &c, nullptr, nullptr);
    *layer = in ? l - 1 : 0;
    *count = in ? c : 0;
    return in;
}

// ---- rows -----------------------------------------------------------------------------------------------

struct row_sums {
    double spent;      // -1 none
    double expected;   // -1 none
};

static row_sums row_sum(int32_t first, int32_t last)
{
    row_sums r = {-1, -1};
    // Expected times come from done_times when present, otherwise from plan_times.
    const float *expect = sm_outl.done_times ? sm_outl.done_times : sm_outl.plan_times;
    if (first < 1) first = 1;
    if (last > sm_prog.line_count) last = sm_prog.line_count;
    if (sm_outl.run_times) r.spent = 0;
    if (expect) r.expected = 0;
    for (int32_t n = first; n <= last; n++) {
        if (sm_outl.run_times) r.spent += sm_outl.run_times[n];
        if (expect) r.expected += expect[n];
    }
    return r;
}

static void row_time(sm_outline_row_t &row)
{
    row_sums r = row_sum(row.first, row.last);
    row.time[0] = 0;
    // States: 2 finished shows spent time, or expected when nothing was spent. 1, 3 and 4 show
    // spent/expected. 0 shows expected only.
    if (row.state == 2) {
        if (r.spent > 0) sm_copy(row.time, minsec(r.spent));
        else if (r.expected >= 0) sm_copy(row.time, minsec(r.expected));
    } else if (row.state == 1 || row.state == 3 || row.state == 4) {
        double spent = r.spent > 0 ? r.spent : 0;
        if (r.expected > 0) sm_fmt(row.time, sizeof row.time, "%s/%s", minsec(spent), minsec(r.expected));
        else sm_copy(row.time, minsec(spent));
    } else if (r.expected >= 0) {
        sm_copy(row.time, minsec(r.expected));
    }
}

struct rows_build {
    sm_outline_row_t *rows;
    int32_t count, cap;
    // Index of the row to highlight, -1 for none.
    int32_t marked;
};

static sm_outline_row_t *row_add(rows_build &b, int32_t kind, int32_t first, int32_t last, int32_t state)
{
    if (!outline_room(b.rows, b.count, b.cap, 64)) return nullptr;
    // The returned pointer stays valid only until the next row_add, which may move the array.
    sm_outline_row_t &r = b.rows[b.count++];
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.first = first;
    r.last = last;
    r.state = state;
    // Kind 1 is a section row and kind 2 a layer row. lines reads "first–last", or one number for
    // a single line.
    if (first < last) sm_fmt(r.lines, sizeof r.lines, "%s–%s", grouped(first), grouped(last));
    else sm_copy(r.lines, grouped(first));
    return &r;
}

static void row_stopped(sm_outline_row_t &r, int32_t line)
{
    char label[160];
    sm_copy(label, r.label);
    sm_fmt(r.label, sizeof r.label, i18n_gettext("outline", "%s · stopped at %s"), label, grouped(line));
}

static bool layer_rows(rows_build &b, const outline_section_t &s, int32_t a, int32_t z, int32_t state)
{
    const outline_layer_t *l = &sm_outl.layers[s.layer0];
    sm_outline_row_t *r = row_add(b, 2, l[a].first, l[z].last, state);
    if (!r) return false;
    if (a == z) sm_fmt(r->label, sizeof r->label, i18n_gettext("outline", "Layer %d"), a + 1);
    else sm_fmt(r->label, sizeof r->label, i18n_gettext("outline", "Layers %d–%d"), a + 1, z + 1);
    row_time(*r);
    return true;
}

static bool section_rows(rows_build &b, const outline_section_t &s, int32_t m, bool exec)
{
    // here is 1 while a job executes and 3 when stopped.
    int32_t here = exec ? 1 : 3;
    int32_t k = m >= 1 ? layer_holding(s, m) : -1;
    // Before the section or with no line, 0. Past it, 2. Inside it, 4 when a layer holds the line,
    // else here.
    int32_t state = m < 1 ? 0 : m > s.last ? 2 : m >= s.first ? (k >= 0 ? 4 : here) : 0;
    sm_outline_row_t *r = row_add(b, 1, s.first, s.last, state);
    if (!r) return false;
    const char *name = sec_name(s);
    if (s.layer_count)
        sm_fmt(r->label, sizeof r->label,
               i18n_ngettext("outline", "%s · %d layer", "%s · %d layers", s.layer_count), name, s.layer_count);
    else sm_copy(r->label, name);
    if (state == 3) row_stopped(*r, m);
    if (state == 1 || state == 3) b.marked = b.count - 1;
    row_time(*r);
    bool holds = m >= s.first && m <= s.last;
    // Only the section holding the line is expanded into layer rows.
    if (!holds || !s.layer_count) return true;
    int32_t n = s.layer_count;
    // A line inside the section but in no layer gives one row for all layers.
    if (k < 0) return layer_rows(b, s, 0, n - 1, 0);
    // Example, 5 layers with the line in layer 3: "Layers 1–2" (done), "Layer 3 · Z…" (marked),
    // then "Layers 4–5".
    if (k > 0 && !layer_rows(b, s, 0, k - 1, 2)) return false;
    const outline_layer_t &l = sm_outl.layers[s.layer0 + k];
    r = row_add(b, 2, l.first, l.last, here);
    if (!r) return false;
    if (l.z[0]) sm_fmt(r->label, sizeof r->label, i18n_gettext("outline", "Layer %d · %s"), k + 1, l.z);
    else sm_fmt(r->label, sizeof r->label, i18n_gettext("outline", "Layer %d"), k + 1);
    if (!exec) row_stopped(*r, m);
    b.marked = b.count - 1;
    row_time(*r);
    return k + 1 >= n || layer_rows(b, s, k + 1, n - 1, 0);
}

// The run's elapsed time, from the run history the snapshot update keeps.
static double run_elapsed(const bridge_state_t *s)
{
    if (!sm_hist.count) return 0;
    const sm_run_t &r = sm_hist.runs[sm_hist.count - 1];
    // While a run is going (end 0), elapsed is snapshot time minus start and never negative;
    // otherwise the stored duration.
    if (s && s->job.running && r.end == 0) return s->t - r.started_t > 0 ? s->t - r.started_t : 0;
    return r.duration;
}

static void rows_times(sm_outline_t &n, const rows_build &b, const bridge_state_t *s, int32_t c)
{
    const sm_outline_row_t &r = b.rows[c];
    sm_copy(n.part_title, r.kind == 2 ? i18n_gettext("outline", "This layer") : i18n_gettext("outline", "This part"));
    sm_copy(n.program_title, i18n_gettext("outline", "This program"));
    row_sums t = row_sum(r.first, r.last);
    double spent = t.spent > 0 ? t.spent : 0;
    if (t.expected > 0) sm_fmt(n.part_times, sizeof n.part_times, "%s / %s", minsec(spent), minsec(t.expected));
    else sm_copy(n.part_times, minsec(spent));
    // The program total prefers done_total and falls back to the snapshot's planned seconds.
    double total = sm_outl.done_total > 0 ? sm_outl.done_total : s ? s->job.plan_s : 0;
    double elapsed = run_elapsed(s);
    if (total > 0) sm_fmt(n.program_times, sizeof n.program_times, "%s / %s", minsec(elapsed), minsec(total));
    else sm_copy(n.program_times, minsec(elapsed));
}

void outline_rows(void)
{
    const bridge_state_t *s = sm_snap.have ? &sm_snap.snap : nullptr;
    // A check run, or no known run line, counts as not executing; the last stop line is marked
    // instead.
    bool exec = s && s->job.running && !s->job.checkrun && sm_outl.run_line > 0;
    int32_t m = exec ? sm_outl.run_line : sm_outl.stop_line;
    // The key covers the outline revision, run state, language and marked line; an unchanged key
    // skips the rebuild.
    uint32_t key = (uint32_t)sm_outl.rev * 2654435761u ^ (exec ? 0x80000000u : 0) ^ (uint32_t)i18n_serial() * 977u ^
                   (uint32_t)m * 40503u;
    if (key == sm_outl.rows_key) return;
    sm_outl.rows_key = key;
    sm_outline_t n;
    memset(&n, 0, sizeof n);
    n.marked = -1;
    rows_build b = {nullptr, 0, 0, -1};
    if (sm_outl.section_count) {
        if (sm_outl.done_total > 0)
            sm_fmt(n.machine_time, sizeof n.machine_time, i18n_gettext("outline", "Machine time · %s in all"),
                   minsec(sm_outl.done_total));
        else if (s && s->job.plan_s > 0)
            sm_fmt(n.machine_time, sizeof n.machine_time, i18n_gettext("outline", "Machine time · about %s"),
                   minsec(s->job.plan_s));
    }
    for (int32_t i = 0; i < sm_outl.section_count; i++)
        if (!section_rows(b, sm_outl.sections[i], m, exec)) break;
    int32_t from = 0;
    // At most 40 rows are kept. With more rows and the marked one at 13 or later, the window
    // starts 13 above it, or shows the last 40 when fewer than 26 rows follow. Example: 100 rows,
    // marked 50, gives rows 37–76; marked 90 gives 60–99.
    if (b.count > 40 && b.marked >= 13) from = b.count - b.marked - 1 < 26 ? b.count - 40 : b.marked - 13;
    n.row_count = b.count - from < 40 ? b.count - from : 40;
    if (n.row_count > 0) memcpy(n.rows, b.rows + from, sizeof n.rows[0] * (size_t)n.row_count);
    if (b.marked >= from && b.marked < from + n.row_count) n.marked = b.marked - from;
    if (m > 0 && b.marked >= 0) rows_times(n, b, s, b.marked);
    free(b.rows);
    // Copying the old rev makes memcmp compare contents only, so rev grows only on a real change.
    n.rev = rows_rec.rev;
    if (memcmp(&n, &rows_rec, sizeof n)) {
        rows_rec = n;
        rows_rec.rev++;
    }
}

const sm_outline_t *sm_outline(void)
{
    return &rows_rec;
}

// ---- toolpath legend ----------------------------------------------------------------------------------------

static void legend_row(sm_legend_row_t &r, int32_t colour, const char *label, int32_t first, int32_t last)
{
    memset(&r, 0, sizeof r);
    r.colour = colour;
    sm_copy(r.label, label);
    const float *t = sm_outl.done_times ? sm_outl.done_times : sm_outl.plan_times;
    // Without time arrays, or with an empty range, the row has no time text.
    if (!t || first > last) return;
    double sum = 0;
    for (int32_t n = first < 1 ? 1 : first; n <= last && n <= sm_prog.line_count; n++) sum += t[n];
    sm_copy(r.time, minsec(sum));
}

int sm_path_legend(sm_legend_row_t *rows, int n)
{
    if (!rows || n <= 0 || !sm_outl.from_generator) return 0;
    int filled = 0;
    char label[160];
    // One slot is kept back for the Rapids row, so at most n-1 operation rows are filled.
    for (int32_t i = 0; i < sm_outl.section_count && filled < n - 1; i++) {
        const outline_section_t &s = sm_outl.sections[i];
        if (s.kind != 0 || s.gen_first <= 0) continue;
        if (s.by_pass) {
            legend_row(rows[filled++], s.colour ? s.colour : 2, sec_label(s), s.gen_first, s.gen_last);
        } else if (s.layer_count) {
            const char *name = sec_label(s);
            sm_fmt(label, sizeof label, i18n_gettext("legend", "%s · roughing"), name);
            // Layered operations split at gen_rough_last into roughing (colour 2) and finishing
            // (colour 3), matching the pass_kinds marks.
            legend_row(rows[filled++], 2, label, s.gen_first, s.gen_rough_last);
            if (s.gen_rough_last < s.gen_last && filled < n - 1) {
                sm_fmt(label, sizeof label, i18n_gettext("legend", "%s · finishing"), name);
                legend_row(rows[filled++], 3, label, s.gen_rough_last + 1, s.gen_last);
            }
        } else {
            legend_row(rows[filled++], 2, sec_label(s), s.gen_first, s.gen_last);
        }
    }
    // The Rapids row (colour 1) is added only after at least one operation row.
    if (filled) {
        memset(&rows[filled], 0, sizeof rows[filled]);
        rows[filled].colour = 1;
        sm_copy(rows[filled].label, i18n_gettext("legend", "Rapids"));
        filled++;
    }
    return filled;
}

const char *sm_path_legend_title(void)
{
    return i18n_gettext("legend", "Toolpath");
}

const uint8_t *sm_pass_kinds(int32_t *count, int32_t *rev)
{
    // The count includes the unused slot 0; rev lets callers see a rebuild.
    if (count) *count = sm_outl.pass_kinds ? sm_prog.line_count + 1 : 0;
    if (rev) *rev = sm_outl.pass_kinds_rev;
    return sm_outl.pass_kinds;
}

// ---- self-test -------------------------------------------------------------------------------------------------

const char *sm_test_cam_sections(void)
{
    // Returns an empty string on success, otherwise what failed.
    static char fail[300];
    fail[0] = 0;
    outline_section_t s[4];
    memset(s, 0, sizeof s);
    if (!cam_section(&s[0], "pocket circle D6.5 at X-26.5 Y-15.5, 3.3 mm deep: 5 layers") || strcmp(s[0].op, "pocket"))
        return sm_fmt(fail, sizeof fail, "a pocket's comment: op \"%s\"", s[0].op);
    if (!cam_section(&s[1], "tool T4 v 6 90 n2 L15, 6061-T6: S24000, F168") || strncmp(s[1].label, "T4 ", 3) ||
        strstr(s[1].label, "n2") || strstr(s[1].label, "6061"))
        return sm_fmt(fail, sizeof fail, "a tool change's comment: \"%s\"", s[1].label);
    sm_copy(s[2].label, "rough the left side");
    // A plain user comment must not become an op, and its label must stay as it was.
    if (cam_section(&s[2], "rough the left side") || s[2].op[0] || strcmp(s[2].label, "rough the left side"))
        return sm_fmt(fail, sizeof fail, "a comment of the user's taken: \"%s\"", s[2].label);
    cam_section(&s[3], "pocket X-35..35 Y-30..30 R4, its edges chamfered 0.5 mm");
    s[3].ordinal = 2;
    // Both labels are used together, which relies on sec_label's two buffers; the second must
    // carry its ordinal 2.
    const char *a = sec_label(s[0]), *b = sec_label(s[3]);
    const char *pocket = i18n_gettext("cam", "Pocket");
    if (strcmp(a, pocket) || !strstr(b, pocket) || !strchr(b, '2'))
        return sm_fmt(fail, sizeof fail, "named \"%s\", \"%s\"", a, b);
    return fail;
}
