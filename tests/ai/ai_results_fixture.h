// The fixture of the set-up, check and result tools' tests: the tool pool's, with the user's
// window (whose audit log shows what reached it), a practice machine made ready with a small
// blank, G54 on it, and a handler called as the dispatcher calls it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_osrc.h"
#include "ai/ai_setup.h"
#include "ai_pool_fixture.h"
#include "ai_window_twin.h"
#include "child.h"
#include "foundation/plat.h"

const char *const RS_BLANK = "{\"op\":\"place\",\"shape\":\"block\",\"size\":[30,20,10],\"material\":\"wax\","
                             "\"fixture\":\"tape\",\"at\":[100,75]}";

// The call holds "sandbox", homed, with the blank placed (none: no blank).
inline bool rs_ready(PoolCall &call, const char *blank)
{
    call.args("{\"machine\":\"sandbox\"}");
    if (!use_twin(&call.c, true) || !ready_did(&call.c, nullptr)) return false;
    return !blank || setup_must(&call.c, blank, "placing the blank");
}

inline size_t rs_count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// G54 on the blank's front-left top corner with the tool in the spindle, through the controller.
inline bool rs_zero(PoolCall &call)
{
    json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60), *m = rq(&call.c, "{\"cmd\":\"summary\"}", 60);
    double at[3] = {0, 0, 0}, none[3] = {0, 0, 0};
    bool ok = s && m;
    if (ok) zero_mpos(json_get(s, "frame"), json_path(m, "summary.stock"), "front-left-top", none, at);
    json_free(s);
    json_free(m);
    char line[120];
    snprintf(line, sizeof line, "G10 L2 P1 X%.3f Y%.3f Z%.3f", at[0], at[1], at[2]);
    const char *lines[] = {"G92.1", line, "G54"};
    return ok && send_lines(&call.c, lines, 3) && until(&call.c, "idle", 60, 60);
}

// One handler's call as the dispatcher makes it: the machine let go afterwards.
inline bool rs_do(PoolCall &call, ai_tool_fn handler)
{
    bool ok = handler(&call.c) != 0;
    release_twin(&call.c);
    return ok;
}
