// The panels' way up to the main frame; each call tolerates an unset entry.
#include "panels/panel_port.h"

#include "foundation/plat.h"

panel_port panel_hook;

void panel_command(StudioFrame *frame, int cmd)
{
    if (panel_hook.command && frame) panel_hook.command(frame, cmd);
}

void panel_tick(StudioFrame *frame)
{
    if (panel_hook.tick && frame) panel_hook.tick(frame);
}

int panel_workspace(StudioFrame *frame)
{
    return panel_hook.workspace && frame ? panel_hook.workspace(frame) : -1;
}

bool panel_library_shown(StudioFrame *frame)
{
    return panel_hook.library_shown && frame && panel_hook.library_shown(frame);
}

bool panel_switcher_shown(StudioFrame *frame)
{
    return panel_hook.switcher_shown && frame && panel_hook.switcher_shown(frame);
}

double panel_now(void)
{
    return panel_hook.now ? panel_hook.now() : plat_now();
}
