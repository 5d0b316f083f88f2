// Program record: the studio model's copy of the loaded program line by line, the parsed words of
// a line, the executing line, the window generator's report of operations, layers and passes,
// and the per-line planned and measured times that the outline shows.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "ui/bridge.h"
#include "studio/sm_private.h"

// Starts with no text and no comment line, the same state each load of sm_program begins from.
program_text_t sm_prog = {nullptr, nullptr, 0, -1, ""};
gops_t sm_gops;

// ---- loading and reading lines ----------------------------------------------------------------------

void sm_program(const char *name, const char *text)
{
    (void)name;
    // The old blocks are kept before the memset clears the record, so realloc can reuse them.
    char *old_text = sm_prog.text;
    char **old_starts = sm_prog.line_starts;
    memset(&sm_prog, 0, sizeof sm_prog);
    sm_prog.comment_line = -1;
    // The distance-to-go reader is cleared here so it does not carry a line position over into the
    // new text.
    sm_dtg_clear();
    // A null text loads as an empty program, which still has one line because starts[0] is always
    // set.
    if (!text) text = "";
    size_t len = strlen(text), feeds = 0;
    // One line start per line feed plus the first sizes the start array, e.g. "G0\nG1\n" gives
    // room for 3.
    for (const char *p = text; (p = strchr(p, '\n')); p++) feeds++;
    // The old blocks are reused through realloc, which the tests make fail.
    char *copy = (char *)realloc(old_text, len + 1);
    // A failed realloc leaves the old block valid, so it is freed here; the record stays zeroed
    // with line_count 0 and the outline is not rebuilt.
    if (!copy) {
        free(old_text);
        free(old_starts);
        return;
    }
    char **starts = (char **)realloc(old_starts, (feeds + 1) * sizeof(char *));
    // Here copy already holds what was old_text, possibly moved, so copy is freed and not
    // old_text.
    if (!starts) {
        free(copy);
        free(old_starts);
        return;
    }
    memcpy(copy, text, len + 1);
    int32_t n = 0;
    starts[n++] = copy;
    // The i + 1 < len bound means a line feed ending the text opens no empty last line: "G0\nG1\n"
    // yields 2 lines.
    for (size_t i = 0; i + 1 < len; i++)
        if (copy[i] == '\n') starts[n++] = copy + i + 1;
    sm_prog.text = copy;
    sm_prog.line_starts = starts;
    sm_prog.line_count = n;
    outline_parse();
}

// The index is 0-based; the result points into the shared text and is not terminated at the line's
// end, so callers must use *len.
const char *pline(int32_t index, int32_t *len)
{
    if (index < 0 || index >= sm_prog.line_count) {
        if (len) *len = 0;
        return nullptr;
    }
    const char *s = sm_prog.line_starts[index];
    const char *e = strchr(s, '\n');
    if (!e) e = s + strlen(s);
    while (e > s && (e[-1] == '\r' || e[-1] == '\n')) e--;
    if (len) *len = (int32_t)(e - s);
    return s;
}

// One word's number: optional blanks, sign, digits with an optional fraction. Returns the
// characters read, 0 when no number follows.
static int sm_program_number(const char *p, const char *end, double *out)
{
    // p points just after the word's letter, and the count returned includes the skipped blanks.
    const char *q = p;
    while (q < end && (*q == ' ' || *q == '\t')) q++;
    const char *num = q;
    if (q < end && (*q == '+' || *q == '-')) q++;
    const char *digits = q;
    while (q < end && *q >= '0' && *q <= '9') q++;
    if (q < end && *q == '.') q++;
    while (q < end && *q >= '0' && *q <= '9') q++;
    // A sign or a point with no digit is no number: "X-" and "X." return 0, while "X-.5" and "X5."
    // are read.
    if (q == digits || (q == digits + 1 && *digits == '.')) return 0;
    char tmp[48];
    // The digits go to a terminated buffer because the line is not terminated at end; over 47
    // characters are cut.
    size_t n = (size_t)(q - num) < sizeof tmp - 1 ? (size_t)(q - num) : sizeof tmp - 1;
    memcpy(tmp, num, n);
    tmp[n] = 0;
    *out = strtod(tmp, nullptr);
    return (int)(q - p);
}

static void sm_program_g_word(double value, line_words_t *w)
{
    // The negated test also rejects NaN; huge values are ignored.
    if (!(std::fabs(value) < 1e6)) return;
    // Codes are ten times the value, rounded, so G38.2 is 382 and G81 is 810; G1.5 is 15 and
    // matches nothing.
    long code = std::lround(value * 10);
    if (code == 0 || code == 10 || code == 20 || code == 30) w->motion = (int32_t)(code / 10);
    else if (code >= 382 && code <= 385) w->motion = 4;
    else if (code >= 810 && code <= 890 && code % 10 == 0) w->motion = 4;
    else if (code == 800) w->motion = 5;
    else if (code == 900 || code == 910) w->distance = (int32_t)(code / 10);
    else if (code == 200 || code == 210) w->units = (int32_t)(code / 10);
    else if (code == 530) w->machine_coords = true;
    else if (code == 100 || code == 280 || code == 281 || code == 300 || code == 301 || (code >= 430 && code <= 432) ||
             code == 490 || (code >= 540 && code <= 593) || (code >= 920 && code <= 923))
        w->unfollowed = true;
}

// Only O, M98, M99 and X, Y, Z are recorded; a repeated axis word keeps its last value.
static void sm_program_word(char letter, double value, line_words_t *w)
{
    switch (letter) {
    case 'G': sm_program_g_word(value, w); break;
    case 'O': w->unfollowed = true; break;
    case 'M':
        if (std::fabs(value) < 1e6 && (std::lround(value) == 98 || std::lround(value) == 99)) w->unfollowed = true;
        break;
    case 'X': w->has_x = true; w->x = value; break;
    case 'Y': w->has_y = true; w->y = value; break;
    case 'Z': w->has_z = true; w->z = value; break;
    default: break;
    }
}

// Returns false only for an index out of range; motion stays -1 when the line has no motion word.
bool gline_read(int32_t index, line_words_t *out)
{
    memset(out, 0, sizeof *out);
    out->motion = -1;
    int32_t len;
    const char *p = pline(index, &len);
    if (!p) return false;
    const char *end = p + len;
    while (p < end) {
        char c = *p;
        if (c == '(') {
            // An unclosed parenthesis ends the line's reading.
            const char *close = (const char *)memchr(p, ')', (size_t)(end - p));
            if (!close) break;
            p = close + 1;
        } else if (c == ';') {
            break;
        } else if (c == '#' || c == '[') {
            out->unfollowed = true;
            break;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            double value = 0;
            int n = sm_program_number(p + 1, end, &value);
            // Clearing bit 0x20 upper-cases the letter; a letter with no number still advances by
            // one character.
            if (n) sm_program_word((char)(c & ~0x20), value, out);
            p += 1 + n;
        } else {
            p++;
        }
    }
    return true;
}

int32_t exec_line(void)
{
    const bridge_state_t &s = sm_snap.snap;
    if (!sm_snap.have || !s.job.running) return 0;
    if (s.job.checkrun) return s.job.line;
    if (s.job.exec && (s.job.exec >> 21) == s.job.prog) return (int32_t)(s.job.exec & 0x1FFFFF);
    return s.job.line;
}

// ---- the generator's report ------------------------------------------------------------------------------

bool gops_matches(void)
{
    // A zero hash counts as no report.
    return sm_prog.line_count > 0 && sm_gops.text_hash && sm_gops.text_hash == text_sum(sm_prog.text);
}

static void sm_program_ops_free(void)
{
    free(sm_gops.ops);
    free(sm_gops.layers);
    free(sm_gops.passes);
    // Zeroing resets the counts together with the freed pointers.
    memset(&sm_gops, 0, sizeof sm_gops);
}

static int32_t sm_program_line_of(json_node *lines, size_t k)
{
    double v = json_num(json_at(lines, k), 0);
    // Non-finite values or those beyond ±2e9 give 0, which keeps the cast inside int32_t.
    if (!std::isfinite(v) || std::fabs(v) > 2e9) return 0;
    return (int32_t)v;
}

// The first and last line of an item's "lines" pair.
static void sm_program_range(json_node *item, int32_t *first, int32_t *last)
{
    json_node *lines = json_get(item, "lines");
    *first = sm_program_line_of(lines, 0);
    *last = sm_program_line_of(lines, 1);
}

// The k-th element of an array member, null past its end or when the member is no array.
static json_node *sm_program_item(json_node *o, const char *member, size_t k)
{
    json_node *a = json_get(o, member);
    return a && a->kind == JSON_ARRAY && k < a->count ? json_at(a, k) : nullptr;
}

static void sm_program_pass_kind(const char *kind, const char *op, gops_pass_t *p)
{
    // "rough3d" roughing gets colour 2 but no label; kinds not listed keep the zeroed colour 0 and
    // label 0.
    if (!strcmp(kind, "rough")) p->colour = 2, p->label = strcmp(op, "rough3d") ? 1 : 0;
    else if (!strcmp(kind, "wall")) p->colour = 4, p->label = 2;
    else if (!strcmp(kind, "floor")) p->colour = 3, p->label = 3;
    else if (!strcmp(kind, "surface")) p->colour = 3, p->label = 0;
}

static size_t sm_program_count(json_node *ops, const char *member)
{
    size_t total = 0;
    for (size_t i = 0; i < ops->count; i++) {
        json_node *a = json_get(json_at(ops, i), member);
        if (a && a->kind == JSON_ARRAY) total += a->count;
    }
    return total;
}

// Fills the operations with their layers and passes; a failed allocation ends it where it is.
static void sm_program_ops_fill(json_node *ops, size_t n_layers, size_t n_passes)
{
    // Layers get one extra slot so the allocation is never zero-sized; if either allocation fails,
    // op_count stays 0.
    sm_gops.ops = (gops_op_t *)calloc(ops->count, sizeof *sm_gops.ops);
    sm_gops.layers = (gops_layer_t *)calloc(n_layers + 1, sizeof *sm_gops.layers);
    if (!sm_gops.ops || !sm_gops.layers) return;
    for (size_t i = 0; i < ops->count; i++) {
        json_node *o = json_at(ops, i);
        gops_op_t &op = sm_gops.ops[sm_gops.op_count++];
        sm_copy(op.name, json_str(json_get(o, "op"), ""));
        sm_program_range(o, &op.first, &op.last);
        // layer0 and pass0 index the flat arrays: if the first operation has 3 layers, the second
        // starts at layer0 3.
        op.layer0 = sm_gops.layer_count;
        op.pass0 = sm_gops.pass_count;
        json_node *l;
        // The pre-counted total bounds the fill, so the flat array cannot be overrun.
        for (size_t k = 0; (l = sm_program_item(o, "layers", k)) && (size_t)sm_gops.layer_count < n_layers; k++) {
            gops_layer_t &g = sm_gops.layers[sm_gops.layer_count++];
            sm_program_range(l, &g.first, &g.last);
            g.z = (float)json_num(json_get(l, "z"), 0);
            op.layer_count++;
        }
        json_node *p;
        for (size_t k = 0; (p = sm_program_item(o, "passes", k)) && (size_t)sm_gops.pass_count < n_passes; k++) {
            gops_pass_t &g = sm_gops.passes[sm_gops.pass_count++];
            sm_program_range(p, &g.first, &g.last);
            sm_program_pass_kind(json_str(json_get(p, "kind"), ""), op.name, &g);
            op.pass_count++;
        }
    }
}

void sm_program_ops(const char *result)
{
    char err[160];
    json_node *root = result ? json_parse(result, err, sizeof err) : nullptr;
    json_node *sc = json_get(root, "structuredContent");
    json_node *ops = json_get(sc, "operations");
    json_node *gcode = json_get(sc, "gcode");
    // The old report is always dropped first, even when the new result does not parse.
    sm_program_ops_free();
    if (ops && ops->kind != JSON_ARRAY) ops = nullptr;
    size_t n_layers = ops ? sm_program_count(ops, "layers") : 0;
    size_t n_passes = ops ? sm_program_count(ops, "passes") : 0;
    // Passes are allocated here with one spare slot, and the fill writes into them.
    sm_gops.passes = (gops_pass_t *)calloc(n_passes + 1, sizeof *sm_gops.passes);
    if (ops && sm_gops.passes && gcode && gcode->kind == JSON_STRING && ops->count) {
        sm_program_ops_fill(ops, n_layers, n_passes);
        // The hash is of the report's own G-code, so gops_matches holds only while the loaded
        // program has the same text.
        sm_gops.text_hash = text_sum(gcode->text);
    }
    json_free(root);
    // The outline is rebuilt only when the report's match differs from what the outline was built
    // from.
    if (gops_matches() != sm_outl.from_generator) outline_parse();
}

// ---- per-line times ------------------------------------------------------------------------------------------

void sm_plan(const int32_t *lines, const float *times, int32_t n)
{
    // The kept samples are replaced by copies, so the caller keeps ownership of its arrays; if an
    // allocation fails, sample_count stays 0.
    free(sm_outl.sample_lines);
    free(sm_outl.sample_times);
    sm_outl.sample_lines = nullptr;
    sm_outl.sample_times = nullptr;
    sm_outl.sample_count = 0;
    if (lines && times && n > 0) {
        sm_outl.sample_lines = (int32_t *)malloc((size_t)n * sizeof *lines);
        sm_outl.sample_times = (float *)malloc((size_t)n * sizeof *times);
        if (sm_outl.sample_lines && sm_outl.sample_times) {
            memcpy(sm_outl.sample_lines, lines, (size_t)n * sizeof *lines);
            memcpy(sm_outl.sample_times, times, (size_t)n * sizeof *times);
            sm_outl.sample_count = n;
        }
    }
    outline_plan_times();
    // rev is bumped so anything comparing it sees the new times.
    sm_outl.rev++;
}

void sm_profile(const bridge_profile_t *profile)
{
    if (!profile || sm_prog.line_count <= 0) return;
    // A profile tagged for another program than the snapshot's job is ignored.
    if ((uint32_t)profile->prog != sm_snap.snap.job.prog) return;
    bool done = profile->complete && !profile->running;
    // Only a complete profile that is no longer running fills done_times; any other fills
    // run_times.
    float **arr = done ? &sm_outl.done_times : &sm_outl.run_times;
    // The array is indexed by 1-based line, so it has line_count + 1 slots and slot 0 stays 0.
    size_t n = (size_t)sm_prog.line_count + 1;
    if (!*arr) *arr = (float *)malloc(n * sizeof **arr);
    if (!*arr) return;
    memset(*arr, 0, n * sizeof **arr);
    int32_t top = profile->max_line < sm_prog.line_count ? profile->max_line : sm_prog.line_count;
    for (int32_t line = 1; profile->lines && line <= top; line++) (*arr)[line] = profile->lines[line].t;
    if (done) sm_outl.done_total = profile->total;
    sm_outl.rev++;
}

double sm_gen_lines_time(int32_t first, int32_t last)
{
    // Measured times of a finished run are preferred over planned ones.
    const float *t = sm_outl.done_times ? sm_outl.done_times : sm_outl.plan_times;
    // -1 marks no answer: an outline not from the generator, a bad range, or no times.
    if (!sm_outl.from_generator || first < 1 || first > last || last > sm_prog.line_count || !t) return -1;
    double sum = 0;
    // The range is inclusive: 10 to 12 sums t[10], t[11] and t[12].
    for (int32_t line = first; line <= last; line++) sum += t[line];
    return sum;
}
