// Program comparison: equal head and tail first, then a longest-common-subsequence alignment of
// the middles while it fits in 4,000,000 cells; larger middles are compared line for line when
// the counts agree, else reported as one changed block.
#include "prog/progstore_diff.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"

namespace {

// A text's lines as parallel arrays: start points into the caller's text, which is not copied and
// must outlive the split; len leaves out the newline and a final '\r'; hash is fnv1a of those
// bytes.
struct split_t {
    const char **start;
    int32_t *len;
    uint64_t *hash;
    int32_t n, cap;
};

// Half-open 0-based ranges: A lines a0..a1-1 became B lines b0..b1-1; an empty A range is an
// addition, an empty B range a removal.
struct hunk_t {
    int32_t a0, a1, b0, b1;
};

struct hunks_t {
    hunk_t *h;
    int32_t n, cap;
};

// At a quarter byte per cell, the direction table stays within 1,000,000 bytes.
const int64_t MAX_CELLS = 4000000;

uint64_t fnv1a(const char *p, int32_t n)
{
    uint64_t h = 14695981039346656037ull;
    for (int32_t i = 0; i < n; i++) {
        h ^= (unsigned char)p[i];
        h *= 1099511628211ull;
    }
    return h;
}

void split_free(split_t *s)
{
    free(s->start);
    free(s->len);
    free(s->hash);
    memset(s, 0, sizeof *s);
}

// The three arrays grow together; if any realloc fails, cap stays as it was and false is returned,
// and split_free still frees whichever blocks are held.
bool split_push(split_t *s, const char *p, int32_t n)
{
    if (s->n == s->cap) {
        int32_t cap = s->cap ? s->cap * 2 : 1024;
        auto *st = (const char **)realloc(s->start, (size_t)cap * sizeof(const char *));
        if (st) s->start = st;
        auto *ln = (int32_t *)realloc(s->len, (size_t)cap * sizeof(int32_t));
        if (ln) s->len = ln;
        auto *hs = (uint64_t *)realloc(s->hash, (size_t)cap * sizeof(uint64_t));
        if (hs) s->hash = hs;
        if (!st || !ln || !hs) return false;
        s->cap = cap;
    }
    if (n > 0 && p[n - 1] == '\r') n--;
    s->start[s->n] = p;
    s->len[s->n] = n;
    s->hash[s->n] = fnv1a(p, n);
    s->n++;
    return true;
}

bool split_text(const char *t, split_t *s)
{
    memset(s, 0, sizeof *s);
    const char *p = t;
    while (*p) {
        const char *e = strchr(p, '\n');
        int32_t n = e ? (int32_t)(e - p) : (int32_t)strlen(p);
        if (!split_push(s, p, n)) return false;
        if (!e) break;
        p = e + 1;
    }
    return true;
}

// The hash turns most unequal lines away before the byte compare.
bool same_line(const split_t *a, int32_t i, const split_t *b, int32_t j)
{
    return a->hash[i] == b->hash[j] && a->len[i] == b->len[j] && !memcmp(a->start[i], b->start[j], (size_t)a->len[i]);
}

// Blanks dropped, upper case, F and S words without their numbers.
int32_t fs_norm(const char *p, int32_t n, char *out)
{
    int32_t k = 0;
    for (int32_t i = 0; i < n && k < 398; i++) {
        char c = (char)toupper((unsigned char)p[i]);
        if (c == ' ' || c == '\t') continue;
        // An F or S followed by a digit, sign or dot is dropped with its number, letter included,
        // so "G1 X10 F300" and "g1 x10 f450" both become "G1X10". Output stops at 398 characters,
        // so longer lines are compared on their start only.
        if ((c == 'F' || c == 'S') && i + 1 < n &&
            (isdigit((unsigned char)p[i + 1]) || p[i + 1] == '+' || p[i + 1] == '-' || p[i + 1] == '.')) {
            i++;
            while (i < n && (isdigit((unsigned char)p[i]) || p[i] == '+' || p[i] == '-' || p[i] == '.')) i++;
            i--;
            continue;
        }
        out[k++] = c;
    }
    return k;
}

bool hunk_push(hunks_t *hs, int32_t a0, int32_t a1, int32_t b0, int32_t b1)
{
    if (hs->n == hs->cap) {
        int32_t cap = hs->cap ? hs->cap * 2 : 16;
        auto *h = (hunk_t *)realloc(hs->h, (size_t)cap * sizeof(hunk_t));
        if (!h) return false;
        hs->h = h;
        hs->cap = cap;
    }
    hs->h[hs->n++] = {a0, a1, b0, b1};
    return true;
}

// The alignment of the middles, as hunks offset by head. False when its memory cannot be had.
bool lcs_hunks(const split_t *A, const split_t *B, int32_t head, int32_t ma, int32_t mb, hunks_t *hs)
{
    // Fills L(i, j), the longest common subsequence of A[i..] and B[j..], from the last row up,
    // storing per cell in two bits: 0 for a match, 1 to step past an A line, 2 to step past a B
    // line.
    int64_t cells = (int64_t)ma * mb;
    auto *dir = (uint8_t *)calloc((size_t)((cells + 3) / 4), 1);
    auto *row = (int32_t *)calloc((size_t)mb + 1, sizeof(int32_t));
    auto *nxt = (int32_t *)calloc((size_t)mb + 1, sizeof(int32_t));
    if (!dir || !row || !nxt) {
        free(dir);
        free(row);
        free(nxt);
        return false;
    }
    // row holds L(i + 1, ·), nxt is filled with L(i, ·).
    for (int32_t i = ma - 1; i >= 0; i--) {
        nxt[mb] = 0;
        for (int32_t j = mb - 1; j >= 0; j--) {
            int ch;
            if (same_line(A, head + i, B, head + j)) {
                nxt[j] = row[j + 1] + 1;
                ch = 0;
            } else if (row[j] >= nxt[j + 1]) {
                nxt[j] = row[j];
                ch = 1;
            } else {
                nxt[j] = nxt[j + 1];
                ch = 2;
            }
            int64_t c = (int64_t)i * mb + j;
            dir[c >> 2] |= (uint8_t)(ch << ((c & 3) * 2));
        }
        int32_t *t = row;
        row = nxt;
        nxt = t;
    }
    free(row);
    free(nxt);
    auto choice = [&](int32_t i, int32_t j) { int64_t c = (int64_t)i * mb + j; return (dir[c >> 2] >> ((c & 3) * 2)) & 3; };
    int32_t i = 0, j = 0;
    bool ok = true;
    // Walks from (0, 0): matches advance both sides, and each run of non-match steps becomes one
    // hunk. For A = [x, y] and B = [x, z, y] it matches x, steps past z, matches y, giving an
    // addition of B's second line.
    while (i < ma && j < mb) {
        if (choice(i, j) == 0) {
            i++;
            j++;
            continue;
        }
        int32_t i0 = i, j0 = j;
        while (i < ma && j < mb && choice(i, j) != 0) {
            if (choice(i, j) == 1) i++;
            else j++;
        }
        // A run that reaches the end of either side takes in the rest of both.
        if (i >= ma || j >= mb) {
            i = ma;
            j = mb;
        }
        ok = ok && hunk_push(hs, head + i0, head + i, head + j0, head + j);
    }
    // Whatever is left after the last match forms one final hunk.
    if (ok && (i < ma || j < mb)) ok = hunk_push(hs, head + i, head + ma, head + j, head + mb);
    free(dir);
    return ok;
}

// At most six lines a side, each cut to 200 bytes.
void text_array(jb_buf *jb, const split_t *s, int32_t from, int32_t to)
{
    jb_puts(jb, "[");
    for (int32_t k = from; k < to && k < from + 6; k++) {
        if (k > from) jb_puts(jb, ",");
        jb_strn(jb, s->start[k], (size_t)(s->len[k] < 200 ? s->len[k] : 200));
    }
    jb_puts(jb, "]");
}

}   // namespace

// True when the lines differ only in blanks, letter case and their F and S words.
bool progstore_diff_fs_only(const char *a, int32_t na, const char *b, int32_t nb)
{
    char fa[400], fb[400];
    int32_t ka = fs_norm(a, na, fa), kb = fs_norm(b, nb, fb);
    return ka == kb && !memcmp(fa, fb, (size_t)ka);
}

// Writes one JSON object describing how b differs from a; returns false only when splitting the
// texts into lines runs out of memory.
bool progstore_diff(const char *a, const char *b, int32_t max_hunks, jb_buf *jb)
{
    split_t A, B;
    if (!split_text(a ? a : "", &A) || !split_text(b ? b : "", &B)) {
        split_free(&A);
        split_free(&B);
        return false;
    }
    int32_t nA = A.n, nB = B.n, shorter = nA < nB ? nA : nB;
    int32_t head = 0, tail = 0;
    while (head < shorter && same_line(&A, head, &B, head)) head++;
    while (tail < shorter - head && same_line(&A, nA - 1 - tail, &B, nB - 1 - tail)) tail++;
    int32_t ma = nA - tail - head, mb = nB - tail - head;
    if (ma == 0 && mb == 0) {
        jb_putf(jb, "{\"same\":true,\"a_lines\":%d,\"b_lines\":%d,\"common_head\":%d,\"common_tail\":0,\"added\":0,"
                    "\"removed\":0,\"changed\":0,\"feed_speed_only\":0,\"method\":\"ends\",\"hunks_total\":0,\"hunks\":[]}",
                nA, nB, head);
        split_free(&A);
        split_free(&B);
        return true;
    }
    hunks_t hs = {};
    const char *method;
    bool ok = true;
    // Equal counts with middles too large for the table are compared line k against line k;
    // unequal counts too large, a middle that is empty on one side, or a table that could not be
    // allocated, give one hunk spanning both middles. With 3000 lines a side between head and
    // tail, 9,000,000 cells exceed the limit and the in-place compare is used.
    if (ma > 0 && mb > 0 && (int64_t)ma * mb <= MAX_CELLS && lcs_hunks(&A, &B, head, ma, mb, &hs)) {
        method = "lcs";
    } else if (nA != nB || (ma > 0 && mb > 0 && (int64_t)ma * mb <= MAX_CELLS)) {
        // Also where the alignment's memory could not be had: one block is still a true answer.
        hs.n = 0;
        method = "ends";
        ok = hunk_push(&hs, head, head + ma, head, head + mb);
    } else {
        method = "in_place";
        for (int32_t k = head; k < head + ma && ok;) {
            if (same_line(&A, k, &B, k)) {
                k++;
                continue;
            }
            int32_t k0 = k;
            while (k < head + ma && !same_line(&A, k, &B, k)) k++;
            ok = hunk_push(&hs, k0, k, k0, k);
        }
    }
    int32_t added = 0, removed = 0, changed = 0, fs = 0;
    // If this cannot be allocated, no hunk is marked fs_only.
    auto *hfs = (bool *)calloc((size_t)hs.n + 1, 1);
    for (int32_t h = 0; h < hs.n; h++) {
        hunk_t &u = hs.h[h];
        // In each hunk the shorter side counts as changed lines and the surplus as added or
        // removed: 2 lines replaced by 5 give 2 changed and 3 added.
        int32_t da = u.a1 - u.a0, db = u.b1 - u.b0, m = da < db ? da : db;
        added += db - m;
        removed += da - m;
        changed += m;
        // Only equal-size hunks are checked for feed or speed changes, pairing their lines in
        // order; a hunk is fs_only when every pair is.
        if (da == db && da > 0) {
            int32_t k = 0;
            for (int32_t q = 0; q < da; q++)
                if (progstore_diff_fs_only(A.start[u.a0 + q], A.len[u.a0 + q], B.start[u.b0 + q], B.len[u.b0 + q])) k++;
            fs += k;
            if (hfs) hfs[h] = k == da;
        }
    }
    jb_putf(jb, "{\"same\":false,\"a_lines\":%d,\"b_lines\":%d,\"common_head\":%d,\"common_tail\":%d,\"added\":%d,"
                "\"removed\":%d,\"changed\":%d,\"feed_speed_only\":%d,\"method\":\"%s\",\"hunks_total\":%d,\"hunks\":[",
            nA, nB, head, tail, added, removed, changed, fs, method, hs.n);
    // hunks_total counts every hunk, but only the first max_hunks are written. Ranges are written
    // 1-based and inclusive: a0 = 4, a1 = 6 becomes [5,6], and an addition at a0 = a1 = 4 becomes
    // [5,4].
    for (int32_t h = 0; h < hs.n && h < max_hunks; h++) {
        hunk_t &u = hs.h[h];
        const char *kind = u.a1 == u.a0 ? "add" : u.b1 == u.b0 ? "remove" : "change";
        bool fso = hfs && hfs[h] && !strcmp(kind, "change");
        jb_putf(jb, "%s{\"a\":[%d,%d],\"b\":[%d,%d],\"kind\":\"%s\",\"fs_only\":%s,\"a_text\":", h ? "," : "", u.a0 + 1, u.a1,
                u.b0 + 1, u.b1, kind, fso ? "true" : "false");
        text_array(jb, &A, u.a0, u.a1);
        jb_puts(jb, ",\"b_text\":");
        text_array(jb, &B, u.b0, u.b1);
        jb_puts(jb, "}");
    }
    jb_puts(jb, "]}");
    (void)ok;   // a hunk that could not be stored is left out; the counts follow what was stored
    free(hfs);
    free(hs.h);
    split_free(&A);
    split_free(&B);
    return true;
}
