// The firmware's RAM sections: finds their bounds (set by fw_ram.ld), keeps a copy of the
// initialised section as it was at load, and restores both at every board power-on.
#include "sim/fw_ram.h"

#include <cstdlib>
#include <cstring>

// Defined by fw_ram.ld; null in a program linked without it.
extern "C" {
extern char fw_ram_data_begin[] __attribute__((weak));
extern char fw_ram_data_end[] __attribute__((weak));
extern char fw_ram_bss_begin[] __attribute__((weak));
extern char fw_ram_bss_end[] __attribute__((weak));
}

static struct {
    int known;            // 1 once the sections were found and the data copied aside
    unsigned char *saved; // fwdata as it was at load
    size_t data_size, bss_size;
} g_ram;

int fw_ram_init(void)
{
    if (g_ram.known) return 1;
    if (!fw_ram_data_begin || !fw_ram_data_end || !fw_ram_bss_begin || !fw_ram_bss_end) return 0;
    g_ram.data_size = (size_t)(fw_ram_data_end - fw_ram_data_begin);
    g_ram.bss_size = (size_t)(fw_ram_bss_end - fw_ram_bss_begin);
    if (g_ram.data_size) {
        g_ram.saved = (unsigned char *)malloc(g_ram.data_size);
        if (!g_ram.saved) return 0;
        memcpy(g_ram.saved, fw_ram_data_begin, g_ram.data_size);
    }
    g_ram.known = 1;
    return 1;
}

void fw_ram_reset(void)
{
    if (!g_ram.known) return;
    if (g_ram.data_size) memcpy(fw_ram_data_begin, g_ram.saved, g_ram.data_size);
    if (g_ram.bss_size) memset(fw_ram_bss_begin, 0, g_ram.bss_size);
}

size_t fw_ram_size(void) { return g_ram.data_size + g_ram.bss_size; }
