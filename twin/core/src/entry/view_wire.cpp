// The 3D view's questions about the program and the drives, answered by the studio model: where
// the machine is in the program, the drive-alarm label, the layer of a line and the path legend.
#include "entry/view_wire.h"

#include <cstring>

#include "studio/studio.h"
#include "studio/studio_info.h"
#include "view/view_port.h"

static void where_short(char *buf, int size)
{
    if (size > 0) sm_where_short(buf, (size_t)size);
}

static int fault_label(char *buf, int size)
{
    return size > 0 ? sm_fault_label(buf, (size_t)size) : -1;
}

static bool layer_at(int line, int *layer, int *count, int *first, int *last)
{
    return sm_layer_at(line, layer, count, first, last);
}

static int path_legend(view_legend_row_t *rows, int n)
{
    sm_legend_row_t own[12];
    int filled = sm_path_legend(own, n < 12 ? n : 12);
    for (int i = 0; i < filled; i++) {
        rows[i].kind = own[i].colour;
        memcpy(rows[i].label, own[i].label, sizeof rows[i].label);
        memcpy(rows[i].lines, own[i].time, sizeof rows[i].lines);
    }
    return filled;
}

void view_wire(void)
{
    view_hook.where_short = where_short;
    view_hook.fault_label = fault_label;
    view_hook.layer_at = layer_at;
    view_hook.path_legend = path_legend;
    view_hook.path_legend_title = sm_path_legend_title;
}
