// Window bridge. Every operation holds the mutex only for its copies and hand-overs, never while
// it calls a callback, a command or the audit log. Rings and the state mailbox are static arrays,
// so that a producer never allocates for them.
#include "ui/bridge.h"

#include <cstdlib>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/plat.h"

namespace {

// A fixed ring that overwrites its oldest entry when full. head and tail only count upward, and a
// slot is found by the count modulo N.
template <class T, uint32_t N> struct ring {
    T slot[N];
    uint32_t head, tail;

    void push(const T &v)
    {
        // When the reader falls more than N entries behind, tail is pulled up so that the oldest
        // entry is dropped. With N=4, a fifth push leaves head=5 and tail=0, so tail becomes 1.
        slot[head % N] = v;
        head++;
        if (head - tail > N) tail = head - N;
    }
    // Copies at most max entries, oldest first, and returns how many it copied. It returns 0 when
    // the ring is empty.
    int take(T *out, int max)
    {
        int n = 0;
        while (n < max && tail != head) out[n++] = slot[tail++ % N];
        return n;
    }
};

struct line_t {
    char text[256];
};

// A queue of at most eight part answers that keeps the order in which they arrived.
struct answers {
    part_answer_t q[8];
    int n;

    void push(const part_answer_t &a)
    {
        // When the queue is full, the oldest answer is shifted out so that the newest one still
        // fits.
        if (n == 8) {
            memmove(q, q + 1, 7 * sizeof *q);
            n = 7;
        }
        q[n++] = a;
    }
    // Returns the oldest answer and shifts the rest down one place, so q[0] is always the next
    // answer to hand out.
    bool pop(part_answer_t *out)
    {
        if (!n) return false;
        *out = q[0];
        memmove(q, q + 1, (size_t)(n - 1) * sizeof *q);
        n--;
        return true;
    }
};

// Stays null until bridge_attach succeeds. Every producer and consumer returns early before then,
// so none of them locks a null mutex.
plat_mutex *mx;
bool attached;
void (*news)(void);
void (*on_command)(void);

// A single-slot mailbox for the newest snapshot. fresh is set by bridge_publish and cleared by
// bridge_take_state, so the window sees only the latest snapshot and never a backlog.
struct {
    bridge_state_t state;
    bool fresh;
    bridge_state_t shown;     // the last snapshot the window was woken for
    bool have_shown;
} St;

// The two large rings are mapped on first touch (plat_pages).
ring<path_sample_t, 65536> &Samples = plat_pages_of<ring<path_sample_t, 65536>>();
ring<curve_row_t, 8192> &Curves = plat_pages_of<ring<curve_row_t, 8192>>();
ring<curve_patch_t, 4096> Patches;
ring<line_t, 1024> Lines;

// The program text is owned here until a newer program replaces it and frees it. A reader only
// gets a duplicate.
struct {
    int32_t version, prog;
    char name[96];
    char *text;
    bool fresh;
} Prog;

struct {
    bridge_profile_t p;
    bool fresh;
} Prof;

struct {
    lint_report_t r;
    bool fresh;
} Lint;

struct {
    bridge_lobes_t l;
    bool fresh;
} Lobes;

struct {
    char id[40];
    bool fresh;
} Switch;

// Both strings are owned here until bridge_take_restart hands them to the caller, or a newer
// restart frees them.
struct {
    char *text, *title;
    int32_t number;
    bool fresh;
} Restart;

struct {
    preview_copy_t c;
    bool fresh;
} Prev;

answers Saved, Loaded;
bridge_detail_t Detail;

// A growable queue of commands, each owning its own text copy. bridge_run_commands drains and
// frees it.
struct {
    bridge_cmd_t *cmd;
    size_t n, cap;
} Cmds;

// Scoped guard on mx. It must only be used once bridge_attach has created the mutex.
struct lock {
    lock() { plat_mutex_lock(mx); }
    ~lock() { plat_mutex_unlock(mx); }
};

// The callback pointer is read under the lock and called after unlocking, so the callback may
// itself call into the bridge without deadlocking.
void wake(void)
{
    void (*fn)(void);
    plat_mutex_lock(mx);
    fn = news;
    plat_mutex_unlock(mx);
    if (fn) fn();
}

// Truncates to size-1 bytes and always ends with a terminator. A null source gives an empty
// string. With size 4 and "hello", dst becomes "hel".
void cut_copy(char *dst, size_t size, const char *src)
{
    if (!size) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

// A null text is stored as an empty string. The result is null only if strdup fails.
char *dup_text(const char *text) { return strdup(text ? text : ""); }

// Whether two snapshots differ in more than their revision and times.
bool differs(const bridge_state_t *a, const bridge_state_t *b)
{
    // Zeroes the fields that change on every tick in local copies. This way the time alone never
    // counts as a change, while any other field does.
    bridge_state_t x = *a, y = *b;
    x.rev = y.rev = 0;
    x.t = y.t = 0;
    x.speed = y.speed = 0;
    return memcmp(&x, &y, sizeof x) != 0;
}

// Grows the preview's arrays to n points; false when one cannot grow (those grown stay).
bool preview_grow(preview_copy_t *c, int32_t n)
{
    // Capacity is raised only after all four arrays have grown. After a failure the next call
    // therefore retries every array.
    if (c->capacity >= (uint64_t)n) return true;
    float *p = (float *)realloc(c->pts, (size_t)n * 3 * sizeof(float));
    if (!p) return false;
    c->pts = p;
    uint8_t *k = (uint8_t *)realloc(c->kinds, (size_t)n);
    if (!k) return false;
    c->kinds = k;
    int32_t *l = (int32_t *)realloc(c->lines, (size_t)n * sizeof(int32_t));
    if (!l) return false;
    c->lines = l;
    float *len = (float *)realloc(c->lengths, (size_t)n * sizeof(float));
    if (!len) return false;
    c->lengths = len;
    c->capacity = (uint64_t)n;
    return true;
}

// A failed growth keeps the version with no points but its issues, so that a reader sees that
// the preview failed.
void preview_fill(preview_copy_t *c, uint32_t version, const float *pts, const uint8_t *kinds, const int32_t *lines,
                  const float *lengths, int32_t count, const float (*issues)[3], int32_t n_issues)
{
    // At least one element is reserved, so a zero or negative count still leaves allocated arrays
    // behind.
    int32_t n = count < 1 ? 1 : count;
    c->version = version;
    if (!preview_grow(c, n)) {
        c->count = 0;
    } else {
        // A negative count is stored as zero points.
        c->count = count < 0 ? 0 : count;
        size_t k = (size_t)c->count;
        if (k) {
            // A null source array leaves the old contents of that array in place.
            if (pts) memcpy(c->pts, pts, k * 3 * sizeof(float));
            if (kinds) memcpy(c->kinds, kinds, k);
            if (lines) memcpy(c->lines, lines, k * sizeof(int32_t));
            if (lengths) memcpy(c->lengths, lengths, k * sizeof(float));
        }
    }
    // Issues are clamped to the range 0..16. For example, 20 issues store 16, and -3 store none.
    c->n_issues = n_issues < 0 ? 0 : n_issues > 16 ? 16 : (uint32_t)n_issues;
    if (c->n_issues && issues) memcpy(c->issues, issues, c->n_issues * sizeof c->issues[0]);
}

}  // namespace

// ---- set-up ---------------------------------------------------------------------------------------

void bridge_attach(void)
{
    // A second attach reuses the existing mutex. Attachment fails only if the mutex cannot be
    // created.
    if (!mx) mx = plat_mutex_new();
    attached = mx != nullptr;
}

bool bridge_attached(void) { return attached; }

void bridge_on_news(void (*fn)(void))
{
    // Before attach there is no mutex, so the callback is stored directly.
    if (!attached) {
        news = fn;
        return;
    }
    lock l;
    news = fn;
}

void bridge_on_command(void (*fn)(void))
{
    if (!attached) {
        on_command = fn;
        return;
    }
    lock l;
    on_command = fn;
}

const char *bridge_check_state_name(int code)
{
    switch (code) {
    case 1: return "running";
    case 2: return "done";
    case 3: return "stale";
    default: return "none";
    }
}

// ---- producers ---------------------------------------------------------------------------------------

void bridge_publish(const bridge_state_t *s)
{
    if (!attached || !s) return;
    // Only the simulation thread touches the shown snapshot, so the comparison needs no lock.
    bool wake_now = !St.have_shown || differs(s, &St.shown);
    // Wakes are throttled to at most one per 0.1 seconds of simulated time scaled by speed, unless
    // something other than the times changed. Speed 4 gives 0.4 s; speed 0.5 gives the floor of
    // 0.1 s. The 1e-9 allows for rounding in accumulated times.
    double interval = 0.1 * (s->speed > 1 ? s->speed : 1);
    if (!wake_now && s->t - St.shown.t >= interval - 1e-9) wake_now = true;
    {
        lock l;
        // The revision counts publishes from the stored state, not from the caller's rev, so each
        // stored snapshot gets the next number.
        uint32_t rev = St.state.rev + 1;
        St.state = *s;
        St.state.rev = rev;
        St.fresh = true;
    }
    // The mailbox is updated even without a wake, so a window that polls still finds the newest
    // snapshot.
    if (!wake_now) return;
    St.shown = *s;
    St.have_shown = true;
    wake();
}

void bridge_sample(const path_sample_t *p)
{
    if (!attached || !p) return;
    lock l;
    // If the window falls behind, the oldest samples are dropped by the ring rather than blocking
    // the producer.
    Samples.push(*p);
}

void bridge_curve(const curve_row_t *r)
{
    if (!attached || !r) return;
    lock l;
    Curves.push(*r);
}

void bridge_curve_patch(double t, double value)
{
    if (!attached) return;
    lock l;
    Patches.push({t, value});
}

void bridge_line(const char *text)
{
    if (!attached || !text) return;
    line_t line;
    // The text is truncated to 255 characters before locking, which keeps the locked section to a
    // single copy.
    cut_copy(line.text, sizeof line.text, text);
    lock l;
    Lines.push(line);
}

void bridge_program(int32_t version, int32_t prog, const char *name, const char *text)
{
    if (!attached) return;
    // The copy is made outside the lock. If it fails, the previous program stays in place.
    char *copy = dup_text(text);
    if (!copy) return;
    char *old;
    {
        lock l;
        old = Prog.text;
        Prog.version = version;
        Prog.prog = prog;
        cut_copy(Prog.name, sizeof Prog.name, name);
        Prog.text = copy;
        Prog.fresh = true;
    }
    // The replaced text is freed after unlocking, so free never runs under the mutex.
    free(old);
    wake();
}

void bridge_profile(const bridge_profile_t *p)
{
    if (!attached || !p) return;
    // One entry is kept per line number from 0 to max_line. max_line 9 gives 10 entries, and a
    // negative max_line gives one zeroed entry.
    size_t n = p->max_line >= 0 ? (size_t)p->max_line + 1 : 1;
    bridge_pline_t *lines = (bridge_pline_t *)calloc(n, sizeof *lines);
    if (!lines) return;
    // The caller's lines array must hold max_line+1 entries. A null array leaves the zeroed
    // entries.
    if (p->lines && p->max_line >= 0) memcpy(lines, p->lines, n * sizeof *lines);
    bridge_pline_t *old;
    {
        lock l;
        old = Prof.p.lines;
        Prof.p = *p;
        Prof.p.lines = lines;
        Prof.fresh = true;
    }
    free(old);
    wake();
}

void bridge_lint(const lint_report_t *r)
{
    if (!attached || !r) return;
    // At least one zeroed finding is allocated, so the stored pointer is never null after a
    // successful call.
    size_t n = r->count > 0 ? (size_t)r->count : 1;
    lint_finding_t *f = (lint_finding_t *)calloc(n, sizeof *f);
    if (!f) return;
    if (r->count > 0 && r->findings) memcpy(f, r->findings, n * sizeof *f);
    lint_finding_t *old;
    {
        lock l;
        old = Lint.r.findings;
        Lint.r = *r;
        Lint.r.findings = f;
        Lint.fresh = true;
    }
    free(old);
    wake();
}

void bridge_part_saved(const part_answer_t *a)
{
    if (!attached || !a) return;
    lock l;
    Saved.push(*a);
}

void bridge_part_loaded(const part_answer_t *a)
{
    if (!attached || !a) return;
    lock l;
    Loaded.push(*a);
}

void bridge_machine_switch(const char *id)
{
    if (!attached) return;
    {
        lock l;
        // The id is truncated to 39 characters. A null id is stored as an empty string.
        cut_copy(Switch.id, sizeof Switch.id, id ? id : "");
        Switch.fresh = true;
    }
    wake();
}

void bridge_restart(const char *text, const char *title, int32_t number)
{
    if (!attached) return;
    // A null text stays null, while a null title becomes an empty string. If either copy fails,
    // both are freed and the previous restart is kept.
    char *t = text ? strdup(text) : nullptr;
    char *h = dup_text(title);
    if ((text && !t) || !h) {
        free(t);
        free(h);
        return;
    }
    char *old_t, *old_h;
    {
        lock l;
        old_t = Restart.text;
        old_h = Restart.title;
        Restart.text = t;
        Restart.title = h;
        Restart.number = number;
        Restart.fresh = true;
    }
    free(old_t);
    free(old_h);
    wake();
}

void bridge_lobes(const bridge_lobes_t *lb)
{
    if (!attached || !lb) return;
    {
        lock l;
        Lobes.l = *lb;
        Lobes.fresh = true;
    }
    wake();
}

void bridge_preview(uint32_t version, const float *pts, const uint8_t *kinds, const int32_t *lines, const float *lengths,
                    int32_t count, const float (*issues)[3], int32_t n_issues)
{
    if (!attached) return;
    {
        lock l;
        preview_fill(&Prev.c, version, pts, kinds, lines, lengths, count, issues, n_issues);
        Prev.fresh = true;
    }
    wake();
}

// Returns a copy of the window's latest request. It reports true only when both cols and rows are
// positive.
bool bridge_detail_wanted(bridge_detail_t *out)
{
    if (!attached || !out) return false;
    lock l;
    *out = Detail;
    return out->cols > 0 && out->rows > 0;
}

void bridge_run_commands(void (*run)(const bridge_cmd_t *c))
{
    if (!attached) return;
    bridge_cmd_t *cmd;
    size_t n;
    {
        // The whole queue is detached under the lock. Commands queued while run is executing start
        // a new array and wait for the next call.
        lock l;
        cmd = Cmds.cmd;
        n = Cmds.n;
        Cmds.cmd = nullptr;
        Cmds.n = Cmds.cap = 0;
    }
    for (size_t i = 0; i < n; i++) {
        // Each command's text is freed right after run returns, so run must not keep that pointer.
        // With a null run, commands are discarded and freed.
        if (run) run(&cmd[i]);
        free(cmd[i].text);
    }
    free(cmd);
}

// ---- consumers ---------------------------------------------------------------------------------------

bool bridge_take_state(bridge_state_t *out)
{
    if (!attached || !out) return false;
    {
        lock l;
        // Nothing is copied and the flag is untouched when no new snapshot has been published
        // since the last take.
        if (!St.fresh) return false;
        *out = St.state;
        St.fresh = false;
    }
    // Each new snapshot the window receives is compared with the one before for the audit log.
    audit_machine_state(out);
    return true;
}

int bridge_take_samples(path_sample_t *out, int max)
{
    if (!attached || !out || max <= 0) return 0;
    lock l;
    return Samples.take(out, max);
}

int bridge_take_curve(curve_row_t *out, int max)
{
    if (!attached || !out || max <= 0) return 0;
    lock l;
    return Curves.take(out, max);
}

int bridge_take_curve_patch(curve_patch_t *out, int max)
{
    if (!attached || !out || max <= 0) return 0;
    lock l;
    return Patches.take(out, max);
}

bool bridge_take_line(char *buf, size_t size)
{
    if (!attached || !buf || !size) return false;
    line_t line;
    {
        lock l;
        // Takes one line per call, then copies it into buf outside the lock, truncated to size-1
        // bytes.
        if (!Lines.take(&line, 1)) return false;
    }
    cut_copy(buf, size, line.text);
    return true;
}

bool bridge_take_program(int32_t *version, int32_t *prog, char *name, size_t name_size, char **text)
{
    if (!attached) return false;
    lock l;
    if (!Prog.fresh) return false;
    if (text) {
        *text = dup_text(Prog.text);
        if (!*text) return false;
    }
    if (version) *version = Prog.version;
    if (prog) *prog = Prog.prog;
    if (name) cut_copy(name, name_size, Prog.name);
    Prog.fresh = false;
    return true;
}

bool bridge_take_profile(bridge_profile_t *out)
{
    if (!attached || !out) return false;
    lock l;
    if (!Prof.fresh) return false;
    *out = Prof.p;
    // Ownership of lines moves to the caller. Nulling the pointer keeps the next bridge_profile
    // from freeing the caller's array.
    Prof.p.lines = nullptr;
    Prof.fresh = false;
    return true;
}

bool bridge_take_lint(lint_report_t *out)
{
    if (!attached || !out) return false;
    lock l;
    if (!Lint.fresh) return false;
    *out = Lint.r;
    // The findings array now belongs to the caller, as with the profile.
    Lint.r.findings = nullptr;
    Lint.fresh = false;
    return true;
}

bool bridge_take_lobes(bridge_lobes_t *out)
{
    if (!attached || !out) return false;
    lock l;
    if (!Lobes.fresh) return false;
    *out = Lobes.l;
    Lobes.fresh = false;
    return true;
}

bool bridge_take_machine_switch(char *buf, size_t size)
{
    if (!attached) return false;
    lock l;
    if (!Switch.fresh) return false;
    if (buf) cut_copy(buf, size, Switch.id);
    Switch.fresh = false;
    return true;
}

bool bridge_take_restart(char **text, char **title, int32_t *number)
{
    if (!attached) return false;
    lock l;
    if (!Restart.fresh) return false;
    // The caller takes ownership of each string it asks for. Strings it does not ask for are freed
    // here.
    if (text) *text = Restart.text;
    else free(Restart.text);
    if (title) *title = Restart.title;
    else free(Restart.title);
    if (number) *number = Restart.number;
    Restart.text = Restart.title = nullptr;
    Restart.fresh = false;
    return true;
}

int bridge_take_part_saved(int32_t *request, bool *ok, char *part_id, size_t id_size, char *path, size_t path_size,
                           char *msg, size_t msg_size)
{
    if (!attached) return 0;
    part_answer_t a;
    {
        lock l;
        if (!Saved.pop(&a)) return 0;
    }
    if (request) *request = a.request;
    if (ok) *ok = a.ok;
    if (part_id) cut_copy(part_id, id_size, a.part_id);
    // The answer's folder is what reaches the caller as path.
    if (path) cut_copy(path, path_size, a.folder);
    if (msg) cut_copy(msg, msg_size, a.msg);
    return 1;
}

int bridge_take_part_loaded(int32_t *request, bool *ok, bool *flag, char *msg, size_t msg_size)
{
    if (!attached) return 0;
    part_answer_t a;
    {
        lock l;
        if (!Loaded.pop(&a)) return 0;
    }
    if (request) *request = a.request;
    if (ok) *ok = a.ok;
    if (flag) *flag = a.flag;
    if (msg) cut_copy(msg, msg_size, a.msg);
    return 1;
}

bool bridge_take_preview(preview_copy_t *out)
{
    if (!attached || !out) return false;
    lock l;
    if (!Prev.fresh) return false;
    const preview_copy_t &c = Prev.c;
    // Deep-copies into out, reusing its arrays. out must start with valid or null arrays and a
    // capacity that matches them. A failed growth gives out zero points.
    preview_fill(out, c.version, c.pts, c.kinds, c.lines, c.lengths, c.count, c.issues, (int32_t)c.n_issues);
    Prev.fresh = false;
    return true;
}

void bridge_detail_ask(const bridge_detail_t *r)
{
    if (!attached || !r) return;
    lock l;
    // Only the newest request is kept; an earlier one is overwritten.
    Detail = *r;
}

void bridge_command(const bridge_cmd_t *c)
{
    if (!c) return;
    // Every command is audited, even before attach and even if it is later dropped.
    audit_bridge_cmd(c);
    if (!attached) return;
    bridge_cmd_t copy = *c;
    copy.text = c->text ? strdup(c->text) : nullptr;
    if (c->text && !copy.text) return;
    void (*fn)(void);
    {
        lock l;
        if (Cmds.n == Cmds.cap) {
            // Capacity doubles from 16: 16, 32, 64. If growth fails, the command and its text copy
            // are discarded.
            size_t cap = Cmds.cap ? Cmds.cap * 2 : 16;
            bridge_cmd_t *grown = (bridge_cmd_t *)realloc(Cmds.cmd, cap * sizeof *grown);
            if (!grown) {
                free(copy.text);
                return;
            }
            Cmds.cmd = grown;
            Cmds.cap = cap;
        }
        Cmds.cmd[Cmds.n++] = copy;
        fn = on_command;
    }
    // The window is told about the queued command after unlocking, matching wake.
    if (fn) fn();
}
