// Platform layer, input and output with other programs: non-blocking IPv4 TCP sockets for one
// poll loop, raw serial ports, child processes read line by line and detached starts.
#include "foundation/plat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static void set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

static void set_cloexec(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

static void set_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- TCP ------------------------------------------------------------------------------------

int plat_listen(int port, bool all_interfaces)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    set_nonblock(fd);
    return fd;
}

int plat_accept(int listener)
{
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    set_nonblock(fd);
    set_nodelay(fd);
    return fd;
}

long plat_send(int sock, const void *bytes, size_t len)
{
    return (long)send(sock, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long plat_recv(int sock, void *buf, size_t size)
{
    return (long)recv(sock, buf, size, MSG_DONTWAIT);
}

bool plat_would_block(void) { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

void plat_close(int fd)
{
    if (fd >= 0) close(fd);
}

int plat_sock_port(int sock)
{
    sockaddr_in a;
    socklen_t n = sizeof a;
    if (getsockname(sock, (sockaddr *)&a, &n) != 0) return 0;
    return ntohs(a.sin_port);
}

int plat_connect_start(const char *host, int port)
{
    addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        set_nonblock(fd);
        set_nodelay(fd);
        if (connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

int plat_connect_done(int sock)
{
    pollfd p = {sock, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
    int err = 0;
    socklen_t n = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err != 0) return -1;
    return 1;
}

// ---- serial ports ---------------------------------------------------------------------------

static speed_t baud_speed(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    default: return B115200;
    }
}

int plat_serial_open(const char *path, int baud)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {   // a pipe or file is no machine
        close(fd);
        return -1;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) return fd;
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, baud_speed(baud));
    cfsetospeed(&t, baud_speed(baud));
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

long plat_serial_read(int fd, void *buf, size_t size)
{
    ssize_t r = read(fd, buf, size);
    if (r > 0) return (long)r;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

long plat_serial_write(int fd, const void *bytes, size_t len)
{
    ssize_t r = write(fd, bytes, len);
    if (r >= 0) return (long)r;
    return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

void plat_serial_close(int fd) { plat_close(fd); }
int plat_serial_fd(int fd) { return fd; }

// ---- child processes ------------------------------------------------------------------------

// Between fork and exec only async-signal-safe calls: the parent may have other threads.
static void close_from_3(int limit)
{
    for (int fd = 3; fd < limit; fd++) close(fd);
}

// The environment with one "NAME=value" entry put in place of any of that name; built before the
// fork, as the child may not allocate.
static char **env_with(const char *entry)
{
    size_t n = 0;
    while (environ[n]) n++;
    char **env = (char **)calloc(n + 2, sizeof *env);
    if (!env) return nullptr;
    size_t name = strcspn(entry, "="), k = 0;
    for (size_t i = 0; i < n; i++)
        if (strncmp(environ[i], entry, name + 1)) env[k++] = environ[i];
    env[k++] = (char *)entry;
    env[k] = nullptr;
    return env;
}

plat_proc *plat_proc_start_env(char *const argv[], const char *stderr_path, const char *env_entry)
{
    char **env = env_entry ? env_with(env_entry) : environ;
    if (!env) return nullptr;
    int fds[2];
    plat_proc *p = pipe(fds) == 0 ? (plat_proc *)calloc(1, sizeof *p) : nullptr;
    pid_t pid = p ? fork() : -1;
    if (pid < 0) {
        if (p) {
            close(fds[0]);
            close(fds[1]);
        }
        free(p);
        if (env != environ) free(env);
        return nullptr;
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        dup2(fds[1], 1);
        int err = stderr_path ? open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
        if (err < 0) err = open("/dev/null", O_WRONLY);
        if (err >= 0) dup2(err, 2);
        close_from_3(1024);
        execve(argv[0], argv, env);
        _exit(127);
    }
    if (env != environ) free(env);
    close(fds[1]);
    set_nonblock(fds[0]);
    set_cloexec(fds[0]);
    p->pid = pid;
    p->fd = fds[0];
    return p;
}

plat_proc *plat_proc_start(char *const argv[], const char *stderr_path)
{
    return plat_proc_start_env(argv, stderr_path, nullptr);
}

int plat_proc_read_line(plat_proc *p, char *dst, size_t cap, double timeout_s)
{
    double deadline = plat_now() + timeout_s;
    for (;;) {
        char *lf = (char *)memchr(p->buf, '\n', p->used);
        if (lf) {
            size_t len = (size_t)(lf - p->buf), keep = len < cap - 1 ? len : cap - 1;
            memcpy(dst, p->buf, keep);
            dst[keep] = 0;
            p->used -= len + 1;
            memmove(p->buf, lf + 1, p->used);
            return 1;
        }
        if (p->eof) return -1;
        if (p->used == sizeof p->buf) p->used = 0;  // an overlong line loses its beginning
        ssize_t r = read(p->fd, p->buf + p->used, sizeof p->buf - p->used);
        if (r > 0) {
            p->used += (size_t)r;
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            p->eof = true;
            continue;
        }
        double left = deadline - plat_now();
        if (left <= 0) return 0;
        pollfd pf = {p->fd, POLLIN, 0};
        poll(&pf, 1, (int)(left * 1000.0) + 1);
    }
}

static bool reap(plat_proc *p, int flags)
{
    int st;
    pid_t r;
    do r = waitpid(p->pid, &st, flags);
    while (r < 0 && errno == EINTR);
    if (r != p->pid) return false;
    p->exited = true;
    p->status = st;
    return true;
}

bool plat_proc_alive(plat_proc *p)
{
    if (!p || p->exited) return false;
    return !reap(p, WNOHANG);
}

int plat_proc_wait(plat_proc *p, double timeout_s)
{
    double deadline = plat_now() + timeout_s;
    while (!p->exited) {
        if (reap(p, WNOHANG)) break;
        if (plat_now() >= deadline) return -1;
        plat_sleep(0.005);
    }
    if (WIFEXITED(p->status)) return WEXITSTATUS(p->status);
    if (WIFSIGNALED(p->status)) return 128 + WTERMSIG(p->status);
    return 128;
}

void plat_proc_free(plat_proc *p)
{
    if (!p) return;
    if (!p->exited && !reap(p, WNOHANG)) {
        kill(p->pid, SIGKILL);
        reap(p, 0);
    }
    close(p->fd);
    free(p);
}

bool plat_spawn(char *const argv[])
{
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();
        execv(argv[0], argv);
        _exit(127);
    }
    return true;
}

bool plat_spawn_detached(char *const argv[])
{
    long open_max = sysconf(_SC_OPEN_MAX);
    int limit = open_max >= 1 && open_max <= 65535 ? (int)open_max : 1024;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();
        if (fork() != 0) _exit(0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        close_from_3(limit);
        execv(argv[0], argv);
        _exit(127);
    }
    int st;
    pid_t r;
    do r = waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool plat_spawn_restart(char *const argv[]) { return plat_spawn_detached(argv); }

// ---- desktop operations ---------------------------------------------------------------------

bool plat_window_front(int pid, long window_id)
{
    (void)pid;
    (void)window_id;
    return false;
}

void plat_open_url(const char *url) { (void)url; }
void plat_detach_console(void) {}
