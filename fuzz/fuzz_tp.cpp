// libFuzzer target for the toolpath record and the G-code writer: random calls (axes not given,
// zero radii, arcs back to their start, huge texts) never crash, every line written is printable
// ASCII within what the controller takes, and every arc's I, J put its start and its end within
// 0.003 mm of one radius, as the controller reads the numbers (start, end and centre each rounded
// to 0.001 mm: 0.0028 at most; the controller takes 0.005).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_path.h"
#include "cam/cam_post.h"
#include "cam/cam_tp.h"

namespace {

struct fz_bytes {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    double value()
    {
        static const double table[] = {NAN, 0, 1e-4, 0.0004, 0.0006, 1, -2.5, 10, 123.4567, -1000, 1e6, INFINITY};
        uint8_t b = byte();
        if (b < 192) return table[b % 12];
        int16_t v = (int16_t)(byte() | byte() << 8);
        return v / 1000.0;
    }
};

double fz_word(const char *line, char letter, bool *found)
{
    for (const char *c = line; *c; c++)
        if (*c == letter && (c == line || c[-1] == ' ')) {
            *found = true;
            return strtod(c + 1, nullptr);
        }
    *found = false;
    return 0;
}

// Reads the program as the controller would and stops at an arc whose two radii differ.
void fz_check(const char *text)
{
    double x = 0, y = 0;
    int motion = -1;
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        if (!end) abort();
        std::string l(line, (size_t)(end - line));
        if (l.size() > CAM_POST_LINE_MAX) abort();
        for (unsigned char c : l)
            if (c < 32 || c > 126) abort();
        line = end + 1;
        if (l.empty() || l[0] == '(') continue;
        if (l[0] == 'G' && l[1] >= '0' && l[1] <= '3' && (l[2] == ' ' || l[2] == 0)) motion = l[1] - '0';
        else if (l[0] != 'X' && l[0] != 'Y' && l[0] != 'Z') continue;
        bool fx, fy, fi, fj;
        double nx = fz_word(l.c_str(), 'X', &fx), ny = fz_word(l.c_str(), 'Y', &fy);
        nx = fx ? nx : x, ny = fy ? ny : y;
        if (motion >= 2) {
            double i = fz_word(l.c_str(), 'I', &fi), j = fz_word(l.c_str(), 'J', &fj);
            if (!fi || !fj) abort();
            double cx = x + i, cy = y + j;
            if (std::fabs(std::hypot(nx - cx, ny - cy) - std::hypot(i, j)) > 0.003) abort();
        }
        x = nx, y = ny;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz_bytes in = {data, size};
    cam_tp_t tp;
    cam_tp_init(&tp);
    std::string big(2000, 'x');
    for (int calls = 0; in.n && calls < 400; calls++) {
        uint8_t op = in.byte();
        double a = in.value(), b = in.value(), c = in.value();
        switch (op % 11) {
        case 0: cam_tp_rapid(&tp, a, b, c); break;
        case 1: cam_tp_feed(&tp, a, b, c, in.value()); break;
        case 2: cam_tp_arc(&tp, op & 16, a, b, in.value(), c, in.value(), in.value()); break;
        case 3: cam_tp_arc(&tp, op & 16, tp.pos[0], tp.pos[1], c, tp.pos[0] + a, tp.pos[1] + b, 100); break;
        case 4: cam_tp_top(&tp, a); break;
        case 5: cam_tp_line(&tp, op >> 6, op & 16 ? "T%d M6" : "M3 S%d", std::isnan(a) ? -1 : a, (int)op); break;
        case 6: cam_tp_comment(&tp, "%.*s%c", (int)(in.byte() * 8), big.c_str(), (char)in.byte()); break;
        case 7: cam_tp_layer(&tp, (int)in.byte() * 200 - 1000, b); break;
        case 8: {
            cam_seg_t seg;
            cam_arc_of(&seg, tp.pos[0], tp.pos[1], a, b, c);
            cam_tp_seg(&tp, &seg, in.value(), 300);
            break;
        }
        case 9: tp.arc_accel = std::fabs(a) * 100; break;
        default: cam_tp_inner_feeds(&tp, (int)in.byte(), a, b, 1000, std::fabs(c)); break;
        }
    }
    cam_line_tag_t *map = nullptr;
    int32_t count = 0;
    char *text = cam_post_grbl(&tp, &map, &count);
    if (text) {
        int32_t lines = 0;
        for (const char *c = text; *c; c++) lines += *c == '\n';
        if (lines != count) abort();
        fz_check(text);
    }
    free(text);
    free(map);
    cam_tp_free(&tp);
    return 0;
}
