// Command execution. So far no command runs.
#include "studio/sm_private.h"

bool sm_run(sm_cmd_t cmd)
{
    (void)cmd;
    return false;
}
