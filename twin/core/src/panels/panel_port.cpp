// The panels' way up to the main frame; each call tolerates an unset entry.
#include "panels/panel_port.h"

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
