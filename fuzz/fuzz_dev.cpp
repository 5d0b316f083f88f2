// Fuzz target over the device channel and the YMODEM receiver. The first byte chooses the road
// and whether a short program with numbered lines runs on channel 0 meanwhile; the rest goes,
// in chunks of at most 64 bytes with a foreground pass and a board millisecond after each, into
// the device channel's receive ring or through channel 0 into the YMODEM receiver (which starts
// on the first SOH or STX), with an in-memory file system fitted. Every answer is drained as
// the peers would; at the end a second of silence passes so that the time-outs run too.
#include <stdint.h>
#include <string.h>

#include "kn_channel.h"
#include "kn_dev.h"
#include "kn_file.h"
#include "kn_init.h"
#include "kn_ym.h"
#include "test_board.h"
#include "test_board_fs.h"

static void drain(test_board *board)
{
    uint8_t sink[512];
    while (kn_dev_tx_take(board->k, sink, sizeof sink) > 0) {}
    while (kn_tx_take(board->k, 0, sink, sizeof sink) > 0) {}
}

static void pass(test_board *board)
{
    board->advance_ms(1);
    kn_poll(board->k);
    drain(board);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static test_board *board = new test_board;   // one kernel record, started anew per input
    static test_fs *fs = new test_fs;
    *fs = test_fs{};
    fs->add("/jobs/p.nc", "N10 G4 P0\nN20 G4 P0\n");
    test_fs_fit(*board, *fs);
    board->start();
    kn_kernel *k = board->k;
    bool ymodem = data[0] & 1;
    if (data[0] & 2) board->send(0, "N10 G4 P0.01\nN20 G4 P0\nN120 G4 P0\n");
    for (size_t p = 1; p < size;) {
        size_t n = size - p < 64 ? size - p : 64;
        for (size_t i = 0; i < n; i++) {
            if (ymodem)
                kn_rx(k, 0, data[p + i]);
            else if (!kn_dev_rx(k, data[p + i]))
                pass(board);
        }
        p += n;
        pass(board);
    }
    for (int i = 0; i < 3; i++) {
        board->advance_ms(1100);
        pass(board);
    }
    kn_ym_abort(k, 0xFF);
    kn_file_close_all(k);
    return 0;
}
