// Preview issues and the program check: a previewed program swept, segment by segment, against
// the machine's collision zones, the workpiece and the travel, with the tools it changes to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "machine/zone.h"
#include "prog/gprev.h"
#include "stock/stock.h"
#include "stock/stock_shadow.h"

// What the check needs of the live machine, taken on the twin's thread: one allocation.
struct gprev_snap_tool {
    uint8_t valid;
    stock_tool_t tool;
    double env;    // runout envelope radius
    double len;    // length offset, NaN when not known
};

struct gprev_snap {
    stock_shadow_t shadow;
    uint8_t has_shadow;
    zone_snap_t *zones;      // owned; null when it could not be copied
    stock_tool_t tool;       // the mounted tool
    double env, len;
    gprev_snap_tool tools[100];   // 1..99
};

// The spec text of a tool number (1 to 99), or null.
typedef const char *(*gprev_tool_spec)(int32_t tool);

const char *gprev_issue_kind(int32_t kind);   // "too_long" .. "travel", "?" for others
void gprev_issue_text(const gprev_issue *is, char *buf, size_t size);   // current language
void gprev_issue_en(const gprev_issue *is, char *buf, size_t size);     // English, millimetres
void gprev_issue_words(gprev_t *p);   // remakes every stored sentence

// Appends an issue (all other fields zero); null when the preview already holds 12.
gprev_issue *issue(gprev_t *p, int32_t line, const double pos[3], int32_t kind);
// The preview stopped at its point limit: the "too_long" issue at the last point.
void gprev_too_long(gprev_t *p, int32_t line);

gprev_snap *gprev_snap_take(gprev_tool_spec lookup);   // null when memory ran out
void gprev_snap_free(gprev_snap *snap);
// 1 when done, 0 when the stop flag ended it; progress in per mille. Without texts the sentences
// are left for gprev_issue_words.
int gprev_check_snap(gprev_t *p, const gprev_ctx *ctx, gprev_snap *snap, const std::atomic<bool> *stop,
                     std::atomic<int32_t> *progress, bool texts);
void gprev_check(gprev_t *p, const gprev_ctx *ctx, gprev_tool_spec lookup);
// How far along the move (tip coordinates) the probe first touches the workpiece, 1 when never.
double probe_reach(gprev_snap *snap, const stock_tool_t *probe, const double a[3], const double b[3], double runout);
double probe_reach_shadow(stock_shadow_t *shadow, const stock_tool_t *probe, const double a[3], const double b[3],
                          double runout);
