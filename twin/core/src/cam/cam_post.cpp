// The G-code writer: modal motion words, axes left out while their printed text repeats, arc
// centres from the numbers the controller has read, feeds only when they change, and one line-map
// tag per line. Lines the controller could not take are refused rather than cut, except a
// comment, whose text is cut to fit.
#include "cam/cam_post.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/cam_math.h"

namespace {

struct post_axis_t {
    bool written;
    char text[40];
    double value;   // as the controller reads the text; 0 while never written
};

struct post_out_t {
    char *buf;
    size_t len, cap;
};

struct post_state_t {
    int motion;   // -1 none yet
    double feed;  // -1 none yet
    post_axis_t axis[3];
};

}  // namespace

// Room for one more line of up to 512 bytes at the end of the text; false when out of memory.
static bool post_room(post_out_t *o)
{
    if (o->len + 512 <= o->cap) return true;
    size_t cap = o->cap ? o->cap * 2 : 8192;
    void *b = realloc(o->buf, cap);
    if (!b) return false;
    o->buf = (char *)b;
    o->cap = cap;
    return true;
}

// The number as cam_fmt writes it at 3 decimals, without its formatted printing: programs have
// millions of them. *value gets the number the text stands for. The length.
static size_t post_num(char *out, double v, double *value)
{
    int64_t n;
    if (!std::isfinite(v) || !(fabs(v) < 1e12) || !cam_round64_ok(v * 1000, &n)) {
        size_t len = (size_t)cam_fmt(out, 40, 3, v);
        *value = std::isfinite(v) ? cam_strtod(out, nullptr) : 0;
        return len;
    }
    *value = (double)n / 1000;
    char digits[24];
    int len = 0;
    uint64_t a = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    uint64_t whole = a / 1000, frac = a % 1000;
    int places = frac ? 3 : 0;
    while (frac && frac % 10 == 0) frac /= 10, places--;
    for (int k = 0; k < places; k++, frac /= 10) digits[len++] = (char)('0' + frac % 10);
    if (places) digits[len++] = '.';
    do {
        digits[len++] = (char)('0' + whole % 10);
        whole /= 10;
    } while (whole);
    size_t at = 0;
    if (n < 0) out[at++] = '-';
    while (len) out[at++] = digits[--len];
    out[at] = 0;
    return at;
}

// Appends " L" and the number (no blank at the start of a line).
static size_t post_word(char *line, size_t at, char letter, const char *num, size_t len)
{
    if (at) line[at++] = ' ';
    line[at++] = letter;
    memcpy(line + at, num, len + 1);
    return at + len;
}

static void post_forget_axes(post_state_t *st)
{
    for (post_axis_t &a : st->axis) {
        a.written = false;
        a.text[0] = 0;
    }
}

// The motion line of a rapid, feed or arc into line; its length, 0 when it writes nothing.
static size_t post_motion(post_state_t *st, const cam_move_t &m, char *line)
{
    static const char letters[3] = {'X', 'Y', 'Z'};
    int word = m.kind == CAM_MOVE_RAPID ? 0 : m.kind == CAM_MOVE_FEED ? 1 : m.cw ? 2 : 3;
    const double to[3] = {m.x, m.y, m.z};
    char num[3][40];
    size_t len[3];
    double value[3];
    bool put[3] = {};
    int axes = 0;
    for (int a = 0; a < 3; a++) {
        if (std::isnan(to[a])) continue;
        len[a] = post_num(num[a], to[a], &value[a]);
        if (word <= 1 && st->axis[a].written && !strcmp(num[a], st->axis[a].text)) continue;
        put[a] = true;
        axes++;
    }
    if (word <= 1 && axes == 0) return 0;
    size_t at = 0;
    if (word != st->motion) line[0] = 'G', line[1] = (char)('0' + word), line[2] = 0, at = 2;
    for (int a = 0; a < 3; a++)
        if (put[a]) at = post_word(line, at, letters[a], num[a], len[a]);
    char scratch[40];
    double unused;
    if (word >= 2) {
        size_t n = post_num(scratch, m.cx - st->axis[0].value, &unused);
        at = post_word(line, at, 'I', scratch, n);
        n = post_num(scratch, m.cy - st->axis[1].value, &unused);
        at = post_word(line, at, 'J', scratch, n);
    }
    if (word >= 1 && fabs(m.feed - st->feed) > 1e-6) {
        size_t n = post_num(scratch, m.feed, &unused);
        at = post_word(line, at, 'F', scratch, n);
        st->feed = m.feed;
    }
    for (int a = 0; a < 3; a++) {
        if (!put[a]) continue;
        post_axis_t &ax = st->axis[a];
        ax.written = true;
        memcpy(ax.text, num[a], len[a] + 1);
        ax.value = value[a];
    }
    st->motion = word;
    return at;
}

// The line of one move into line (512 bytes); its length, or 0 when the move writes no line.
static size_t post_line(post_state_t *st, const cam_tp_t *tp, const cam_move_t &m, char *line)
{
    const char *text = tp->text && m.text < tp->text_len ? tp->text + m.text : "";
    if (m.kind == CAM_MOVE_COMMENT) {
        // Cut so that the line keeps its closing parenthesis within what the controller takes.
        int n = snprintf(line, 512, "(%.*s)", CAM_POST_LINE_MAX - 2, text);
        return n > 0 ? (size_t)n : 0;
    }
    if (m.kind == CAM_MOVE_LINE) {
        if (m.flags & CAM_LINE_MODE) st->motion = -1;
        if (m.flags & CAM_LINE_LOST) post_forget_axes(st);
        if (m.feed >= 0) st->feed = m.feed;
        int n = snprintf(line, 512, "%s", text);
        return n > 0 ? (size_t)n : 0;
    }
    return post_motion(st, m, line);
}

char *cam_post_grbl(const cam_tp_t *tp, cam_line_tag_t **map, int32_t *count, int32_t too_long[2])
{
    *map = nullptr;
    *count = 0;
    if (too_long) too_long[0] = too_long[1] = 0;
    if (tp->failed) return nullptr;
    cam_line_tag_t *tags = (cam_line_tag_t *)realloc(nullptr, sizeof(cam_line_tag_t) * ((size_t)tp->n + 1));
    // Sized for the usual 30 bytes a move, so that a long program is not copied as it grows.
    post_out_t out = {};
    out.cap = 8192;
    while (out.cap < (size_t)tp->n * 30) out.cap *= 2;
    out.buf = (char *)realloc(nullptr, out.cap);
    if (!tags || !out.buf) {
        free(tags);
        free(out.buf);
        return nullptr;
    }
    out.buf[0] = 0;
    post_state_t st = {};
    st.motion = -1;
    st.feed = -1;
    int32_t lines = 0;
    bool failed = false;
    // Each line is built in place at the end of the text.
    for (int32_t i = 0; i < tp->n; i++) {
        if (!post_room(&out)) {
            failed = true;
            break;
        }
        const cam_move_t &m = tp->moves[i];
        char *line = out.buf + out.len;
        size_t len = post_line(&st, tp, m, line);
        if (!len && m.kind <= CAM_MOVE_ARC) {
            line[0] = 0;
            continue;
        }
        if (len > CAM_POST_LINE_MAX) {
            if (too_long) too_long[0] = lines + 1, too_long[1] = (int32_t)len;
            failed = true;
            break;
        }
        line[len] = '\n';
        line[len + 1] = 0;
        out.len += len + 1;
        tags[lines++] = m.tag;
    }
    if (failed) {
        free(tags);
        free(out.buf);
        return nullptr;
    }
    *map = tags;
    *count = lines;
    return out.buf;
}
