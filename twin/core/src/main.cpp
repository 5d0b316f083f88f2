// Program entry of kr5sim. For now it knows the one-shot modes that need no twin: the version
// line and the waker self-test, and the worker pool's size; everything else prints a short
// usage line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat.h"
#include "pool.h"

static const char *const PRODUCT = "Ferrowvale Studio";
static const char *const VERSION = "1.2.1";
static const char *const BUILD_DATE = "2026-10-16";
static const char *const BUILD_KIND = "public";

[[noreturn]] static void usage(void)
{
    fprintf(stderr, "usage: kr5sim [--threads N] --version | --waker-check SECONDS\n");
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

int main(int argc, char **argv)
{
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
    usage();
}
