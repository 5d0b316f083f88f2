// The optimiser's program model. A line the reader does not fully understand (parameters,
// expressions, rotary axes, block delete) is left as it is: no change may touch it.
#include "prog/opt_model.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"

// Every goal is zeroed first, so chip_mm, force_n, load_pct, feed_max, arc_acc and air_feed start
// at 0 unless opt_goal_parse sets them; the lines below give the rest their starting values.
void opt_defaults(opt_goals_t *g)
{
    *g = {};
    // Feed, speed, merge and retract changes are on from the start; arc fitting is on only when
    // the goals ask for it.
    g->feeds = g->speeds = g->merge = g->retracts = true;
    g->arcs = false;
    g->load_cap = 80;
    g->finish_ae = 0.15;
    g->min_change = 0.03;
    g->step = 1.5;
    g->f_round = 10;
    g->merge_tol = 0.002;
    g->arc_tol = 0.002;
    g->clearance = 1.0;
    g->rpm_min = 3000;
    g->rpm_max = 24000;
}

// Two tables map JSON keys to goal fields. A switch takes a boolean, or a number where non-zero
// means true; any other kind leaves it unchanged. A number must fall inside the closed range of
// its row.
bool opt_goal_parse(json_node *v, opt_goals_t *g, char *err, size_t errlen)
{
    // No goals object at all keeps the goals as they are and succeeds.
    if (!v) return true;
    if (v->kind != JSON_OBJECT) {
        snprintf(err, errlen, "goals: an object, e.g. {\"speeds\":false,\"load_pct\":70}");
        return false;
    }
    struct {
        const char *key;
        bool *b;
    } sw[] = {{"feeds", &g->feeds}, {"speeds", &g->speeds}, {"merge", &g->merge}, {"arcs", &g->arcs},
              {"retracts", &g->retracts}};
    for (auto &s : sw) {
        json_node *n = json_get(v, s.key);
        if (!n) continue;
        if (n->kind == JSON_BOOL) *s.b = n->flag;
        else if (n->kind == JSON_NUMBER) *s.b = n->number != 0;
    }
    struct {
        const char *key;
        double *d, lo, hi;
    } nums[] = {{"chip_mm", &g->chip_mm, 0, 1},           {"force_n", &g->force_n, 0, 5000},
                {"load_pct", &g->load_pct, 0, 150},       {"load_cap", &g->load_cap, 1, 150},
                {"feed_max", &g->feed_max, 0, 100000},    {"arc_acc", &g->arc_acc, 0, 100000},
                {"air_feed", &g->air_feed, 0, 100000},    {"finish_ae", &g->finish_ae, 0, 1},
                {"min_change", &g->min_change, 0, 0.5},   {"step", &g->step, 1, 10},
                {"f_round", &g->f_round, 0.1, 1000},      {"merge_tol", &g->merge_tol, 0.0001, 0.1},
                {"arc_tol", &g->arc_tol, 0.0001, 0.1},    {"clearance", &g->clearance, 0.2, 50},
                {"rpm_min", &g->rpm_min, 0, 100000},      {"rpm_max", &g->rpm_max, 0, 100000}};
    for (auto &k : nums) {
        json_node *n = json_get(v, k.key);
        if (!n) continue;
        // The negated test below is also true for NaN, so a NaN from json_num fails in the same
        // way as an out-of-range value.
        double x = json_num(n, NAN);
        // The first bad key stops the parse, and keys earlier in the table are already stored. For
        // example, load_pct 200 gives "load_pct: 0 .. 150" and false.
        if (!(x >= k.lo && x <= k.hi)) {
            snprintf(err, errlen, "%s: %g .. %g", k.key, k.lo, k.hi);
            return false;
        }
        *k.d = x;
    }
    return true;
}

namespace {

// A single letter-and-number word. at and len locate the number inside the line text, so the
// output can replace that span alone.
struct opt_word {
    char letter;
    double value;
    int32_t at, len;   // the number text, sign included
};

// Modal state carried from line to line.
struct reader_t {
    // The modal motion as a whole G number: 0..3, 38, 73, 80 or 81..89.
    int32_t motion;
    // incr means G91 distances, g94 means units-per-minute feed, xy means the G17 plane and abs_ij
    // means G90.1 absolute arc centres.
    bool inch, incr, g94, xy, abs_ij;
    // The last position in mm, in the program's own coordinates.
    double pos[3];
    // An axis becomes known only through an absolute word for it. Offsets, a work system, homing,
    // G53 or a cycle move make it unknown again.
    bool known[3];
    double feed, speed;
    int32_t tool;
};

// The array grows by doubling from 1024. On failure the line is not stored, and the caller must
// free its text.
bool push_line(opt_model_t *m, opt_line_t *l)
{
    if (m->n == m->cap) {
        int32_t cap = m->cap ? m->cap * 2 : 1024;
        auto *p = (opt_line_t *)realloc(m->lines, (size_t)cap * sizeof(opt_line_t));
        if (!p) return false;
        m->lines = p;
        m->cap = cap;
    }
    m->lines[m->n++] = *l;
    return true;
}

// The words of a line; false when the line is not plain G-code (the line is then left as it is).
bool scan(const char *s, opt_word *w, int *nw, int max, int32_t *comment)
{
    *nw = 0;
    *comment = -1;
    // A block-delete line is never changed.
    int32_t i = 0;
    while (s[i] == ' ' || s[i] == '\t') i++;
    if (s[i] == '/') return false;
    while (s[i]) {
        char c = s[i];
        // A % is skipped as if it were a blank.
        if (c == ' ' || c == '\t' || c == '%') {
            i++;
            continue;
        }
        // comment keeps the start of the first comment. An unclosed parenthesis ends the scan, and
        // the rest of the line counts as comment.
        if (c == '(') {
            if (*comment < 0) *comment = i;
            const char *e = strchr(s + i, ')');
            if (!e) break;
            i = (int32_t)(e - s) + 1;
            continue;
        }
        // A semicolon makes the rest of the line a comment.
        if (c == ';') {
            if (*comment < 0) *comment = i;
            break;
        }
        // A non-letter, or two letters in a row as in a parameter or expression, makes the line
        // one that is kept as it is.
        if (!isalpha((unsigned char)c) || isalpha((unsigned char)s[i + 1])) return false;
        int32_t j = i + 1;
        while (s[j] == ' ' || s[j] == '\t') j++;
        // at points at the sign, so a replacement of the number replaces the sign too.
        int32_t at = j;
        if (s[j] == '+' || s[j] == '-') j++;
        bool digit = false;
        int32_t k = j;
        while ((isdigit((unsigned char)s[k]) || s[k] == '.') && k - j < 47) digit |= isdigit((unsigned char)s[k++]) != 0;
        // At least one digit is needed. A number of more than 47 characters stops with a digit or
        // dot still unread and is refused, which keeps it inside num.
        if (!digit || isdigit((unsigned char)s[k]) || s[k] == '.') return false;
        // If there are more words than w can hold, the line is kept as it is.
        if (*nw >= max) return false;
        char num[64];
        memcpy(num, s + at, (size_t)(k - at));
        num[k - at] = 0;
        // The letter is upper-cased. For example, "x-1.5" gives letter X, value -1.5, at on the
        // '-' and len 4.
        w[(*nw)++] = {(char)toupper((unsigned char)c), strtod(num, nullptr), at, k - at};
        i = k;
    }
    return true;
}

// Only the text, ending and tool survive. A kept line has no motion, words or plan, so the output
// copies it character for character.
void keep_line(opt_line_t *l, int32_t tool)
{
    opt_line_t k = {};
    k.text = l->text;
    memcpy(k.ending, l->ending, sizeof k.ending);
    k.keep = 1;
    k.tool = tool;
    k.comment = -1;
    k.group = -1;
    k.new_z = NAN;
    *l = k;
}

// Reads one line under the modal state r, fills the line's fields and moves r past it. new_tool is
// set on M6 or M61 so that the caller starts a new segment with the next line.
void read_line(opt_model_t *m, reader_t *r, opt_line_t *l, bool *new_tool)
{
    opt_word w[64];
    int nw;
    // The tool is set before any early return, so that a kept line still belongs to the current
    // segment.
    l->tool = r->tool;
    if (!scan(l->text, w, &nw, 64, &l->comment)) {
        keep_line(l, r->tool);
        return;
    }
    bool nonplain = false, other = false, wcs = false, home = false, offsets = false;
    bool has[3] = {}, has_i = false, has_j = false, has_r = false;
    // Rotary and secondary axes: positions the model cannot follow.
    for (int k = 0; k < nw; k++)
        if (strchr("ABCUVW", w[k].letter)) {
            keep_line(l, r->tool);
            return;
        }
    // G words first: units and distance modes hold for the whole line.
    for (int k = 0; k < nw; k++) {
        if (w[k].letter != 'G') continue;
        // G numbers are compared times ten, so G38.2 becomes 382 and G90.1 becomes 901.
        int g = (int)lround(10 * w[k].value);
        // Any G word other than G1 makes the line unfit for merging.
        if (g != 10) nonplain = true;
        switch (g) {
        case 0: case 10: case 20: case 30: r->motion = g / 10; l->own_motion = 1; break;
        case 382: case 383: case 384: case 385: r->motion = 38; l->own_motion = 1; break;
        case 730: r->motion = 73; l->own_motion = 1; break;
        case 800: r->motion = 80; l->own_motion = 1; break;
        // G53 holds for this line alone and is not carried in r.
        case 530: l->g53 = 1; break;
        case 280: case 300: home = true; break;
        case 900: r->incr = false; break;
        case 910: r->incr = true; break;
        case 901: r->abs_ij = true; break;
        case 911: r->abs_ij = false; break;
        // The G10 and G92 family change offsets, and the model records that the program sets its
        // own.
        case 100: case 920: case 921: case 922: case 923: offsets = true; break;
        case 930: case 950: r->g94 = false; break;
        case 940: r->g94 = true; break;
        case 170: r->xy = true; break;
        case 180: case 190: r->xy = false; break;
        case 200: r->inch = true; break;
        case 210: r->inch = false; break;
        default:
            // Canned cycles G81..G89 become motions 81..89. Any value from 540 to 593 counts as a
            // work-system choice.
            if (g >= 810 && g <= 890 && g % 10 == 0) {
                r->motion = g / 10;
                l->own_motion = 1;
            } else if (g >= 540 && g <= 593) wcs = true;
        }
    }
    if (offsets) m->offsets = true;
    double val[3] = {}, ij[2] = {}, rr = 0;
    // Inch values become mm; for example, X1 under G20 gives 25.4.
    double unit = r->inch ? 25.4 : 1;
    for (int k = 0; k < nw; k++) {
        const opt_word &u = w[k];
        switch (u.letter) {
        case 'G': break;
        case 'X': case 'Y': case 'Z': {
            int a = u.letter - 'X';
            has[a] = true;
            val[a] = u.value * unit;
            // Z's span is kept so that a lowered retract replaces only that number.
            if (a == 2) l->has_z = 1, l->z_at = u.at, l->z_len = u.len;
            break;
        }
        case 'F':
            r->feed = u.value * unit;
            l->has_f = 1, l->f_at = u.at, l->f_len = u.len;
            break;
        case 'S':
            r->speed = u.value;
            l->has_s = 1, l->s_at = u.at, l->s_len = u.len;
            // S, I, J, R, M and unknown letters count as other words that bar merging. F and axis
            // words do not.
            other = true;
            break;
        case 'I': ij[0] = u.value * unit, has_i = true, other = true; break;
        case 'J': ij[1] = u.value * unit, has_j = true, other = true; break;
        case 'R': rr = u.value * unit, has_r = true, other = true; break;
        case 'M': {
            long mm = lround(u.value);
            // M6 or M61 makes the next line begin a new tool segment.
            if (mm == 6 || mm == 61) *new_tool = true;
            other = true;
            break;
        }
        default: other = true; break;
        }
    }
    l->motion = r->motion;
    l->inch = r->inch, l->incr = r->incr, l->g94 = r->g94, l->xy = r->xy, l->abs_ij = r->abs_ij;
    bool any = has[0] || has[1] || has[2];
    // A line moves only when it has an axis word, is not under G80 and sets no offset.
    l->moves = any && r->motion != 80 && !offsets;   // axis words after G80 move nothing
    if (l->moves) {
        // A plain move has no homing, no work-system change and no G53, and every axis is known or
        // given absolutely on this line.
        l->plain = !(home || wcs || l->g53);
        for (int a = 0; a < 3; a++) {
            l->p0[a] = r->pos[a];
            // An incremental word adds to the last position; for example, Z at 5 followed by G91
            // Z-2 gives p1 Z of 3. Axes without a word stay where they are.
            l->p1[a] = has[a] ? (r->incr ? r->pos[a] + val[a] : val[a]) : r->pos[a];
            // An axis that is neither known nor set absolutely here leaves the end point
            // uncertain.
            if (!r->known[a] && !(has[a] && !r->incr)) l->plain = 0;
        }
        int mo = l->motion;
        l->rapid = mo == 0;
        // A feed move needs G94 and no G53.
        bool feedmove = (mo == 1 || mo == 2 || mo == 3) && r->g94 && !l->g53;
        l->cycle = mo == 73 || (mo >= 81 && mo <= 89);
        // A plunge is a G1 with a Z word alone that goes down.
        l->plunge = mo == 1 && has[2] && !has[0] && !has[1] && l->p1[2] < l->p0[2];
        // A merge candidate is a plain, absolute, mm G1 feed line with no comment and no words
        // besides its axes and F.
        l->mergeable = mo == 1 && feedmove && !r->incr && !r->inch && !nonplain && !other && l->comment < 0 && !wcs &&
                       !home && !l->g53 && l->plain;
        if ((mo == 2 || mo == 3) && r->xy && l->plain) {
            if (has_r) l->radius = fabs(rr);
            else if (has_i || has_j) {
                double ci = ij[0], cj = ij[1];
                // Under G90.1 the centre words are absolute, so the start is taken off to get the
                // radius vector. For example, a start of (10,0) with I0 J0 gives a radius of 10.
                if (r->abs_ij) ci -= l->p0[0], cj -= l->p0[1];
                l->radius = hypot(ci, cj);
            }
        }
        l->feedmove = feedmove;
    } else {
        for (int a = 0; a < 3; a++) l->p0[a] = l->p1[a] = r->pos[a];
    }
    l->feed = r->feed;
    l->speed = r->speed;
    // After offsets, a work system, homing, G53 or a cycle move, every axis becomes unknown. A
    // move's end still becomes the last position, but later lines are not plain until each axis is
    // set absolutely again.
    if (offsets || wcs || home || l->g53 || (l->moves && l->cycle)) {
        for (int a = 0; a < 3; a++) r->known[a] = false;
        if (l->moves)
            for (int a = 0; a < 3; a++) r->pos[a] = l->p1[a];
    } else if (l->moves) {
        for (int a = 0; a < 3; a++) {
            if (has[a] && !r->incr) r->known[a] = true;
            r->pos[a] = l->p1[a];
        }
    }
}

}   // namespace

// Splits the text at each newline, keeps each line's ending and reads the lines in order. Null or
// empty text gives a model with no lines. If any allocation fails, everything is freed and null is
// returned.
opt_model_t *opt_model_read(const char *text)
{
    auto *m = (opt_model_t *)calloc(1, sizeof(opt_model_t));
    if (!m) return nullptr;
    // Segment 0 is the tool in use before any tool change.
    m->nseg = 1;
    reader_t r = {};
    // Reading starts in G0, absolute, mm, G94 and the XY plane.
    r.g94 = true;
    r.xy = true;
    bool tool_next = false;
    const char *p = text ? text : "";
    while (*p) {
        const char *e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        opt_line_t l = {};
        if (e) strcpy(l.ending, "\n");
        // A \r is taken as part of the ending only when a newline follows it. A last line without
        // a newline keeps its \r in its text.
        if (n > 0 && p[n - 1] == '\r' && e) {
            n--;
            strcpy(l.ending, "\r\n");
        }
        l.text = (char *)malloc(n + 1);
        if (!l.text) {
            opt_model_free(m);
            return nullptr;
        }
        memcpy(l.text, p, n);
        l.text[n] = 0;
        l.group = -1;
        l.new_z = NAN;
        l.comment = -1;
        // A tool change on the line before starts a new segment here. Once OPT_MAX_SEGS is
        // reached, later lines stay in the last segment.
        if (tool_next && m->nseg < OPT_MAX_SEGS) r.tool = m->nseg++;
        tool_next = false;
        read_line(m, &r, &l, &tool_next);
        if (!push_line(m, &l)) {
            free(l.text);
            opt_model_free(m);
            return nullptr;
        }
        // A text that ends in a newline gives no empty last line, because p then points at the
        // terminator.
        if (!e) break;
        p = e + 1;
    }
    return m;
}

void opt_model_free(opt_model_t *m)
{
    // A null model is ignored.
    if (!m) return;
    for (int32_t i = 0; i < m->n; i++) free(m->lines[i].text);
    free(m->lines);
    free(m->groups);
    free(m->map);
    free(m);
}

void opt_model_profile(opt_model_t *m, json_node *per_line)
{
    if (!m || !per_line || per_line->kind != JSON_ARRAY) return;
    for (size_t k = 0; k < per_line->count; k++) {
        json_node *o = per_line->items[k];
        double ln = json_num(json_get(o, "line"), 0);
        if (!(ln >= 1 && ln <= m->n)) continue;
        opt_line_t &l = m->lines[(int32_t)ln - 1];
        l.prof = 1;
        l.f_axis = json_num(json_get(o, "f_axis"), 0);
        l.force_n = json_num(json_get(o, "force_n"), 0);
        l.chip_mm = json_num(json_get(o, "chip_mm"), 0);
        l.margin = json_num(json_get(o, "margin"), 0);
        l.load_pct = json_num(json_get(o, "load_pct"), 0);
        l.ae_mm = json_num(json_get(o, "ae_mm"), 0);
        l.ap_mm = json_num(json_get(o, "ap_mm"), 0);
        l.best_s = json_num(json_get(o, "best_s"), 0);
        l.best_alim_mm = json_num(json_get(o, "best_alim_mm"), 0);
        double removed = json_num(json_get(o, "removed_mm3"), 0), cut = json_num(json_get(o, "cut_mm"), 0),
               air = json_num(json_get(o, "air_mm"), 0);
        // A line cuts when it removes more than 1e-4 mm³ or cuts over more than 0.01 mm. It is in
        // air when it does not cut but has some air travel, and it is light when it cuts with a
        // depth below 0.01 mm.
        l.cuts = removed > 1e-4 || cut > 0.01;
        l.air = !l.cuts && air > 0;
        l.light = l.cuts && l.ap_mm < 0.01;
    }
}
