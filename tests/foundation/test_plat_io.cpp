// Sockets, serial ports and child processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/plat.h"

TEST(PlatTcp, ListenConnectAcceptAndTalk)
{
    // plat_init is called before any socket is made.
    plat_init();
    // Port 0 lets the system choose a free port, which plat_sock_port then reads back.
    int l = plat_listen(0, false);
    ASSERT_GE(l, 0);
    int port = plat_sock_port(l);
    ASSERT_GT(port, 0);
    EXPECT_EQ(plat_listen(port, false), -1);  // taken

    int c = plat_connect_start("localhost", port);
    ASSERT_GE(c, 0);
    int s = -1, done = 0;
    // Both sides are non-blocking, so accept and connect completion are retried every millisecond
    // for up to 5 s until each succeeds.
    for (double end = plat_now() + 5; (s < 0 || done == 0) && plat_now() < end; plat_sleep(0.001)) {
        if (s < 0) s = plat_accept(l);
        if (done == 0) done = plat_connect_done(c);
    }
    ASSERT_GE(s, 0);
    ASSERT_EQ(done, 1);

    char buf[16];
    // Nothing has been sent yet, so the non-blocking receive fails and plat_would_block reports
    // that it would have waited.
    EXPECT_EQ(plat_recv(s, buf, sizeof buf), -1);
    EXPECT_TRUE(plat_would_block());
    EXPECT_EQ(plat_send(c, "ok\r\n", 4), 4);
    pollfd p = {s, POLLIN, 0};
    ASSERT_EQ(plat_poll(&p, 1, 2000), 1);
    EXPECT_EQ(plat_recv(s, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ok\r\n");

    plat_close(c);
    ASSERT_EQ(plat_poll(&p, 1, 2000), 1);
    // After the peer closes, the socket becomes readable and a receive of 0 bytes marks the end of
    // the stream.
    EXPECT_EQ(plat_recv(s, buf, sizeof buf), 0);
    // Writing to a gone peer fails with an error instead of ending the process.
    long sent = 0;
    // The first sends after the close may still succeed, so the loop keeps sending until one fails
    // or 2 s pass.
    for (double end = plat_now() + 2; sent >= 0 && plat_now() < end; plat_sleep(0.01))
        sent = plat_send(s, "x", 1);
    EXPECT_EQ(sent, -1);
    // A failed send sets errno and returns -1 instead of raising SIGPIPE, which would end the test
    // process.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    plat_close(s);
    plat_close(l);
}

TEST(PlatTcp, RefusedAndUnresolvableConnections)
{
    // The port was just free; with its listener closed, a connection to it should be refused.
    int l = plat_listen(0, false);
    int port = plat_sock_port(l);
    plat_close(l);
    int c = plat_connect_start("127.0.0.1", port);
    // A refusal may come at once (c < 0) or later from plat_connect_done as -1; both are accepted.
    if (c >= 0) {
        int r = 0;
        for (double end = plat_now() + 5; r == 0 && plat_now() < end; plat_sleep(0.001))
            r = plat_connect_done(c);
        EXPECT_EQ(r, -1);
        plat_close(c);
    }
    // The .invalid domain is reserved and never resolves, so the start fails at once.
    EXPECT_EQ(plat_connect_start("no-such-host.invalid", 80), -1);
}

TEST(PlatSerial, PseudoTerminalIsConfiguredRaw)
{
    int master, slave;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int fd = plat_serial_open(name, 250000);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // The requested 250000 is expected to come back as 115200 on a pseudo-terminal.
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);

    char buf[16];
    EXPECT_EQ(plat_serial_read(fd, buf, sizeof buf), 0);  // nothing waiting
    ASSERT_EQ(write(master, "?\r", 2), 2);                // CR stays CR in raw mode
    // The value from plat_serial_open is passed through plat_serial_fd to get a descriptor poll
    // accepts.
    pollfd p = {plat_serial_fd(fd), POLLIN, 0};
    ASSERT_EQ(plat_poll(&p, 1, 2000), 1);
    EXPECT_EQ(plat_serial_read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "?\r");
    EXPECT_EQ(plat_serial_write(fd, "ok\n", 3), 3);
    plat_serial_close(fd);
    close(slave);
    close(master);
    EXPECT_EQ(plat_serial_open("/no/such/device", 115200), -1);
}

// Only a character device is a serial port: a pipe or a plain file named in its place is
// refused at once.
TEST(PlatSerial, OnlyACharacterDeviceOpens)
{
    char dir[] = "/tmp/kr5-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pipe = std::string(dir) + "/pipe", file = std::string(dir) + "/file";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    for (const std::string &p : {pipe, file, std::string(dir)})
        EXPECT_EQ(plat_serial_open(p.c_str(), 115200), -1) << p;
    unlink(pipe.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

static plat_proc *sh(const char *script)
{
    // Runs the script through /bin/sh -c; a null second argument to plat_proc_start leaves
    // standard error alone.
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)script, nullptr};
    return plat_proc_start(argv, nullptr);
}

TEST(PlatProc, LinesEndAtTheLastLineFeed)
{
    plat_proc *p = sh("printf 'a\\nb'");
    ASSERT_NE(p, nullptr);
    char line[64];
    EXPECT_EQ(plat_proc_read_line(p, line, sizeof line, 5), 1);
    EXPECT_STREQ(line, "a");
    // "b" has no line feed after it, so it is never returned; the end of output gives -1.
    EXPECT_EQ(plat_proc_read_line(p, line, sizeof line, 5), -1);
    EXPECT_EQ(plat_proc_wait(p, 5), 0);
    plat_proc_free(p);
}

TEST(PlatProc, OverlongLineKeepsItsEnd)
{
    plat_proc *p = sh("head -c 10000 /dev/zero | tr '\\0' x; echo");
    char line[9000];
    ASSERT_EQ(plat_proc_read_line(p, line, sizeof line, 5), 1);
    // 1808 is 10000 − 8192: the test expects the line's first 8192 bytes to be dropped and its end
    // kept.
    EXPECT_EQ(strlen(line), 1808u);
    plat_proc_free(p);
}

TEST(PlatProc, SmallDestinationTakesTheStartOfALine)
{
    plat_proc *p = sh("printf 'abcdef\\nxy\\n'");
    char line[4];
    ASSERT_EQ(plat_proc_read_line(p, line, sizeof line, 5), 1);
    // A 4-byte buffer holds three characters and the terminating zero; "def" is dropped, and the
    // next read starts at the next line.
    EXPECT_STREQ(line, "abc");
    ASSERT_EQ(plat_proc_read_line(p, line, sizeof line, 5), 1);
    EXPECT_STREQ(line, "xy");
    plat_proc_free(p);
}

TEST(PlatProc, ExitCodesAndSignals)
{
    struct Case { const char *script; int code; } cases[] = {
        {"exit 7", 7}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143},
    };
    for (auto &c : cases) {
        plat_proc *p = sh(c.script);
        EXPECT_EQ(plat_proc_wait(p, 5), c.code) << c.script;
        EXPECT_FALSE(plat_proc_alive(p));
        plat_proc_free(p);
    }
    char *missing[] = {(char *)"/no/such/program", nullptr};
    plat_proc *p = plat_proc_start(missing, nullptr);
    // A program that cannot be run gives 127, the same code a shell uses for a missing command.
    EXPECT_EQ(plat_proc_wait(p, 5), 127);
    plat_proc_free(p);
}

TEST(PlatProc, TimeoutsAndFreeingARunningChild)
{
    plat_proc *p = sh("exec sleep 30");
    char line[16];
    double t0 = plat_now();
    // With no output within 0.05 s, read_line returns 0, and wait returns -1 while the child runs.
    EXPECT_EQ(plat_proc_read_line(p, line, sizeof line, 0.05), 0);
    EXPECT_EQ(plat_proc_wait(p, 0.05), -1);
    EXPECT_TRUE(plat_proc_alive(p));
    int pid = p->pid;
    plat_proc_free(p);  // kills and reaps
    EXPECT_LT(plat_now() - t0, 5.0);
    // The child was killed and reaped, so its pid is no longer alive.
    EXPECT_FALSE(plat_pid_alive(pid));
}

TEST(PlatProc, StandardErrorGoesToTheGivenFile)
{
    char dir[] = "/tmp/kr5-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string err = std::string(dir) + "/err.txt";
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"echo oops >&2", nullptr};
    // The second argument names the file that receives the child's standard error.
    plat_proc *p = plat_proc_start(argv, err.c_str());
    EXPECT_EQ(plat_proc_wait(p, 5), 0);
    plat_proc_free(p);
    FILE *f = fopen(err.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {0};
    EXPECT_NE(fgets(buf, sizeof buf, f), nullptr);
    fclose(f);
    EXPECT_STREQ(buf, "oops\n");
    unlink(err.c_str());
    rmdir(dir);
}

TEST(PlatProc, DetachedStartOutlivesItsParent)
{
    char dir[] = "/tmp/kr5-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string mark = std::string(dir) + "/ran", script = "touch '" + mark + "'";
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)script.c_str(), nullptr};
    EXPECT_TRUE(plat_spawn_detached(argv));
    // The detached child runs on its own, so the test polls for its mark file for up to 5 s.
    for (double end = plat_now() + 5; !plat_file_exists(mark.c_str()) && plat_now() < end;)
        plat_sleep(0.01);
    EXPECT_TRUE(plat_file_exists(mark.c_str()));
    unlink(mark.c_str());
    rmdir(dir);
    EXPECT_FALSE(plat_window_front(1, 0));
}
