// Job streamer, the line transport: loading and cleaning a program, the in-flight ring and the
// manual queue, character-counting flow control, exec tags, tracked manual lines, real-time
// bytes, starting and stopping. What answers mean for a run is job_run.cpp's.
#include "session/job.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "foundation/txt.h"
#include "session/job_int.h"
#include "session/tcpio.h"
#include "sim/sim.h"

// The streamer's single state record, shared with job_run.cpp through job_int.h; every function
// here reads or changes it, so everything runs on the twin thread only.
job_state J;

static const char *mpg_text(void)
{
    return i18n_gettext("job", "a handwheel has control (MPG mode): the controller reads none of the sender's "
                               "lines until the handwheel gives control back (its MPG key, or 0x8B)");
}

// ---- cleaning ----------------------------------------------------------------------------------

static bool is_space(char c) { return c == ' ' || c == '\t'; }

// A byte is dropped when the controller would act on it on its own ('!', '?', '~', any byte from
// 0x7F up) or when it is a control byte other than a tab, so that none of them reach the
// controller inside a line.
static bool dropped_byte(unsigned char c)
{
    return c == '!' || c == '?' || c == '~' || c >= 0x7F || (c < 0x20 && c != '\t');
}

// A "(MSG," comment from open up to close: kept, its text made plain ASCII.
static bool message_comment(const char *open, const char *close)
{
    // At least five bytes from the open parenthesis, so that "(MSG," is all there; the test
    // ignores case, so "(msg," counts too.
    return close - open >= 5 && strncasecmp(open + 1, "MSG,", 4) == 0;
}

// Writes "(MSG," as it came, then the text made plain, then ')'; when either allocation fails only
// the prefix and the ')' are written. The caller's buffer of 3*len+8 bytes leaves room for the
// plain text's 2*len bytes.
static void append_message(char *out, size_t *n, const char *open, const char *close)
{
    memcpy(out + *n, open, 5);
    *n += 5;
    // The text between the comma and the close parenthesis: for "(MSG,hi)" close - open is 7, so
    // len is 2.
    size_t len = (size_t)(close - open - 5);
    char *text = (char *)malloc(len + 1), *plain = (char *)malloc(2 * len + 1);
    if (text && plain) {
        memcpy(text, open + 5, len);
        text[len] = 0;
        plain[0] = 0;
        // Without a plain hook the text stays empty and the comment goes out as "(MSG,)".
        if (txt_hook.plain) txt_hook.plain(plain, 2 * len + 1, text);
        size_t m = strlen(plain);
        memcpy(out + *n, plain, m);
        *n += m;
    }
    free(text);
    free(plain);
    out[(*n)++] = ')';
}

// The line as it is sent: comments and ";" tails dropped, message comments kept in plain ASCII,
// bytes the controller would take for real-time commands dropped. Null when nothing is left.
static char *clean(const char *line, size_t len)
{
    // 3*len+8 bytes: a message comment's plain text can take twice its source bytes, with room
    // left for its prefix, its ')' and the final zero.
    char *out = (char *)malloc(3 * len + 8);
    if (!out) return nullptr;
    size_t n = 0;
    const char *end = line + len;
    for (const char *p = line; p < end; p++) {
        if (*p == '(') {
            // An unclosed comment ends the line: the rest of it is not sent.
            const char *close = (const char *)memchr(p + 1, ')', (size_t)(end - p - 1));
            if (!close) break;
            if (message_comment(p, close)) append_message(out, &n, p, close);
            // The loop's p++ then moves past the ')'.
            p = close;
            continue;
        }
        // A ';' comment runs to the end of the line.
        if (*p == ';') break;
        if (!dropped_byte((unsigned char)*p)) out[n++] = *p;
    }
    while (n && is_space(out[n - 1])) n--;
    // Leading blanks go after the trailing ones, so a line of blanks alone ends with n at 0.
    size_t lead = 0;
    while (lead < n && is_space(out[lead])) lead++;
    memmove(out, out + lead, n - lead);
    n -= lead;
    out[n] = 0;
    // An empty line and a line of only "%" send nothing; the caller then counts the source line
    // but keeps no entry for it.
    if (!n || !strcmp(out, "%")) {
        free(out);
        return nullptr;
    }
    return out;
}

// Returns the kept lines and sets *src to a parallel array of their 1-based source line numbers;
// both start at 16 entries and double when full. Null text reads as empty and gives zero lines,
// not null.
char **job_split(const char *text, int **src, int *count)
{
    *count = 0;
    *src = nullptr;
    size_t cap = 16;
    char **lines = (char **)malloc(cap * sizeof *lines);
    int *nums = (int *)malloc(cap * sizeof *nums);
    if (!lines || !nums) {
        free(lines);
        free(nums);
        return nullptr;
    }
    int number = 0;
    // Each '\n' ends a source line; a last line without one still counts, and "a\n" makes one
    // line, not two.
    for (const char *p = text ? text : ""; *p;) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        number++;
        char *c = clean(p, len);
        // The arrays grow only when a kept line has no slot left; if either realloc fails the
        // split stops there and the lines kept so far are returned.
        if (c && (size_t)*count == cap) {
            cap *= 2;
            char **l2 = (char **)realloc(lines, cap * sizeof *lines);
            if (l2) lines = l2;
            int *n2 = (int *)realloc(nums, cap * sizeof *nums);
            if (n2) nums = n2;
            if (!l2 || !n2) {
                free(c);
                break;
            }
        }
        if (c) {
            lines[*count] = c;
            nums[(*count)++] = number;
        }
        p += len + (nl ? 1 : 0);
    }
    *src = nums;
    return lines;
}

// Null lines with any count only frees src; each call to job_split needs exactly one of these.
void job_split_free(char **lines, int *src, int count)
{
    for (int i = 0; lines && i < count; i++) free(lines[i]);
    free(lines);
    free(src);
}

// ---- the program ----------------------------------------------------------------------------------

void job_load(const char *name, const char *text)
{
    // A running program keeps its lines, since the in-flight entries and the exec tags refer to
    // them.
    if (J.running) return;
    job_split_free(J.lines, J.src_line, J.n_lines);
    J.lines = job_split(text, &J.src_line, &J.n_lines);
    snprintf(J.name, sizeof J.name, "%s", name ? name : "");
    free(J.text_all);
    J.text_all = strdup(text ? text : "");
    // A new version gives a new program id, so the exec tags of the old program's blocks no longer
    // map to the new lines.
    J.version++;
    J.next = J.acked = 0;
    J.msg[0] = 0;
    J.failed = false;
    J.end_code = 0;
    J.restart_line = 0;
    J.check = false;
    J.n_err = 0;
}

// Returns the raw text as loaded, before cleaning.
const char *job_text(void) { return J.text_all ? J.text_all : ""; }

char *const *job_lines(int *count, const int **src)
{
    if (count) *count = J.n_lines;
    if (src) *src = J.src_line;
    return J.lines;
}

int32_t job_version(void) { return J.version; }
// The id keeps to 1..2047 so that it fits the 11 bits above a tag's line number: version 2046
// gives 2047, version 2047 gives 1 again.
uint32_t job_prog_id(void) { return (uint32_t)(J.version % 2047) + 1; }
uint32_t job_exec_tag(int src_line) { return ((uint32_t)src_line & 0x1FFFFF) | job_prog_id() << 21; }
const char *job_name(void) { return J.name; }

// ---- tracked ids and the queues ---------------------------------------------------------------------

uint32_t job_in_flight(void) { return J.if_head - J.if_tail; }
// Head and tail only grow and wrap as uint32_t; JOB_RING divides 2^32, so the count and the slot
// index stay right through the wrap.
uint32_t job_queued_count(void) { return J.mq_head - J.mq_tail; }

static job_id *tracked(uint32_t id)
{
    // Each id has one slot, id % JOB_IDS; a slot holds the latest id that mapped there, so an id
    // overwritten by one JOB_IDS later reads as untracked.
    job_id *m = &J.mid[id % JOB_IDS];
    // Id 0 is never tracked.
    return id && m->id == id ? m : nullptr;
}

static void set_id(uint32_t id, int32_t state, int32_t code)
{
    // For an untracked or overwritten id this does nothing.
    if (job_id *m = tracked(id)) {
        m->state = state;
        m->code = code;
    }
}

static uint32_t new_id(void)
{
    // Skips 0 on wraparound, since 0 means untracked; new ids start in state 1, queued.
    if (++J.mid_seq == 0) J.mid_seq = 1;
    J.mid[J.mid_seq % JOB_IDS] = job_id{J.mid_seq, 1, 0};
    return J.mid_seq;
}

// Every queued manual line goes, tracked ones with state 5 and this code.
static void drop_queued(int32_t code)
{
    // Empties the queue by moving its tail up to its head.
    for (; J.mq_tail != J.mq_head; J.mq_tail++) {
        job_queued *q = &J.manual_q[J.mq_tail % JOB_RING];
        set_id(q->id, 5, code);
        free(q->text);
        q->text = nullptr;
    }
}

// Every line in flight is lost: the controller will not answer it.
static void lose_in_flight(void)
{
    // Each entry in flight becomes state 6 with code -1, and the character count restarts at zero.
    for (; J.if_tail != J.if_head; J.if_tail++) set_id(J.inflight[J.if_tail % JOB_RING].id, 6, -1);
    J.rx_used = 0;
}

// Character counting: the bytes in flight plus this line and its newline must fit the controller's
// JOB_RX bytes. A '$' line goes only when nothing is in flight, and nothing follows a '$' line
// until it is answered.
bool job_can_send(const char *line)
{
    // A pending 0x85 or a handwheel holds back every line.
    if (J.cancel_wait || J.mpg_mode) return false;
    int32_t len = (int32_t)strlen(line) + 1;
    uint32_t n = job_in_flight();
    if (line[0] == '$' && n) return false;
    if (!n) return len + J.rx_used <= JOB_RX;
    // The newest in-flight entry is the last one sent.
    if (J.inflight[(J.if_head - 1) % JOB_RING].dollar) return false;
    if (len + J.rx_used > JOB_RX) return false;
    return n < JOB_RING;
}

// Sends one line with its newline and records it at the ring's head so the matching answer can pop
// it; callers check job_can_send first.
void job_send_counted(const char *line, bool job, bool quiet, uint32_t tag, uint32_t id, bool check_enter)
{
    size_t len = strlen(line);
    char buf[JOB_RX + 2];
    if (len > JOB_RX) len = JOB_RX;   // never: longer lines do not pass job_can_send
    memcpy(buf, line, len);
    buf[len] = '\n';
    job_sent *e = &J.inflight[J.if_head++ % JOB_RING];
    *e = job_sent{(int32_t)len + 1, job, line[0] == '$', quiet, len == 0, check_enter, id};
    // A tracked manual line becomes state 2, sent.
    set_id(id, 2, 0);
    J.rx_used += (int32_t)len + 1;
    io_input_line(buf, len + 1, (int32_t)tag);
}

// Sends queued manual lines in order while flow control allows; the first one that does not fit
// stops the rest, so the order is kept.
static void manual_pump(void)
{
    while (J.mq_tail != J.mq_head) {
        job_queued *q = &J.manual_q[J.mq_tail % JOB_RING];
        if (!job_can_send(q->text)) return;
        job_send_counted(q->text, false, q->quiet, 0, q->id, false);
        free(q->text);
        q->text = nullptr;
        J.mq_tail++;
    }
}

// Does not check the queue's room: every caller does that first.
static bool enqueue(const char *line, bool quiet, uint32_t id)
{
    char *copy = strdup(line);
    if (!copy) return false;
    J.manual_q[J.mq_head++ % JOB_RING] = job_queued{copy, quiet, id};
    manual_pump();
    return true;
}

// 0 when refused, else the id or 1 for an untracked line.
static uint32_t manual_add(const char *line, bool quiet, bool track)
{
    // Refused while a run is active, under a handwheel, for a null or empty line, or when the
    // queue is full.
    if (J.running || J.mpg_mode || !line || !*line || job_queued_count() >= JOB_RING) return 0;
    // A line the controller's flow control can never take would hold up everything behind it.
    if (strlen(line) + 1 > JOB_RX) return 0;
    // The id is taken before queuing, so a line sent at once by the pump already moves to state 2.
    uint32_t id = track ? new_id() : 0;
    if (!enqueue(line, quiet, id)) {
        // When the copy fails the fresh id's slot is set to state 0.
        set_id(id, 0, 0);
        return 0;
    }
    return track ? id : 1;
}

// Skips manual_add's refusals (running, handwheel, length), so run control and the macros can
// queue empty lines, "$C" and "G90" during a run.
bool job_manual_raw(const char *line) { return job_queued_count() < JOB_RING && enqueue(line, true, 0); }

bool job_manual(const char *line) { return manual_add(line, false, false) != 0; }
uint32_t job_manual_id(const char *line) { return manual_add(line, false, true); }
bool job_manual_quiet(const char *line) { return manual_add(line, true, false) != 0; }

// An unknown, zero or overwritten id reads as state 0 with code 0.
int job_manual_state(uint32_t id, int32_t *code)
{
    job_id *m = tracked(id);
    if (code) *code = m ? m->code : 0;
    return m ? m->state : 0;
}

// Only the handwheel refuses a line; the line itself is not looked at.
bool job_line_refused(const char *, char *text, size_t size)
{
    if (!J.mpg_mode) return false;
    snprintf(text, size, "%s", mpg_text());
    return true;
}

bool job_start_refused(char *text, size_t size) { return job_line_refused(nullptr, text, size); }
bool job_mpg_mode(void) { return J.mpg_mode; }

// ---- real-time bytes --------------------------------------------------------------------------------

void job_send_rt(uint8_t byte) { io_input_bytes(&byte, 1); }

// A "$J=" or "$j=" line.
static bool is_jog(const char *line) { return line[0] == '$' && (line[1] == 'J' || line[1] == 'j') && line[2] == '='; }

// The queued jogs go (code -2); the other queued lines keep their order.
static void drop_queued_jogs(void)
{
    // Compacts in place: kept never passes i, so no entry is overwritten before it is read.
    uint32_t kept = J.mq_tail;
    for (uint32_t i = J.mq_tail; i != J.mq_head; i++) {
        job_queued q = J.manual_q[i % JOB_RING];
        if (is_jog(q.text)) {
            set_id(q.id, 5, -2);
            free(q.text);
        } else {
            J.manual_q[kept++ % JOB_RING] = q;
        }
    }
    J.mq_head = kept;
}

// Bytes other than 0x85 go out at once. For 0x85 the queued jogs go first; with lines in flight it
// waits in cancel_wait, which also stops job_can_send, until job_output_line sees the ring empty
// and sends it.
void job_rt(uint8_t byte)
{
    if (byte != 0x85) return job_send_rt(byte);
    drop_queued_jogs();
    if (job_in_flight()) J.cancel_wait = true;
    else job_send_rt(0x85);
}

// ---- starting, stopping, ending ---------------------------------------------------------------------

void job_begin(bool check)
{
    // Resets the run's counts and results; the program, the transport and the queues are left as
    // they are.
    J.check = check;
    J.running = true;
    J.end_code = 0;
    J.failed = J.reset_sent = J.stopping = false;
    J.acked = J.next = 0;
    J.msg[0] = 0;
    J.n_err = 0;
    J.check_clear = false;
    J.idle_count = 0;
    J.t_end = -1;
    // The run's start in simulated seconds, from the simulation's tick count.
    J.t0 = (double)sim.now / (double)SIM_HZ;
    job_run_begin();
    // A check run is not recorded in the line statistics.
    if (!check) lstat_begin(job_prog_id(), J.n_lines ? J.src_line[J.n_lines - 1] : 0);
    job_pump();
}

void job_start(void)
{
    // Refused with no lines, while a check is still leaving check mode, or under a handwheel.
    if (J.running || !J.n_lines || J.check_reset || J.mpg_mode) return;
    J.check_phase = J.check_own = false;
    // A controller already in check mode makes this run a check, with check_own false so that
    // stopping it sends no "$C".
    job_begin(sim.powered && ctl_state() == CTL_CHECK);
}

// Always clears running and stopping; a run that already failed keeps its first code and message,
// so the failure that caused a stop is the one reported.
void job_end(int code, const char *msg, bool failure)
{
    J.running = J.stopping = false;
    J.run_to = 0;
    lstat_end(0);
    if (J.failed) return;
    J.end_code = code;
    snprintf(J.msg, sizeof J.msg, "%s", msg);
    J.failed = failure;
}

// Busy means not idle, not quiet, moving, or with lines unanswered; an unpowered machine is never
// busy.
bool job_controller_busy(void)
{
    if (!sim.powered) return false;
    return ctl_state() != CTL_IDLE || !ctl_quiet() || ctl_motion() || job_in_flight();
}

void job_send_reset(void)
{
    job_send_rt(0x18);
    J.reset_sent = true;
}

// A check ends at once (code 7); leaving check mode follows only if this run entered it.
void job_stop(void)
{
    if (!J.running) return;
    if (J.check) {
        job_end(7, i18n_gettext("job", "Check stopped"), false);
        J.check_clear = false;
        if (J.check_own) {
            job_manual_raw("$C");
            J.check_reset = true;
        }
        return;
    }
    // A second stop while stopping skips the hold and sends the reset.
    if (J.stopping) {
        if (!J.reset_sent) job_send_reset();
        return;
    }
    J.stopping = true;
    J.run_to = 0;
    job_tc_clear();
    // While running, the feed hold goes first and stop_tick sends the reset once the motion rests;
    // at a tool change with no motion, or with a controller that is not busy, it resets at once.
    if (job_controller_busy() && !(ctl_state() == CTL_TOOL && !ctl_motion())) {
        job_send_rt('!');
        // Timestamp for stop_tick, which sends the hold again after a while.
        J.hold_sent = sim.now;
    } else {
        job_send_reset();
    }
}

void job_set_restart(int line) { J.restart_line = line; }

// ---- pumping ---------------------------------------------------------------------------------------

// A program line too long for the controller's flow control ends the run naming it.
static bool too_long(int index)
{
    // strlen+1 counts the newline, so lines of 999 bytes pass and lines of 1000 do not.
    if (strlen(J.lines[index]) + 1 <= JOB_RX) return false;
    char text[300];
    // TRANSLATORS: %d is a program line's number, then its length in bytes.
    tr_snprintf(text, sizeof text,
                i18n_gettext("job", "Line %d is %d bytes long: the controller takes lines of at most 999 bytes, "
                                    "so the program cannot go on"),
                J.src_line[index], (int)strlen(J.lines[index]));
    // job_end marks the run failed so its message outlives the stop; running is set again so that
    // job_stop runs its stop sequence instead of returning.
    job_end(4, text, true);
    J.running = true;
    job_stop();
    return true;
}

// The next program line, as a job line with its exec tag.
static bool job_send_next(void)
{
    // Checked before flow control, since a line this long would never fit and would stall the
    // pump.
    if (too_long(J.next)) return false;
    if (!job_can_send(J.lines[J.next])) return false;
    job_send_counted(J.lines[J.next], true, false, job_exec_tag(J.src_line[J.next]), 0, false);
    J.next++;
    return true;
}

void job_pump(void)
{
    // Manual lines first; they go even when no run is active.
    manual_pump();
    if (!J.running || J.stopping) return;
    if (J.check) {
        // A check sends one program line only when job_check_pump allows it.
        if (job_check_pump() && J.next < J.n_lines) job_send_next();
        return;
    }
    // A followed tool change holds back the program's lines.
    if (job_tc_active()) return;
    // Program lines go only while the manual queue is empty, so queued manual lines always go
    // before the next program line.
    while (J.running && !J.stopping && job_queued_count() == 0 && J.next < J.n_lines)
        if (!job_send_next()) return;
}

// ---- answers ---------------------------------------------------------------------------------------

static bool is_answer(const char *line) { return !strcmp(line, "ok") || !strncmp(line, "error:", 6); }

// After a controller restart nothing in flight will be answered and the queue is dropped; the
// handwheel, clearing, cancel and check-reset states all start over.
static void on_banner(void)
{
    lose_in_flight();
    J.if_tail = J.if_head;
    J.mpg_mode = false;
    drop_queued(-1);
    J.clearing = J.cancel_wait = J.check_reset = false;
    if (!J.running) return;
    // A restart during a stop ends it as stopped (code 2); any other restart fails the run (code
    // 3).
    if (J.stopping) job_end(2, i18n_gettext("job", "Stopped"), false);
    else job_end(3, i18n_gettext("job", "Controller reset, job interrupted"), true);
}

// c is the byte after "|MPG:" in a status line; '1' means the handwheel has control.
static void on_mpg(char c)
{
    // Only a change is acted on: taking control drops the queue and fails a run that was not
    // already stopping.
    if (c == '1' && !J.mpg_mode) {
        drop_queued(-1);
        if (J.running && !J.stopping)
            job_end(3,
                    i18n_gettext("job", "Stopped: a handwheel took control in the middle of the program (MPG mode) - "
                                        "the controller drops the program's lines it has not read yet when control "
                                        "comes back, so the program cannot go on from here"),
                    true);
    } else if (c != '1' && J.mpg_mode) {
        // When control comes back, the lines the controller had not read yet are lost.
        lose_in_flight();
        drop_queued(-1);
    }
    J.mpg_mode = c == '1';
}

// An error to a manual line: the controller refuses every later G-code line with it until an
// empty line comes, so the queue goes and an empty line clears the lock.
static void clear_after_error(int32_t code)
{
    // Checked before the queue goes, to choose which note is left.
    bool had_queue = job_queued_count() > 0;
    drop_queued(code);
    // Set before the empty line is queued, so errors to lines already in flight do not queue
    // another; the answer to the empty line clears it.
    J.clearing = true;
    job_manual_raw("");
    if (had_queue)
        job_note(i18n_gettext("job", ":: After an error the controller refuses every G-code line that follows with "
                                     "the same error, until it gets an empty line, a $ command or a reset: an empty "
                                     "line was sent to clear it; the lines still queued were dropped"));
    else
        job_note(i18n_gettext("job", ":: After an error the controller refuses every G-code line that follows with "
                                     "the same error, until it gets an empty line, a $ command or a reset: an empty "
                                     "line was sent to clear it"));
}

// The transport's part of a line; popped gets the answered entry, if any.
static bool transport(const char *line, job_sent *popped, bool *was_popped)
{
    *was_popped = false;
    // The banner handling comes before anything else, as a restart voids every pairing.
    if (ctl_banner(line)) {
        on_banner();
        return false;
    }
    // A status line answers no line; only its MPG field is read.
    if (line[0] == '<') {
        if (const char *m = strstr(line, "|MPG:")) on_mpg(m[5]);
        return false;
    }
    // Only "ok" and "error:" lines pop; with nothing in flight an answer is ignored.
    if (!is_answer(line) || !job_in_flight()) return false;
    *popped = J.inflight[J.if_tail++ % JOB_RING];
    *was_popped = true;
    // Answers come in the order lines were sent, so each pops the oldest entry and frees its bytes
    // for flow control.
    J.rx_used -= popped->length;
    bool ok = line[0] == 'o';
    // "error:20" gives code 20.
    int32_t code = ok ? 0 : atoi(line + 6);
    set_id(popped->id, ok ? 3 : 4, code);
    if (popped->empty) J.clearing = false;
    // An error to a manual line starts the clearing sequence; errors to program lines are
    // job_run.cpp's to handle.
    if (!ok && !popped->job && !J.clearing) clear_after_error(code);
    // Hides an "ok" to a program, quiet or empty line; errors and every other line are shown.
    return ok && (popped->job || popped->quiet || popped->empty);
}

// The macros see the line first, then the transport pairs it, then the released 0x85 goes out,
// then run control gets the line and any popped entry.
bool job_output_line(const char *line)
{
    job_macro_read(line);
    job_sent popped;
    bool was_popped;
    bool hide = transport(line, &popped, &was_popped);
    if (J.cancel_wait && !job_in_flight()) {
        J.cancel_wait = false;
        job_send_rt(0x85);
    }
    job_run_line(line, was_popped ? &popped : nullptr);
    return hide;
}

// ---- questions -------------------------------------------------------------------------------------

bool job_running(void) { return J.running; }
// Quiet when no run, no pending check reset, nothing queued and nothing in flight.
bool job_quiet(void) { return !J.running && !J.check_reset && !job_queued_count() && !job_in_flight(); }
// All program lines sent, though perhaps not yet answered.
bool job_all_sent(void) { return J.running && J.next >= J.n_lines; }
// False with no program loaded, and while a check still leaves check mode.
bool job_lines_done(void) { return J.n_lines > 0 && J.next >= J.n_lines && J.acked >= J.n_lines && !J.check_reset; }
int job_end_code(void) { return J.end_code; }
const char *job_message(void) { return J.msg; }
bool job_failed(void) { return J.failed; }
