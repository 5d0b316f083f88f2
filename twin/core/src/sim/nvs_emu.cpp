// EEPROM emulation. Every write is counted and, with a write-through file, lands in that file
// at once: written whole to "%s.tmp" and moved over it, so the file never holds half an image.
#include "sim/nvs_emu.h"

#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"

static uint8_t image[NVS_SIZE];
static char through[1024];
static char unreadable[300];
static uint64_t writes;

void nvs_emu_init(const char *path)
{
    memset(image, 0xFF, sizeof image);
    if (path) nvs_emu_load(path, nullptr);
}

bool nvs_emu_load(const char *path, int *why)
{
    int dummy;
    if (!why) why = &dummy;
    FILE *f = plat_fopen_regular(path, false, why);
    if (!f) return false;
    uint8_t bytes[NVS_SIZE];
    memset(bytes, 0xFF, sizeof bytes);
    fread(bytes, 1, sizeof bytes, f);   // a short file fills the image from its start
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) {
        *why = PLAT_UNREADABLE;
        return false;
    }
    memcpy(image, bytes, sizeof image);
    return true;
}

void nvs_emu_init_data(const void *bytes, size_t length)
{
    memset(image, 0xFF, sizeof image);
    if (bytes) memcpy(image, bytes, length < NVS_SIZE ? length : NVS_SIZE);
}

// Writes the image beside the path as "%s.tmp" and moves it over the path; PLAT_OUT_OK or the
// step that failed.
static int put_image(const char *path, char *tmp, size_t tmpsize)
{
    int why = PLAT_OUT_WRITE;
    snprintf(tmp, tmpsize, "%s.tmp", path);
    plat_write_file(path, image, sizeof image, &why);
    return why;
}

static void in_the_way(char *err, size_t errlen, const char *path, const char *tmp)
{
    // TRANSLATORS: the file being written, then its temporary file beside it.
    tr_snprintf(err, errlen, i18n_gettext("twin", "cannot write %s: %s is in the way (not a plain file of yours); "
                                                  "remove it"),
                path, tmp);
}

bool nvs_emu_save(const char *path, char *err, size_t errlen)
{
    char tmp[4200];
    int put = path ? put_image(path, tmp, sizeof tmp) : PLAT_OUT_WRITE;
    if (put == PLAT_OUT_OK) return true;
    if (!err || !errlen) return false;
    if (put == PLAT_OUT_IN_WAY) in_the_way(err, errlen, path, tmp);
    else tr_snprintf(err, errlen, i18n_gettext("twin", "cannot write %s"), path ? path : "");
    return false;
}

// After every write: counted, and put into the write-through file when there is one. A failure
// is reported and the run goes on; the next write tries again.
static void written(void)
{
    writes++;
    if (!through[0]) return;
    char tmp[sizeof through + 8], err[2200];
    int r = put_image(through, tmp, sizeof tmp);
    if (r == PLAT_OUT_WRITE) fprintf(stderr, "kr5sim: cannot write %s\n", tmp);
    if (r == PLAT_OUT_RENAME) fprintf(stderr, "kr5sim: cannot replace %s\n", through);
    if (r == PLAT_OUT_IN_WAY) {
        in_the_way(err, sizeof err, through, tmp);
        fprintf(stderr, "kr5sim: %s\n", err);
    }
}

bool nvs_emu_write_through(const char *path)
{
    through[0] = 0;
    if (!path) return true;
    if (strlen(path) >= sizeof through) return false;
    strcpy(through, path);
    return true;
}

const char *nvs_emu_through(void) { return through[0] ? through : nullptr; }

uint64_t nvs_emu_writes(void) { return writes; }

void nvs_emu_set_unreadable(const char *name)
{
    snprintf(unreadable, sizeof unreadable, "%s", name ? name : "");
}

const char *nvs_emu_unreadable(void) { return unreadable; }

uint64_t nvs_emu_hash(void)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : image) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

int nvs_emu_memcpy_to(uint32_t offset, const void *bytes, uint32_t count)
{
    const uint8_t *src = (const uint8_t *)bytes;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = (uint64_t)offset + i;
        if (at < NVS_SIZE) image[at] = src[i];
    }
    written();
    return 1;
}

int nvs_emu_memcpy_from(void *buffer, uint32_t offset, uint32_t count)
{
    uint8_t *dst = (uint8_t *)buffer;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = (uint64_t)offset + i;
        dst[i] = at < NVS_SIZE ? image[at] : 0xFF;
    }
    return 1;
}

uint8_t nvs_emu_get_byte(uint32_t offset) { return offset < NVS_SIZE ? image[offset] : 0xFF; }

void nvs_emu_put_byte(uint32_t offset, uint8_t byte)
{
    if (offset < NVS_SIZE) image[offset] = byte;
    written();
}

size_t nvs_emu_image_read(void *buffer, size_t size)
{
    size_t n = size < NVS_SIZE ? size : NVS_SIZE;
    if (buffer) memcpy(buffer, image, n);
    return buffer ? n : 0;
}

size_t nvs_emu_image_write(const void *bytes, size_t size)
{
    size_t n = size < NVS_SIZE ? size : NVS_SIZE;
    if (!bytes) return 0;
    memcpy(image, bytes, n);
    written();
    return n;
}
