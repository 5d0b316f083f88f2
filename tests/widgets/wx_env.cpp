// Starts Xvfb on a display number it picks itself (-displayfd), so that test processes running
// side by side never race for one, and starts a plain wxApp on it.
#include "wx_env.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

// The server's process id, or -1 while none runs; wx_env_stop kills it only when the id is
// positive.
static pid_t xvfb = -1;

static bool start_xvfb(void)
{
    int fds[2];
    // Xvfb writes the display number it chose to the pipe's write end, which -displayfd names, and
    // the parent reads it from the other end.
    if (pipe(fds) != 0) return false;
    xvfb = fork();
    if (xvfb < 0) return false;
    if (xvfb == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);   // never outlive the test
        close(fds[0]);
        // The server's own output goes to /dev/null so it does not mix with the test report.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", (char *)nullptr);
        // Reached only if exec fails; the pipe then closes with nothing written, so the parent
        // sees got == 0.
        _exit(127);
    }
    close(fds[1]);
    char number[16] = {0};
    size_t got = 0;
    pollfd p = {fds[0], POLLIN, 0};
    // Reads until a newline, a full buffer, end of file, or 20 seconds with no data.
    while (got < sizeof number - 1 && poll(&p, 1, 20000) > 0) {
        ssize_t n = read(fds[0], number + got, sizeof number - 1 - got);
        if (n <= 0) break;
        got += (size_t)n;
        if (number[got - 1] == '\n') break;
    }
    close(fds[0]);
    if (got == 0) {
        fprintf(stderr, "wx_env: Xvfb did not start; install it with scripts/install-deps.sh\n");
        return false;
    }
    std::string display = ":";
    // Keeps the digits up to the newline, so "42\n" becomes :42.
    display.append(number, strcspn(number, "\n"));
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}

bool wx_env_start(const char *argv0)
{
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);       // no accessibility bus on a test server
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!start_xvfb()) return false;
    // Static, so the argument array outlives this call; argv0 is cut to 255 characters.
    static char name[256];
    snprintf(name, sizeof name, "%s", argv0);
    static char *args[] = {name, nullptr};
    int argc = 1;
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, args)) {
        fprintf(stderr, "wx_env: the toolkit did not start on %s\n", getenv("DISPLAY"));
        return false;
    }
    return true;
}

void wx_env_stop(void)
{
    wxEntryCleanup();
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        xvfb = -1;
    }
}
