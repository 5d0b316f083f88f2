// YMODEM upload: blocks, headers, repeats, end of file, silence, cancels and refused names,
// and a whole upload from lrzsz's sb over a pty pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kn_channel.h"
#include "kn_file.h"
#include "kn_init.h"
#include "test_board_fs.h"
#include "test_board_talk.h"

// The YMODEM control bytes: ACK, ACK followed by 'C' to ask for the next file in CRC mode, NAK,
// and the two CANs of a cancel.
static const std::string ACK = "\x06", ACK_C = "\x06" "C", NAK = "\x15", CANCEL = "\x18\x18";

// The XMODEM CRC-16: polynomial 0x1021, starting at 0, most significant bit first, taking one byte
// at a time.
static uint16_t crc_xmodem(const std::string &d)
{
    uint16_t crc = 0;
    for (unsigned char c : d) {
        crc ^= (uint16_t)(c << 8);
        for (int b = 0; b < 8; b++) crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// One block: data padded to 128 (or 1024) bytes with `pad`.
static std::string block(uint8_t number, std::string data, char pad = 0x1A, bool big = false)
{
    // Block layout: SOH (0x01) for 128 bytes or STX (0x02) for 1024, then the block number and its
    // complement, the padded data, and the CRC high byte first.
    data.resize(big ? 1024 : 128, pad);
    uint16_t crc = crc_xmodem(data);
    return std::string(1, big ? '\x02' : '\x01') + (char)number + (char)(uint8_t)~number + data +
           (char)(crc >> 8) + (char)(crc & 0xFF);
}

static std::string header(const std::string &name, const std::string &size = "")
{
    // Block 0 carries the file name, a NUL and the optional size line, padded with zeros rather
    // than SUB; an empty name ends the batch.
    return block(0, name + std::string(1, '\0') + size, 0);
}

struct KernelYmodem : ::testing::Test {
    test_board b;
    test_fs fs;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        test_fs_fit(b, fs);
        b.start();
        drain_all(b);
    }
    // Bytes from the sender, then the receiver's answer.
    std::string xfer(const std::string &bytes, int ch = 0)
    {
        b.send(ch, bytes);
        // Three polls let the receiver take in the bytes and queue its answer before the channel
        // is drained.
        for (int i = 0; i < 3; i++) kn_poll(k);
        return b.drain(ch);
    }
    std::string silence_ms(int ms)
    {
        kn_poll(k);
        // The clock jumps by ms with no bytes arriving, so only the receiver's timeouts can act in
        // the polls that follow.
        b.advance_ms((uint64_t)ms);
        for (int i = 0; i < 3; i++) kn_poll(k);
        return b.drain(0);
    }
};

TEST_F(KernelYmodem, DeclaredSizeIsWrittenExactly)
{
    std::string text;
    for (int i = 0; i < 1000; i++) text += (char)('a' + i % 26);
    EXPECT_EQ(xfer(header("job.nc", "1000 14373535 100644")), ACK_C);
    // The size 1000 is read from the header line, and what follows it is handed to file creation
    // as it stands.
    EXPECT_EQ(fs.last_create_rest, " 14373535 100644");
    EXPECT_EQ(k->ch[0].ymodem, 1);
    // Eight 128-byte blocks carry 1024 bytes; the declared size cuts off the last 24, so the file
    // holds exactly 1000.
    for (int i = 0; i < 8; i++) EXPECT_EQ(xfer(block((uint8_t)(i + 1), text.substr((size_t)i * 128, 128))), ACK);
    // EOT (0x04) is acknowledged with ACK and a 'C' asking for the next header.
    EXPECT_EQ(xfer("\x04"), ACK_C);
    EXPECT_EQ(xfer(header("")), ACK);           // the batch is over
    EXPECT_EQ(fs.text("/job.nc"), text);
    EXPECT_EQ(k->ch[0].ymodem, 0);
    EXPECT_EQ(fs.open_files(), 0);
    EXPECT_EQ(xfer("$I\n").substr(0, 5), "[VER:");   // the channel takes lines again
}

TEST_F(KernelYmodem, RepeatsAreAcknowledgedOnce)
{
    EXPECT_EQ(xfer(header("a.nc", "300")), ACK_C);
    EXPECT_EQ(xfer(header("a.nc", "300")), ACK_C);   // our first answer was lost
    EXPECT_EQ(fs.creates, 1);
    EXPECT_EQ(xfer(block(1, std::string(128, 'x'))), ACK);
    // A repeat of the last block is acknowledged but not written again.
    EXPECT_EQ(xfer(block(1, std::string(128, 'x'))), ACK);
    EXPECT_EQ(xfer(block(2, std::string(1024, 'y'), 0, true)), ACK);
    // Block 2 holds 1024 bytes, but the declared 300 leaves room for only 172 after the first 128.
    EXPECT_EQ(fs.text("/a.nc"), std::string(128, 'x') + std::string(172, 'y'));
    // Block 4 after block 2 skips a number, so the receiver cancels and deletes the partial file.
    EXPECT_EQ(xfer(block(4, "z")), CANCEL);            // out of order
    EXPECT_FALSE(fs.has("/a.nc"));
}

TEST_F(KernelYmodem, WithoutSizeTheLastPaddingIsDropped)
{
    EXPECT_EQ(xfer(header("t.nc")), ACK_C);
    EXPECT_EQ(xfer(block(1, std::string(126, 'a') + "\x1A\x1A")), ACK);   // data that ends in SUB
    EXPECT_EQ(xfer(block(2, "end")), ACK);
    EXPECT_EQ(xfer("\x04"), ACK_C);
    // Without a size, only the last block loses its trailing SUBs; the SUBs at the end of block 1
    // are kept because another block followed.
    EXPECT_EQ(fs.text("/t.nc"), std::string(126, 'a') + "\x1A\x1A" + "end");
}

TEST_F(KernelYmodem, SilenceAfterEndOfFileKeepsTheFile)
{
    EXPECT_EQ(xfer(header("s.nc", "3")), ACK_C);
    EXPECT_EQ(xfer(block(1, "abc")), ACK);
    EXPECT_EQ(xfer("\x04"), ACK_C);
    // 900 ms of silence after EOT is not yet the timeout; 1100 ms in all ends the transfer and
    // keeps the complete file.
    EXPECT_EQ(silence_ms(900), "");
    EXPECT_EQ(k->ch[0].ymodem, 1);
    EXPECT_EQ(silence_ms(200), "");
    EXPECT_EQ(k->ch[0].ymodem, 0);
    EXPECT_EQ(fs.text("/s.nc"), "abc");
}

TEST_F(KernelYmodem, SilenceInsideABlockAsksAgain)
{
    EXPECT_EQ(xfer(header("s.nc", "3")), ACK_C);
    EXPECT_EQ(xfer(block(1, "abc").substr(0, 50)), "");
    // Half a block followed by 1100 ms of silence draws a NAK, and the whole block sent again is
    // accepted.
    EXPECT_EQ(silence_ms(1100), NAK);
    EXPECT_EQ(xfer(block(1, "abc")), ACK);
}

TEST_F(KernelYmodem, RefusalsCancelAndDelete)
{
    // Each name that climbs out of the root with .. is refused with a cancel before any file is
    // created.
    for (const char *name : {"../x.nc", "a/../../x.nc", "..", "d/.."}) {
        EXPECT_EQ(xfer(header(name)), CANCEL) << name;
        EXPECT_EQ(k->ch[0].ymodem, 0);
    }
    EXPECT_EQ(fs.creates, 0);
    EXPECT_EQ(xfer(header("")), CANCEL);   // an empty batch before any file

    // The sender's two CANs stop it silently.
    EXPECT_EQ(xfer(header("c.nc")), ACK_C);
    EXPECT_EQ(xfer(block(1, "abc")), ACK);
    // Two CANs from the sender end the upload with no answer, and the partial file is deleted.
    EXPECT_EQ(xfer("\x18\x18"), "");
    EXPECT_FALSE(fs.has("/c.nc"));
    EXPECT_EQ(k->ch[0].ymodem, 0);

    // Ten bad blocks in a row.
    EXPECT_EQ(xfer(header("b.nc")), ACK_C);
    std::string bad = block(1, "abc");
    // Byte 10 lies in the data after the three header bytes, so the CRC no longer matches: nine
    // failures draw NAKs, and the tenth cancels.
    bad[10] ^= 1;
    for (int i = 0; i < 9; i++) EXPECT_EQ(xfer(bad), NAK) << i;
    EXPECT_EQ(xfer(bad), CANCEL);
    EXPECT_FALSE(fs.has("/b.nc"));
    EXPECT_EQ(fs.open_files(), 0);
}

TEST_F(KernelYmodem, StartsOnlyOnAnIdleChannel)
{
    k->state = KN_ALARM;
    // An SOH byte does not start an upload while the kernel is in alarm.
    xfer("\x01");
    EXPECT_EQ(k->ym.state, 0);
    k->state = KN_IDLE;

    fs.add("/p.nc", "G4 P10\n");
    char name[] = "p.nc";
    ASSERT_EQ(kn_file_cmd(k, 1, name), 0u);
    EXPECT_EQ(xfer(header("u.nc")), CANCEL);   // a program file is open on channel 1
    EXPECT_FALSE(fs.has("/u.nc"));
}

TEST_F(KernelYmodem, AbortDeletesThePartialFile)
{
    EXPECT_EQ(xfer(header("c.nc")), ACK_C);
    EXPECT_EQ(xfer(block(1, "abc")), ACK);
    // Opening a stream on channel 0 aborts the upload, deletes the partial file and resets the
    // receiver's state.
    kn_stream_open(k, 0, 0);
    EXPECT_FALSE(fs.has("/c.nc"));
    EXPECT_EQ(k->ym.state, 0);
}

// lrzsz's sender over a pty pair; the test starts it with the "C" a receiving program would send.
TEST_F(KernelYmodem, FileFromSbArrivesByteExact)
{
    if (access("/usr/bin/sb", X_OK) != 0) GTEST_SKIP() << "sb (Debian lrzsz) is not installed";
    std::string data;
    // The 5000 bytes come from a fixed formula, so the uploaded file can be compared byte by byte.
    for (int i = 0; i < 5000; i++) data += (char)((i * 7919 + i / 13) & 0xFF);
    auto dir = std::filesystem::temp_directory_path() / ("kn_ym_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string src = (dir / "up.nc").string();
    std::ofstream(src, std::ios::binary) << data;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    // Raw mode on the slave makes the terminal driver pass bytes through unchanged in both
    // directions.
    tcsetattr(slave, TCSANOW, &t);
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, sb talks over the pty slave as its stdin and stdout, and its stderr goes
        // to /dev/null.
        dup2(slave, 0);
        dup2(slave, 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        execl("/usr/bin/sb", "sb", "--ymodem", "-q", src.c_str(), (char *)nullptr);
        // Status 127 reports that exec failed.
        _exit(127);
    }
    close(slave);
    ASSERT_EQ(write(master, "C", 1), 1);
    int status = -1;
    // Up to 20000 rounds of a 5 ms poll, about 100 s in all: bytes from sb go into channel 0, and
    // the kernel's answers go back until sb exits.
    for (int round = 0; round < 20000; round++) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
            uint8_t buf[2048];
            ssize_t n = read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; i++) kn_rx(k, 0, buf[i]);
        }
        for (int i = 0; i < 3; i++) kn_poll(k);
        std::string out = b.drain(0);
        if (!out.empty()) {
            ASSERT_EQ(write(master, out.data(), out.size()), (ssize_t)out.size());
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    // A status still at -1 means sb did not exit in time, so it is killed and reaped before the
    // checks.
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fs.text("/up.nc"), data);
    EXPECT_EQ(k->ch[0].ymodem, 0);
}
