// Shadow link and relay: the sender's bytes go to the real machine unchanged (or, with the guard,
// line by line once checked) and its answers back to the sender; the twin gets the same lines by
// character counting so that it never holds more than the machine's receive buffer would. The
// link is retried every 3 s; neither peer may hold more than 4 MiB of the other's bytes, nor
// may the lines behind a held one or those waiting for a twin that takes none.
#include "ui/shadow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "prog/gprev_restart.h"
#include "session/tcpio.h"
#include "sim/rec.h"
#include "sim/sim.h"
#include "ui/mtc.h"
#include "ui/predict.h"
#include "ui/shadow_int.h"
#include "ui/ui_output.h"
#include "ui/ui_preview.h"

namespace {

bool live_running(void) { return sim.powered != 0; }
void live_mpos(double p[3]) { ctl_mpos(&p[0], &p[1], &p[2]); }
void live_input(const void *bytes, size_t len) { io_input_bytes(bytes, len); }

}   // namespace

// Every call this file makes to the twin, and the clock, goes through this table; by default it is
// the live simulation.
shadow_twin_ops shadow_twin = {live_running, ctl_state, ctl_homed, live_mpos, live_input, ui_preview_ctx, gprev_guard_new,
                               plat_now};
shadow_t SH;

double sh_now(void) { return shadow_twin.now(); }

void sh_tell(const char *text) { ui_note(text); }

// sh_say both notes and complains; sh_tell only notes.
void sh_say(const char *text)
{
    ui_note(text);
    tr_complain("%s", text);
}

namespace {

// ---- buffers -------------------------------------------------------------------------------------

bool buf_add(sh_buf *b, const void *bytes, size_t len)
{
    // Grows to twice the size needed plus 1024: 0 bytes plus 10 gives a capacity of 1044. On a
    // failed allocation the bytes are not added and the old contents stay.
    if (b->n + len > b->cap) {
        size_t cap = 2 * (b->n + len) + 1024;
        auto *p = (uint8_t *)realloc(b->p, cap);
        if (!p) return false;
        b->p = p;
        b->cap = cap;
    }
    if (len) memcpy(b->p + b->n, bytes, len);
    b->n += len;
    return true;
}

void buf_drop_front(sh_buf *b, size_t len)
{
    if (!len) return;   // also keeps an empty buffer's null pointer out of memmove
    memmove(b->p, b->p + len, b->n - len);
    b->n -= len;
}

void buf_free(sh_buf *b)
{
    free(b->p);
    *b = {};
}

void twin_in(const void *bytes, size_t len) { shadow_twin.input(bytes, len); }

// Clearing q_told lets the next full queue be told again.
void queue_free(void)
{
    while (SH.q_head) {
        sh_qline *next = SH.q_head->next;
        free(SH.q_head);
        SH.q_head = next;
    }
    SH.q_tail = nullptr;
    SH.q_bytes = 0;
    SH.q_told = 0;
}

void checker_free(void)
{
    if (SH.checker) gprev_guard_free(SH.checker);
    SH.checker = nullptr;
}

// ---- the link ------------------------------------------------------------------------------------

void link_close(void)
{
    // next_try is left as it is; each caller sets its own retry time.
    if (SH.fd >= 0) SH.serial ? plat_serial_close(SH.fd) : plat_close(SH.fd);
    SH.fd = -1;
    SH.up = SH.connecting = 0;
}

// Only the first failure since the link was last up is told; the rest are silent.
void link_down(const char *text)
{
    if (SH.told_down) return;
    SH.told_down = 1;
    sh_say(text);
}

// A new link starts every line count, resync flag and partial line afresh, and bytes queued for
// the old link are dropped rather than sent on this one.
void link_up(void)
{
    char text[300];
    if (SH.serial)
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Shadow: opened the real machine's serial port %s"), SH.host);
    else
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Shadow: connected to the real machine %s:%d"), SH.host,
                    SH.port);
    sh_say(text);
    SH.up = 1;
    SH.connecting = SH.told_down = 0;
    SH.link_t = sh_now();
    SH.synced = 0;
    SH.n_lines = SH.n_real = SH.n_twin = SH.n_cmp = 0;
    SH.real_resync = SH.twin_resync = 0;
    SH.reset_lines = 0;
    SH.mline_n = 0;
    SH.to_mach.n = 0;
    cmp_link_up();
}

void finish_connect(void)
{
    // 0 still connecting, above 0 connected, below 0 failed.
    int r = plat_connect_done(SH.fd);
    if (r == 0) return;
    if (r > 0) return link_up();
    link_close();
    char text[300];
    tr_snprintf(text, sizeof text,
                i18n_gettext("ui", "Shadow: cannot connect to the real machine %s:%d; trying again every 3 s"), SH.host,
                SH.port);
    link_down(text);
}

void open_link(double now)
{
    // With a descriptor open the only work is finishing a pending connect.
    if (SH.fd >= 0) {
        if (SH.connecting) finish_connect();
        return;
    }
    if (now < SH.next_try) return;
    // Set before the attempt, so any failure waits 3 s.
    SH.next_try = now + 3;
    char text[300];
    if (SH.serial) {
        // Serial ports are opened at 115200 baud.
        SH.fd = plat_serial_open(SH.host, 115200);
        if (SH.fd >= 0) return link_up();
        tr_snprintf(text, sizeof text,
                    i18n_gettext("ui", "Shadow: cannot open the serial port %s (the machine is not plugged in, or "
                                       "another program has it); trying again every 3 s"),
                    SH.host);
        return link_down(text);
    }
    SH.fd = plat_connect_start(SH.host, SH.port);
    if (SH.fd < 0) {
        tr_snprintf(text, sizeof text,
                    i18n_gettext("ui", "Shadow: cannot find the real machine %s (port %d); trying again in 3 s"), SH.host,
                    SH.port);
        return link_down(text);
    }
    SH.connecting = 1;
    finish_connect();
}

void lost_link(double now)
{
    link_close();
    SH.next_try = now + 3;
    char text[300];
    tr_snprintf(text, sizeof text,
                i18n_gettext("ui", "Shadow: the real machine %s disconnected; reconnecting every 3 s"), SH.host);
    sh_say(text);
}

// Writes what the port or socket takes now; false (with the bytes given up) on an error.
bool write_machine(void)
{
    // Writes until the port takes no more. A serial write of 0 and a socket that would block are
    // not errors; any other failure drops everything held for the machine. Bytes written are
    // recorded as 't' before they leave the buffer.
    size_t done = 0;
    bool ok = true;
    while (done < SH.to_mach.n) {
        const uint8_t *p = SH.to_mach.p + done;
        size_t len = SH.to_mach.n - done;
        long w = SH.serial ? plat_serial_write(SH.fd, p, len) : plat_send(SH.fd, p, len);
        if (w > 0) {
            done += (size_t)w;
            continue;
        }
        ok = SH.serial ? w == 0 : (w < 0 && plat_would_block());
        break;
    }
    if (done) rec_shadow('t', SH.to_mach.p, done, sh_now());
    if (!ok) {
        SH.to_mach.n = 0;
        return false;
    }
    buf_drop_front(&SH.to_mach, done);
    return true;
}

void flush_machine(void)
{
    if (SH.up && !write_machine()) lost_link(sh_now());
}

void machine_bytes(const uint8_t *bytes, size_t len, int sender_fd)
{
    // Every byte is recorded as 'r'; the sender gets a copy only when one is connected.
    rec_shadow('r', bytes, len, sh_now());
    if (sender_fd >= 0) buf_add(&SH.to_sender, bytes, len);
    // CR and LF both end a line, empty lines are skipped and a longer line is cut at the buffer's
    // size.
    for (size_t i = 0; i < len; i++) {
        char c = (char)bytes[i];
        if (c != '\r' && c != '\n') {
            if (SH.mline_n < sizeof SH.mline - 1) SH.mline[SH.mline_n++] = c;
            continue;
        }
        if (!SH.mline_n) continue;
        SH.mline[SH.mline_n] = 0;
        SH.mline_n = 0;
        mtc_line(SH.mline);
        cmp_machine_line(SH.mline);
    }
}

// Drains the machine; false when it closed the link or the read failed.
bool read_machine(int sender_fd)
{
    uint8_t buf[4096];
    for (;;) {
        // Reads until nothing is left. For a socket, 0 means the peer closed and gives false.
        long n = SH.serial ? plat_serial_read(SH.fd, buf, sizeof buf) : plat_recv(SH.fd, buf, sizeof buf);
        if (n > 0) {
            machine_bytes(buf, (size_t)n, sender_fd);
            continue;
        }
        if (SH.serial) return n == 0;
        return n < 0 && plat_would_block();
    }
}

void query_status(int sender_fd, double now)
{
    double every = cmp_query_interval();
    if (now - SH.last_query < every) return;
    // When the sender itself asked within the interval, its report already arrives through
    // machine_bytes, so no extra '?' is sent.
    if (sender_fd >= 0 && SH.sender_query >= 0 && now - SH.sender_query < every) return;
    sh_to_mach("?", 1);
    SH.last_query = now;
}

void serve_sender(int sender_fd)
{
    // With no sender, what the machine said for it is thrown away.
    if (sender_fd < 0) {
        SH.to_sender.n = 0;
        return;
    }
    size_t done = 0;
    while (done < SH.to_sender.n) {
        long w = plat_send(sender_fd, SH.to_sender.p + done, SH.to_sender.n - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    buf_drop_front(&SH.to_sender, done);
    // Whatever is still held past SH_CAP after sending is dropped whole.
    if (SH.to_sender.n > SH_CAP) {
        SH.to_sender.n = 0;
        sh_say(i18n_gettext("ui", "Shadow: the sender reads nothing: the machine's output held for it was dropped"));
    }
}

void resync_timeouts(double now)
{
    // After a reset each side is resynced by its banner or answers; a side still waiting after 3 s
    // is forced to the reset's line count.
    if ((SH.real_resync || SH.twin_resync) && now - SH.reset_t > 3) {
        if (SH.real_resync) SH.n_real = SH.reset_lines;
        if (SH.twin_resync) SH.n_twin = SH.reset_lines;
        SH.real_resync = SH.twin_resync = 0;
    }
    // Comparison skips to the reset point once both sides have reached it.
    if (!SH.real_resync && !SH.twin_resync && SH.n_cmp < SH.reset_lines && SH.n_real >= SH.reset_lines &&
        SH.n_twin >= SH.reset_lines)
        SH.n_cmp = SH.reset_lines;
}

// Character counting: the twin holds at most 1,000 bytes of unanswered lines (a longer line goes
// alone) and at most 1,024 lines.
void feed_twin(void)
{
    while (SH.q_head && SH.fl_count < SH_RING) {
        sh_qline *q = SH.q_head;
        // A line goes alone when nothing is in flight: with 900 bytes in flight a 150-byte line
        // waits, with none a 1200-byte line goes.
        if (SH.in_flight > 0 && SH.in_flight + q->len > 1000) return;
        twin_in(q->text, q->len);
        // The length is kept in the ring so that each "ok" or "error:" from the twin takes back
        // exactly that line's bytes.
        SH.fl_len[(SH.fl_head + SH.fl_count) % SH_RING] = (uint32_t)q->len;
        SH.fl_count++;
        SH.in_flight += q->len;
        // The queue's count includes each node's header.
        SH.q_bytes -= sizeof *q + q->len;
        SH.q_head = q->next;
        if (!SH.q_head) SH.q_tail = nullptr, SH.q_told = 0;
        free(q);
    }
}

// While the twin takes no lines (its controller is off) the queue stops at SH_CAP; what the
// sender sends meanwhile goes to the machine only.
bool queue_room(size_t len)
{
    // The header counts too; the message is told once until the queue empties.
    if (SH.q_bytes + sizeof(sh_qline) + len <= SH_CAP) return true;
    if (!SH.q_told)
        sh_say(i18n_gettext("ui", "Shadow: 4 MiB of the sender's lines wait for the twin, which takes none (its "
                                  "controller is off): the lines after them go to the real machine only, and the two "
                                  "sides' answers no longer line up until the sender resets (Ctrl-X)"));
    SH.q_told = 1;
    return false;
}

// ---- the guard -----------------------------------------------------------------------------------

bool relay_quiet(void)
{
    // Nothing is waiting on either side and no resync is under way.
    return cmp_quiet() && !SH.q_head && SH.in_flight == 0 && !SH.real_resync && !SH.twin_resync;
}

bool guard_look(const char *text)
{
    // Set by a release: exactly one line, the released held one, passes unchecked.
    if (SH.guard_pass) {
        SH.guard_pass = 0;
        return true;
    }
    // The checker is rebuilt from the twin's current state whenever the relay is quiet, so its
    // state is not carried over from an earlier run of lines.
    if (SH.checker && relay_quiet()) checker_free();
    if (!SH.checker) {
        gprev_ctx ctx = {};
        shadow_twin.preview_ctx(&ctx);
        // The checker is given the number this line is about to get.
        SH.checker = shadow_twin.checker_new(&ctx);
    }
    SH.g_checked++;
    char msg[512];
    double point[3];
    if (!SH.checker) {
        // Nothing checked must not pass as checked: the line waits for the operator.
        snprintf(msg, sizeof msg, "%s",
                 i18n_gettext("ui", "the line checker could not be made (out of memory), so this line was not "
                                    "checked"));
    } else if (!gprev_guard_line(SH.checker, text, (int32_t)SH.n_lines + 1, msg, sizeof msg, point)) {
        // A false answer from the checker means no objection and the line goes.
        return true;
    }
    SH.g_stops++;
    snprintf(SH.g_msg, sizeof SH.g_msg, "%s", msg);
    char say[900];
    tr_snprintf(say, sizeof say,
                i18n_gettext("ui", "Shadow guard: %s - this line was not sent to the real machine, which is on hold "
                                   "(!); after a look press \"Release\" to go on, or reset in the sender"),
                msg);
    sh_say(say);
    return false;
}

// The waiting line moves behind the hold, and both machine and twin get feed hold '!'; g_held_n
// counts held lines from 1.
void hold(void)
{
    buf_add(&SH.g_held, SH.g_line.p, SH.g_line.n);
    SH.g_line.n = 0;
    SH.guard_held = 1;
    SH.g_held_n = 1;
    sh_to_mach("!", 1);
    twin_in("!", 1);
}

void guard_reset(void)
{
    if (SH.guard_held)
        sh_tell(i18n_gettext("ui", "Shadow guard: the sender reset: the held lines were dropped"));
    // Everything waiting or held is dropped, including a cut; the next line gets a new checker.
    SH.g_line.n = SH.g_held.n = 0;
    SH.g_held_n = 0;
    SH.guard_held = SH.guard_pass = SH.g_cut = 0;
    checker_free();
}

// More than SH_CAP behind a held line: the held bytes end at their last whole line, and the
// sender's line bytes are dropped until it resets, so that no line that lost its start ever
// reaches the machine.
void held_overflow(void)
{
    size_t n = SH.g_held.n;
    while (n && SH.g_held.p[n - 1] != '\r' && SH.g_held.p[n - 1] != '\n') n--;
    SH.g_held.n = n;
    // The partial line is forgotten so its remainder can never complete it.
    SH.sline_n = 0;
    SH.g_cut = 1;
    sh_say(i18n_gettext("ui", "Shadow guard: 4 MiB of the sender's lines wait behind the held line: what the sender "
                              "sends after them is dropped until it resets (Ctrl-X)"));
}

// ---- the relay -----------------------------------------------------------------------------------

void sender_reset(void)
{
    // Ctrl-X already went to the machine in relay. The twin gets it too and its queue is dropped;
    // twin_ready stays off until the twin's banner comes back, and reset_lines marks where both
    // sides start again.
    if (!SH.real_resync && !SH.twin_resync) cmp_answers();
    twin_in("\x18", 1);
    queue_free();
    SH.twin_ready = 0;
    SH.sline_n = 0;
    SH.reset_lines = SH.n_lines;
    SH.reset_t = sh_now();
    SH.real_resync = SH.twin_resync = 1;
    cmp_run_drop();
    guard_reset();
}

// A high real-time byte; with our own firmware on the machine, UTF-8 text is not one.
bool high_realtime(uint8_t c)
{
    if (c < 0x80) {
        SH.s_utf8 = 0;
        return false;
    }
    // With our firmware s_utf8 counts the continuation bytes still due: a lead byte C2 to DF sets
    // 1, E0 to EF sets 2, F0 to F4 sets 3. "é" as C3 A9 is text; only a continuation byte outside
    // a sequence is real-time.
    if (!SH.real_ours) return true;
    bool continuation = c <= 0xBF;
    if (continuation && SH.s_utf8) {
        SH.s_utf8--;
        return false;
    }
    SH.s_utf8 = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    return continuation;
}

void line_complete(void)
{
    // Without the guard the line is queued for the twin at once. While held it is only counted,
    // its bytes already in g_held. Otherwise it is checked without its line end and either
    // released with its bytes or held.
    if (!SH.guard) {
        sh_add_line(SH.sline, SH.sline_n, true);
    } else if (SH.guard_held) {
        SH.g_held_n++;
    } else {
        char text[1025];
        size_t n = SH.sline_n;
        while (n && (SH.sline[n - 1] == '\r' || SH.sline[n - 1] == '\n')) n--;
        memcpy(text, SH.sline, n);
        text[n] = 0;
        if (guard_look(text)) {
            buf_add(&SH.to_mach, SH.g_line.p, SH.g_line.n);
            SH.g_line.n = 0;
            sh_add_line(SH.sline, SH.sline_n, true);
        } else {
            hold();
        }
    }
    SH.sline_n = 0;
}

void line_char(uint8_t c)
{
    if (c != '\r' && c != '\n') {
        // Characters past 1022 are left out of the line copy; relay still passes every byte on.
        if (SH.sline_n < 1022) SH.sline[SH.sline_n++] = (char)c;
        return;
    }
    if (!SH.sline_n && SH.s_eol && SH.s_eol != c) {   // the second half of CR LF or LF CR
        SH.s_eol = 0;
        // Under the guard this second byte sits in g_line after its line was released, so it goes
        // on now.
        if (SH.guard && !SH.guard_held) {
            buf_add(&SH.to_mach, SH.g_line.p, SH.g_line.n);
            SH.g_line.n = 0;
        }
        return;
    }
    // The line end stays in the line, so the twin gets the line with its ending.
    SH.sline[SH.sline_n++] = (char)c;
    SH.s_eol = c;
    line_complete();
}

void relay(const uint8_t *bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        uint8_t c = bytes[i];
        bool high = high_realtime(c);
        // Real-time bytes skip line handling and reach the machine even while a line is held; '?'
        // is kept from the twin, whose reports are not wanted.
        bool rt = c == 0x18 || c == '!' || c == '?' || c == '~' || high;
        if (!rt && SH.guard && SH.guard_held && !SH.g_cut && SH.g_held.n >= SH_CAP) held_overflow();
        // After a cut, line bytes are dropped until the sender resets.
        if (!rt && SH.g_cut) continue;
        if (!SH.guard) buf_add(&SH.to_mach, &c, 1);
        if (SH.guard) buf_add(rt ? &SH.to_mach : SH.guard_held ? &SH.g_held : &SH.g_line, &c, 1);
        if (!rt) {
            line_char(c);
        } else if (c == '?') {
            SH.sender_query = sh_now();   // the sender's reports come from the machine
        } else if (c == 0x18) {
            sender_reset();
        } else {
            twin_in(&c, 1);
        }
    }
}

// The held bytes are whole lines even after an overflow: they go, only the sender's later ones wait.
void relay_held(const sh_buf *held)
{
    // The cut is lifted only while the held bytes are replayed.
    uint8_t cut = SH.g_cut;
    SH.g_cut = 0;
    relay(held->p, held->n);
    SH.g_cut = cut;
}

void sh_release(bool resume)
{
    // The held bytes are taken out first, so the replay can hold a line again into an empty
    // g_held.
    sh_buf held = SH.g_held;
    SH.g_held = {};
    SH.guard_held = 0;
    SH.g_held_n = 0;
    if (SH.guard) SH.guard_pass = 1;
    if (resume) {
        sh_tell(i18n_gettext("ui", "Shadow guard: released and resumed: the held line goes to the real machine, "
                                   "cycle start (~)"));
        relay_held(&held);
        // A line held again during the replay keeps the machine on hold, so no '~' is sent.
        if (!SH.guard_held) {   // a waiting line held again keeps the machine on hold
            sh_to_mach("~", 1);
            twin_in("~", 1);
        }
    } else {
        sh_tell(i18n_gettext("ui", "Shadow guard: released, the held line goes to the real machine (it is on hold: "
                                   "press Cycle start to go on)"));
        relay_held(&held);
    }
    buf_free(&held);
    // Released bytes are written without waiting for the next poll.
    flush_machine();
}

// "COM3", "\\.\COM3", "/dev/ttyACM0": a serial port; else HOST[:PORT], split at the last colon.
bool parse_address(const char *a)
{
    if (!strncmp(a, "COM", 3) || !strncmp(a, "\\\\.\\", 4) || a[0] == '/') {
        // Serial names too long for the host field are refused.
        if (strlen(a) >= sizeof SH.host) return false;
        snprintf(SH.host, sizeof SH.host, "%s", a);
        SH.serial = 1;
        SH.port = 0;
        return true;
    }
    // Splitting at the last colon: "cnc:8080" gives host "cnc" and port 8080, and no colon gives
    // port 23.
    const char *colon = strrchr(a, ':');
    size_t host_len = colon ? (size_t)(colon - a) : strlen(a);
    if (host_len < 1 || host_len >= sizeof SH.host) return false;
    int port = 23;
    if (colon) {
        const char *p = colon + 1;
        // The port is one to five digits and must be within 1 to 65535.
        if (!*p || strlen(p) > 5 || strspn(p, "0123456789") != strlen(p)) return false;
        port = atoi(p);
        if (port < 1 || port > 65535) return false;
    }
    memcpy(SH.host, a, host_len);
    SH.host[host_len] = 0;
    SH.serial = 0;
    SH.port = port;
    return true;
}

}   // namespace

void sh_to_mach(const void *bytes, size_t len) { buf_add(&SH.to_mach, bytes, len); }

void sh_add_line(const char *line, size_t len, bool from_sender)
{
    // The comparison gets the line without its end, cut to 1023 characters; the queue gets the
    // whole line as sent.
    size_t n = len;
    while (n && (line[n - 1] == '\r' || line[n - 1] == '\n')) n--;
    char text[1024];
    size_t k = n < sizeof text - 1 ? n : sizeof text - 1;
    memcpy(text, line, k);
    text[k] = 0;
    if (from_sender) cmp_sender_line(text);   // the whole line: the prediction knows its program by it
    // A line is counted even when the queue is full, so line numbers stay in step with the
    // machine.
    auto *q = queue_room(len) ? (sh_qline *)malloc(sizeof(sh_qline) + len) : nullptr;
    if (q) {
        q->next = nullptr;
        q->len = len;
        memcpy(q->text, line, len);
        if (SH.q_tail) SH.q_tail->next = q;
        else SH.q_head = q;
        SH.q_tail = q;
        SH.q_bytes += sizeof *q + len;
    }
    // The ring of recent lines keeps their first 40 characters.
    text[k < 40 ? k : 40] = 0;
    snprintf(SH.text[SH.n_lines % SH_RING], sizeof SH.text[0], "%s", text);
    SH.n_lines++;
    if (SH.twin_ready) feed_twin();
}

// ---- interface -----------------------------------------------------------------------------------

bool shadow_start(const char *address)
{
    if (!address || !parse_address(address)) return false;
    link_close();
    // The sample table is allocated once and kept across restarts.
    if (!SH.ts) SH.ts = (sh_tsample *)calloc(SH_TSAMPLES, sizeof *SH.ts);
    SH.on = 1;
    SH.next_try = 0;
    SH.told_down = SH.told_dropped = 0;
    SH.sender_query = -1;
    // Far in the past so the first status query goes at once; a sender_query of -1 means the
    // sender has not asked.
    SH.last_query = -1e9;
    SH.set_diff = SH.id_diff = -1;
    return true;
}

bool shadow_on(void) { return SH.on != 0; }

int shadow_pollfds(pollfd *fds, int room)
{
    if (!SH.on || room < 1 || SH.fd < 0) return 0;
    fds[0].fd = SH.fd;
    // Write readiness is asked for only when bytes wait or a connect is pending.
    fds[0].events = (short)(POLLIN | (SH.to_mach.n || SH.connecting ? POLLOUT : 0));
    fds[0].revents = 0;
    return 1;
}

void shadow_poll(int sender_fd)
{
    if (!SH.on) return;
    // A twin that stopped running takes no lines until its banner comes again.
    if (!shadow_twin.running()) SH.twin_ready = 0;
    double now = sh_now();
    open_link(now);
    if (SH.up) {
        // Reading comes first so the machine's answers reach the sender buffer before the settings
        // and status queries add bytes and the write goes out.
        if (!read_machine(sender_fd)) {
            lost_link(now);
        } else {
            // Synced once the link has been up over 1 s with the twin ready.
            if (!SH.synced && SH.twin_ready && now - SH.link_t > 1) SH.synced = 1;
            cmp_settings_start(sender_fd);
            query_status(sender_fd, now);
            if (!write_machine()) lost_link(now);
        }
    }
    serve_sender(sender_fd);
    // A machine that lets more than SH_CAP pile up is dropped and reconnected after 3 s.
    if (SH.up && SH.to_mach.n > SH_CAP) {
        link_close();
        SH.to_mach.n = 0;
        SH.next_try = now + 3;
        sh_say(i18n_gettext("ui", "Shadow: the real machine takes no data: disconnecting and connecting again"));
    }
    resync_timeouts(now);
    cmp_pass();
    if (SH.twin_ready) feed_twin();
}

void shadow_from_sender(const uint8_t *bytes, size_t len)
{
    if (!SH.on || !len) return;
    // While the link is down the sender's bytes are lost, and this is told once per outage.
    if (!SH.up) {
        if (!SH.told_dropped)
            sh_tell(i18n_gettext("ui", "Shadow: the real machine is not connected yet: what the sender sent was "
                                       "dropped"));
        SH.told_dropped = 1;
        return;
    }
    SH.told_dropped = 0;
    relay(bytes, len);
    flush_machine();
}

void shadow_twin_line(const char *line)
{
    if (!SH.on) return;
    // Each answer frees the oldest in-flight line's bytes; during a twin resync answers are not
    // compared.
    if (!strcmp(line, "ok") || !strncmp(line, "error:", 6)) {
        if (SH.fl_count) {
            uint32_t len = SH.fl_len[SH.fl_head];
            SH.in_flight = SH.in_flight > len ? SH.in_flight - len : 0;
            SH.fl_head = (SH.fl_head + 1) % SH_RING;
            SH.fl_count--;
        }
        if (!SH.twin_resync) cmp_twin_answer(line);
    } else if (!strncmp(line, "ALARM:", 6)) {
        cmp_twin_alarm(line);
    } else if (ctl_banner(line)) {
        SH.twin_ready = 1;
        SH.in_flight = 0;
        SH.fl_count = 0;
        if (SH.twin_resync) {
            SH.twin_resync = 0;
            SH.n_twin = SH.reset_lines;
        }
    }
    // Settings ("$" and a digit) and bracketed lines are gathered only while the comparison
    // collects them.
    if (cmp_collecting() && ((line[0] == '$' && line[1] >= '0' && line[1] <= '9') || line[0] == '['))
        cmp_twin_collect(line);
}

void shadow_stop(void)
{
    if (!SH.on) return;
    // One last write of what is pending before the link closes.
    if (SH.up) write_machine();
    link_close();
    queue_free();
    // Joins any prediction worker before the buffers go.
    predict_stop();
    checker_free();
    buf_free(&SH.to_mach);
    buf_free(&SH.to_sender);
    buf_free(&SH.g_line);
    buf_free(&SH.g_held);
    cmp_stop();
    SH.on = 0;
}

void shadow_guard(bool on)
{
    if (on) {
        SH.guard = 1;
        return;
    }
    if (!SH.guard) return;
    // Off: what waited for a check goes now, unchecked, as it would have without the guard.
    SH.guard = 0;
    SH.guard_pass = 0;
    buf_add(&SH.to_mach, SH.g_line.p, SH.g_line.n);
    SH.g_line.n = 0;
    if (SH.guard_held) sh_release(false);
    flush_machine();
    checker_free();
}

bool shadow_guard_on(void) { return SH.guard != 0; }

void shadow_guard_release(bool resume)
{
    // Nothing is done unless a line is held.
    if (!SH.guard_held) return;
    sh_release(resume);
}
