// The toolpath record: moves appended through the store step (too short a move is dropped), the
// entry logic that holds a rapid descent until the tool stands over its place and counts cuts at
// an unknown place, arcs with their feed capped by an acceleration, the text pool of comments and
// raw lines, and the slower feeds on inward bends. Every allocation goes through realloc.
#include "cam/cam_tp.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_path.h"
#include "foundation/cam_math.h"
#include "prog/gcode_safe.h"

static const double tp_step = 0.0005;
static const double tp_two_pi = 6.283185307179586;
static const size_t tp_text_max = 480;

// A value the caller gave: NaN (and any other non-finite value) leaves the axis as it is.
static bool tp_given(double v) { return std::isfinite(v); }

void cam_tp_init(cam_tp_t *tp)
{
    memset(tp, 0, sizeof *tp);
    tp->moves = nullptr;
    tp->text = nullptr;
}

void cam_tp_free(cam_tp_t *tp)
{
    free(tp->moves);
    free(tp->text);
    cam_tp_init(tp);
}

void cam_tp_cuts(cam_tp_t *tp, int cut, double ap, double ae)
{
    tp->tag.cut = (uint8_t)cut;
    tp->tag.ap = (float)ap;
    tp->tag.ae = (float)ae;
}

void cam_tp_floor(cam_tp_t *tp, double v)
{
    tp->tag.cut = 2;
    tp->tag.ap = tp->tag.ae = (float)v;
}

void cam_tp_layer(cam_tp_t *tp, int index, double z)
{
    tp->tag.layer = index >= 0 && index <= 32765 ? (uint16_t)(index + 1) : 0;
    tp->tag.layer_z = index >= 0 ? (float)z : 0.0f;
}

void cam_tp_entry(cam_tp_t *tp, int kind, double d, double angle, double feed)
{
    if (tp->entry_kind) return;
    tp->entry_kind = (uint8_t)kind;
    tp->entry_d = kind == 'h' ? (float)d : 0.0f;
    tp->entry_angle = kind == 'p' ? 90.0f : (float)angle;
    tp->entry_feed = (float)feed;
}

void cam_tp_top(cam_tp_t *tp, double z)
{
    tp->pos[2] = z;
    tp->known[0] = tp->known[1] = 0;
    tp->known[2] = 1;
    tp->top = 1;
    tp->held = 0;
}

// A new move at the end of the array, as the record starts every move; null when out of memory.
static cam_move_t *tp_append(cam_tp_t *tp, int kind)
{
    if (tp->n == tp->cap) {
        if (tp->cap > INT32_MAX / 2) {
            tp->failed = 1;
            return nullptr;
        }
        int32_t cap = tp->cap ? tp->cap * 2 : 1024;
        void *m = realloc(tp->moves, sizeof(cam_move_t) * (size_t)cap);
        if (!m) {
            tp->failed = 1;
            return nullptr;
        }
        tp->moves = (cam_move_t *)m;
        tp->cap = cap;
    }
    cam_move_t *m = &tp->moves[tp->n++];
    memset(m, 0, sizeof *m);
    m->kind = (uint8_t)kind;
    m->tag = tp->tag;
    m->x = m->y = m->z = m->cx = m->cy = NAN;
    m->feed = -1;
    return m;
}

// The store step of rapids and feeds.
static void tp_store(cam_tp_t *tp, int kind, double x, double y, double z, double feed)
{
    const double to[3] = {x, y, z};
    bool moves = false;
    for (int a = 0; a < 3; a++)
        if (tp_given(to[a]) && (!tp->known[a] || fabs(to[a] - tp->pos[a]) >= tp_step)) moves = true;
    if (!moves) return;
    cam_move_t *m = tp_append(tp, kind);
    if (!m) return;
    double sum = 0;
    for (int a = 0; a < 3; a++) {
        if (!tp_given(to[a])) continue;
        if (tp->known[a]) sum += (to[a] - tp->pos[a]) * (to[a] - tp->pos[a]);
        tp->pos[a] = to[a];
        tp->known[a] = 1;
    }
    m->x = tp_given(x) ? x : NAN;
    m->y = tp_given(y) ? y : NAN;
    m->z = tp_given(z) ? z : NAN;
    if (kind == CAM_MOVE_FEED) m->feed = feed;
    (kind == CAM_MOVE_RAPID ? tp->rapid_len : tp->feed_len) += sqrt(sum);
    if (tp->known[0] && tp->known[1]) tp->top = 0;
}

static void tp_drop_hold(cam_tp_t *tp)
{
    if (!tp->held) return;
    tp->pos[2] = tp->held_from;
    tp->held = 0;
}

// Whether a move to z, while X or Y is unknown, goes down into an unknown place.
static bool tp_descent(const cam_tp_t *tp, double z)
{
    if (!tp_given(z) || !tp->known[2]) return false;
    double ref = tp->held ? tp->held_from : tp->pos[2];
    return tp->top || z < ref - tp_step;
}

void cam_tp_rapid(cam_tp_t *tp, double x, double y, double z)
{
    if (tp->known[0] && tp->known[1]) return tp_store(tp, CAM_MOVE_RAPID, x, y, z, -1);
    bool xy = tp_given(x) || tp_given(y), descent = tp_descent(tp, z);
    if (descent && !xy) {
        if (!tp->held) tp->held_from = tp->pos[2];
        tp->held = 1;
        tp->held_z = z;
        tp->pos[2] = z;
        return;
    }
    if (descent) {
        tp_drop_hold(tp);
        tp_store(tp, CAM_MOVE_RAPID, x, y, NAN, -1);
        return tp_store(tp, CAM_MOVE_RAPID, NAN, NAN, z, -1);
    }
    if (tp_given(z)) {
        tp_drop_hold(tp);
        return tp_store(tp, CAM_MOVE_RAPID, x, y, z, -1);
    }
    if (tp->held) {
        double down = tp->held_z;
        tp_drop_hold(tp);
        if (!xy) return;
        tp_store(tp, CAM_MOVE_RAPID, x, y, NAN, -1);
        return tp_store(tp, CAM_MOVE_RAPID, NAN, NAN, down, -1);
    }
    tp_store(tp, CAM_MOVE_RAPID, x, y, z, -1);
}

void cam_tp_feed(cam_tp_t *tp, double x, double y, double z, double feed)
{
    if (!(tp->known[0] && tp->known[1]) && (tp_descent(tp, z) || tp->held)) {
        tp->blind_moves++;
        tp_drop_hold(tp);
    }
    tp_store(tp, CAM_MOVE_FEED, x, y, z, feed);
}

// The feed an arc of radius r may run at without more than arc_accel of centripetal pull.
static double tp_arc_feed(const cam_tp_t *tp, double r, double feed)
{
    if (!(tp->arc_accel > 0)) return feed;
    double floor_feed = fmin(feed, 30.0);
    return fmin(fmax(floor_feed, floor(60.0 * sqrt(tp->arc_accel * r))), feed);
}

void cam_tp_arc(cam_tp_t *tp, int cw, double x, double y, double z, double cx, double cy, double feed)
{
    if (!tp_given(x) || !tp_given(y) || !tp_given(cx) || !tp_given(cy)) return;
    if (!(tp->known[0] && tp->known[1])) {
        tp->blind_moves++;
        tp_drop_hold(tp);
    }
    double r = cam_hypot(tp->pos[0] - cx, tp->pos[1] - cy);
    // The end is put on the circle through the start, so that the controller finds one radius.
    double re = cam_hypot(x - cx, y - cy);
    if (fabs(re - r) > 1e-9) {
        if (re > 0) x = cx + (x - cx) * (r / re), y = cy + (y - cy) * (r / re);
        else x = tp->pos[0], y = tp->pos[1];
    }
    double a0 = cam_atan2(tp->pos[1] - cy, tp->pos[0] - cx), a1 = cam_atan2(y - cy, x - cx);
    double sweep = cw ? a0 - a1 : a1 - a0;
    while (sweep <= 1e-9) sweep += tp_two_pi;
    cam_move_t *m = tp_append(tp, CAM_MOVE_ARC);
    if (!m) return;
    m->cw = cw ? 1 : 0;
    m->x = x, m->y = y, m->z = tp_given(z) ? z : NAN;
    m->cx = cx, m->cy = cy;
    m->feed = tp_arc_feed(tp, r, feed);
    tp->feed_len += r * sweep;
    if (tp_given(z) && tp->known[2]) tp->feed_len += fabs(z - tp->pos[2]);
    tp->pos[0] = x, tp->pos[1] = y;
    tp->known[0] = tp->known[1] = 1;
    tp->top = 0;
    if (tp_given(z)) tp->pos[2] = z, tp->known[2] = 1;
}

void cam_tp_seg(cam_tp_t *tp, const cam_seg_t *seg, double z, double feed)
{
    bool arc = seg->arc && seg->r > 1e-6 && fabs(seg->sweep) > 1e-9 && seg->r * fabs(seg->sweep) >= 0.002;
    if (!arc) return cam_tp_feed(tp, seg->x1, seg->y1, z, feed);
    if (tp->known[0] && tp->known[1] && cam_hypot(tp->pos[0] - seg->x0, tp->pos[1] - seg->y0) > 0.001)
        cam_tp_feed(tp, seg->x0, seg->y0, NAN, feed);
    cam_tp_arc(tp, seg->sweep < 0, seg->x1, seg->y1, z, seg->cx, seg->cy, feed);
}

// The text put into the pool; its offset, or (size_t)-1 when out of memory.
static size_t tp_pool(cam_tp_t *tp, const char *text)
{
    size_t len = strlen(text) + 1;
    if (tp->text_len + len > tp->text_cap) {
        size_t cap = tp->text_cap ? tp->text_cap : 4096;
        while (cap < tp->text_len + len) cap *= 2;
        void *t = realloc(tp->text, cap);
        if (!t) {
            tp->failed = 1;
            return (size_t)-1;
        }
        tp->text = (char *)t;
        tp->text_cap = cap;
    }
    size_t at = tp->text_len;
    memcpy(tp->text + at, text, len);
    tp->text_len += len;
    return at;
}

static void tp_text_move(cam_tp_t *tp, int kind, int flags, double feed, const char *format, va_list ap)
{
    char raw[tp_text_max], text[tp_text_max];
    vsnprintf(raw, sizeof raw, format, ap);
    plain_ascii(text, sizeof text, raw);
    if (kind == CAM_MOVE_COMMENT)
        for (char *c = text; *c; c++) {
            if (*c == '(') *c = '[';
            else if (*c == ')') *c = ']';
        }
    size_t at = tp_pool(tp, text);
    if (at == (size_t)-1) return;
    cam_move_t *m = tp_append(tp, kind);
    if (!m) return;
    m->text = at;
    m->flags = (uint8_t)flags;
    if (kind == CAM_MOVE_LINE) m->feed = feed;
    if (kind == CAM_MOVE_LINE && (flags & CAM_LINE_LOST)) {
        if (tp->held) tp->blind_moves++;
        tp->held = 0;
        tp->known[0] = tp->known[1] = tp->known[2] = 0;
    }
}

void cam_tp_comment(cam_tp_t *tp, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    tp_text_move(tp, CAM_MOVE_COMMENT, 0, -1, format, ap);
    va_end(ap);
}

void cam_tp_line(cam_tp_t *tp, int flags, const char *format, double feed, ...)
{
    va_list ap;
    va_start(ap, feed);
    tp_text_move(tp, CAM_MOVE_LINE, flags, feed >= 0 ? feed : -1, format, ap);
    va_end(ap);
}

// ---- feeds on inward bends -----------------------------------------------------------------------

struct tp_start_t {
    double p[3];
    uint8_t known[3];
};

// Where each move starts, axis by axis, from the moves before it.
static tp_start_t *tp_starts(const cam_tp_t *tp)
{
    tp_start_t *s = (tp_start_t *)realloc(nullptr, sizeof(tp_start_t) * (size_t)(tp->n + 1));
    if (!s) return nullptr;
    tp_start_t at = {};
    for (int32_t i = 0; i < tp->n; i++) {
        s[i] = at;
        const cam_move_t &m = tp->moves[i];
        if (m.kind <= CAM_MOVE_ARC) {
            const double to[3] = {m.x, m.y, m.z};
            for (int a = 0; a < 3; a++)
                if (!std::isnan(to[a])) at.p[a] = to[a], at.known[a] = 1;
        } else if (m.kind == CAM_MOVE_LINE && (m.flags & CAM_LINE_LOST)) {
            at.known[0] = at.known[1] = at.known[2] = 0;
        }
    }
    s[tp->n] = at;
    return s;
}

static void tp_end_xy(const cam_move_t &m, const tp_start_t &s, double out[2])
{
    out[0] = std::isnan(m.x) ? s.p[0] : m.x;
    out[1] = std::isnan(m.y) ? s.p[1] : m.y;
}

// A level cutting move at no more than the set feed.
static bool tp_level_cut(const cam_move_t &m, const tp_start_t &s, double feed)
{
    if (m.kind != CAM_MOVE_FEED && m.kind != CAM_MOVE_ARC) return false;
    if (!(m.tag.ap > 0) || m.tag.cut == 2 || !(m.feed > 0) || m.feed > 1.001 * feed) return false;
    if (!s.known[0] || !s.known[1]) return false;
    return std::isnan(m.z) || !s.known[2] || fabs(m.z - s.p[2]) <= tp_step;
}

// A left turn of at most 30 degrees at b, over the mean length of its two legs; else 0.
static double tp_bend_at(const double a[2], const double b[2], const double c[2])
{
    double ux = b[0] - a[0], uy = b[1] - a[1], vx = c[0] - b[0], vy = c[1] - b[1];
    double lu = cam_hypot(ux, uy), lv = cam_hypot(vx, vy);
    if (lu <= 1e-6 || lv <= 1e-6) return 0;
    double turn = cam_atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (!(turn > 0) || turn > 0.5235987755982988) return 0;
    return turn / ((lu + lv) / 2);
}

// The curvature that loads the edge of move i; 0 when it does not bend inward.
static double tp_inner_curvature(const cam_tp_t *tp, const tp_start_t *s, int32_t i, int32_t first, double feed)
{
    const cam_move_t &m = tp->moves[i];
    if (m.kind == CAM_MOVE_ARC) {
        if (m.cw) return 0;
        return 1 / fmax(cam_hypot(s[i].p[0] - m.cx, s[i].p[1] - m.cy), 1e-6);
    }
    double a[2] = {s[i].p[0], s[i].p[1]}, b[2], j = 0;
    tp_end_xy(m, s[i], b);
    if (i - 1 >= first && tp->moves[i - 1].kind == CAM_MOVE_FEED && tp_level_cut(tp->moves[i - 1], s[i - 1], feed)) {
        double p[2] = {s[i - 1].p[0], s[i - 1].p[1]};
        j = fmax(j, tp_bend_at(p, a, b));
    }
    if (i + 1 < tp->n && tp->moves[i + 1].kind == CAM_MOVE_FEED && tp_level_cut(tp->moves[i + 1], s[i + 1], feed)) {
        double c[2];
        tp_end_xy(tp->moves[i + 1], s[i + 1], c);
        j = fmax(j, tp_bend_at(a, b, c));
    }
    return j;
}

void cam_tp_inner_feeds(cam_tp_t *tp, int first, double r_clear, double r_finish, double feed, double allow)
{
    if (!(allow > 0) || tp->n == 0) return;
    tp_start_t *s = tp_starts(tp);
    if (!s) {
        tp->failed = 1;
        return;
    }
    int32_t from = first > 0 ? first : 0;
    for (int32_t i = from; i < tp->n; i++) {
        cam_move_t &m = tp->moves[i];
        if (!tp_level_cut(m, s[i], feed)) continue;
        double radius = m.tag.cut == 1 ? r_finish : r_clear;
        if (!(radius > 0)) continue;
        double j = tp_inner_curvature(tp, s, i, from, feed);
        if (!(j > 0)) continue;
        double factor = allow / (radius * j + 1);
        if (factor < 1) m.feed = fmax(fmin(m.feed, 30.0), floor(m.feed * factor));
    }
    free(s);
}
