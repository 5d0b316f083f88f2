// Fuzz target over block reading, expressions, the block checks and motion targets. The first
// byte shapes the machine (axes, lathe mode, inch reports, switches); the rest is up to eight
// G-code lines, each read, checked and, when accepted, applied to the modal state so that later
// lines meet offsets, rotations, scaling and parameters set by earlier ones.
#include <stdint.h>
#include <string.h>

#include "kn_expr.h"
#include "kn_ngc_modal.h"
#include "kn_ngc_read.h"
#include "kn_ngc_target.h"
#include "test_board.h"

static void aux_out(void *, int, int) {}
static int aux_in(void *, int) { return 0; }

static void shape_board(test_board *board, uint8_t shape)
{
    kn_port *port = &board->port;
    port->axes = (uint8_t)(shape & 7);
    port->spindle_kind = (shape >> 3) & 1 ? 2 : 0;
    bool aux = shape & 0x80;
    port->aux_out = aux ? aux_out : nullptr;
    port->aux_in = aux ? aux_in : nullptr;
    port->aux_out_count = port->aux_in_count = aux ? 4 : 0;
    board->start();
    kn_kernel *k = board->k;
    k->set.mode = (shape & 0x10) ? 2 : 0;
    k->set.report_inches = (shape >> 5) & 1;
    k->opt_stop = k->block_delete = (shape >> 6) & 1;
    k->set.parking = 7;
    k->tools.radius[1] = 3;
}

static void apply(kn_kernel *k, ngc_block *b)
{
    for (int i = 0; i < b->assign_count; i++)
        kn_param_set(k, (uint32_t)b->assign[i].number, b->assign[i].name, b->assign[i].value);
    kn_ngc_non_modal(k, b);
    kn_ngc_modal_state(k, b, false);
    kn_modal *g = &k->gc;
    g->coord_system = b->coord_system;
    g->plane = b->plane;
    g->inch = b->inch;
    g->incremental = b->incremental;
    g->feed_mode = b->feed_mode;
    g->feed = b->feed;
    g->diameter = b->diameter;
    g->css = b->css;
    g->spindle = b->spindle;
    g->cutter_comp = b->cutter_comp;
    if (b->scale_changed) {
        g->scaling = b->scaling;
        memcpy(g->scale, b->scale, sizeof g->scale);
    }
    if (b->axis_owner == NGC_OWN_MOTION) {
        g->motion = b->motion;
        memcpy(g->position, b->target, sizeof g->position);
    }
    if (b->stop == NGC_STOP_M2 || b->stop == NGC_STOP_M30) kn_ngc_program_end(k);
}

static void one_line(kn_kernel *k, char *line, bool jog)
{
    char message[NGC_MESSAGE_SIZE];
    char *text = kn_ngc_normalize(k, line, message, sizeof message);
    kn_ngc_message_format(k, message);
    double v;
    size_t pos = 0;
    kn_expr_value(k, text, &pos, &v);
    if (kn_ngc_program_mark(k, text)) return;
    ngc_block b;
    kn_ngc_block_start(k, &b, jog);
    if (read_words(k, text, &b) || kn_ngc_check(k, &b, 0)) return;
    apply(k, &b);
    kn_ngc_message_act(k, message);
    k->ch[0].tx_r = k->ch[0].tx_w;   // nobody drains the ring here
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static test_board *board = new test_board;   // one kernel record, started anew per input
    shape_board(board, data[0]);
    size_t p = 1;
    for (int n = 0; n < 8 && p < size; n++) {
        char line[KN_LINE_MAX + 1];
        size_t len = 0;
        while (p < size && data[p] != '\n' && len < KN_LINE_MAX) line[len++] = (char)data[p++];
        if (p < size && data[p] == '\n') p++;
        line[len] = 0;
        bool jog = len > 3 && memcmp(line, "$J=", 3) == 0;
        one_line(board->k, jog ? line + 3 : line, jog);
    }
    return 0;
}
