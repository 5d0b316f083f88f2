// Lockstep API server: the listener on the loopback address, the client slots with their line
// framing and answer buffers, the hello, the run record that lets virtual time move only as far as
// the client asks, and the collection buffers the publishers fill. Slot 0 is the lockstep client;
// slots 1 to 8 are kept for the window's control port. The requests are in api_req.cpp.
#include "ui/api.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "session/job.h"
#include "session/rt.h"
#include "session/sender.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "stock/stock.h"
#include "ui/api_int.h"
#include "ui/example.h"

api_hooks api_hook;
// The client whose answer is being written: every api_put writer appends to its out buffer, so it
// is set before each request runs and before each run is answered.
api_client *api_cur;

namespace {

// A request line longer than IN_MAX, or answers left unread beyond OUT_MAX, end the connection.
const size_t IN_MAX = (size_t)64 << 20, API_OUT_MAX = (size_t)256 << 20;
// line_item copies at most LINE_ITEM_MAX - 12 bytes of text.
const size_t LINE_ITEM_MAX = 1092;
// A whole event item longer than this is counted as dropped instead of collected.
const size_t EVENT_ITEM_MAX = 1200;
// Wall seconds after listening that api_poll waits for a first authenticated client when the run
// ends with the client.
const double NO_CLIENT_S = 30;
// Before its hello a connection has this long (wall time), and no line longer than a hello could
// be is buffered, so that strangers cannot hold the slots.
const double HELLO_WAIT_S = 5;
const size_t HELLO_MAX = 1024;

// -1 while not listening; api_active and api_poll test it.
int g_ls = -1;
char g_token[80];
bool g_show_token, g_exit_with_client, g_had_client, g_quit;
double g_t_start;
// Swapped by api_set_clock for the hello wait, the no-client wait and api_since_listen; run
// deadlines read plat_now directly.
double (*g_clock)(void) = plat_now;
api_client g_cls[API_SLOTS];
// Counts used slots of every kind; api_wants_data tells publishers whether anyone takes data.
int g_used;

// ---- slots ---------------------------------------------------------------------------------------

void coll_clear(api_coll *c)
{
    // The buffer stays allocated, only emptied.
    c->b.len = 0;
    if (c->b.text) c->b.text[0] = 0;
    c->dropped = 0;
}

void client_reset(api_client *c, int fd)
{
    c->used = 1;
    c->fd = fd;
    c->control = c->own = c->closing = 0;
    c->authed = 0;
    c->in.len = c->out.len = c->sent = 0;
    for (api_coll *k : {&c->lines, &c->samples, &c->curves, &c->events, &c->patches}) coll_clear(k);
    // A new client takes samples and curves until it says otherwise.
    c->want_samples = c->want_curves = 1;
    c->run = api_run{};
    c->name[0] = 0;
    c->confirmed_until = 0;
    c->ask_id = 0;
    // The hello deadline counts from here.
    c->opened = g_clock();
    g_used++;
}

void client_drop(api_client *c)
{
    // Dropping a free slot does nothing, so a second drop is harmless.
    if (!c->used) return;
    plat_close(c->fd);
    c->fd = -1;
    c->used = 0;
    c->run.running = 0;
    g_used--;
    if (c->control) api_control_dropped(c);
    c->ask_id = 0;
}

// ---- reading and writing -------------------------------------------------------------------------

// What the socket has; false when the connection is gone or abuses it. Before the hello only
// the hello's line is read: what follows it waits in the socket.
bool read_in(api_client *c)
{
    // One static buffer serves all reads; the API runs on a single thread.
    static char buf[64 << 10];
    for (;;) {
        size_t room = sizeof buf;
        if (!c->authed) {
            // Once a full line is buffered, reading stops, so bytes after the hello stay in the
            // socket until the client is authenticated.
            if (c->in.len && memchr(c->in.text, '\n', c->in.len)) return true;
            if (c->in.len >= HELLO_MAX || g_clock() - c->opened > HELLO_WAIT_S) return false;
            room = HELLO_MAX - c->in.len;
        }
        long n = plat_recv(c->fd, buf, room);
        if (n > 0) {
            jb_put(&c->in, buf, (size_t)n);
            // Checked after each chunk: over 64 MiB of unread input or 256 MiB of unsent answers
            // ends the connection.
            if (c->in.len > IN_MAX || c->out.len - c->sent > API_OUT_MAX) return false;
            continue;
        }
        // Zero means the peer closed, giving false; a negative result is fine only when the socket
        // would block.
        return n < 0 && plat_would_block();
    }
}

void flush_out(api_client *c)
{
    // A partial send advances sent; on would-block the rest waits for the next flush, and the
    // buffer is reset only when all of it went out.
    while (c->used && c->sent < c->out.len) {
        long n = plat_send(c->fd, c->out.text + c->sent, c->out.len - c->sent);
        if (n > 0) {
            c->sent += (size_t)n;
        } else {
            if (n < 0 && !plat_would_block()) client_drop(c);
            return;
        }
    }
    c->out.len = c->sent = 0;
}

// Tokens are compared in constant time over the longer of the two.
bool token_matches(const char *given)
{
    size_t a = strlen(given), b = strlen(g_token), n = a > b ? a : b;
    // An empty token never matches and different lengths always mismatch, yet the loop still runs
    // over the longer length.
    unsigned diff = (unsigned)(a != b) | (unsigned)(b == 0);
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned)(uint8_t)(i < a ? given[i] : 0) ^ (unsigned)(uint8_t)(i < b ? g_token[i] : 0);
    return diff == 0;
}

void hello_gate(api_client *c, json_node *root, const char *cmd)
{
    const char *given = json_str(json_get(root, "token"), "");
    if (!strcmp(cmd, "hello") && (c->control ? api_control_hello(c, given) : token_matches(given))) {
        c->authed = 1;
        if (!c->control) g_had_client = true;   // only the client with the token counts
        // A client that gives no name is called "script".
        snprintf(c->name, sizeof c->name, "%s", json_str(json_get(root, "client"), "script"));
        return;
    }
    // Any other first line, or a wrong token, gets this error and closing; api_poll drops the
    // connection after flushing it.
    api_answer_error("send {\"cmd\":\"hello\",\"token\":...} first, with the right token");
    c->closing = 1;
}

void client_request(api_client *c, const char *line)
{
    char err[200];
    json_node *root = json_parse(line, err, sizeof err);
    if (!root) {
        api_answer_error("not JSON: %s", err);
        // Bad JSON closes an unauthenticated connection only.
        if (!c->authed) c->closing = 1;
        return;
    }
    // A line that is not an object has an empty cmd, which the hello gate refuses.
    const char *cmd = root->kind == JSON_OBJECT ? json_str(json_get(root, "cmd"), "") : "";
    if (!c->authed) hello_gate(c, root, cmd);
    // A hello that has just passed falls through to api_request too; for a control client
    // api_control_gate may take the request instead.
    if (c->authed && !(c->control && api_control_gate(root, cmd))) api_request(root, cmd);
    json_free(root);
}

// Complete lines, one at a time; a pending run holds back the rest of the client's lines.
void requests(api_client *c)
{
    size_t start = 0;
    // Stops at the first request that starts a run or an ask, or closes; the remaining lines stay
    // buffered until then.
    while (c->used && !c->closing && !c->run.running && !c->ask_id) {
        char *text = c->in.text ? c->in.text + start : nullptr;
        char *lf = text ? (char *)memchr(text, '\n', c->in.len - start) : nullptr;
        if (!lf) break;
        *lf = 0;
        api_cur = c;
        client_request(c, text);
        start = (size_t)(lf - c->in.text) + 1;
    }
    // Consumed lines are shifted out: with "a\nb\nc", start ends at 4 and "c" moves to the front
    // with len 1.
    if (!start) return;
    memmove(c->in.text, c->in.text + start, c->in.len - start);
    c->in.len -= start;
    c->in.text[c->in.len] = 0;
}

void accept_client(void)
{
    int fd = plat_accept(g_ls);
    if (fd < 0) return;
    // Always slot 0; api_poll calls this only while that slot is free.
    client_reset(&g_cls[0], fd);
    // TRANSLATORS: %.3f is virtual time in seconds.
    tr_complain(i18n_gettext("api", "lockstep client connected at t = %.3f s"), sim_now_s());
}

// ---- conditions ----------------------------------------------------------------------------------

bool stopped_state(const char *name)
{
    return !strcmp(name, "Alarm") || !strcmp(name, "E-stop") || !strcmp(name, "Off");
}

bool run_condition(const api_run *r)
{
    const char *w = r->what;
    // Each name here must also be in api_condition_known's list.
    if (!strcmp(w, "idle")) return job_quiet() && sender_machine_quiet() && sim_rx_pending() == 0;
    if (!strcmp(w, "job")) return job_lines_done() && sender_machine_quiet();
    if (!strcmp(w, "state")) return !strcmp(api_state_name(), r->state);
    if (!strcmp(w, "cut")) return stock_active() && stock.cutting;
    if (!strcmp(w, "example")) return !example_busy();
    // Break and block runs compare against counts taken when the run started; any change meets
    // them.
    if (!strcmp(w, "break")) return lstat_break_count() != r->breaks;
    if (!strcmp(w, "block")) return lstat_blocks_started() != r->blocks;
    if (!strcmp(w, "answered")) {
        int st = job_manual_state((uint32_t)r->id, nullptr);
        // Met when the manual state is neither 1 nor 2, or when the machine has stopped although
        // it was not stopped at the start.
        return (st != 1 && st != 2) || (!r->stuck && api_stuck());
    }
    return false;
}

bool broke(const api_run *r) { return lstat_break_count() != r->breaks; }

bool run_done(const api_run *r)
{
    // A deadline of 0 means the run has no wall-time limit.
    return r->met || sim.now >= r->target || broke(r) || (r->deadline > 0 && plat_now() > r->deadline);
}

void answer_run(api_client *c)
{
    api_cur = c;
    c->run.running = 0;
    api_answer_ok_begin();
    // Only condition runs report met; a plain time run omits it.
    if (strcmp(c->run.what, "t")) api_puts(c->run.met ? ",\"met\":true" : ",\"met\":false");
    if (broke(&c->run)) {
        jb_buf b = {};
        lstat_break_json(&b, lstat_break_last());
        api_puts(",\"pause\":");
        api_put_json(&b);
        jb_free(&b);
    }
    api_answer_end();
}

void line_item(jb_buf *out, const char *text)
{
    // Control characters are left out; a long line is cut before the character it would split.
    char copy[LINE_ITEM_MAX];
    size_t n = 0;
    const char *p = text;
    for (; *p && n < LINE_ITEM_MAX - 12; p++)
        if ((uint8_t)*p >= 0x20) copy[n++] = *p;
    // When the cut falls inside a UTF-8 character, its continuation bytes and lead byte are
    // removed: "é" (C3 A9) cut after C3 loses the C3.
    if (*p && ((uint8_t)*p & 0xC0) == 0x80) {
        while (n && ((uint8_t)copy[n - 1] & 0xC0) == 0x80) n--;
        if (n && (uint8_t)copy[n - 1] >= 0xC0) n--;
    }
    jb_strn(out, copy, n);
}

// One item to every slot that takes it, formatted once.
template <class Takes>
void to_slots(const jb_buf *item, api_coll api_client::*which, Takes takes)
{
    if (!item->text) return;
    for (auto &c : g_cls)
        if (c.used && c.authed && takes(c)) api_collect(&(c.*which), item->text, item->len);
}

void put_margin(jb_buf *b, double v)
{
    // JSON has no NaN or infinity, so those become null.
    if (std::isfinite(v)) jb_putf(b, "%.4f", v);
    else jb_puts(b, "null");
}

}  // namespace

// ---- answer writers --------------------------------------------------------------------------------

void api_put(const char *bytes, size_t len) { jb_put(&api_cur->out, bytes, len); }
void api_puts(const char *text) { jb_puts(&api_cur->out, text); }

void api_putf(const char *fmt, ...)
{
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    // Most answers fit the 1024-byte stack buffer; a longer one is formatted again into an exact
    // heap buffer, restarting va_list because the first pass used it up.
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n < (int)sizeof small) return api_put(small, (size_t)n);
    char *big = (char *)malloc((size_t)n + 1);
    // When the allocation fails the text is left out of the answer.
    if (!big) return;
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    api_put(big, (size_t)n);
    free(big);
}

void api_put_str(const char *text) { jb_str(&api_cur->out, text); }
void api_put_strn(const char *text, size_t len) { jb_strn(&api_cur->out, text, len); }

void api_put_json(const jb_buf *b)
{
    if (b->text && b->len) api_put(b->text, b->len);
    else api_puts("null");
}

void api_answer_ok_begin(void) { api_putf("{\"ok\":true,\"t\":%.9f,\"state\":\"%s\"", sim_now_s(), api_state_name()); }
void api_answer_end(void) { api_puts("}\n"); }

void api_answer_ok(void)
{
    api_answer_ok_begin();
    api_answer_end();
}

void api_answer_error(const char *fmt, ...)
{
    char text[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    api_puts("{\"ok\":false,\"error\":");
    api_put_str(text);
    api_puts("}\n");
}

void api_answer_take(void)
{
    api_client *c = api_cur;
    api_answer_ok_begin();
    // The dropped total covers lines, samples and curves only; patch drops are not included.
    api_putf(",\"dropped\":%llu", (unsigned long long)(c->lines.dropped + c->samples.dropped + c->curves.dropped));
    const struct {
        const char *key;
        api_coll *c;
    } parts[] = {{"lines", &c->lines}, {"samples", &c->samples}, {"curves", &c->curves}, {"curve_patches", &c->patches}};
    for (auto &p : parts) {
        api_putf(",\"%s\":[", p.key);
        if (p.c->b.len) api_put(p.c->b.text, p.c->b.len);
        api_puts("]");
        // Each collection is sent as a JSON array and emptied.
        coll_clear(p.c);
    }
    api_answer_end();
}

bool api_collect(api_coll *c, const char *item, size_t len, size_t cap)
{
    // Room is kept for the separating comma and one byte more: with cap 100, len 90 and a 9-byte
    // item, 101 > 100 drops it.
    if (c->b.len + len + 2 > cap) {
        c->dropped++;
        return false;
    }
    if (c->b.len) jb_put(&c->b, ",", 1);
    jb_put(&c->b, item, len);
    return true;
}

// ---- runs ------------------------------------------------------------------------------------------

const char *api_state_name(void) { return sim.powered ? ctl_state_text() : "Off"; }
bool api_stuck(void) { return stopped_state(api_state_name()); }

bool api_condition_known(const char *what)
{
    for (const char *w : {"idle", "job", "state", "cut", "example", "break", "block", "answered"})
        if (!strcmp(w, what)) return true;
    return false;
}

void api_start_run(double s, const char *what, const char *state, int32_t id, double wall)
{
    api_client *c = api_cur;
    api_run &r = c->run;
    // A new run replaces any previous record.
    r = api_run{};
    r.running = 1;
    snprintf(r.what, sizeof r.what, "%s", what ? what : "t");
    snprintf(r.state, sizeof r.state, "%s", state ? state : "");
    r.id = id;
    // The stop state at the start, so "answered" reacts only to a new stop.
    r.stuck = api_stuck();
    // The target is rounded to whole ticks: s = 0.5 gives half of SIM_HZ past now.
    r.target = sim.now + (uint64_t)std::llround(s * (double)SIM_HZ);
    // A control client's run waits on the window's clock, so it always ends in real time too.
    if (c->control && wall <= 0) wall = 600;
    r.deadline = wall > 0 ? plat_now() + wall : 0;
    r.breaks = lstat_break_count();
    r.blocks = lstat_blocks_started();
    // A condition already true meets the run at once, and run_done then answers it in this same
    // call.
    if (what && run_condition(&r)) r.met = 1;
    if (run_done(&r)) answer_run(c);
}

double api_since_listen(void) { return g_clock() - g_t_start; }
void api_want_quit(void) { g_quit = true; }

// ---- the loop's side ---------------------------------------------------------------------------------

void api_set_token(const char *token) { snprintf(g_token, sizeof g_token, "%.79s", token ? token : ""); }
void api_show_token(bool on) { g_show_token = on; }
void api_exit_with_client(bool on) { g_exit_with_client = on; }
void api_set_clock(double (*now)(void)) { g_clock = now ? now : plat_now; }

bool api_listen(int port)
{
    // An empty token would match nothing, so listening is refused.
    if (!g_token[0]) {
        tr_complain("%s", i18n_gettext("api", "the lockstep API needs a token: none was given and none could be made"));
        return false;
    }
    g_ls = plat_listen(port, false);
    if (g_ls < 0) {
        tr_complain(i18n_gettext("api", "cannot listen on port %d for the lockstep API (in use?)"), port);
        return false;
    }
    g_t_start = g_clock();
    g_had_client = g_quit = false;
    trace_listen(api_event);
    // With port 0 the system picks the port, and it is printed so the caller can find it.
    if (!port) printf("lockstep-port %d\n", plat_sock_port(g_ls));
    if (g_show_token) printf("lockstep-token %s\n", g_token);
    // Flushed so that a parent reading the pipe sees these lines at once.
    fflush(stdout);
    tr_complain(i18n_gettext("api", "lockstep API: localhost port %d (twin/py/kr5twin); virtual time moves when the "
                                    "client says"),
                plat_sock_port(g_ls));
    return true;
}

void api_close(void)
{
    for (auto &c : g_cls) {
        if (c.used) flush_out(&c);
        client_drop(&c);
    }
    plat_close(g_ls);
    g_ls = -1;
}

bool api_active(void) { return g_ls >= 0; }

int api_pollfds(pollfd *fds, int room)
{
    if (g_ls < 0 || room < 1) return 0;
    api_client *c = &g_cls[0];
    // Only slot 0 is polled here: the listener while it is free, otherwise the client's socket,
    // with POLLOUT only while answers wait unsent.
    fds[0].fd = c->used ? c->fd : g_ls;
    fds[0].events = (short)(POLLIN | (c->used && c->sent < c->out.len ? POLLOUT : 0));
    fds[0].revents = 0;
    return 1;
}

uint64_t api_poll(void)
{
    // Returns the tick the loop may advance to.
    if (g_ls < 0) return sim.now;
    api_client *c = &g_cls[0];
    if (!c->used) accept_client();
    if (!c->used) {
        // Ends only when no client ever passed the hello, the run ends with its client, and 30 s
        // have passed since listening.
        if (!g_had_client && g_exit_with_client && g_clock() - g_t_start > NO_CLIENT_S) {
            tr_complain("%s", i18n_gettext("api", "no lockstep client came within 30 s: ending"));
            rt_stop();
        }
        return sim.now;
    }
    if (!read_in(c)) {
        // Only a client that passed the hello ends the run when it goes.
        bool authed = c->authed;
        client_drop(c);
        // TRANSLATORS: %.3f is virtual time in seconds.
        tr_complain(i18n_gettext("api", "lockstep client gone at t = %.3f s"), sim_now_s());
        if (g_exit_with_client && authed) rt_stop();
        return sim.now;
    }
    // Flushing before the requests empties the buffer; flushing after sends this poll's answers.
    flush_out(c);
    requests(c);
    flush_out(c);
    // A closing client is dropped after its answers have gone out as far as the socket took them.
    if (c->used && c->closing) client_drop(c);
    if (g_quit) rt_stop();
    // While a run is pending the loop may advance to its target tick; otherwise time stays at the
    // current tick.
    return c->used && c->run.running ? c->run.target : sim.now;
}

bool api_running(void) { return g_cls[0].used && g_cls[0].run.running; }

bool api_slice_done(void)
{
    if (!api_running()) return false;
    api_run &r = g_cls[0].run;
    // Once met the flag stays set, so the condition is not evaluated again.
    if (strcmp(r.what, "t") && !r.met && run_condition(&r)) r.met = 1;
    // The wall deadline is not checked here; api_answer_if_done checks it through run_done.
    return r.met || sim.now >= r.target || broke(&r);
}

void api_answer_if_done(void)
{
    if (api_running() && run_done(&g_cls[0].run)) answer_run(&g_cls[0]);
}

bool api_random_token(char *buf, size_t size)
{
    if (!size) return false;
    buf[0] = 0;
    uint8_t bytes[16];
    if (!plat_random(bytes, sizeof bytes)) return false;
    // Two hex digits per byte, at most 16 bytes: size 80 gives 32 digits, size 9 gives 8.
    size_t n = (size - 1) / 2 < sizeof bytes ? (size - 1) / 2 : sizeof bytes;
    // Each snprintf writes two digits and a terminator, which the next one overwrites.
    for (size_t i = 0; i < n; i++) snprintf(buf + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

// ---- slots for the control port ------------------------------------------------------------------------

api_client *api_slot(int i) { return i >= 0 && i < API_SLOTS ? &g_cls[i] : nullptr; }
void api_client_open(api_client *c, int fd) { client_reset(c, fd); }
void api_client_drop(api_client *c) { client_drop(c); }
bool api_client_read(api_client *c) { return read_in(c); }
void api_client_flush(api_client *c) { flush_out(c); }
void api_client_requests(api_client *c) { requests(c); }

void api_client_run(api_client *c)
{
    api_run &r = c->run;
    if (!c->used || !r.running) return;
    if (strcmp(r.what, "t") && !r.met && run_condition(&r)) r.met = 1;
    if (run_done(&r)) answer_run(c);
}

// ---- the publishers' side ------------------------------------------------------------------------------

bool api_wants_data(void) { return g_used > 0; }

void api_line(const char *text)
{
    jb_buf item = {};
    line_item(&item, text ? text : "");
    to_slots(&item, &api_client::lines, [](const api_client &) { return true; });
    jb_free(&item);
}

void api_sample(const path_sample_t *p)
{
    jb_buf item = {};
    jb_putf(&item, "[%.6f,%.6f,%.6f,%.6f,%.1f,%.2f,%.2f,", p->t, p->x, p->y, p->z, p->feed, p->force, p->chip);
    put_margin(&item, p->margin);
    jb_putf(&item, ",%lu]", (unsigned long)p->tag);
    to_slots(&item, &api_client::samples, [](const api_client &c) { return c.want_samples != 0; });
    jb_free(&item);
}

void api_curve(const curve_row_t *r)
{
    const double *v = r->v;
    jb_buf item = {};
    jb_putf(&item, "[%.4f,%.1f,%.1f,%.1f,%.2f,%.2f,%.5f,%.2f,%.2f,", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
            v[8]);
    put_margin(&item, v[9]);
    jb_putf(&item, ",%.3f,%.3f,%.3f,%.3f,%.2f]", v[10], v[11], v[12], v[13], v[14]);
    to_slots(&item, &api_client::curves, [](const api_client &c) { return c.want_curves != 0; });
    jb_free(&item);
}

void api_curve_patch(double t, double value)
{
    jb_buf item = {};
    jb_putf(&item, "[%.4f,", t);
    put_margin(&item, value);
    jb_puts(&item, "]");
    to_slots(&item, &api_client::patches, [](const api_client &c) { return c.want_curves != 0; });
    jb_free(&item);
}

void api_event(uint64_t tick, int kind, const char *text)
{
    // Events go only to the lockstep client in slot 0.
    api_client *c = &g_cls[0];
    if (!c->used) return;
    jb_buf item = {};
    jb_putf(&item, "[%.6f,%d,", (double)tick / (double)SIM_HZ, kind);
    line_item(&item, text ? text : "");
    jb_puts(&item, "]");
    // Events are collected under api_collect's default cap once they pass the item limit.
    if (item.len <= EVENT_ITEM_MAX) api_collect(&c->events, item.text, item.len);
    else c->events.dropped++;
    jb_free(&item);
}

// The line goes to job_manual.
void api_pad_line(const char *line) { job_manual(line); }
