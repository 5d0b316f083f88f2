// A stand-in for the CAM job page's simulation report until that page exists: it finds none.
#include "studio/studio_info.h"

bool scm_sim_report(json_node *content, char *buf, size_t size)
{
    (void)content;
    if (buf && size) buf[0] = 0;
    return false;
}
