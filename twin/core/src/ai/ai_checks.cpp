// The controller's interpreter and planner as the twin reports them, with the program's own line
// texts beside the line numbers.
#include "ai/ai_checks.h"

#include <cmath>
#include <cstdio>

#include "ai/ai_helpers.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/json.h"

namespace {

void checks_member(jb_buf *b, json_node *a, const char *key)
{
    json_node *v = json_get(a, key);
    if (v) jb_json(b, v);
    else jb_puts(b, "null");
}

}   // namespace

void put_inspect(ai_call *c, jb_buf *b, const src *lines, bool detailed)
{
    json_node *a = rq(c, "{\"cmd\":\"inspect\"}", 60);
    if (!a) {
        jb_puts(b, "null");
        return;
    }
    int32_t line = (int32_t)jnum(a, "line", 0);
    jb_putf(b, "{\"t\":%.6f,\"state\":", jnum(a, "t", 0));
    jb_str(b, jstr(a, "state", ""));
    jb_putf(b, ",\"line\":%d,\"line_text\":", line);
    src_put(b, lines, line);
    for (const char *key : {"modal", "position", "speed"}) {
        jb_putf(b, ",\"%s\":", key);
        checks_member(b, a, key);
    }
    if (json_get(a, "cut")) {
        jb_puts(b, ",\"cut\":");
        checks_member(b, a, "cut");
    }
    if (detailed) {
        jb_puts(b, ",\"offsets\":");
        checks_member(b, a, "offsets");
    }
    jb_puts(b, ",\"planner\":{\"blocks\":");
    jb_num(b, jnum(a, "planner.blocks", 0));
    jb_puts(b, ",\"size\":");
    jb_num(b, jnum(a, "planner.size", 0));
    jb_puts(b, ",\"lines_waiting_in_input\":");
    jb_num(b, jnum(a, "planner.rx_lines", 0));
    jb_puts(b, ",\"queue\":[");
    json_node *queue = json_path(a, "planner.queue");
    size_t most = detailed ? 16 : 6;
    for (size_t i = 0; queue && queue->kind == JSON_ARRAY && i < queue->count && i < most; i++) {
        json_node *q = json_at(queue, i);
        int32_t at = (int32_t)jnum(q, "line", 0);
        jb_putf(b, "%s{\"line\":%d,\"text\":", i ? "," : "", at);
        src_put(b, lines, at);
        jb_putf(b, ",\"mm\":%.4f,\"f_prog\":%.1f,\"entry_speed\":%.1f}", jnum(q, "mm", 0), jnum(q, "f_prog", 0),
                jnum(q, "entry", 0));
    }
    jb_puts(b, "]},\"pause\":");
    checks_member(b, a, "pause");
    jb_puts(b, "}");
    json_free(a);
}

// The fits' regions come with the CAM job's fit advice; until then nothing is refined, and the
// text says so rather than implying a finer grid.
void fit_regions(ai_call *c, const char *program, jb_buf *b)
{
    snprintf(c->fit, sizeof c->fit, "the grid was not refined for %.200s's fits: this build does not read fits",
             program ? program : "the program");
    if (b) {
        jb_puts(b, "{\"regions\":[],\"why none\":");
        jb_str(b, c->fit);
        jb_puts(b, "}");
    }
}
