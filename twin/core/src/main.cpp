// Program entry of kr5sim. For now it knows the one-shot modes that need no twin (the version
// line and the waker self-test), the worker pool's size and the controller's EEPROM image
// options; with nothing else to run, the EEPROM is set up and finished around an empty run.
// Everything else prints a short usage line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fw_ram.h"
#include "nvs_emu.h"
#include "plat.h"
#include "pool.h"

static const char *const PRODUCT = "Ferrowvale Studio";
static const char *const VERSION = "1.2.1";
static const char *const BUILD_DATE = "2026-10-16";
static const char *const BUILD_KIND = "public";

[[noreturn]] static void usage(void)
{
    fprintf(stderr, "usage: kr5sim [--threads N] --version | --waker-check SECONDS\n"
                    "       kr5sim [--nvs FILE|blank] [--nvs-through FILE] [--save-nvs FILE]\n");
    exit(2);
}

// A whole number of at least 1, else the usage text.
static int32_t thread_count(const char *value)
{
    char *end;
    long n = value ? strtol(value, &end, 10) : 0;
    if (!value || end == value || *end || n < 1) usage();
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

static int waker_check(const char *value)
{
    long r = plat_waker_check(strtod(value, nullptr));
    const char *verdict = r > 0 ? "ok" : r == 0 ? "none" : "lost";
    printf("{\"waker\": \"%s\", \"polls\": %ld}\n", verdict, r < 0 ? -r : r);
    return r > 0 ? 0 : 1;
}

// The controller's EEPROM image: where it starts from, where it is kept, where it is saved.
struct nvs_opts {
    const char *source;    // a file, "blank", or null (blank)
    const char *through;   // written through on every write
    const char *save;      // written at the end
};

// Takes "NAME VALUE" at argv[*i]; a name without a value does not match.
static bool option_value(int argc, char **argv, int *i, const char *name, const char **value)
{
    if (strcmp(argv[*i], name) || *i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
}

static void nvs_options(int argc, char **argv, nvs_opts *o)
{
    for (int i = 1; i < argc; i++) {
        if (option_value(argc, argv, &i, "--nvs", &o->source) ||
            option_value(argc, argv, &i, "--nvs-through", &o->through) ||
            option_value(argc, argv, &i, "--save-nvs", &o->save))
            continue;
        if (!strcmp(argv[i], "--threads") && i + 1 < argc) {  // taken by the first pass
            i++;
            continue;
        }
        usage();
    }
}

// The image is loaded from its source; a write-through file that exists replaces it, one that
// does not is created from it. From then on every write lands in that file.
static bool nvs_start(const nvs_opts *o)
{
    bool blank = !o->source || !strcmp(o->source, "blank");
    nvs_emu_init(blank ? nullptr : o->source);
    if (!o->through) return true;
    if (plat_file_exists(o->through)) nvs_emu_init(o->through);
    else if (!nvs_emu_save(o->through)) {
        fprintf(stderr, "kr5sim: cannot write %s\n", o->through);
        return false;
    }
    if (!nvs_emu_write_through(o->through)) {
        fprintf(stderr, "kr5sim: cannot write %s\n", o->through);
        return false;
    }
    return true;
}

static void nvs_finish(const nvs_opts *o)
{
    if (o->save && !nvs_emu_save(o->save)) fprintf(stderr, "kr5sim: cannot write %s\n", o->save);
}

int main(int argc, char **argv)
{
    if (!fw_ram_init()) {
        fputs("kr5sim: the firmware's RAM sections are missing (see src/fw_ram)\n", stderr);
        return 2;
    }
    plat_init();
    setvbuf(stderr, nullptr, _IONBF, 0);
    plat_startup_mark("main");

    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--version")) {
            printf("%s %s (%s), %s build\n", PRODUCT, VERSION, BUILD_DATE, BUILD_KIND);
            return 0;
        }
    }
    // Options in order: one that sets something comes before the mode it is meant for.
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(argv[i], "--threads")) {
            pool_set_threads(thread_count(value));
            i++;
        } else if (!strcmp(argv[i], "--waker-check") && value) return waker_check(value);
    }
    nvs_opts nvs = {};
    nvs_options(argc, argv, &nvs);
    if (!nvs.source && !nvs.through && !nvs.save) usage();
    if (!nvs_start(&nvs)) return 2;
    nvs_finish(&nvs);
    return 0;
}
