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

// Under AddressSanitizer the sections also hold the redzones it puts between variables, which
// its checked memcpy and memset refuse; they are copied like the rest, by a loop it does not
// check and that cannot be turned back into a call to them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FW_RAM_ASAN 1
#endif
#endif
#if !defined(FW_RAM_ASAN) && defined(__SANITIZE_ADDRESS__)
#define FW_RAM_ASAN 1
#endif

#ifdef FW_RAM_ASAN
__attribute__((no_sanitize("address"))) static void ram_copy(void *to, const void *from, size_t n)
{
    volatile unsigned char *d = (volatile unsigned char *)to;
    const volatile unsigned char *s = (const volatile unsigned char *)from;
    for (size_t i = 0; i < n; i++) d[i] = s[i];
}

__attribute__((no_sanitize("address"))) static void ram_zero(void *to, size_t n)
{
    volatile unsigned char *d = (volatile unsigned char *)to;
    for (size_t i = 0; i < n; i++) d[i] = 0;
}
#else
static void ram_copy(void *to, const void *from, size_t n) { memcpy(to, from, n); }
static void ram_zero(void *to, size_t n) { memset(to, 0, n); }
#endif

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
        ram_copy(g_ram.saved, fw_ram_data_begin, g_ram.data_size);
    }
    g_ram.known = 1;
    return 1;
}

void fw_ram_reset(void)
{
    if (!g_ram.known) return;
    if (g_ram.data_size) ram_copy(fw_ram_data_begin, g_ram.saved, g_ram.data_size);
    if (g_ram.bss_size) ram_zero(fw_ram_bss_begin, g_ram.bss_size);
}

size_t fw_ram_size(void) { return g_ram.data_size + g_ram.bss_size; }

#undef FW_RAM_ASAN
