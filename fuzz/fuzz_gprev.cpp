// The preview interpreter and its check over any program text: every line either parses or is
// counted as skipped, the preview stays within its limits and every point keeps a known kind;
// comments made plain are ASCII and fit their room; explanations of answers fit their buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_lines.h"
#include "prog/gcode_safe.h"
#include "prog/gprev.h"
#include "prog/gprev_check.h"
#include "prog/txt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    fuzz_lines split(text);
    std::vector<const char *> &ptrs = split.ptrs;

    gprev_ctx c = {};
    c.plane = 17;
    c.tc_mode = size % 4;
    c.tc_opts = (int32_t)(size / 4 % 4);
    c.soft_limits = 1;
    c.water_cooled = 1;
    for (int i = 0; i < 3; i++) c.rapid[i] = 3000, c.accel[i] = 500, c.travel_max[i] = 200;
    gprev_t p = {};
    gprev_build(&p, ptrs.data(), nullptr, (int32_t)ptrs.size(), &c);
    if (p.n < 1 || p.n > GPREV_MAX_POINTS || p.n > p.cap || p.n_issues > GPREV_MAX_ISSUES) abort();
    if (p.skipped > (int32_t)ptrs.size()) abort();
    for (int32_t i = 0; i < p.n; i++)
        if ((p.kind[i] & 3) == 3 || p.line[i] < 0 || p.line[i] > (int32_t)ptrs.size()) abort();
    for (int32_t i = 0; i < p.n_tc; i++)
        if (p.tc[i].point < 0 || p.tc[i].point > p.n) abort();
    gprev_check_snap(&p, &c, nullptr, nullptr, nullptr, true);
    for (int32_t i = 0; i < p.n_issues; i++)
        if (!memchr(p.issues[i].text, 0, sizeof p.issues[i].text)) abort();
    gprev_free(&p);

    size_t cap = size % 64;
    char out[64];
    size_t n = plain_ascii(out, cap, ptrs[0]);
    if (cap && (n >= cap || strlen(out) != n)) abort();
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)out[i] < 32 || (unsigned char)out[i] > 126 || strchr("!?~", out[i])) abort();
    char buf[48];
    if (txt_explain(ptrs[0], buf, sizeof buf) && !memchr(buf, 0, sizeof buf)) abort();
    return 0;
}
