// Fuzz target over the "$" command interpreter and the listings it starts. The first byte
// shapes the machine (axes, spindle, state, homing and per-axis rates); the rest is up to eight
// lines, each sent through channel 0 with a "$" in front and served by foreground passes until
// its answer is out, the transmit ring drained as a host would.
#include <stdint.h>
#include <string.h>

#include "kn_channel.h"
#include "kn_init.h"
#include "test_board.h"

static void shape_board(test_board *board, uint8_t shape)
{
    kn_port *port = &board->port;
    port->axes = (uint8_t)(shape & 7);
    port->spindle_kind = (uint8_t)((shape >> 3) & 3);
    board->start();
    kn_kernel *k = board->k;
    static const uint32_t states[4] = {KN_IDLE, KN_ALARM, KN_CHECK, KN_RUN};
    k->state = states[(shape >> 5) & 3];
    k->set.homing = (shape & 0x80) ? 0x203 : 0;
    k->set.sleep_enable = 1;
}

static void serve(test_board *board)
{
    uint8_t sink[512];
    for (int i = 0; i < 400; i++) {
        kn_poll(board->k);
        while (kn_tx_take(board->k, 0, sink, sizeof sink) > 0) {}
        const kn_channel *c = &board->k->ch[0];
        if (!c->job.handler && kn_rx_free(board->k, 0) == KN_RX_SIZE - 1) break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static test_board *board = new test_board;   // one kernel record, started anew per input
    shape_board(board, data[0]);
    size_t p = 1;
    for (int n = 0; n < 8 && p < size; n++) {
        board->send(0, "$");
        size_t start = p;
        while (p < size && data[p] != '\n' && p - start < 300) p++;
        board->send(0, std::string((const char *)data + start, p - start) + "\n");
        if (p < size && data[p] == '\n') p++;
        serve(board);
    }
    return 0;
}
