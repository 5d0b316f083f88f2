// Platform layer: the one place that talks to the operating system. Clocks, threads, locks,
// events, futex waits, wakers and polling, signals and the foreground watchdog (plat.cpp);
// files, folders, the environment, locks and time stamps (plat_fs.cpp); sockets, serial ports
// and child processes (plat_io.cpp). Failures come back as null, false or -1, never as exceptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <poll.h>
#include <type_traits>

// ---- clocks ---------------------------------------------------------------------------------
double plat_now(void);          // monotonic seconds, for intervals and time-outs
double plat_utc(void);          // wall-clock seconds since 1970, for stamps
void plat_sleep(double seconds);

// ---- threads, mutexes, events ---------------------------------------------------------------
struct plat_thread;
struct plat_mutex;
struct plat_event;

plat_thread *plat_thread_start(void (*fn)(void *), void *arg);
// Run first on every thread started here (the crash handlers' own stack); null for none.
extern void (*plat_thread_hook)(void);
plat_thread *plat_thread_try(void (*fn)(void *), void *arg);   // null when none can start
void plat_thread_join(plat_thread *t);
void plat_thread_name(const char *name);
void plat_thread_lower(void);
int plat_cpus(void);

plat_mutex *plat_mutex_new(void);
void plat_mutex_free(plat_mutex *m);   // unlocked; null allowed
int plat_mutex_lock(plat_mutex *m);
int plat_mutex_unlock(plat_mutex *m);

plat_event *plat_event_new(void);
void plat_event_free(plat_event *e);      // null allowed
void plat_event_set(plat_event *e);
bool plat_event_wait(plat_event *e, double timeout_s);

// Futex waits on a 32-bit word; may return early, so callers re-check in a loop.
void plat_wait_while(std::atomic<uint32_t> *word, uint32_t expected, double timeout_s);
void plat_wake_all(std::atomic<uint32_t> *word);
void plat_wake_one(std::atomic<uint32_t> *word);

// ---- wakers and polling ---------------------------------------------------------------------
struct plat_waker;

plat_waker *plat_waker_new(void);
void plat_waker_free(plat_waker *w);     // closes its pipe; null allowed
int plat_waker_fd(plat_waker *w);
void plat_waker_wake(plat_waker *w);     // any thread, never blocks; null allowed
void plat_waker_drain(plat_waker *w);

int plat_poll(struct pollfd *fds, int n, int timeout_ms);
int plat_poll_s(struct pollfd *fds, int n, double timeout_s);

// ---- process set-up, signals, watchdog ------------------------------------------------------
void plat_init(void);

// Zeroed memory for the life of the process, its pages mapped on first touch. Large tables live
// here rather than in the program's zeroed data, which a leak checker reads word by word at every
// exit: short processes (each test, each child twin) no longer pay for tables they never use.
// Only for tables that hold no heap pointers. Ends the process when the memory cannot be had.
void *plat_pages(size_t bytes);
// An array of trivial values, or an aggregate without default member initializers, is taken as
// the zero bytes it is mapped with: constructing it would write every page at start-up.
template <class T> T &plat_pages_of(void)
{
    void *p = plat_pages(sizeof(T));
    if constexpr (std::is_array_v<T>) {
        static_assert(std::is_trivially_default_constructible_v<std::remove_all_extents_t<T>>);
        return *static_cast<T *>(p);
    } else if constexpr (std::is_aggregate_v<T> && std::is_trivially_destructible_v<T>) {
        return *static_cast<T *>(p);
    } else {
        return *new (p) T();
    }
}

// SIGINT, SIGTERM and SIGHUP only set a flag and wake the interrupt waker; the callback runs
// later, on the thread that calls plat_interrupt_poll (poll loops include plat_interrupt_fd in
// their set).
void plat_on_interrupt(void (*cb)(int sig));
int plat_interrupt_fd(void);             // -1 before plat_on_interrupt
int plat_interrupt_poll(void);           // runs the callback for a caught signal; its number or 0

void plat_watchdog(bool (*stuck)(void));
void plat_watchdog_thread(void);

long plat_waker_check(double seconds);

// ---- files and folders ----------------------------------------------------------------------
FILE *plat_fopen(const char *path, const char *mode);
// For a file written in place as it grows (a log, a recording; "w", "wb", "a", "ab", or with "+"
// also reading), private to the user: created 0600 (an existing one is made 0600), never
// through a symbolic link; a pipe, folder or device is refused at once, never waited on.
FILE *plat_fopen_private(const char *path, const char *mode);
// For reading a named file: only a regular file opens; a folder, pipe or device is refused at
// once, never waited on; with nofollow, so is a symbolic link at the path. Null with the reason
// in *why; plat_read_error words it.
enum { PLAT_NO_FILE = 1, PLAT_UNREADABLE, PLAT_NOT_REGULAR };
FILE *plat_fopen_regular(const char *path, bool nofollow, int *why);
// "cannot read %s", or for PLAT_NOT_REGULAR with "not a regular file (a folder, a pipe or a
// device)" after it; translated.
void plat_read_error(char *buf, size_t size, const char *path, int why);
// A new file (0600, for writing) that did not exist and is no symbolic link; null otherwise.
FILE *plat_fopen_new(const char *path);

// A file written whole: the bytes go to a temporary beside the path ("%s.tmp" unless the caller
// names another, such as one with the process id where two processes may write the file at
// once), made afresh for this
// write (never through a symbolic link, 0600), and only a file whose every write, flush and
// close succeeded is renamed over the path; otherwise the temporary goes (but for a failed
// rename, which leaves the finished bytes in it) and the old file stands. A temporary left by a crash is replaced when it is a plain file of this user; anything
// else in its place is left alone and the write fails (PLAT_OUT_IN_WAY).
enum { PLAT_OUT_OK, PLAT_OUT_WRITE, PLAT_OUT_RENAME, PLAT_OUT_IN_WAY };
struct plat_out {
    FILE *f;            // the temporary, for writing and seeking; null when it could not be made
    int why;            // PLAT_OUT_OK, or the step that failed
    char path[4096];
    char tmp[4128];
};
FILE *plat_out_open(plat_out *o, const char *path, const char *tmp);
// ok false: the caller's own writing failed. True when the new file stands at the path.
bool plat_out_close(plat_out *o, bool ok);
bool plat_write_file(const char *path, const void *bytes, size_t len, int *why);
bool plat_file_exists(const char *path);
// A regular file's whole contents, with a 0 after them, in *body (the caller frees it).
bool plat_read_regular(const char *path, bool nofollow, char **body, size_t *len);
// A copy of a regular file, never over an existing one; a failed copy leaves nothing behind.
bool plat_copy_new(const char *from, const char *to);
bool plat_mkdir(const char *path);       // mode 0700; true when it already is a folder
bool plat_remove(const char *path);
bool plat_rename(const char *from, const char *to);
bool plat_rmdir(const char *path);
bool plat_dir_is(const char *path);
bool plat_dir_move(const char *from, const char *to);
int plat_list_dir(const char *dir, void (*cb)(const char *name, long long size, void *user),
                  void *user);
int plat_list_subdirs(const char *dir, void (*cb)(const char *name, void *user), void *user);
bool plat_file_sig(const char *path, char *buf, size_t size);
bool plat_file_lock(FILE *f);
void plat_file_unlock(FILE *f);
bool plat_file_cut(FILE *f, long long size);   // flushes, then truncates to `size` bytes
const char *plat_temp_dir(void);
// This process's own folder under the temporary folder (made 0700 on first use, removed with
// what it holds when the process exits), for files other users must not see or plant; null
// when it cannot be made.
const char *plat_private_dir(void);
// Creates a new empty file, as plat_fopen_new; false when it cannot.
bool plat_create_new(const char *path);
// Gives the file `from` the second name `to` only when `to` does not exist yet (an atomic
// claim of a name); false otherwise, `from` untouched.
bool plat_link_new(const char *from, const char *to);
// Removes a folder with everything in it, depth first; symbolic links inside are removed as
// links, never followed. True when nothing is left.
bool plat_remove_tree(const char *path);
const char *plat_exe_path(void);
const char *plat_exe_path_kept(void);
char *plat_beside_exe(const char *name); // heap copy or null; the caller frees it

// ---- state and documents folders ------------------------------------------------------------
const char *plat_state_dir(void);
bool plat_state_default(const char *suffix, char *buf, size_t size);
const char *plat_docs_dir(void);
const char *plat_product_docs_dir(void);
bool plat_product_docs_default(const char *suffix, char *buf, size_t size);
void plat_set_flavor(const char *suffix);
const char *plat_flavor(void);
bool plat_flavor_late(void);

// ---- environment ----------------------------------------------------------------------------
char *plat_getenv(const char *name, char *buf, size_t size);
char *plat_env(const char *short_name, char *buf, size_t size);   // FERROWVALE_, then KR5TWIN_

// ---- single-instance locks ------------------------------------------------------------------
struct plat_lockfile;
plat_lockfile *plat_instance_lock(const char *name);
void plat_instance_unlock(plat_lockfile *l);

// ---- time stamps, start-up trace, process facts ---------------------------------------------
void plat_time_iso(char *buf, size_t size, double utc);
void plat_startup_mark(const char *text);
int plat_pid(void);
bool plat_pid_alive(int pid);
bool plat_random(void *buf, size_t len);

// ---- TCP (IPv4) -----------------------------------------------------------------------------
// Loopback only unless all_interfaces; a caller that asks for all interfaces warns the user in
// its own words (what a stranger on the network could then do).
int plat_listen(int port, bool all_interfaces);
int plat_accept(int listener);
long plat_send(int sock, const void *bytes, size_t len);
long plat_recv(int sock, void *buf, size_t size);
bool plat_would_block(void);
void plat_close(int fd);
int plat_sock_port(int sock);
int plat_connect_start(const char *host, int port);
int plat_connect_done(int sock);

// ---- serial ports ---------------------------------------------------------------------------
int plat_serial_open(const char *path, int baud);   // a character device only; -1 otherwise
long plat_serial_read(int fd, void *buf, size_t size);
long plat_serial_write(int fd, const void *bytes, size_t len);
void plat_serial_close(int fd);
int plat_serial_fd(int fd);

// ---- child processes ------------------------------------------------------------------------
struct plat_proc {
    int32_t pid;
    int32_t fd;              // read end of the child's standard output
    char buf[8192];          // output not yet returned as lines
    size_t used;
    bool eof;
    bool exited;
    int32_t status;          // raw wait status once reaped
};

plat_proc *plat_proc_start(char *const argv[], const char *stderr_path);
// With one "NAME=value" entry added to (or replacing that name in) the child's environment:
// secrets go there, not on a command line every user can read.
plat_proc *plat_proc_start_env(char *const argv[], const char *stderr_path, const char *env_entry);
int plat_proc_read_line(plat_proc *p, char *dst, size_t cap, double timeout_s);
bool plat_proc_alive(plat_proc *p);
int plat_proc_wait(plat_proc *p, double timeout_s);
void plat_proc_free(plat_proc *p);
bool plat_spawn(char *const argv[]);
bool plat_spawn_detached(char *const argv[]);
bool plat_spawn_restart(char *const argv[]);

// ---- desktop operations (no effect on this platform) ----------------------------------------
bool plat_window_front(int pid, long window_id);
void plat_open_url(const char *url);
void plat_detach_console(void);
