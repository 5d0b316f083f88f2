// Build-time maker of the controller's factory EEPROM image: starts the kernel on a plain board
// with a blank 4096-byte store and the KR-5 factory text allowed at load, so the kernel writes
// every block with the machine's own settings, then saves the store. The image is left alone
// when it already holds these bytes, so the embedded file table is packed again only when the
// image changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board_port.h"
#include "board/kr5_factory_text.h"
#include "kn_init.h"
#include "kn_settings.h"

namespace {

const uint32_t NVS_BYTES = 4096;

uint8_t g_nvs[NVS_BYTES];
kn_kernel g_kernel;

bool nvs_read(void *, uint32_t addr, void *buf, uint32_t len)
{
    return board_port_mem_read(g_nvs, NVS_BYTES, addr, buf, len);
}

bool nvs_write(void *, uint32_t addr, const void *data, uint32_t len)
{
    return board_port_mem_write(g_nvs, NVS_BYTES, addr, data, len);
}

// The KR-5 twin board as far as the stored settings depend on it.
kn_port kr5_port()
{
    kn_port p = {};
    p.nvs_size = NVS_BYTES;
    p.nvs_read = nvs_read;
    p.nvs_write = nvs_write;
    board_port_kr5(&p);
    p.factory = KR5_FACTORY_TEXT;
    p.factory_at_load = 1;
    return p;
}

// Every "$" line of the factory text must have taken: a refused line would otherwise leave a
// firmware default in the image without a word.
bool settings_took(const kn_kernel *k)
{
    bool ok = true;
    for (const char *t = KR5_FACTORY_TEXT; *t;) {
        const char *line = t;
        t = strchr(line, '\n') ? strchr(line, '\n') + 1 : line + strlen(line);
        unsigned number;
        char value[32];
        double have;
        if (sscanf(line, "$%u=%31[^\n]", &number, value) != 2) continue;
        if (!kn_setting(k, number, &have) || have != (double)(float)atof(value)) {
            fprintf(stderr, "make_factory_nvs: the factory line $%u=%s did not take\n", number, value);
            ok = false;
        }
    }
    return ok;
}

bool same_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    uint8_t old[NVS_BYTES + 1];
    size_t n = fread(old, 1, sizeof old, f);
    fclose(f);
    return n == NVS_BYTES && memcmp(old, g_nvs, NVS_BYTES) == 0;
}

bool save(const char *path)
{
    char tmp[4096];
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp) return false;
    FILE *f = fopen(tmp, "wb");
    if (!f) return false;
    bool ok = fwrite(g_nvs, 1, NVS_BYTES, f) == NVS_BYTES;
    if (fclose(f) != 0) ok = false;
    if (ok && rename(tmp, path) == 0) return true;
    remove(tmp);
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_factory_nvs IMAGE\n");
        return 2;
    }
    memset(g_nvs, 0xFF, sizeof g_nvs);   // a blank EEPROM
    static kn_port port = kr5_port();
    kn_init(&g_kernel, &port);
    if (g_kernel.store_dirty || g_kernel.bad_blocks || !settings_took(&g_kernel)) {
        fprintf(stderr, "make_factory_nvs: the kernel did not write a clean factory store\n");
        return 1;
    }
    if (same_file(argv[1])) return 0;
    if (!save(argv[1])) {
        fprintf(stderr, "make_factory_nvs: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
