// The carver's record keeping: the tool and the newest point. Sweeping cells is not done here
// yet, so the count of changed cells stays as it is.
#include "view/carve.h"

#include <cmath>
#include <cstring>

void carve_reset(carve_t *cv)
{
    cv->active = cv->dir_valid = false;
    cv->time = -INFINITY;
}

void carve_point(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles, const stock_tool_t *tool, int32_t tool_id,
                 double offset, double time, const double tip[3], int32_t line)
{
    (void)cells, (void)tiles;
    if (!tool) return;
    if (tool_id != cv->tool_id || !cv->active) {
        cv->tool_id = tool_id;
        cv->tool = *tool;
        cv->offset = offset;
        memcpy(cv->a, tip, sizeof cv->a);
        memcpy(cv->swept, tip, sizeof cv->swept);
        cv->active = true;
    }
    memcpy(cv->b, tip, sizeof cv->b);
    cv->line = line;
    cv->time = time;
}

void carve_flush(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles)
{
    (void)cells, (void)tiles;
    if (cv->active) memcpy(cv->swept, cv->b, sizeof cv->swept);
}
