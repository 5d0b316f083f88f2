// Non-volatile store: the layout of the board's memory, blocks with a length and CRC header,
// loading with the repair of missing or damaged blocks, the deferred writing of changed blocks,
// the restore used by "$RST" and the board's factory text.
#pragma once

#include "kn_kernel.h"

// Dirty-block bits.
enum {
    KN_STORE_MARK = 0x01, KN_STORE_SETTINGS = 0x02, KN_STORE_COORDS = 0x04,
    KN_STORE_BUILD_INFO = 0x08, KN_STORE_TOOLS = 0x10, KN_STORE_LINE0 = 0x20,
    KN_STORE_LINE1 = 0x40
};

// Byte addresses of the blocks (each a 4-byte header followed by its data), and of the copies
// of a block being written, in space no block uses: every block but the tool table in the gap
// after the coordinate data, the tool table after the rotations (when the memory has room). A
// copy is a 6-byte header (the block's address, its length, a CRC over both and the data) and
// the data; a blank header means none.
enum {
    KN_NVS_MARK = 0, KN_NVS_SETTINGS = 16, KN_NVS_COORDS = 1024, KN_NVS_LINE0 = 1728,
    KN_NVS_LINE1 = 1808, KN_NVS_BUILD_INFO = 1888, KN_NVS_TOOLS = 1984, KN_NVS_ROTATIONS = 2916,
    KN_NVS_COPY = 1316, KN_NVS_TOOLS_COPY = 2956, KN_NVS_COPY_HEAD = 6
};

// CRC-16 with polynomial 0x1021, most significant bit first, no final inversion; pass the
// previous result to continue over more bytes. From 0xFFFF it is CRC-16/CCITT-FALSE (store blocks,
// device frames), from 0 the XMODEM check.
uint16_t kn_crc16(uint16_t crc, const void *data, uint32_t n);

void kn_store_load(kn_kernel *k);
void kn_store_flush(kn_kernel *k);
bool kn_store_pending(kn_kernel *k);
// Pending, and not waiting to retry a block whose write failed a moment ago.
bool kn_store_due(kn_kernel *k);

bool kn_store_settings(kn_kernel *k);
bool kn_store_coords(kn_kernel *k);
bool kn_store_build_info(kn_kernel *k);
bool kn_store_tools(kn_kernel *k);
bool kn_store_line(kn_kernel *k, int n);

void kn_store_read_g92(kn_kernel *k, double offsets[KN_AXES_MAX]);
// Back to defaults with the board's factory text, whatever its flag says.
void kn_store_restore(kn_kernel *k, bool settings, bool coords, bool lines);
