// G-code output safety. The controller acts on '!', '?' and '~' anywhere in a line and knows
// nothing of UTF-8, so text written into a program is spelled out in ASCII; it keeps numbers as
// floats, so drill cycles and arcs are checked as it reads them.
#include "prog/gcode_safe.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// U+00C0 to U+00FF in order; Ø and ø are the diameter sign, not a letter O.
const char *const latin1[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O", "x", "D", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "/", "D", "u", "u", "u", "u", "y", "th", "y",
};

struct sign {
    uint32_t code;
    const char *text;
};

const sign signs[] = {
    {0x00A0, " "},   {0x00B0, "deg"}, {0x00BA, "deg"}, {0x00B1, "+/-"},    {0x00B2, "2"},  {0x00B3, "3"},
    {0x00B5, "u"},   {0x03BC, "u"},   {0x00BC, "1/4"}, {0x00BD, "1/2"},    {0x00BE, "3/4"}, {0x2010, "-"},
    {0x2011, "-"},   {0x2012, "-"},   {0x2013, "-"},   {0x2014, "-"},      {0x2212, "-"},  {0x2018, "'"},
    {0x2019, "'"},   {0x2032, "'"},   {0x201C, "\""},  {0x201D, "\""},     {0x2033, "\""}, {0x2022, "*"},
    {0x2026, "..."}, {0x2248, "approx"}, {0x2264, "<="}, {0x2265, ">="}, {0x2300, "D"},
};

const char *ascii_of(unsigned char c, char one[2])
{
    if (c < 32 || c == 127) c = ' ';
    else if (c == '!') c = '.';
    else if (c == '?') c = '_';
    else if (c == '~') c = '-';
    one[0] = (char)c;
    one[1] = 0;
    return one;
}

const char *text_of(uint32_t cp)
{
    if (cp >= 0xC0 && cp <= 0xFF) return latin1[cp - 0xC0];
    for (const sign &s : signs)
        if (s.code == cp) return s.text;
    return "_";
}

// Reads one character at p: its replacement and how many bytes it took.
const char *next(const unsigned char *p, size_t *used, char one[2])
{
    unsigned char c = p[0];
    *used = 1;
    if (c < 0x80) return ascii_of(c, one);
    int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    if (more < 0) return "_";
    uint32_t cp = c & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
    for (int i = 1; i <= more; i++) {
        if ((p[i] & 0xC0) != 0x80) return "_";   // also stops at the terminating zero
        cp = cp << 6 | (p[i] & 0x3F);
    }
    *used = (size_t)more + 1;
    return text_of(cp);
}

} // namespace

size_t plain_ascii(char *dst, size_t cap, const char *text)
{
    if (!cap) return 0;
    size_t len = 0;
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (*p) {
        char one[2];
        size_t used;
        const char *r = next(p, &used, one);
        size_t n = strlen(r);
        if (len + n + 1 > cap) break;
        memcpy(dst + len, r, n);
        len += n;
        p += used;
    }
    dst[len] = 0;
    return len;
}

// ---- drill cycles in single precision ----------------------------------------------------------
// The controller reads numbers digit by digit and keeps them as floats; a peck cycle whose R, Z
// and Q lie on a float boundary plunges once more or less than the text says.

float drill_f32_read(const char *text)
{
    const char *p = text ? text : "";
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!(*p >= '0' && *p <= '9') && *p != '.') return 0;
    double acc = 0;
    int exp = 0;
    bool dot = false;
    for (; (*p >= '0' && *p <= '9') || *p == '.'; p++) {
        if (*p == '.') {
            dot = true;
            continue;
        }
        acc = acc * 10 + (*p - '0');
        if (dot) exp--;
    }
    float v = (float)acc;
    if (v != 0) {
        while (exp < -1) {
            v *= 0.01f;
            exp += 2;
        }
        if (exp == -1) v *= 0.1f;
    }
    return neg ? -v : v;
}

namespace {

int32_t count_plunges(float r, float z, float q, bool has_q, float *depth)
{
    float peck = has_q ? q : r - z;
    if (depth) *depth = r;
    if (!(peck > 0)) return -1;
    float pos = r;
    int32_t n = 0;
    while (pos > z && n < 1000000) {
        pos -= peck;
        if (pos < z) pos = z;
        n++;
    }
    if (depth) *depth = pos;
    return n;
}

double num(const char *text) { return strtod(text ? text : "", nullptr); }

bool cycle_right(const char *r, const char *z, const char *q, bool inch, const float *offsets, int n, int32_t meant)
{
    if (!(num(r) > num(z)) || drill_f32_plunges_meant(r, z, q) != meant) return false;
    for (int i = 0; i < n; i++)
        if (drill_f32_plunges_at(r, z, q, inch, offsets[i], nullptr) != meant) return false;
    return true;
}

// Moves one text by up to 5 steps each way until the cycle is right; false when none is.
bool nudge(char *out, size_t size, const char *r, const char *z, const char *q, bool inch, const float *offsets,
           int n, int32_t meant, bool move_r)
{
    double step = inch ? 0.0001 : 0.001, v = num(move_r ? r : z);
    int decimals = inch ? 4 : 3;
    for (int k = 1; k <= 5; k++)
        for (int sign = -1; sign <= 1; sign += 2) {
            char cand[64];
            int len = snprintf(cand, sizeof cand, "%.*f", decimals, v + sign * k * step);
            if (len < 0 || (size_t)len >= size || (size_t)len >= sizeof cand) continue;
            if (cycle_right(move_r ? cand : r, move_r ? z : cand, q, inch, offsets, n, meant)) {
                memcpy(out, cand, (size_t)len + 1);
                return true;
            }
        }
    return false;
}

void copy_text(char *out, size_t size, const char *text)
{
    if (size) snprintf(out, size, "%s", text ? text : "");
}

} // namespace

int32_t drill_f32_plunges(const char *r, const char *z, const char *q, float *depth)
{
    return count_plunges(drill_f32_read(r), drill_f32_read(z), q ? drill_f32_read(q) : 0, q != nullptr, depth);
}

int32_t drill_f32_plunges_at(const char *r, const char *z, const char *q, bool inch, float offset, float *depth)
{
    float fr = drill_f32_read(r), fz = drill_f32_read(z), fq = q ? drill_f32_read(q) : 0;
    if (inch) {
        fr *= 25.4f;
        fz *= 25.4f;
        fq *= 25.4f;
    }
    fr += offset;
    fz += offset;
    return count_plunges(fr, fz, fq, q != nullptr, depth);
}

int32_t drill_f32_plunges_meant(const char *r, const char *z, const char *q)
{
    double R = num(r), Z = num(z);
    if (!q) return R > Z ? 1 : -1;
    double Q = num(q);
    if (!(R > Z) || !(Q > 0)) return -1;
    double n = ceil((R - Z) / Q - 1e-9);
    return n > 1e9 ? -1 : (int32_t)n;
}

float drill_f32_offset(double offset, double height, double length)
{
    float o = (float)offset, h = (float)height, l = (float)length;
    float at = h + o;
    at = at + l;
    return at;
}

int drill_f32_safe(const char *r, const char *z, const char *q, bool inch, const float *offsets, int n_offsets,
                   char *r_out, char *z_out, size_t size)
{
    int32_t meant = drill_f32_plunges_meant(r, z, q);
    copy_text(r_out, size, r);
    copy_text(z_out, size, z);
    if (meant < 0 || !size) return 0;
    if (n_offsets < 0 || (n_offsets > 0 && !offsets)) n_offsets = 0;
    if (cycle_right(r, z, q, inch, offsets, n_offsets, meant)) return 1;
    if (nudge(r_out, size, r, z, q, inch, offsets, n_offsets, meant, true)) return 1;
    if (nudge(z_out, size, r, z, q, inch, offsets, n_offsets, meant, false)) return 1;
    return 0;
}

// ---- arcs in single precision --------------------------------------------------------------------
// The controller's soft-limit check of an arc counts the axis extremes it passes from the signs
// of its float end vectors; where those signs mislead, an arc inside the travel raises an alarm.

namespace {

constexpr double PI = 3.141592653589793;
const double phi[4] = {0, PI / 2, PI, 3 * PI / 2};
const int dir[4] = {1, 2, 4, 8};

} // namespace

int arc_f32_grbl(const double start[2], const double end[2], const double off[2], bool ccw, double turns)
{
    if (turns > 1) return 15;
    float sx = (float)start[0], sy = (float)start[1], ex = (float)end[0], ey = (float)end[1];
    float cx = sx + (float)off[0], cy = sy + (float)off[1];
    float ax = sx - cx, ay = sy - cy, bx = ex - cx, by = ey - cy;
    // The arc runs clockwise from P to Q.
    float px = ccw ? bx : ax, py = ccw ? by : ay, qx = ccw ? ax : bx, qy = ccw ? ay : by;
    if (qy >= 0 && qx > 0) {
        if (py >= 0) return px <= 0 ? 2 : px < qx ? 0 : 15;
        return px > 0 ? 14 : 6;
    }
    if (qy >= 0) {
        if (py >= 0) return px > 0 ? 13 : px < qx ? 0 : 15;
        return px > 0 ? 12 : 4;
    }
    if (qx >= 0) {
        if (py >= 0) return px <= 0 ? 3 : 1;
        return px < 0 ? 7 : qx < px ? 0 : 15;
    }
    if (py >= 0) return px <= 0 ? 11 : 9;
    return px > 0 ? 8 : qx < px ? 0 : 15;
}

int arc_f32_true(const double start[2], const double end[2], const double off[2], bool ccw, double turns)
{
    if (fabs(turns) > 1) return 15;
    double cx = start[0] + off[0], cy = start[1] + off[1];
    double sx = start[0] - cx, sy = start[1] - cy, ex = end[0] - cx, ey = end[1] - cy;
    if (ccw) {
        double tx = sx, ty = sy;
        sx = ex, sy = ey, ex = tx, ey = ty;
    }
    // The angle from E' to S' counter-clockwise; equal directions are a full circle.
    double sweep = atan2(ex * sy - ey * sx, ex * sx + ey * sy);
    if (sweep <= 5e-7) sweep += 2 * PI;
    double from = atan2(ey, ex);
    int bits = 0;
    for (int i = 0; i < 4; i++)
        if (fmod(phi[i] - from + 4 * PI, 2 * PI) <= sweep) bits |= dir[i];
    return bits;
}

int arc_f32_false(const double start[2], const double end[2], const double off[2], bool ccw, double turns,
                  double ext[4])
{
    int bits = turns > 1 ? 15 : arc_f32_grbl(start, end, off, ccw, turns);
    bits &= ~arc_f32_true(start, end, off, ccw, turns);
    double cx = start[0] + off[0], cy = start[1] + off[1], r = hypot(off[0], off[1]);
    double at[4] = {cx + r, cy + r, cx - r, cy - r};
    bool beyond[4] = {
        at[0] > fmax(start[0], end[0]) + 0.001,
        at[1] > fmax(start[1], end[1]) + 0.001,
        at[2] < fmin(start[0], end[0]) - 0.001,
        at[3] < fmin(start[1], end[1]) - 0.001,
    };
    int out = 0;
    for (int i = 0; i < 4; i++)
        if ((bits & dir[i]) && beyond[i]) {
            if (ext) ext[i] = at[i];
            out |= dir[i];
        }
    return out;
}

void arc_f32_r_offset(const double start[2], const double end[2], bool cw, double off[2], double radius)
{
    float x = (float)end[0] - (float)start[0], y = (float)end[1] - (float)start[1], r = (float)radius;
    float t = 4 * r * r - x * x - y * y;
    float h = 0;
    if (x != 0 || y != 0) {
        float root = (float)sqrt(t > 0 ? (double)t : 0.0);
        float len = (float)hypot((double)x, (double)y);
        h = -root / len;
    }
    if (!cw) h = -h;
    if (r < 0) h = -h;
    off[0] = (double)((x - h * y) * 0.5f);
    off[1] = (double)((h * x + y) * 0.5f);
}
