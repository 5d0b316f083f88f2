// Writes, for each character of a list, whether our outline text finds its glyph in a font and
// how far it moves the pen before a following "V" (advance plus kerning, in mm), as JSON for the
// fontTools peer script (ttf_peer.py). Usage: ttf_peer_tool FONT OUT.json HEIGHT.
// The pen is read off the V: its leftmost point moves by exactly the pen's advance.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cam/cam_font.h"
#include "cam/cam_ttf.h"

namespace {

// The leftmost x of the last glyph drawn (the V is one contour); false when nothing is drawn.
bool peer_last_xmin(const std::string &text, const char *font, double height, double *x, std::string *err)
{
    cam_shape_t s;
    cam_shape_init(&s);
    char buf[600] = "";
    bool ok = cam_ttf_text(text.c_str(), font, 0, &s, buf, sizeof buf, height, 0, 1.6, 0.001);
    *err = buf;
    if (ok) {
        cam_box_t b = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        cam_path_bbox(&s.paths.p[s.paths.n - 1], &b);
        *x = b.xmin;
    }
    cam_shape_free(&s);
    return ok;
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: ttf_peer_tool FONT OUT.json HEIGHT\n");
        return 2;
    }
    const char *font = argv[1];
    double height = atof(argv[3]);
    // ASCII's printable characters, a few Latin letters with marks and one CJK character.
    std::string chars;
    for (int c = 33; c < 127; c++) chars += (char)c;
    chars += "\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f\xc3\xa9\xe4\xb8\xad";
    double alone;
    std::string err;
    if (!peer_last_xmin("V", font, height, &alone, &err)) {
        fprintf(stderr, "ttf_peer_tool: %s\n", err.c_str());
        return 1;
    }
    FILE *f = fopen(argv[2], "w");
    if (!f) return 1;
    fprintf(f, "{\"height\": %.17g, \"chars\": [", height);
    bool first = true;
    for (const char *p = chars.c_str(); *p;) {
        const char *at = p;
        unsigned long code = cam_utf8_next(&p);
        std::string one(at, p);
        double x = 0;
        bool present = peer_last_xmin(one + "V", font, height, &x, &err);
        fprintf(f, "%s\n{\"code\": %lu, \"present\": %s, \"advance\": %.17g}", first ? "" : ",", code,
                present ? "true" : "false", present ? x - alone : 0.0);
        first = false;
    }
    fprintf(f, "\n]}\n");
    return fclose(f) == 0 ? 0 : 1;
}
