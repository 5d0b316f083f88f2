// Program edits. Each line's words are read with their number positions so that a changed number
// is written in place of the old one and nothing else of the line moves.
#include "prog/progedit.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"

namespace {

// One word as read: its letter upper-cased, its value, and offsets into the line of the letter
// (at), the number's first character (num) and one past its last (end). Blanks between letter and
// number lie outside num..end, so replacing the number in "Z -1" keeps "Z ".
struct edit_word {
    char letter;
    double value;
    int32_t at, num, end;
};

// Owned array of heap-allocated lines, n in use and cap allocated; lines_free releases each line
// and then the array.
struct lines_t {
    char **l;
    int32_t n, cap;
};

// Words past the 32nd on a line are neither read nor edited.
const int MAX_WORDS = 32;

void lines_free(lines_t *ls)
{
    for (int32_t i = 0; i < ls->n; i++) free(ls->l[i]);
    free(ls->l);
    memset(ls, 0, sizeof *ls);
}

// Takes ownership of s: when the array cannot grow, s is freed, so callers never free it after a
// call. A null s from a failed dup_n also returns false, letting a copy and its push share one
// check.
bool lines_push(lines_t *ls, char *s)
{
    if (!s) return false;
    if (ls->n == ls->cap) {
        int32_t cap = ls->cap ? ls->cap * 2 : 256;
        auto *l = (char **)realloc(ls->l, (size_t)cap * sizeof(char *));
        if (!l) {
            free(s);
            return false;
        }
        ls->l = l;
        ls->cap = cap;
    }
    ls->l[ls->n++] = s;
    return true;
}

char *dup_n(const char *p, size_t n)
{
    auto *s = (char *)malloc(n + 1);
    if (!s) return nullptr;
    memcpy(s, p, n);
    s[n] = 0;
    return s;
}

// Splits on '\n' and drops one '\r' before it. A trailing newline adds no empty line, and empty
// text gives zero lines. On failure ls holds the lines pushed so far and must still be freed.
bool split_lines(const char *t, lines_t *ls)
{
    memset(ls, 0, sizeof *ls);
    const char *p = t;
    while (*p) {
        const char *e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n > 0 && p[n - 1] == '\r') n--;
        if (!lines_push(ls, dup_n(p, n))) return false;
        if (!e) break;
        p = e + 1;
    }
    return true;
}

int edit_read_words(const char *s, edit_word *w)
{
    int n = 0;
    for (int32_t i = 0; s[i] && n < MAX_WORDS;) {
        char c = s[i];
        if (c == '(') {
            const char *e = strchr(s + i, ')');
            // An unclosed '(' makes the rest of the line a comment.
            if (!e) break;
            i = (int32_t)(e - s) + 1;
            continue;
        }
        if (c == ';') break;
        if (isalpha((unsigned char)c)) {
            int32_t j = i + 1;
            while (s[j] == ' ' || s[j] == '\t') j++;
            char d = s[j];
            if (isdigit((unsigned char)d) || d == '+' || d == '-' || d == '.') {
                char *end;
                double v = strtod(s + j, &end);
                if (end > s + j) {
                    w[n++] = {(char)toupper((unsigned char)c), v, i, j, (int32_t)(end - s)};
                    i = (int32_t)(end - s);
                    continue;
                }
            }
        }
        i++;
    }
    return n;
}

// G10, G28, G30, G53, G92 and their decimal forms: their Z is an offset or a machine position.
bool z_untouchable(const edit_word *w, int n)
{
    for (int k = 0; k < n; k++)
        if (w[k].letter == 'G') {
            // The small bias keeps a value read just under a whole number from flooring one lower;
            // G28.1 floors to 28 and locks the line as G28 does.
            double g = floor(w[k].value + 1e-9);
            if (g == 10 || g == 28 || g == 30 || g == 53 || g == 92) return true;
        }
    return false;
}

// Writes v with at most four decimals and no trailing zeros: 1.25 gives "1.25", 3.0 gives "3",
// 0.00004 gives "0". A value that rounds to "-0" is also written "0".
void num_text(char *out, size_t n, double v)
{
    if (fabs(v) < 5e-5) {
        snprintf(out, n, "0");
        return;
    }
    snprintf(out, n, "%.4f", v);
    char *dot = strchr(out, '.');
    if (dot) {
        char *e = out + strlen(out) - 1;
        while (e > dot && *e == '0') *e-- = 0;
        if (e == dot) *e = 0;
    }
    if (!strcmp(out, "-0")) snprintf(out, n, "0");
}

// One replacement: the span num..end of the line gives way to the text of value.
struct repl_t {
    int32_t num, end;
    double value;
};

// The line with the given numbers replaced, or null without memory.
char *rebuild(const char *s, const repl_t *r, int nr)
{
    // Replacements must come in rising order of num without overlap, as edit_read_words yields
    // them; the text between them is copied unchanged.
    jb_buf b = {};
    int32_t at = 0;
    for (int k = 0; k < nr; k++) {
        jb_put(&b, s + at, (size_t)(r[k].num - at));
        char t[400];
        num_text(t, sizeof t, r[k].value);
        jb_puts(&b, t);
        at = r[k].end;
    }
    jb_puts(&b, s + at);
    return jb_take(&b);
}

void fail(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats into err only when a buffer is given; callers report failure through their return value
// either way.
void fail(char *err, size_t errlen, const char *fmt, ...)
{
    if (!err || !errlen) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// Appends entry after "; "; an entry that would not fit whole is dropped rather than cut.
void sum_add(char *summary, size_t size, const char *entry)
{
    if (!summary || !size) return;
    size_t have = strlen(summary), add = strlen(entry) + (have ? 2 : 0);
    if (have + add + 1 > size) return;
    if (have) strcat(summary, "; ");
    strcat(summary, entry);
}

// The new value of a word under a word edit, or false when the edit does not concern it.
bool word_edit(const progedit_intent &in, const edit_word &w, bool z_locked, double *nv)
{
    switch (in.kind) {
    case PROGEDIT_SET_S:
        if (w.letter != 'S') return false;
        *nv = in.value;
        return true;
    case PROGEDIT_SET_F:
    case PROGEDIT_SCALE_F:
        if (w.letter != 'F') return false;
        *nv = in.kind == PROGEDIT_SET_F ? in.value : round(w.value * in.value);
        return true;
    case PROGEDIT_SHIFT_Z:
    case PROGEDIT_SCALE_Z:
        // Without all, only Z at or below zero, the cut depths, moves; Z on lines locked by
        // z_untouchable is never changed.
        if (w.letter != 'Z' || z_locked || (!in.all && w.value > 1e-9)) return false;
        *nv = in.kind == PROGEDIT_SHIFT_Z ? w.value + in.value : w.value * in.value;
        return true;
    case PROGEDIT_SAFE_Z:
        // The clearance edit touches the opposite set: only Z above zero, the retract heights.
        if (w.letter != 'Z' || z_locked || w.value <= 1e-9) return false;
        *nv = in.value;
        return true;
    }
    return false;
}

// from and to are 1-based and already checked by progedit_apply. Returns the lines changed; a line
// counts once however many of its words change.
int32_t apply_words(lines_t *ls, const progedit_intent &in, int32_t from, int32_t to)
{
    int32_t count = 0;
    for (int32_t i = from - 1; i < to; i++) {
        edit_word w[MAX_WORDS];
        int n = edit_read_words(ls->l[i], w);
        bool locked = z_untouchable(w, n);
        repl_t r[MAX_WORDS];
        int nr = 0;
        for (int k = 0; k < n; k++) {
            double nv;
            // A new value that is not finite, or equal to the old within 1e-9, leaves the word as
            // written, so an edit with no effect changes no line.
            if (word_edit(in, w[k], locked, &nv) && std::isfinite(nv) && fabs(nv - w[k].value) > 1e-9)
                r[nr++] = {w[k].num, w[k].end, nv};
        }
        if (!nr) continue;
        char *s = rebuild(ls->l[i], r, nr);
        // When memory runs short the line stays as it was and is not counted.
        if (!s) continue;
        free(ls->l[i]);
        ls->l[i] = s;
        count++;
    }
    return count;
}

// A copy of a pass line with its cut Z words scaled by f.
char *scaled_pass_line(const char *s, double f)
{
    edit_word w[MAX_WORDS];
    int n = edit_read_words(s, w);
    repl_t r[MAX_WORDS];
    int nr = 0;
    if (!z_untouchable(w, n))
        for (int k = 0; k < n; k++)
            if (w[k].letter == 'Z' && w[k].value <= 1e-9 && fabs(w[k].value * f - w[k].value) > 1e-9)
                r[nr++] = {w[k].num, w[k].end, w[k].value * f};
    return nr ? rebuild(s, r, nr) : dup_n(s, strlen(s));
}

// 1 done, 0 refused (err written).
int apply_split(lines_t *ls, const progedit_intent &in, int32_t idx, int32_t from, int32_t to, int32_t *count,
                char *entry, size_t entry_size, char *err, size_t errlen)
{
    // Repeats lines from..to as N layers, each layer before the last using the pass with its cut Z
    // scaled by L/N, the last layer being the original lines.
    int32_t N = in.layers;
    if (N < 2 || N > 20) {
        fail(err, errlen, "edit %d: split into 2 to 20 layers", idx);
        return 0;
    }
    double clear = -1, deepest = 0, ax = 0, ay = 0;
    bool have_x = false, have_y = false;
    int mode = -1, mode_xy = -1;
    int32_t first_z = -1, first_xy = -1;
    for (int32_t i = 0; i < to; i++) {
        edit_word w[MAX_WORDS];
        int n = edit_read_words(ls->l[i], w);
        bool locked = z_untouchable(w, n), in_pass = i >= from - 1;
        bool xy = false, z = false;
        for (int k = 0; k < n; k++) {
            const edit_word &u = w[k];
            // The motion mode is taken before the lock check, so a G0 to G3 on a locked line still
            // sets it.
            if (u.letter == 'G' && (u.value == 0 || u.value == 1 || u.value == 2 || u.value == 3)) mode = (int)u.value;
            if (locked) continue;
            if (u.letter == 'Z') {
                z = true;
                if (u.value > 1e-9 && u.value > clear) clear = u.value;
                if (in_pass && u.value < deepest) deepest = u.value;
            } else if (u.letter == 'X' || u.letter == 'Y') {
                xy = true;
                if (!in_pass) {
                    if (u.letter == 'X') ax = u.value, have_x = true;
                    else ay = u.value, have_y = true;
                }
            }
        }
        if (in_pass && z && first_z < 0) first_z = i + 1;
        if (in_pass && xy && first_xy < 0) {
            first_xy = i + 1;
            mode_xy = mode;
        }
    }
    // With no positive Z anywhere up to to, layers retract to Z2.
    if (clear < 0) clear = 2;
    // Refused when the pass's first sideways move comes before its first Z move and is not under
    // G0; a mode of -1, none seen yet, is refused too.
    if (first_xy > 0 && (first_z < 0 || first_xy < first_z) && mode_xy != 0) {
        fail(err, errlen,
             "split: lines %d-%d move sideways at feed (line %d) before they go down - give the whole pass from its "
             "plunge or ramp on, its approach included",
             from, to, first_xy);
        return 0;
    }
    // A pass that never goes below zero has no depth to divide into layers.
    if (!(deepest < -1e-9)) {
        fail(err, errlen, "split: lines %d-%d cut nothing below Z0 (no Z under the program's zero)", from, to);
        return 0;
    }
    lines_t out = {};
    bool ok = true;
    int32_t pass = to - from + 1, added = 0;
    char ct[400], xt[400], yt[400], line[1300];
    num_text(ct, sizeof ct, clear);
    num_text(xt, sizeof xt, ax);
    num_text(yt, sizeof yt, ay);
    for (int32_t i = 0; i < from - 1 && ok; i++) ok = lines_push(&out, dup_n(ls->l[i], strlen(ls->l[i])));
    // Each layer after the first starts with a rapid to the clearance height and, when X or Y is
    // known, a rapid back to the approach point. For N = 3 and a pass to Z-3 the layers cut to
    // Z-1, Z-2 and Z-3.
    for (int32_t L = 1; L <= N && ok; L++) {
        if (L > 1) {
            snprintf(line, sizeof line, "G0 Z%s (split: layer %d of %d)", ct, L, N);
            ok = lines_push(&out, dup_n(line, strlen(line)));
            added++;
            if (ok && (have_x || have_y)) {
                snprintf(line, sizeof line, "G0%s%s%s%s", have_x ? " X" : "", have_x ? xt : "", have_y ? " Y" : "",
                         have_y ? yt : "");
                ok = lines_push(&out, dup_n(line, strlen(line)));
                added++;
            }
        }
        for (int32_t i = from - 1; i < to && ok; i++) {
            // added counts every line the text grows by: a 10-line pass, N = 3, X and Y known
            // gives 2 x 10 scaled lines plus 2 x 2 retract lines, 24.
            ok = lines_push(&out, L < N ? scaled_pass_line(ls->l[i], (double)L / N) : dup_n(ls->l[i], strlen(ls->l[i])));
            if (L < N) added++;
        }
    }
    for (int32_t i = to; i < ls->n && ok; i++) ok = lines_push(&out, dup_n(ls->l[i], strlen(ls->l[i])));
    // ls is replaced by out only when every line was pushed; otherwise the program stays as it
    // was.
    if (!ok) {
        lines_free(&out);
        fail(err, errlen, "split: out of memory");
        return 0;
    }
    (void)pass;
    lines_free(ls);
    *ls = out;
    *count = added;
    char st[400];
    // The step reported is the depth divided evenly: a pass to Z-3 in 3 layers gives "1".
    num_text(st, sizeof st, fabs(deepest / N));
    snprintf(entry, entry_size, "lines %d-%d cut in %d layers (steps of %s mm, %d lines added)", from, to, N, st, added);
    return 1;
}

// Indexed by kind; the split entry is empty because apply_split writes its own summary entry.
const char *KIND_TEXT[] = {"S set to %s", "F set to %s", "F scaled by %s", "Z of the cuts moved by %s",
                           "Z of the cuts scaled by %s", "", "clearance height set to Z%s"};

}   // namespace

char *progedit_apply(const char *text, const progedit_intent *intents, int32_t n_intents, int32_t *lines_changed,
                     char *summary, size_t summary_size, char *err, size_t errlen)
{
    // Outputs are cleared first, so a null return leaves no stale count, summary or message.
    if (lines_changed) *lines_changed = 0;
    if (summary && summary_size) summary[0] = 0;
    if (err && errlen) err[0] = 0;
    lines_t ls;
    if (!text || !split_lines(text, &ls)) {
        if (text) lines_free(&ls);
        fail(err, errlen, "no program text");
        return nullptr;
    }
    // The whole program is checked before any edit: G20 or G91 anywhere refuses it, except G91 on
    // a line that also holds G10, G28, G30, G53 or G92. G91.1 does not match.
    for (int32_t i = 0; i < ls.n; i++) {
        edit_word w[MAX_WORDS];
        int n = edit_read_words(ls.l[i], w);
        bool locked = z_untouchable(w, n);
        for (int k = 0; k < n; k++)
            if (w[k].letter == 'G' && (fabs(w[k].value - 20) < 1e-9 || (fabs(w[k].value - 91) < 1e-9 && !locked))) {
                fail(err, errlen, "line %d: G%.0f - program_edit changes programs in absolute millimetres (G90 G21)",
                     i + 1, w[k].value);
                lines_free(&ls);
                return nullptr;
            }
    }
    // Intents run in order on the text as earlier ones left it, so the lines of an intent after a
    // split are numbered in the split program.
    int32_t total = 0;
    for (int32_t e = 0; e < n_intents; e++) {
        const progedit_intent &in = intents[e];
        // from below 1 becomes 1; to of 0 or less means the last line, and a to past the end is
        // clipped. In a 50-line program 40..80 edits 40..50, while 60..80 fails.
        int32_t from = in.from < 1 ? 1 : in.from, to = in.to;
        if (to > 0) {
            if (to < from || from > ls.n) {
                fail(err, errlen, "edit %d: lines %d-%d - the program has %d lines", e + 1, from, to, ls.n);
                lines_free(&ls);
                return nullptr;
            }
            if (to > ls.n) to = ls.n;
        } else {
            to = ls.n;
            if (from > ls.n) {
                fail(err, errlen, "edit %d: lines %d-%d - the program has %d lines", e + 1, from, to, ls.n);
                lines_free(&ls);
                return nullptr;
            }
        }
        if (in.kind != PROGEDIT_SPLIT && !std::isfinite(in.value)) {
            // "nan" or "inf" written into a program would stop the controller mid-run.
            fail(err, errlen, "edit %d: the value must be a finite number", e + 1);
            lines_free(&ls);
            return nullptr;
        }
        char entry[600];
        int32_t count = 0;
        if (in.kind == PROGEDIT_SPLIT) {
            if (!apply_split(&ls, in, e + 1, from, to, &count, entry, sizeof entry, err, errlen)) {
                lines_free(&ls);
                return nullptr;
            }
        } else if (in.kind <= PROGEDIT_SAFE_Z) {
            count = apply_words(&ls, in, from, to);
            char v[400], what[500];
            num_text(v, sizeof v, in.value);
            snprintf(what, sizeof what, KIND_TEXT[in.kind], v);
            bool every = in.all && (in.kind == PROGEDIT_SHIFT_Z || in.kind == PROGEDIT_SCALE_Z);
            snprintf(entry, sizeof entry, "%s on %d line(s)%s", what, count, every ? " (every Z)" : "");
        } else {
            continue;   // not an edit this function knows: nothing to do
        }
        total += count;
        sum_add(summary, summary_size, entry);
    }
    // Every line, the last included, is written with one '\n', so '\r\n' endings come out as '\n'
    // and an unterminated last line gains one.
    jb_buf b = {};
    for (int32_t i = 0; i < ls.n; i++) {
        jb_puts(&b, ls.l[i]);
        jb_puts(&b, "\n");
    }
    lines_free(&ls);
    if (lines_changed) *lines_changed = total;
    return jb_take(&b);
}
