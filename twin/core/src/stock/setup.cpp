// Workpiece set-up. For now the entry the machine archive loader calls, the block of --stock
// and %stock, and stand-ins of the set-up commands.
#include "stock/setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stock/stock_cut.h"

void setup_load(json_node *) {}

// The numbers of a "x0 x1 y0 y1 z_top z_bot [res]" text; their count, or -1 for a word that is
// not a number or more than seven of them.
static int read_numbers(const char *text, double v[7])
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s", text ? text : "");
    int n = 0;
    for (char *save = nullptr, *w = strtok_r(buf, " ,\t", &save); w; w = strtok_r(nullptr, " ,\t", &save)) {
        char *end;
        double x = strtod(w, &end);
        if (*end || end == w || !std::isfinite(x) || n == 7) return -1;
        v[n++] = x;
    }
    return n;
}

bool setup_stock_spec(const char *text, char *reason, size_t size)
{
    double v[7];
    int n = read_numbers(text, v);
    if (n != 6 && n != 7) {
        snprintf(reason, size, "stock: expected 'x0 x1 y0 y1 z_top z_bot [res]' (machine mm), got '%s'",
                 text ? text : "");
        return false;
    }
    setup_spec_t block = {};
    block.kind = 0;
    block.size[0] = fabs(v[1] - v[0]);
    block.size[1] = fabs(v[3] - v[2]);
    block.size[2] = fabs(v[4] - v[5]);
    stock_pose_t pose = {(v[0] + v[1]) / 2, (v[2] + v[3]) / 2, 0, fmin(v[4], v[5])};
    return stock_place(&block, &pose, nullptr, reason, size, n == 7 ? v[6] : 0);
}

static bool not_built(char *reason, size_t size)
{
    snprintf(reason, size, "the workpiece set-up is not built yet");
    return false;
}

bool setup_allowed(char *reason, size_t size)
{
    if (size) reason[0] = 0;
    return true;
}

bool setup_command(const char *, char *reason, size_t size) { return not_built(reason, size); }
bool setup_restore(const char *, char *err, size_t size) { return not_built(err, size); }
const char *setup_message(void) { return ""; }
const setup_t *setup_current(void) { return nullptr; }
int32_t setup_version(void) { return 0; }
bool setup_refused(void) { return false; }
const char *setup_refusal_reason_en(void) { return ""; }

// No set-up state to show yet: the state message carries no "setup" member.
int setup_state_json(char *buf, size_t size)
{
    if (size) buf[0] = 0;
    return 0;
}

// Holding and slipping in the fixture come with the set-up; until then a cut moves nothing.
void setup_on_cut(const stock_cut_t *) {}
