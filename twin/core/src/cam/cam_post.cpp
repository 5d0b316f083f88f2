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
    bool failed;
};

struct post_state_t {
    int motion;   // -1 none yet
    double feed;  // -1 none yet
    post_axis_t axis[3];
};

}  // namespace

static void post_put(post_out_t *o, const char *s, size_t n)
{
    if (o->failed) return;
    if (o->len + n + 1 > o->cap) {
        size_t cap = o->cap ? o->cap : 8192;
        while (cap < o->len + n + 1) cap *= 2;
        void *b = realloc(o->buf, cap);
        if (!b) {
            o->failed = true;
            return;
        }
        o->buf = (char *)b;
        o->cap = cap;
    }
    memcpy(o->buf + o->len, s, n);
    o->len += n;
    o->buf[o->len] = 0;
}

// A word such as " X-2.5" after what the line holds; the number's text into num.
static size_t post_word(char *line, size_t at, char letter, double v, char *num, size_t num_size)
{
    cam_fmt(num, num_size, 3, v);
    int n = snprintf(line + at, 512 - at, "%s%c%s", at ? " " : "", letter, num);
    return n > 0 ? at + (size_t)n : at;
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
    size_t at = 0;
    if (word != st->motion) at = (size_t)snprintf(line, 512, "G%d", word);
    const double to[3] = {m.x, m.y, m.z};
    char num[3][40];
    bool put[3] = {};
    int axes = 0;
    for (int a = 0; a < 3; a++) {
        if (std::isnan(to[a])) continue;
        cam_fmt(num[a], sizeof num[a], 3, to[a]);
        if (word <= 1 && st->axis[a].written && !strcmp(num[a], st->axis[a].text)) continue;
        put[a] = true;
        axes++;
    }
    if (word <= 1 && axes == 0) return 0;
    for (int a = 0; a < 3; a++) {
        if (!put[a]) continue;
        int n = snprintf(line + at, 512 - at, "%s%c%s", at ? " " : "", letters[a], num[a]);
        if (n > 0) at = at + (size_t)n < 511 ? at + (size_t)n : 511;
    }
    char scratch[40];
    if (word >= 2) {
        at = post_word(line, at, 'I', m.cx - st->axis[0].value, scratch, sizeof scratch);
        at = post_word(line, at, 'J', m.cy - st->axis[1].value, scratch, sizeof scratch);
    }
    if (word >= 1 && fabs(m.feed - st->feed) > 1e-6) {
        at = post_word(line, at, 'F', m.feed, scratch, sizeof scratch);
        st->feed = m.feed;
    }
    for (int a = 0; a < 3; a++) {
        if (!put[a]) continue;
        post_axis_t &ax = st->axis[a];
        ax.written = true;
        memcpy(ax.text, num[a], sizeof ax.text);
        ax.value = cam_strtod(ax.text, nullptr);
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
    post_out_t out = {};
    post_put(&out, "", 0);
    if (!tags || out.failed) {
        free(tags);
        free(out.buf);
        return nullptr;
    }
    post_state_t st = {};
    st.motion = -1;
    st.feed = -1;
    int32_t lines = 0;
    char line[512];
    for (int32_t i = 0; i < tp->n && !out.failed; i++) {
        const cam_move_t &m = tp->moves[i];
        size_t len = post_line(&st, tp, m, line);
        if (!len && m.kind <= CAM_MOVE_ARC) continue;
        if (len > CAM_POST_LINE_MAX) {
            if (too_long) too_long[0] = lines + 1, too_long[1] = (int32_t)len;
            out.failed = true;
            break;
        }
        line[len] = '\n';
        post_put(&out, line, len + 1);
        tags[lines++] = m.tag;
    }
    if (out.failed) {
        free(tags);
        free(out.buf);
        return nullptr;
    }
    *map = tags;
    *count = lines;
    return out.buf;
}
