// Stand-ins for the neighbours the studio model calls before they exist: the CAM job page's
// simulation report, which finds none, and the background tool runner, which starts nothing. The
// runner's stand-ins are weak, so the runner's own calls take their place once it is linked.
#include "studio/studio_info.h"

bool scm_sim_report(json_node *content, char *buf, size_t size)
{
    (void)content;
    if (buf && size) buf[0] = 0;
    return false;
}

__attribute__((weak)) bool sgn_tool_start(const char *name, const char *args_json, sgn_done_fn done, uintptr_t value)
{
    (void)name;
    (void)args_json;
    (void)done;
    (void)value;
    return false;
}

__attribute__((weak)) bool sgn_tool_busy(void)
{
    return false;
}
