// Alarm recovery advice and restart from a line. So far the advice is always "No alarm" with no
// next action.
#include "foundation/i18n.h"
#include "studio/sm_private.h"

int32_t sm_next_act;

int32_t sm_next_action(void)
{
    return sm_next_act;
}

void sm_advise(sm_machine_bar_t *bar)
{
    bar->advice_level = 0;
    sm_copy(bar->advice, i18n_gettext("advice", "No alarm"));
    bar->next_action[0] = 0;
    bar->alarm_line[0] = 0;
    bar->next_step[0] = 0;
}
