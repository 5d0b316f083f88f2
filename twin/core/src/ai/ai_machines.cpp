// The machine slots of the tool pool: which machine a call means, taking and waiting for a slot,
// starting or attaching its twin (a new generation when a practice machine's twin died), the
// machine block of the result with the notices it passes on, and letting go.
#include "ai/ai_machines.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_bgm.h"
#include "ai/ai_helpers.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "session/machines.h"

namespace {

// The reason recorded by gen_ended when a background twin is found dead. It is also the reason
// given in the news of the generation that replaces it.
const char *const MACH_DIED = "it stopped answering or its process ended unexpectedly";
// Part of the practice-machine sentence, and also the text searched for in c->notice. Because of
// that search, one call's notice never gets the sentence twice.
const char *const MACH_NOT_WINDOW = "NOT the machine in the user's window";

// An empty pool.window_file becomes nullptr, so ai_window_presence and ai_twin_attach get null
// rather than an empty path.
const char *mach_window_file(void) { return pool.window_file[0] ? pool.window_file : nullptr; }

// The cancel pointer is optional; without it the call never counts as cancelled. Any nonzero value
// counts as a cancel.
bool mach_cancelled(const ai_call *c) { return c->cancel && c->cancel->load() != 0; }

// The call's own window-UI flag, else its session's.
bool mach_window_ui(const ai_call *c)
{
    // The call's own flag is read without a lock; only the session's shared flag needs
    // session->lock.
    if (c->window_ui) return true;
    if (!c->session) return false;
    plat_mutex_lock(c->session->lock);
    bool on = c->session->window_ui;
    plat_mutex_unlock(c->session->lock);
    return on;
}

// True the first time in a session (the flag set now); without a session every time.
bool mach_once(ai_call *c, uint8_t ai_session::*flag)
{
    // Without a session there is nowhere to remember the flag, so every such call gets the
    // sentence again.
    if (!c->session) return true;
    plat_mutex_lock(c->session->lock);
    // The flag is read and set under one lock, so two calls of the same session can never both see
    // "first".
    bool first = !(c->session->*flag);
    c->session->*flag = 1;
    plat_mutex_unlock(c->session->lock);
    return first;
}

// Appends a sentence to the notice, with a blank before it unless the notice is empty.
void mach_notice(ai_call *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void mach_notice(ai_call *c, const char *fmt, ...)
{
    size_t used = strlen(c->notice);
    // There must be room for the separating space plus the terminator. When the notice is nearly
    // full the sentence is dropped silently; otherwise vsnprintf cuts it to fit.
    if (used + 2 >= sizeof c->notice) return;
    // The space overwrites the old terminator and a new one is written after it, so the buffer
    // stays a string even if vsnprintf writes nothing.
    if (used) c->notice[used++] = ' ', c->notice[used] = 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->notice + used, sizeof c->notice - used, fmt, ap);
    va_end(ap);
}

bool mach_name_valid(const char *name)
{
    // The names accepted are "window", "sandbox", and "sandbox-" followed by a name name_ok
    // accepts, with the whole name at most 20 bytes. For example, "sandbox-a1" is 10 bytes and
    // passes if name_ok accepts "a1".
    if (!strcmp(name, "window") || !strcmp(name, "sandbox")) return true;
    return !strncmp(name, "sandbox-", 8) && strlen(name) <= 20 && name_ok(name + 8);
}

// Only the wording depends on the window's state; it ends the "no such machine" failure in
// acquire_slot_as.
const char *mach_presence_words(void)
{
    bool open = false, on = false;
    ai_window_presence(mach_window_file(), &open, &on);
    if (open && on) return "their Ferrowvale Studio window is open and its AI switch is on - leave machine out, or name \"window\"";
    if (open)
        return "their Ferrowvale Studio window is open but its AI switch is off - ask the user to switch AI on (the AI "
               "button in the window's toolbar)";
    return "the Ferrowvale Studio window is not open - ask the user to open it and switch AI on";
}

// The busy sentence's tail for an unfinished run on the slot; under the pool's mutex.
bool mach_busy_fail(ai_call *c, const ai_machine *m)
{
    // Null entries and finished runs are skipped. When several unfinished runs use the slot, the
    // last one in pool.runs order is named.
    const ai_run *run = nullptr;
    for (ai_run *r : pool.runs)
        if (r && r->machine == m && !r->done) run = r;
    // Both branches use one format. Here the five tail slots are filled with empty strings, so
    // only "is busy" remains. The result is fail's, which the caller returns.
    if (!run) return fail(c, "the machine '%s' is busy%s%s%s%s%s", m->name, "", "", "", "", "");
    return fail(c, "the machine '%s' is busy%s%s%s%s%s", m->name, " with the run ", run->id, " (started by ", run->client,
                "): call run_status with it (stop: true ends it), or use another machine");
}

void mach_iso(char *buf, size_t size, double utc)
{
    plat_time_iso(buf, size, utc);
}

// Puts a new twin into the slot under the pool's mutex, as put_machines reads it there.
void mach_set_twin(ai_machine *m, ai_twin *t, bool own)
{
    // The twin, channel and start time change under pool.lock because put_machines and
    // machine_block read them under it.
    plat_mutex_lock(pool.lock);
    m->twin = t;
    m->own_channel = own;
    // Clearing the twin (t null) keeps the old start time and status; only a new twin resets them.
    if (t) {
        m->started = plat_utc();
        m->status[0] = 0;
        m->status_time = 0;
    }
    plat_mutex_unlock(pool.lock);
}

// With ui the call attaches through its own channel and own_channel becomes true. Otherwise it
// attaches through the window file and own_channel becomes false. ensure_twin compares own_channel
// with the next call's ui flag to decide whether the attached twin can be reused.
bool mach_attach_window(ai_call *c, ai_machine *m, bool ui)
{
    char err[600] = "";
    if (ui) {
        ai_twin *t = ai_twin_attach_own(c->client, err, sizeof err);
        if (!t) return fail(c, "%s", err);
        mach_set_twin(m, t, true);
        return true;
    }
    ai_twin *t = ai_twin_attach(mach_window_file(), c->client, err, sizeof err);
    // The attach error is followed by a hint. Which hint depends on whether the window is open:
    // open with AI off, or not open at all.
    if (!t) {
        bool open = false, on = false;
        ai_window_presence(mach_window_file(), &open, &on);
        return fail(c, "%s. %s", err,
                    open ? "The user's Ferrowvale Studio window is open but its AI switch is off: ask the user to switch "
                           "AI on (the AI button in the window's toolbar), or work on an invisible practice machine "
                           "(machine \"sandbox\" - the user does not see it)"
                         : "The Ferrowvale Studio window is not open: ask the user to open the window and switch AI on, "
                           "or work on an invisible practice machine (machine \"sandbox\", or leave machine out)");
    }
    mach_set_twin(m, t, false);
    return true;
}

// A background machine's new generation: its number, its audit record, its news and, in the
// twin host, its record. died_at is when this slot's twin was found dead, 0 when it was not.
void mach_new_generation(ai_machine *m, double died_at)
{
    // from starts as the slot's own generation. With a twin host, a stored record can raise it.
    uint32_t from = m->generation;
    char ended[64] = "", reason[400] = "";
    // When this slot saw the death, the end time and the MACH_DIED reason are known here.
    if (died_at > 0) {
        mach_iso(ended, sizeof ended, died_at);
        snprintf(reason, sizeof reason, "%s", MACH_DIED);
    }
    if (pool.host) {
        // gen_update with a null record is used only for its result. That result is read as an
        // object keyed by machine name and is freed below.
        json_node *all = gen_update(m->name, nullptr);
        json_node *rec = all && all->kind == JSON_OBJECT ? json_get(all, m->name) : nullptr;
        double gen = json_num(json_get(rec, "gen"), 0);
        // A stored gen counts only above the slot's own generation and below 4e9, so the cast to
        // uint32_t cannot overflow. For example, slot generation 2 with stored gen 5 gives from 5,
        // and the new generation is 6.
        if (gen > from && gen < 4e9) {
            from = (uint32_t)gen;
            snprintf(ended, sizeof ended, "%s", json_str(json_get(rec, "ended"), ""));
            // When this slot did not see a death, the stored "why" explains the end. Failing that,
            // a sentence naming the stored host process id does.
            if (died_at <= 0) {
                const char *why = json_str(json_get(rec, "why"), "");
                if (*why) snprintf(reason, sizeof reason, "%.300s", why);
                else
                    snprintf(reason, sizeof reason,
                             "the twin host that ran it (process %lu) ended without closing it - it was killed or "
                             "crashed",
                             (unsigned long)json_num(json_get(rec, "host"), 0));
            }
        }
        json_free(all);
    }
    // For example, from 0 gives generation 1 and the "started just now" news; from 3 gives
    // generation 4 and the "NEW one" news.
    uint32_t gen = from + 1;
    char subject[40], started[64];
    snprintf(subject, sizeof subject, "%s#%u", m->name, gen);
    audit_tr(2, 0, "system", "machine.created", subject, nullptr, "New background machine %s (generation %u)", m->name,
             gen);
    // The generation and news are written under pool.lock, as machine_block reads and clears news
    // under it.
    plat_mutex_lock(pool.lock);
    m->generation = gen;
    mach_iso(started, sizeof started, m->started);
    // A nonzero from means an earlier generation existed, either in this slot or in the host's
    // record.
    if (from)
        snprintf(m->news, sizeof m->news,
                 "The practice machine \"%s\" is a NEW one (generation %u, started %s): powered up, not homed, nothing "
                 "on the table - whatever was done on the one before is gone. The one before (generation %u) "
                 "ended%s%s%s%s.",
                 m->name, gen, started, from, *ended ? " at " : "", ended, *reason ? ": " : "", reason);
    else
        snprintf(m->news, sizeof m->news,
                 "The practice machine \"%s\" (the user does not see it) was started just now (%s): powered up, not "
                 "homed, nothing on the table.",
                 m->name, started);
    plat_mutex_unlock(pool.lock);
    // The record written back holds the generation, its start time and this process id. A later
    // process that finds this one gone reads that host field.
    if (pool.host) {
        char rec[200];
        snprintf(rec, sizeof rec, "{\"gen\":%u,\"started\":\"%s\",\"host\":%lu}", gen, started,
                 (unsigned long)plat_pid());
        json_free(gen_update(m->name, rec));
    }
}

}   // namespace

const char *machine_arg(ai_call *c)
{
    // The order of precedence is: override, then the "machine" argument, then "twin", then the
    // call's or session's window UI flag, then the window's presence.
    if (c->machine_override[0]) return c->machine_override;
    const char *named = arg_str(c->args, "machine", nullptr);
    if (named) return named;
    named = arg_str(c->args, "twin", nullptr);
    if (named) return named;
    if (mach_window_ui(c)) return "window";
    bool open = false, on = false;
    ai_window_presence(mach_window_file(), &open, &on);
    // When the window's AI switch is on, the window is chosen even for a call that did not come
    // from it.
    if (on) return "window";
    // With no window open, or a notice that already mentions the switch being off, sandbox is
    // chosen silently. Otherwise the switch-off sentence is added once per session.
    if (!open || strstr(c->notice, "AI switch is off")) return "sandbox";
    if (mach_once(c, &ai_session::told_ai_off))
        mach_notice(c,
                    "The user's window is open, but its AI switch is off: this was done on \"sandbox\", an invisible "
                    "practice machine the user does not see. To work on the machine the user is looking at, ask them "
                    "to switch AI on in the window (its toolbar button \"%s\").",
                    i18n_gettext("ai", "AI: off"));
    return "sandbox";
}

ai_machine *slot_find(const char *name, bool create)
{
    // A null or empty name never matches. That matters because free slots are the ones with empty
    // names.
    if (!name || !*name) return nullptr;
    for (ai_machine &m : pool.machines)
        if (!strcmp(m.name, name)) return &m;
    if (!create) return nullptr;
    // A free slot is one whose name is empty. It is reset whole before reuse, so frame_json is
    // freed first; the assignment would otherwise lose the pointer.
    for (ai_machine &m : pool.machines)
        if (!m.name[0]) {
            free(m.frame_json);   // kept from the slot's last machine
            m = ai_machine{};
            snprintf(m.name, sizeof m.name, "%s", name);
            return &m;
        }
    return nullptr;
}

bool acquire_slot_as(ai_call *c, const char *name, bool hidden)
{
    if (!name) name = "";
    if (hidden) {
        // Hidden names must be "~" followed by a name name_ok accepts. Any other name must pass
        // mach_name_valid.
        if (name[0] != '~' || !name_ok(name + 1)) return fail(c, "a hidden copy's name %s", name);
    } else if (!mach_name_valid(name)) {
        return fail(c,
                    "there is no machine \"%.40s\". The machine the user sees - and means by \"the machine\" - is "
                    "\"window\": %s. The only other machines are invisible practice machines of yours, \"sandbox\" "
                    "(and \"sandbox-<name>\"): the user does not see them - use one only to try something out, and say "
                    "so.",
                    name, mach_presence_words());
    }
    plat_mutex_lock(pool.lock);
    ai_machine *m = slot_find(name, true);
    // Every slot is named, so no new machine fits until one is freed.
    if (!m) {
        plat_mutex_unlock(pool.lock);
        return fail(c, "too many machines at once (%d): use one of them again (machine_status lists them)", AI_MACHINES);
    }
    // A busy slot is waited for at most 30 seconds.
    double give_up = plat_now() + 30;
    // The loop ends when the slot is free, is already marked by this call, the call is cancelled,
    // or time runs out.
    while (m->busy && m->busy != c->call_no && !mach_cancelled(c) && plat_now() < give_up) {
        // Woken as soon as the slot is let go; the short time-out notices a cancel.
        std::atomic<uint32_t> *frees = &pool.frees[m - pool.machines];
        // The counter is read before unlocking. A let-go between the unlock and the wait changes
        // it, so the wait returns at once instead of missing the wake.
        uint32_t seen = frees->load();
        plat_mutex_unlock(pool.lock);
        plat_wait_while(frees, seen, 0.05);
        plat_mutex_lock(pool.lock);
    }
    // A slot this call already marked (as acquire_hidden does) counts as taken, the same as a free
    // one.
    if (!m->busy) m->busy = c->call_no;
    bool taken = m->busy == c->call_no;
    if (taken) {
        c->machine = m;
        c->released = 0;
        snprintf(m->last_client, sizeof m->last_client, "%s", c->client);
        m->last_use = plat_utc();
    } else {
        // This stays under pool.lock because mach_busy_fail walks pool.runs.
        mach_busy_fail(c, m);
    }
    plat_mutex_unlock(pool.lock);
    return taken;
}

bool acquire_hidden(ai_call *c, const char *base, int count)
{
    char name[40];
    // The copies ~base1 to ~basecount are tried in order, and the first that is free or already
    // this call's is taken.
    for (int i = 1; i <= count; i++) {
        snprintf(name, sizeof name, "~%s%d", base ? base : "", i);
        // Marked as the call's at once, so that two calls at the same time never pick the same copy.
        plat_mutex_lock(pool.lock);
        // A base that makes a name name_ok refuses skips to the next number without touching a
        // slot.
        ai_machine *m = name_ok(name + 1) ? slot_find(name, true) : nullptr;
        bool free_one = m && (!m->busy || m->busy == c->call_no);
        if (free_one) m->busy = c->call_no;
        plat_mutex_unlock(pool.lock);
        // The slot already carries this call's number, so acquire_slot_as takes it without
        // waiting.
        if (free_one) return acquire_slot_as(c, name, true);
    }
    // When every copy is busy, or count is below 1, the call waits for the first copy as
    // acquire_slot_as waits, up to 30 seconds.
    snprintf(name, sizeof name, "~%s1", base ? base : "");
    return acquire_slot_as(c, name, true);
}

void release_twin(ai_call *c)
{
    // With keep_twin the slot stays marked after the call. Only the call whose number marks the
    // slot lets it go.
    if (!c || !c->machine || c->keep_twin) return;
    plat_mutex_lock(pool.lock);
    if (c->machine->busy == c->call_no) {
        slot_let_go(c->machine);
        c->released = 1;
    }
    plat_mutex_unlock(pool.lock);
}

void slot_let_go(ai_machine *m)
{
    // Callers hold pool.lock here. The counter's change is what lets a waiter that read the old
    // value return.
    m->busy = 0;
    std::atomic<uint32_t> *frees = &pool.frees[m - pool.machines];
    frees->fetch_add(1);
    plat_wake_one(frees);   // one waiter can take it; the others sleep on
}

bool ensure_twin(ai_call *c, bool may_start)
{
    ai_machine *m = c->machine;
    if (!m) return fail(c, "no machine taken for this call");
    // ui is read once and used both to judge the attached twin and to attach a new one.
    bool window = !strcmp(m->name, "window"), hidden = m->name[0] == '~', ui = mach_window_ui(c);
    double died_at = 0;
    if (m->twin) {
        bool alive = ai_twin_alive(m->twin);
        // A live twin is reused, except on the window slot when it was attached through the other
        // channel than this call's ui flag.
        if (alive && (!window || m->own_channel == ui)) return true;
        // Only a dead background slot that is not hidden ends its generation. The death time then
        // goes into the next generation's news.
        if (!alive && !window && !hidden) {
            died_at = plat_utc();
            gen_ended(m->name, m->generation, MACH_DIED);
        }
        ai_twin *old = m->twin;
        // The twin is cleared from the slot under the lock before it is closed, so put_machines
        // never reads a closed twin.
        mach_set_twin(m, nullptr, false);
        ai_twin_close(old);
        // The design part is forgotten only with a dead twin; a live one dropped for a channel
        // change keeps it.
        if (!alive) m->design_part[0] = 0;
    }
    if (window) return mach_attach_window(c, m, ui);
    // The window is attached whatever may_start says. Background slots without a twin start one
    // only when may_start is set.
    if (!may_start) return fail(c, "no machine '%s' yet", m->name);
    // The drive model is the slot's own, else the pool's, else null.
    const char *drive = m->drive_model[0] ? m->drive_model : pool.drive_model[0] ? pool.drive_model : nullptr;
    char err[600] = "";
    ai_twin *t = ai_twin_start(drive, err, sizeof err);
    if (!t) return fail(c, "%s", err);
    mach_set_twin(m, t, false);
    // Hidden copies get no generation, audit record or news.
    if (!hidden) mach_new_generation(m, died_at);
    return true;
}

void machine_block(ai_call *c, ai_machine *m)
{
    // Hidden copies add no machine block and no notice to the result.
    if (!m || m->name[0] == '~') return;
    bool window = !strcmp(m->name, "window");
    if (!window) {
        bool open = false, on = false;
        ai_window_presence(mach_window_file(), &open, &on);
        // This is added at most once per session, only while the window is open with AI on, and
        // not when this call's notice already carries it.
        if (open && on && !strstr(c->notice, MACH_NOT_WINDOW) && mach_once(c, &ai_session::told_not_window))
            mach_notice(c,
                        "This is \"%s\", an invisible practice machine - %s. The user's Ferrowvale Studio window is "
                        "open with AI access on: the machine the user sees, and means by \"the machine\", is "
                        "\"window\" - leave machine out (or name \"window\") to work on it.",
                        m->name, MACH_NOT_WINDOW);
    }
    snprintf(c->machine_name, sizeof c->machine_name, "%s", m->name);
    jb_buf *b = &c->machine_json;
    // The block is rebuilt on each call, so it describes only the machine used last.
    jb_free(b);
    if (window) {
        jb_puts(b, "{\"name\":\"window\",\"kind\":\"window\",\"visible_to_user\":true,\"note\":\"the machine in the "
                   "user's open window: it runs in real time, and the user allows changes there\"}");
    } else {
        char started[64];
        plat_mutex_lock(pool.lock);
        uint32_t gen = m->generation;
        mach_iso(started, sizeof started, m->started);
        // This wording is shown only when neither the slot nor the pool names a drive model.
        const char *drive = m->drive_model[0] ? m->drive_model : pool.drive_model[0] ? pool.drive_model
                                                                                    : "archive default (L1)";
        jb_puts(b, "{\"name\":");
        jb_str(b, m->name);
        jb_putf(b, ",\"kind\":\"background\",\"visible_to_user\":false,\"generation\":%u,\"started\":", gen);
        jb_str(b, started);
        jb_puts(b, ",\"drive_model\":");
        jb_str(b, drive);
        jb_puts(b, "}");
        plat_mutex_unlock(pool.lock);
    }
    plat_mutex_lock(pool.lock);
    snprintf(m->last_tool, sizeof m->last_tool, "%s", c->tool ? c->tool : "");
    m->last_tool_time = plat_utc();
    // News is passed on once: appended to this call's notice, then cleared under the lock.
    if (m->news[0]) {
        mach_notice(c, "%s", m->news);
        m->news[0] = 0;
    }
    plat_mutex_unlock(pool.lock);
}

bool use_twin(ai_call *c, bool may_start)
{
    const char *name = machine_arg(c);
    // A name counts as hidden only when it comes from the override and starts with "~". A "~" name
    // given in the arguments is checked as an ordinary name and refused.
    bool hidden = name[0] == '~' && !strcmp(name, c->machine_override);
    plat_mutex_lock(pool.lock);
    // held records whether this call already marked the slot, so a failure below lets go only a
    // mark this call made.
    ai_machine *before = slot_find(name, false);
    bool held = before && before->busy == c->call_no;
    plat_mutex_unlock(pool.lock);
    if (!acquire_slot_as(c, name, hidden)) return false;
    if (!ensure_twin(c, may_start)) {
        plat_mutex_lock(pool.lock);   // the mark as it was before the call
        if (!held && c->machine->busy == c->call_no) slot_let_go(c->machine);
        plat_mutex_unlock(pool.lock);
        return false;
    }
    machine_block(c, c->machine);
    return true;
}

bool use_window(ai_call *c, const char *refusal)
{
    // The window is only attached, never started, so ensure_twin gets may_start false.
    if (acquire_slot_as(c, "window", false) && ensure_twin(c, false)) {
        machine_block(c, c->machine);
        return true;
    }
    if (!refusal) return false;
    char why[sizeof c->error];
    // The error is copied because fail writes into c->error, the buffer it would otherwise be
    // reading from.
    memcpy(why, c->error, sizeof why);
    return fail(c, "%s%s%s", refusal, why[0] ? " - " : "", why);
}

void put_machines(jb_buf *b)
{
    bool open = false, on = false;
    ai_window_presence(mach_window_file(), &open, &on);
    jb_putf(b, "{\"window\":{\"open\":%s,\"ai_access\":%s},\"background\":[", open ? "true" : "false",
            on ? "true" : "false");
    int n = 0;
    plat_mutex_lock(pool.lock);
    for (const ai_machine &m : pool.machines) {
        // Only named background slots with a twin are listed; empty, hidden and window slots are
        // skipped.
        if (!m.name[0] || !m.twin || m.name[0] == '~' || !strcmp(m.name, "window")) continue;
        char started[64];
        mach_iso(started, sizeof started, m.started);
        // Every entry but the first is preceded by a comma.
        jb_puts(b, n++ ? ",{\"name\":" : "{\"name\":");
        jb_str(b, m.name);
        jb_putf(b, ",\"generation\":%u,\"started\":", m.generation);
        jb_str(b, started);
        jb_putf(b, ",\"busy\":%s,\"last_client\":", m.busy ? "true" : "false");
        jb_str(b, m.last_client);
        jb_puts(b, "}");
    }
    plat_mutex_unlock(pool.lock);
    jb_puts(b, "]}");
}

void put_machine(jb_buf *b, const mach_t *rec, const char *window_id)
{
    char saved[64] = "";
    jb_puts(b, "{\"id\":");
    jb_str(b, rec->id);
    jb_puts(b, ",\"name\":");
    jb_str(b, rec->name);
    jb_puts(b, ",\"model\":");
    jb_str(b, rec->model);
    jb_puts(b, ",\"created\":");
    jb_str(b, rec->created);
    jb_putf(b, ",\"the_window_s\":%s,\"world_saved\":",
            window_id && !strcmp(rec->id, window_id) ? "true" : "false");
    // When mach_world_saved returns false, world_saved is null.
    if (mach_world_saved(rec->id, saved, sizeof saved)) jb_str(b, saved);
    else jb_puts(b, "null");
    jb_puts(b, "}");
}

void say_started(ai_call *c, const osrc *s)
{
    char *out = c->started_from;
    size_t size = sizeof c->started_from;
    // The order of precedence is: a snapshot, then a fresh blank, then a snapshot error. With none
    // of them the sentence is empty.
    if (s && s->snapshot[0])
        snprintf(out, size, "from the workpiece as it is on %s (%.0f mm3 already cut, %.2f mm deep at most)",
                 s->snapshot_machine, s->removed_mm3, s->deepest_mm);
    else if (s && s->fresh) snprintf(out, size, "from a fresh blank (stock: fresh)");
    else if (s && s->snapshot_error[0])
        snprintf(out, size, "from a fresh blank: the workpiece as it is on %s could not be read (%.140s)",
                 s->snapshot_machine, s->snapshot_error);
    else out[0] = 0;
}

void snap_take(ai_call *c, osrc *s)
{
    // The counter has its own mutex, so two calls at once get different numbers. The process id in
    // the name keeps the names of different processes apart.
    static plat_mutex *counter_lock = plat_mutex_new();
    static unsigned counter;
    const char *dir = plat_private_dir();
    if (!dir) {
        snprintf(s->snapshot_error, sizeof s->snapshot_error, "no private temporary folder");
        return;
    }
    plat_mutex_lock(counter_lock);
    unsigned n = ++counter;
    plat_mutex_unlock(counter_lock);
    char path[sizeof s->snapshot];
    // For example, process 4120 with counter 3 gives a name ending in "-4120-3.bin" in the private
    // folder.
    snprintf(path, sizeof path, "%s/ferrowvale-stock-%lu-%u.bin", dir, (unsigned long)plat_pid(), n);
    // The name is ours before the twin writes it: made new, never through a link.
    if (!plat_create_new(path)) {
        snprintf(s->snapshot_machine, sizeof s->snapshot_machine, "%s", c->machine ? c->machine->name : c->machine_name);
        snprintf(s->snapshot_error, sizeof s->snapshot_error, "the snapshot file could not be made");
        return;
    }
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"stock_save\",\"file\":");
    jb_str(&b, path);
    jb_puts(&b, "}");
    json_node *a = rqj(c, &b, 60);
    // The machine is recorded before the answer is checked, so the error sentence in say_started
    // can name it either way.
    snprintf(s->snapshot_machine, sizeof s->snapshot_machine, "%s", c->machine ? c->machine->name : c->machine_name);
    if (!a) {
        // The twin's error is cut to 170 bytes. The empty file made above is removed, so a failed
        // save leaves nothing behind.
        snprintf(s->snapshot_error, sizeof s->snapshot_error, "%.170s", c->twin_error[0] ? c->twin_error : "no answer");
        plat_remove(path);
        return;
    }
    double removed = json_num(json_get(a, "removed_mm3"), 0);
    // Removal of at most 0.001 mm3 counts as nothing cut. In that case snapshot and snapshot_error
    // both stay empty, and say_started gives no sentence unless the source is fresh.
    if (removed > 0.001) {
        snprintf(s->snapshot, sizeof s->snapshot, "%s", path);
        s->removed_mm3 = removed;
        s->deepest_mm = json_num(json_get(a, "deepest_mm"), 0);
    } else {
        plat_remove(path);   // nothing cut yet: the run starts from a fresh blank
    }
    json_free(a);
}
