// kr5sim's start of the window program: the toolkit's libraries stay out of every other run,
// which would otherwise load them, run their initialisers and, under the sanitizers, have the
// leak check read all their data at exit.
#include "entry/window_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/plat.h"

static char **g_argv;

void window_start_keep(int argc, char **argv)
{
    g_argv = (char **)calloc((size_t)argc + 1, sizeof *g_argv);
    if (g_argv) memcpy(g_argv, argv, (size_t)argc * sizeof *g_argv);
}

bool window_wanted(int argc, char **argv)
{
    if (argc == 1) return true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--gui") || !strcmp(a, "--ai") || !strcmp(a, "--play") || !strcmp(a, "--scene-info") ||
            !strncmp(a, "--selftest", 10))
            return true;
    }
    return false;
}

int window_start(void)
{
    char *path = plat_beside_exe("kr5sim-window");
    if (path && g_argv) {
        plat_startup_mark("the window program");
        fflush(nullptr);
        execv(path, g_argv);
    }
    int err = path ? errno : ENOMEM;
    // The window program is a target of its own, which a build of kr5sim alone leaves out.
    if (err == ENOENT) {
        const char *slash = strrchr(path, '/');
        fprintf(stderr,
                "kr5sim: the window program %s is not built; build it with `cmake --build %.*s --target "
                "kr5sim-window` and run again\n",
                path, slash ? (int)(slash - path) : 1, slash ? path : ".");
    } else {
        fprintf(stderr, "kr5sim: cannot start the window program %s (%s)\n", path ? path : "kr5sim-window",
                strerror(err));
    }
    free(path);
    return 2;
}
