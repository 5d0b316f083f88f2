// Workpiece views for the browser. Stand-in until the view grid exists: there is never anything
// to send.
#include "stock/stock_view.h"

bool stock_ui_dirty(bool) { return false; }

int stock_ui_encode(char *, size_t, size_t *json_len, uint8_t *, size_t, size_t *bin_len, bool)
{
    if (json_len) *json_len = 0;
    if (bin_len) *bin_len = 0;
    return 0;
}

int stock_ui_json(char *buf, size_t size, bool)
{
    if (size) buf[0] = 0;
    return 0;
}
