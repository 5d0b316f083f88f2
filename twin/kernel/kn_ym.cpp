// YMODEM upload: the receiver side (CRC-16 mode, 128- and 1024-byte blocks, batch header). The
// receive interrupt only files bytes into the block buffer; the foreground handles whole blocks
// and silence. A failed or cancelled upload deletes what it wrote.
#include "kn_ym.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_file.h"
#include "kn_store.h"

namespace {

// Receives a YMODEM batch on one host channel. kn_ym_rx gathers each byte into the block buffer
// and flags a whole block. kn_ym_poll then passes it to block(), which checks the number and CRC
// and hands it to header() or data_block(). When a partial block stops growing for more than
// port->clock ticks, the poll treats it as silence. A header opens the file and the state goes
// RECEIVING; EOT closes it and the state goes ENDED; an empty header or later silence returns to
// IDLE. Failures delete an open file, and the buffer is reset under the guard because the receive
// side writes it.
enum : uint8_t { SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, SUB = 0x1A };
enum { IDLE = 0, STARTED = 1, RECEIVING = 2, ENDED = 3, MAX_RETRIES = 9 };

int data_len(uint8_t type) { return type == STX ? 1024 : 128; }

void answer(kn_kernel *k, const char *bytes) { kn_out_raw(k, k->ym.channel, bytes); }

void release(kn_kernel *k)
{
    kn_ymodem *y = &k->ym;
    k->ch[y->channel].ymodem = 0;
    y->state = IDLE;
    kn_changed(k);
}

void close_file(kn_kernel *k)
{
    kn_ymodem *y = &k->ym;
    if (!y->file) return;
    if (k->port->fs_close) k->port->fs_close(k->port->user, y->file);
    y->file = nullptr;
}

// Only a file still open is deleted, so a failure after EOT keeps the completed file.
void ym_fail(kn_kernel *k, bool cancel)
{
    kn_ymodem *y = &k->ym;
    if (y->file) {
        close_file(k);
        if (k->port->fs_delete) k->port->fs_delete(k->port->user, y->path);
    }
    if (cancel) answer(k, "\x18\x18");
    release(k);
}

// The tenth bad block in a row, with retries passing 9, cancels; each accepted data block resets
// the count.
void bad_block(kn_kernel *k)
{
    if (++k->ym.retries > MAX_RETRIES)
        ym_fail(k, true);
    else
        answer(k, "\x15");
}

// A ".." component anywhere: the sender may not climb out of the working directory's tree.
bool climbs(const char *name)
{
    for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == name || p[-1] == '/') && (p[2] == '/' || p[2] == 0)) return true;
    return false;
}

// The name must end in a NUL inside the block. An empty name is accepted only after EOT. Digits
// right after the name give the size, 0 when absent, which ym_write_block treats as unknown. The
// bytes after the digits go to fs_create. The CRC and length let a resent header be recognized.
void header(kn_kernel *k, const uint8_t *data, int len)
{
    kn_ymodem *y = &k->ym;
    const char *name = (const char *)data;
    const uint8_t *nul = (const uint8_t *)memchr(data, 0, (size_t)len);
    if (!nul) return ym_fail(k, true);
    if (!name[0]) {
        if (y->state != ENDED) return ym_fail(k, true);
        answer(k, "\x06");   // the empty header closes the batch
        return release(k);
    }
    if (climbs(name) || !kn_file_path(k, y->channel, name, y->path, sizeof y->path) ||
        kn_file_program_open(k))
        return ym_fail(k, true);
    const uint8_t *p = nul + 1, *end = data + len;
    uint32_t size = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) size = size * 10 + (uint32_t)(*p - '0');
    // Room for a full 1024-byte block plus the terminator.
    char rest[1025];
    size_t rest_len = (size_t)(end - p);
    memcpy(rest, p, rest_len);
    rest[rest_len] = 0;
    y->size = size;
    y->written = 0;
    y->held_sub = 0;
    y->file = k->port->fs_create(k->port->user, y->path, rest);
    if (!y->file) return ym_fail(k, true);
    y->header_crc = kn_crc16(0, data, len);
    y->header_len = (uint16_t)len;
    y->expected = 1;
    y->state = RECEIVING;
    answer(k, "\x06"
              "C");
}

bool write(kn_kernel *k, const uint8_t *data, uint32_t n, int len, uint8_t number)
{
    kn_ymodem *y = &k->ym;
    if (!n) return true;
    int32_t got = k->port->fs_write(k->port->user, y->file, data, n, (uint32_t)len, number);
    if (got != (int32_t)n) return false;
    y->written += n;
    return true;
}

// Without a declared size, SUB bytes that end a block are held back: padding if EOT follows,
// file data if another block does.
bool ym_write_block(kn_kernel *k, const uint8_t *data, int len, uint8_t number)
{
    kn_ymodem *y = &k->ym;
    if (y->size) {
        uint32_t missing = y->written < y->size ? y->size - y->written : 0;
        return write(k, data, missing < (uint32_t)len ? missing : (uint32_t)len, len, number);
    }
    uint8_t subs[1024];
    memset(subs, SUB, y->held_sub);
    if (!write(k, subs, y->held_sub, len, number)) return false;
    int keep = len;
    while (keep && data[keep - 1] == SUB) keep--;
    y->held_sub = (uint16_t)(len - keep);
    return write(k, data, (uint32_t)keep, len, number);
}

// A repeat of the previous number is acknowledged again without writing; any other wrong number,
// or a short write, cancels.
void data_block(kn_kernel *k, const uint8_t *data, int len, uint8_t number)
{
    kn_ymodem *y = &k->ym;
    if (number == (uint8_t)(y->expected - 1)) return answer(k, "\x06");   // our ACK was lost
    if (number != y->expected || !ym_write_block(k, data, len, number)) return ym_fail(k, true);
    y->expected++;
    y->retries = 0;
    answer(k, "\x06");
}

// Data follow the type, number and complement bytes, with the CRC after them, high byte first.
// Block 0 arriving before any data is either the same header resent or a new one that replaces the
// file just created.
void block(kn_kernel *k)
{
    kn_ymodem *y = &k->ym;
    const uint8_t *b = y->block;
    if (b[0] == EOT) {
        if (y->state == RECEIVING) {
            close_file(k);
            y->state = ENDED;
            return answer(k, "\x06"
                             "C");
        }
        if (y->state == ENDED) return answer(k, "\x06");
        return bad_block(k);
    }
    int len = data_len(b[0]);
    const uint8_t *data = b + 3;
    uint16_t crc = (uint16_t)(data[len] << 8 | data[len + 1]);
    if ((uint8_t)(b[1] + b[2]) != 0xFF || kn_crc16(0, data, len) != crc) return bad_block(k);
    uint8_t number = b[1];
    if (number == 0 && (y->state == STARTED || y->state == ENDED)) return header(k, data, len);
    if (y->state != RECEIVING) return bad_block(k);
    if (number == 0 && y->expected == 1) {
        if (len == y->header_len && kn_crc16(0, data, len) == y->header_crc)
            return answer(k, "\x06"
                             "C");   // the sender missed our answer to the header
        close_file(k);   // a new header replaces the first one
        if (k->port->fs_delete) k->port->fs_delete(k->port->user, y->path);
        return header(k, data, len);
    }
    data_block(k, data, len, number);
}

// Clearing the partial block takes the guard because kn_ym_rx appends to it; the retry limit is
// the one bad blocks use.
void silence(kn_kernel *k, uint64_t now)
{
    kn_ymodem *y = &k->ym;
    y->last_activity = now + 1;   // 0 stays "none yet"
    if (y->state == ENDED) return release(k);   // the closing header never came: the file is whole
    kn_guard(k, 1);
    __atomic_store_n(&y->block_len, (uint16_t)0, __ATOMIC_RELEASE);
    kn_guard(k, 0);
    y->last_len = 0;
    if (++y->retries > MAX_RETRIES)
        ym_fail(k, true);
    else
        answer(k, "\x15");
}

} // namespace

// Refuses unless the port can create and write files and the machine and channel are idle with
// nothing received, held or running. The first byte is then passed on, so it can begin a block.
bool kn_ym_start(kn_kernel *k, int ch, uint8_t byte)
{
    const kn_port *p = k->port;
    const kn_channel *c = &k->ch[ch];
    if (!p || !p->fs_create || !p->fs_write || k->ym.state != IDLE || k->state != KN_IDLE ||
        kn_rx_free(k, ch) != KN_RX_SIZE - 1 || c->line_len || c->held || c->job.handler ||
        c->file.current || c->file.pending)
        return false;
    kn_ymodem *y = &k->ym;
    memset(y, 0, sizeof *y);
    y->state = STARTED;
    y->channel = (uint8_t)ch;
    k->ch[ch].ymodem = 1;
    return kn_ym_rx(k, ch, byte);
}

// CAN counts only between blocks or while a complete block waits for the poll; two cancel in
// kn_ym_poll, and a block start resets the count. Other bytes between blocks are swallowed. A
// block completes at EOT or at 3 + data + 2 bytes: 133 for SOH, 1029 for STX.
bool kn_ym_rx(kn_kernel *k, int ch, uint8_t byte)
{
    kn_ymodem *y = &k->ym;
    if (!__atomic_load_n(&y->state, __ATOMIC_ACQUIRE) || y->channel != ch) return false;
    bool complete = __atomic_load_n(&y->complete, __ATOMIC_ACQUIRE);
    uint16_t len = y->block_len;
    if (byte == CAN && (len == 0 || complete)) {
        y->cancels++;
        return true;
    }
    if (complete) return true;
    if (len == 0) {
        if (byte != SOH && byte != STX && byte != EOT) return true;
        y->cancels = 0;
    }
    y->block[len++] = byte;
    __atomic_store_n(&y->block_len, len, __ATOMIC_RELEASE);
    uint8_t type = y->block[0];
    if (type == EOT || len == 3 + data_len(type) + 2) __atomic_store_n(&y->complete, (uint8_t)1, __ATOMIC_RELEASE);
    return true;
}

// Unlike protocol failures, no CAN is sent to the sender.
void kn_ym_abort(kn_kernel *k, int ch)
{
    kn_ymodem *y = &k->ym;
    if (y->state == IDLE || (ch != 0xFF && ch != y->channel)) return;
    ym_fail(k, false);
}

bool kn_ym_idle(const kn_kernel *k) { return k->ym.state == IDLE; }

bool kn_ym_poll(kn_kernel *k)
{
    kn_ymodem *y = &k->ym;
    if (y->state == IDLE) return false;
    if (y->cancels >= 2) {
        ym_fail(k, false);
        return true;
    }
    uint64_t now = kn_now(k);
    if (!__atomic_load_n(&y->complete, __ATOMIC_ACQUIRE)) {
        uint16_t len = __atomic_load_n(&y->block_len, __ATOMIC_ACQUIRE);
        bool clock = k->port->now && k->port->clock;
        if (len != y->last_len || !y->last_activity || !clock) {
            y->last_len = len;
            y->last_activity = now + 1;   // 0 stays "none yet"
            return false;
        }
        if (now + 1 - y->last_activity <= k->port->clock) return false;
        silence(k, now);
        return true;
    }
    // complete is cleared last, so kn_ym_rx, which returns early while it is set, finds the length
    // already zero when it resumes.
    block(k);
    kn_guard(k, 1);
    __atomic_store_n(&y->block_len, (uint16_t)0, __ATOMIC_RELEASE);
    y->last_len = 0;
    y->last_activity = now + 1;   // 0 stays "none yet"
    __atomic_store_n(&y->complete, (uint8_t)0, __ATOMIC_RELEASE);
    kn_guard(k, 0);
    return true;
}
