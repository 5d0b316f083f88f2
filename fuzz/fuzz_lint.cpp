// The lint rules, the restart state and the shadow guard over any program text: findings stay
// within the array and their fields, every sentence and fix is terminated, a restart program
// is made only for a line that exists, and the guard answers every line without harm.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_lines.h"
#include "prog/gprev_lint.h"
#include "prog/gprev_restart.h"

namespace {

bool terminated(const char *s, size_t size) { return memchr(s, 0, size) != nullptr; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    fuzz_lines split(text);
    std::vector<const char *> &ptrs = split.ptrs;
    int32_t count = (int32_t)ptrs.size();

    gprev_ctx c = {};
    c.plane = 17;
    c.tc_mode = size % 4;
    c.water_cooled = 1;
    c.spindle_min = 1000, c.spindle_max = 24000;
    c.zmap_on = size % 2;
    c.wcs_rot[1] = size % 3 ? 0 : 15;
    c.tool_len_diff = 0.1;
    for (int i = 0; i < 3; i++) c.rapid[i] = 3000, c.accel[i] = 500, c.travel_max[i] = 200;

    int32_t cap = 1 + (int32_t)(size % 40);
    std::vector<gprev_finding> f((size_t)cap);
    int32_t n = gprev_lint(ptrs.data(), nullptr, count, &c, f.data(), cap);
    if (n < 0 || n > cap) abort();
    int32_t from_lines = n;
    n += gprev_lint_bytes(text.c_str(), f.data() + n, cap - n);
    if (n < 0 || n > cap) abort();
    // The byte check reads the whole text, past the first 200 lines the split keeps.
    int32_t text_lines = 1 + (int32_t)std::count(text.begin(), text.end(), '\n');
    for (int32_t i = 0; i < n; i++) {
        const gprev_finding &g = f[(size_t)i];
        if (g.line < 0 || g.line > (i < from_lines ? count : text_lines) || !terminated(g.code, sizeof g.code) || g.code[0] != 'S') abort();
        if (!strchr("EWI", g.level) || !strchr("bra", g.mark ? g.mark : 'b')) abort();
        if (!terminated(g.en, sizeof g.en) || !terminated(g.text, sizeof g.text) || !terminated(g.fix, sizeof g.fix))
            abort();
        if (!g.mark != !g.fix[0]) abort();
    }

    gprev_state st;
    int32_t wanted = (int32_t)(size % 50);
    bool found = gprev_state_at(ptrs.data(), nullptr, count, &c, wanted, &st);
    if (found && (st.index < 0 || st.index >= count || st.line < wanted)) abort();
    char notes[64], en[64];
    char *program = gprev_restart(ptrs.data(), nullptr, count, &st, &c, notes, -2, sizeof notes, en, sizeof en);
    if (!found && program) abort();
    if (!terminated(notes, sizeof notes) || !terminated(en, sizeof en)) abort();
    free(program);

    gprev_guard *g = gprev_guard_new(&c);
    if (!g) abort();
    for (int32_t i = 0; i < count; i++) {
        char msg[128];
        double point[3];
        if (gprev_guard_line(g, ptrs[(size_t)i], i + 1, msg, sizeof msg, point) && !msg[0]) abort();
        if (!terminated(msg, sizeof msg)) abort();
    }
    gprev_guard_free(g);
    return 0;
}
