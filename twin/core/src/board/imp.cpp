// Settings importer. The private kernel, its port and its storage are plain statics rather than
// firmware RAM: a power-on of the running twin clears the firmware's RAM, and this instance may
// be in use on another thread just then. The busy flag is the only guard.
#include "board/imp.h"

#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "foundation/crc16.h"
#include "foundation/le.h"
#include "kn_channel.h"
#include "kn_dev.h"
#include "kn_init.h"
#include "kn_settings.h"
#include "kn_state.h"
#include "kn_sys.h"
#include "kn_tick.h"
#include "kn_view.h"
#include "sim/sim.h"

// RECORD_HEAD is the byte count before a record's payload and RECORD_MAX the largest payload
// length accepted, so a record spans at most 20 + 1004 = 1024 bytes.
constexpr size_t IMP_NVS = 4096, IMP_ANS = 8192, RECORD_HEAD = 20, RECORD_MAX = 1004;
static const uint32_t RECORD_MARK = 0x4B4E3031;   // "10NK" in little-endian order

// Holds 1 while a call owns the private kernel, port and storage; every public entry point takes
// it before touching them and releases it before returning.
std::atomic<int> imp_busy;

static kn_kernel imp_k;
static kn_port imp_p;
static uint8_t imp_nvs[IMP_NVS];
static char imp_ans[IMP_ANS];
static size_t imp_ans_len;
static uint64_t imp_now;

// ---- the private port ----------------------------------------------------------------------

static uint64_t imp_clock(void *) { return imp_now; }

// Reads a setting from the private kernel, which loaded its settings from imp_nvs at boot.
static double imp_setting(uint32_t number) { return kn_setting_num(&imp_k, number); }

// Every input at its inactive level, as the private kernel's own settings say.
static uint64_t imp_inputs(void *)
{
    // Bit layout of the input word: the limit pins' mask sits in bits 0-7 and again in bits 8-15,
    // the control pins in bits 16-31 and the probe in bit 32. With the first setting at 7, the
    // second at 0 and the third at 1, the word is 0x1_0000_0707.
    uint64_t limits = (uint64_t)imp_setting(5) & 0xFF;
    uint64_t control = (uint64_t)imp_setting(14) & 0xFFFF;
    uint64_t probe = (uint64_t)imp_setting(6) & 1;
    return limits | limits << 8 | control << 16 | probe << 32;
}

static bool imp_read(void *, uint32_t offset, void *buf, uint32_t length)
{
    // The sum is taken in 64 bits, so a large offset plus length cannot wrap round and slip past
    // the bound.
    if ((uint64_t)offset + length > IMP_NVS) return false;
    memcpy(buf, imp_nvs + offset, length);
    return true;
}

static bool imp_write(void *, uint32_t offset, const void *data, uint32_t length)
{
    if ((uint64_t)offset + length > IMP_NVS) return false;
    memcpy(imp_nvs + offset, data, length);
    return true;
}

// The private kernel drives no motors, so motion slices are dropped.
static void imp_slice(void *, const kn_slice *) {}
// Inactive levels come from the settings (imp_inputs), so a settings change must make the kernel
// read its inputs again.
static void imp_settings_changed(void *user) { kn_inputs_changed((kn_kernel *)user); }

static void imp_encoder(void *, int32_t out[3])
{
    out[0] = out[1] = out[2] = 0;
}

static void imp_fill_port(void)
{
    // The port is rebuilt on every power-on so no hook is left over from an earlier call.
    memset(&imp_p, 0, sizeof imp_p);
    imp_p.user = &imp_k;
    imp_p.now = imp_clock;
    imp_p.inputs = imp_inputs;
    imp_p.nvs_size = (uint32_t)IMP_NVS;
    imp_p.nvs_read = imp_read;
    imp_p.nvs_write = imp_write;
    imp_p.slice = imp_slice;
    imp_p.settings_changed = imp_settings_changed;
    // The encoder hook is offered only when the board has one, and it always reports zero counts.
    imp_p.encoder = board_description()->encoder ? imp_encoder : nullptr;
    board_port_describe(&imp_p);
}

// ---- running the private kernel ------------------------------------------------------------

static void collect_output(void)
{
    uint8_t buf[256];
    // Drains the kernel's transmit queue completely even when the answer buffer is full; bytes
    // past its room are taken and dropped, so the kernel never backs up.
    for (int n; (n = kn_tx_take(&imp_k, 0, buf, sizeof buf)) > 0;) {
        // One byte of IMP_ANS is kept for the terminator, so imp_ans is always a C string that
        // strstr can search.
        size_t take = (size_t)n < IMP_ANS - 1 - imp_ans_len ? (size_t)n : IMP_ANS - 1 - imp_ans_len;
        memcpy(imp_ans + imp_ans_len, buf, take);
        imp_ans_len += take;
        imp_ans[imp_ans_len] = 0;
    }
}

static void run_ms(void)
{
    // Time moves first, so the motion tick and the poll both see the new millisecond.
    imp_now += SIM_MS;
    kn_motion_tick(&imp_k);
    kn_poll(&imp_k);
    collect_output();
}

static void clear_answer(void)
{
    imp_ans_len = 0;
    imp_ans[0] = 0;
}

static void imp_power(const uint8_t *image, size_t length)
{
    imp_fill_port();
    // The storage starts erased (0xFF) and the image is laid over it; an image longer than IMP_NVS
    // is cut to its first 4096 bytes.
    memset(imp_nvs, 0xFF, sizeof imp_nvs);
    if (image) memcpy(imp_nvs, image, length < IMP_NVS ? length : IMP_NVS);
    imp_now = 1;
    clear_answer();
    // The kernel struct is zeroed before kn_init so nothing from the previous boot survives in it.
    memset(&imp_k, 0, sizeof imp_k);
    kn_init(&imp_k, &imp_p);
    // 100 ms of the kernel's own time lets the boot finish and its banner pass before the first
    // line is sent.
    for (int ms = 0; ms < 100; ms++) run_ms();
}

// 0 for "ok", the error number (at least 1) for "error:", -1 for no answer.
static int imp_line(const char *text)
{
    // Waits up to two minutes of kernel time for motion to stop, so the line is not answered
    // behind queued moves.
    for (int ms = 0; ms < 120000 && !kn_motion_quiet(&imp_k); ms++) run_ms();
    for (const char *p = text; *p; p++) kn_rx(&imp_k, 0, (uint8_t)*p);
    kn_rx(&imp_k, 0, '\n');
    // Output from before the line is dropped here. The kernel produces nothing until run_ms, so
    // the answer to this line is not lost.
    clear_answer();
    for (int ms = 0; ms < 60000; ms++) {
        run_ms();
        // "error:" is looked for before "ok", so an answer holding both counts as an error.
        const char *e = strstr(imp_ans, "error:");
        if (e) {
            int code = atoi(e + 6);
            // A code that does not parse (atoi gives 0) or is below 1 is reported as 1, keeping 0
            // for "ok" and -1 for no answer.
            return code < 1 ? 1 : code;
        }
        if (strstr(imp_ans, "ok\r\n")) return 0;
    }
    return -1;
}

// exchange returns the previous value, so only the caller that turned 0 into 1 gets true.
static bool take_busy(void) { return imp_busy.exchange(1) == 0; }
static void give_busy(void) { imp_busy.store(0); }

// ---- the settings listing ------------------------------------------------------------------

struct text_out {
    char *text;
    size_t size, len;
};

static void put(text_out *o, const char *s, size_t n)
{
    if (o->size == 0) return;
    // The room keeps one byte for the terminator; a zero size returns earlier because 0 - 1 would
    // wrap.
    size_t room = o->size - 1 - o->len;
    if (n > room) n = room;
    memcpy(o->text + o->len, s, n);
    o->len += n;
    o->text[o->len] = 0;
}

static void puts_(text_out *o, const char *s) { put(o, s, strlen(s)); }

// The answer's lines, without empty lines and "ok".
static void put_answer(text_out *o)
{
    for (const char *p = imp_ans; *p;) {
        size_t n = strcspn(p, "\n");
        // A "\r\n" ending is cut to its text; a lone "\n" ending is kept as is.
        size_t len = n && p[n - 1] == '\r' ? n - 1 : n;
        if (len && !(len == 2 && !memcmp(p, "ok", 2))) {
            put(o, p, len);
            puts_(o, "\n");
        }
        // The pointer steps past the newline only when there is one, so a last line without one
        // ends the loop at the terminator.
        p += n + (p[n] == '\n');
    }
}

int kn_twin_settings_text(const uint8_t *image, size_t length, char *text, size_t size)
{
    if (!take_busy()) return 0;
    text_out o = {text, size, 0};
    if (size) text[0] = 0;
    imp_power(image, length);
    // Each command is sent to a freshly booted kernel in this order, and its answer is listed
    // under a "> command" heading; the call returns 1 even when the text was cut to fit.
    static const char *const commands[] = {"$I", "$$", "$#", "$N"};
    for (const char *cmd : commands) {
        int code = imp_line(cmd);
        puts_(&o, "> ");
        puts_(&o, cmd);
        puts_(&o, code < 0 ? " (no answer)\n" : code > 0 ? " (error)\n" : "\n");
        put_answer(&o);
    }
    give_busy();
    return 1;
}

// ---- storage records -----------------------------------------------------------------------

bool kn_twin_flash_reads(const uint8_t *record, size_t size)
{
    if (size < RECORD_HEAD) return false;
    // The mark is read byte by byte in little-endian order, so the check does not depend on
    // alignment or on the host's byte order.
    uint32_t mark = (uint32_t)record[0] | (uint32_t)record[1] << 8 | (uint32_t)record[2] << 16 |
                    (uint32_t)record[3] << 24;
    uint32_t n = le16_get(record + 16);
    if (mark != RECORD_MARK || n < 1 || n > RECORD_MAX || size < n + RECORD_HEAD) return false;
    // The CRC at bytes 18-19 covers just the n payload bytes after the 20-byte header.
    return le16_get(record + 18) == crc16_ccitt(record + RECORD_HEAD, n);
}

bool kn_twin_flash_generic(const uint8_t *record, size_t size)
{
    if (!kn_twin_flash_reads(record, size)) return false;
    if (!take_busy()) return false;
    // Booting over blank storage makes the firmware write its own default record into imp_nvs.
    imp_power(nullptr, 0);
    uint32_t n = le16_get(imp_nvs + 16);
    size_t capped = size < IMP_NVS ? size : IMP_NVS;
    // Length, CRC and payload (n + 4 bytes from offset 16) are compared; header bytes 4-15 are
    // not, so records differing only there still count as the same.
    bool same = n != 0 && capped >= n + RECORD_HEAD && !memcmp(record + 16, imp_nvs + 16, n + 4);
    give_busy();
    return same;
}
