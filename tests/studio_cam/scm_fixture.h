// The CAM job model's record cleared between cases, and small builders of operations.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "studio_cam/scm_internal.h"

inline void scm_fx_reset()
{
    free(scm_c.version_json);
    memset(&scm_c, 0, sizeof scm_c);
    scm_send_t0 = false;
}

inline scm_op_t scm_fx_op(int kind)
{
    scm_op_t o = {};
    o.kind = kind;
    return o;
}

inline std::string scm_fx_take(char *text)
{
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}
