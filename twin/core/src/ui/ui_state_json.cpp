// The state message: the JSON form of the twin state record. The browser gets it 30 times a
// second, the lockstep API answers with it, recordings keep it and playback reads it back.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/json.h"
#include "machine/machine.h"
#include "session/world.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/wear.h"
#include "ui/ui_state.h"

namespace {

// A text field, cut at its buffer and never inside a UTF-8 character.
template <size_t N> void str(jb_buf *b, const char (&text)[N]) { jb_strn(b, text, strnlen(text, N)); }

// At most max bytes of text, cut between characters.
void str_cut(jb_buf *b, const char *text, size_t max)
{
    // Counting up to max+1 bytes is enough to tell a text longer than max from one of exactly max
    // bytes, without reading further.
    size_t n = strnlen(text, max + 1);
    if (n > max) {
        // Steps back over continuation bytes (10xxxxxx) so the cut lands on a character's lead
        // byte. Example: "abé!" is a b C3 A9 !, and with max 3 n starts at 3 (A9), steps to 2 (C3)
        // and writes "ab".
        n = max;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    jb_strn(b, text, n);
}

// The key goes out unescaped, so callers pass plain literal keys. The value is cut to max bytes.
void key_str(jb_buf *b, const char *key, const char *text, size_t max)
{
    jb_putf(b, "\"%s\":", key);
    str_cut(b, text, max);
}

// JSON has no NaN or infinity, so such values are written as null. num_or_nan reads them back as
// NaN.
void finite_or_null(jb_buf *b, const char *fmt, double v)
{
    if (std::isfinite(v)) jb_putf(b, fmt, v);
    else jb_puts(b, "null");
}

// The inverse of the check_state mapping in read_job. An unknown code is written "none" and reads
// back as 0.
const char *check_state_name(int code)
{
    switch (code) {
    case 1: return "running";
    case 2: return "done";
    case 3: return "stale";
    default: return "none";
    }
}

// A kind past the table is written as "flat", the same as kind 0.
const char *tool_kind_name(uint32_t kind)
{
    static const char *const names[] = {"flat", "ball", "bull", "v", "drill", "probe", "tslot", "dovetail",
                                        "lollipop", "thread"};
    return kind < sizeof names / sizeof *names ? names[kind] : "flat";
}

// True only when the state text begins with "Hold", modal motion is 140 or 141 and the probe input
// is set. It is written as a bare JSON true/false, and ui_state_from_json does not read it back.
bool probe_hold(const bridge_state_t *s)
{
    return !strncmp(s->state, "Hold", 4) && (s->ctl.modal.motion == 140 || s->ctl.modal.motion == 141) && s->probe;
}

// Opens the object. Every later group appends members that each end in a comma, and tail writes
// the last member without one and leaves the brace open.
void head(jb_buf *b, const bridge_state_t *s)
{
    jb_putf(b, "{\"type\":\"state\",\"t\":%.4f,\"speed\":%.2f,\"factor\":%.2f,\"paused\":%d,\"busiest\":", s->t, s->speed,
            s->factor, s->paused);
    str(b, s->busiest);
    jb_putf(b, ",\"busiest_share\":%.2f,\"lite\":%d,\"to_end\":%d,\"to_end_frac\":%.3f,\"to_end_left_s\":%.0f,", s->busiest_share,
            s->lite, s->to_end, s->to_end_frac, s->to_end_left_s);
    jb_putf(b, "\"params\":{\"used\":%d,\"assumed\":%d,\"literature\":%d,\"measured\":%d,\"set\":%d},\"pos_valid\":%u,\"pos_why\":[",
            s->params.used, s->params.assumed, s->params.literature, s->params.measured, s->params.set, s->pos_valid);
    for (int a = 0; a < 3; a++) {
        if (a) jb_puts(b, ",");
        str(b, s->pos_why[a]);
    }
    jb_puts(b, "],\"state\":");
    str(b, s->state);
    jb_putf(b, ",\"alarm\":%d,", s->alarm);
}

// Written only when s->mcu is set. When this member is absent, the reader leaves the overrides at
// 100. hm, wcs_rot, soft, env_min, env_max and home are written but read_ctl does not restore
// them.
void put_controller(jb_buf *b, const bridge_state_t *s)
{
    const auto &c = s->ctl;
    jb_putf(b, "\"ctl\":{\"ov\":[%d,%d,%d],\"flood\":%d,\"mist\":%d,\"sp\":%d,\"ccw\":%d,\"s\":%.0f,\"wcs\":%d,", c.ov[0], c.ov[1],
            c.ov[2], c.flood, c.mist, c.sp, c.ccw, c.s, c.wcs);
    jb_putf(b, "\"wcs_off\":[%.4f,%.4f,%.4f],\"wcs_rot\":%.3f,\"hm\":%d,\"g92\":[%.4f,%.4f,%.4f],\"tlo\":%.4f,\"tool\":%d,",
            c.wcs_off[0], c.wcs_off[1], c.wcs_off[2], c.wcs_rot, c.hm, c.g92[0], c.g92[1], c.g92[2], c.tlo, c.tool);
    jb_putf(b, "\"pending\":%d,\"soft\":%d,\"env_min\":[%.3f,%.3f,%.3f],\"env_max\":[%.3f,%.3f,%.3f],\"home\":[%.3f,%.3f,%.3f],",
            c.pending, c.soft, c.env_min[0], c.env_min[1], c.env_min[2], c.env_max[0], c.env_max[1], c.env_max[2], c.home[0],
            c.home[1], c.home[2]);
    jb_putf(b, "\"modal\":[%d,%d,%d,%d,%d,%.1f]},", c.modal.motion, c.modal.plane, c.modal.feed_mode, c.modal.incremental,
            c.modal.inch, c.modal.feed);
}

// The error pairs, ended after the last whole pair that keeps the array within 1,031 characters.
void errs(jb_buf *b, const bridge_state_t *s)
{
    // The limit counts from the opening bracket; the +1 in the test below keeps room for the
    // closing one.
    const size_t limit = 1031;
    size_t start = b->len;
    jb_puts(b, "[");
    // Clamped to 0..64, the same count read_job stores at most.
    int n = s->job.n_err < 0 ? 0 : s->job.n_err > 64 ? 64 : s->job.n_err;
    for (int i = 0; i < n; i++) {
        char pair[40];
        int len = snprintf(pair, sizeof pair, "%s[%d,%d]", i ? "," : "", s->job.err_line[i], s->job.err_code[i]);
        // Stops before the first pair that would push the bracketed array past the limit. n_err is
        // written on its own, so the reader still sees the full count when pairs were cut.
        if (b->len - start + (size_t)len + 1 > limit) break;
        jb_puts(b, pair);
    }
    jb_puts(b, "]");
}

// Left out during replay. The member closes with "}}," after the example group, ending both
// example and job.
void job(jb_buf *b, const bridge_state_t *s)
{
    const auto &j = s->job;
    jb_puts(b, "\"job\":{");
    // sizeof - 1 keeps the cut within the bytes before the array's last one.
    key_str(b, "name", j.name, sizeof j.name - 1);
    jb_putf(b, ",\"lines\":%d,\"sent\":%d,\"acked\":%d,\"line\":%d,\"running\":%d,\"mpg\":%d,\"stopping\":%d,\"failed\":%d,"
               "\"end\":%d,\"restart\":%d,",
            j.lines, j.sent, j.acked, j.line, j.running, j.mpg, j.stopping, j.failed, j.end, j.restart);
    key_str(b, "msg", j.msg, sizeof j.msg - 1);
    jb_putf(b, ",\"preview\":%u,\"plan_s\":%.1f,\"feed_mm\":%.1f,\"rapid_mm\":%.1f,\"skipped\":%d,\"issues\":%d,", j.preview,
            j.plan_s, j.feed_mm, j.rapid_mm, j.skipped, j.issues);
    key_str(b, "check", j.check, sizeof j.check - 1);
    jb_putf(b, ",\"check_state\":\"%s\",\"check_progress\":%.3f,\"check_elapsed_s\":%.2f,\"check_version\":%u,\"prog\":%u,"
               "\"exec\":%lu,\"checkrun\":%d,\"n_err\":%d,\"errs\":",
            check_state_name(j.check_state), j.check_progress, j.check_elapsed_s, j.check_version, j.prog,
            (unsigned long)j.exec, j.checkrun, j.n_err);
    errs(b, s);
    jb_putf(b, ",\"tc\":%d,\"tool_auto\":%d,\"tools\":", j.tc, j.tool_auto);
    // The streamer writes the table as a JSON object text; anything else would break the message.
    size_t tl = strnlen(j.tools, sizeof j.tools);
    // Only the outer braces and the absence of bytes below 0x20 are checked. An empty or otherwise
    // shaped table goes out as {}.
    bool plain = tl && j.tools[0] == '{' && j.tools[tl - 1] == '}';
    for (size_t i = 0; plain && i < tl; i++) plain = (unsigned char)j.tools[i] >= 0x20;
    if (plain) jb_put(b, j.tools, tl);
    else jb_puts(b, "{}");
    // The sb array holds four ints, and read_job takes it only when it has at least four. The
    // macro object opened here is closed by the "}" that starts the example group.
    jb_putf(b, ",\"sb\":[%d,%d,%d,%d],\"macro\":{\"running\":%d,\"ref\":%d,\"failed\":%d,", j.sb.on, j.sb.next, j.sb.after,
            j.sb.run_to, j.macro.running, j.macro.ref, j.macro.failed);
    key_str(b, "msg", j.macro.msg, sizeof j.macro.msg - 1);
    jb_putf(b, "},\"example\":{\"busy\":%d,", s->example.busy);
    key_str(b, "msg", s->example.msg, sizeof s->example.msg - 1);
    jb_puts(b, "}},");
}

// The wires that are not sound, within 359 characters, ended after a whole member.
void faults(jb_buf *b, const bridge_state_t *s)
{
    // The limit counts only the member text; the braces around it are written by positions().
    const size_t limit = 359;
    // Each member is built in this scratch buffer first, so it is copied either whole or not at
    // all.
    jb_buf part = {};
    size_t used = 0;
    int n = s->n_wires < 0 ? 0 : s->n_wires > 12 ? 12 : s->n_wires;
    for (int i = 0; i < n; i++) {
        // Wires in mode "ok" are skipped. The reader gives any wire missing from the object "ok",
        // so the omission round-trips.
        if (!strncmp(s->wire_mode[i], "ok", sizeof s->wire_mode[i])) continue;
        part.len = 0;
        if (used) jb_puts(&part, ",");
        str(&part, s->wire_name[i]);
        jb_puts(&part, ":");
        str(&part, s->wire_mode[i]);
        // A null text means the scratch buffer got no storage; the loop ends there as it does at
        // the limit.
        if (!part.text || used + part.len > limit) break;
        jb_put(b, part.text, part.len);
        used += part.len;
    }
    jb_free(&part);
}

void positions(jb_buf *b, const bridge_state_t *s)
{
    jb_putf(b, "\"mains\":%d,\"v24\":%d,\"mcu\":%d,\"pos\":[%.4f,%.4f,%.4f],\"mpos\":[%.4f,%.4f,%.4f],\"wpos\":[%.4f,%.4f,%.4f],",
            s->mains, s->v24, s->mcu, s->pos[0], s->pos[1], s->pos[2], s->mpos[0], s->mpos[1], s->mpos[2], s->wpos[0],
            s->wpos[1], s->wpos[2]);
    // lost is cast to unsigned long long so %llu matches whatever width the record uses.
    jb_putf(b, "\"feed\":%.1f,\"homed\":%u,\"limits\":%u,\"probe\":%d,\"probe_hold\":%s,\"estop\":%d,\"estop_button\":%d,"
               "\"motorfault\":%d,\"door\":%d,\"lost\":[%llu,%llu,%llu],\"setter_pressed\":%d,\"setter_crash\":%d,\"faults\":{",
            s->feed, s->homed, s->limits, s->probe, probe_hold(s) ? "true" : "false", s->estop, s->estop_button, s->motorfault,
            s->door, (unsigned long long)s->lost[0], (unsigned long long)s->lost[1], (unsigned long long)s->lost[2],
            s->setter_pressed, s->setter_crash);
    faults(b, s);
    jb_puts(b, "},");
}

void put_drives(jb_buf *b, const bridge_state_t *s)
{
    const auto &d = s->drives;
    jb_putf(b, "\"drives\":{\"km1\":%d,\"bus\":%d,\"state\":[", d.km1, d.bus);
    for (int a = 0; a < 3; a++) {
        if (a) jb_puts(b, ",");
        str(b, d.state[a]);
    }
    jb_putf(b, "],\"ferr_um\":[%.2f,%.2f,%.2f],\"ferr_max_um\":[%.2f,%.2f,%.2f]},", d.ferr[0] * 1000, d.ferr[1] * 1000,
            d.ferr[2] * 1000, d.ferr_max[0] * 1000, d.ferr_max[1] * 1000, d.ferr_max[2] * 1000);
}

// talks is written but read_groups does not restore it.
void spindle(jb_buf *b, const bridge_state_t *s)
{
    const auto &v = s->spindle;
    jb_puts(b, "\"spindle\":{");
    key_str(b, "vfd", v.vfd, sizeof v.vfd - 1);
    jb_putf(b, ",\"mains\":%d,\"run\":%d,", v.mains, v.run);
    key_str(b, "fault", v.fault, sizeof v.fault - 1);
    jb_putf(b, ",\"f\":%.2f,\"rpm\":%.0f,\"amps\":%.2f,\"load\":%.1f,\"pump\":%d,\"dry_s\":%.1f,\"cmd\":%.0f,\"talks\":%d},", v.f,
            v.rpm, v.amps, v.load, v.pump, v.dry_s, v.cmd, v.talks);
}

// Written only while the cut group is active. Its presence alone sets cut.active again on reading.
void cut(jb_buf *b, const bridge_state_t *s)
{
    const auto &c = s->cut;
    jb_puts(b, "\"cut\":{");
    key_str(b, "tool", c.tool, sizeof c.tool - 1);
    jb_putf(b, ",\"cutting\":%d,\"removed\":%.3f,\"mrr\":%.2f,\"ap\":%.3f,\"ae\":%.3f,\"phi\":[%.1f,%.1f],", c.cutting, c.removed,
            c.mrr, c.ap, c.ae, c.phi[0], c.phi[1]);
    key_str(b, "mill", c.mill, sizeof c.mill - 1);
    jb_putf(b, ",\"fz\":%.4f,\"force\":%.1f,\"torque\":%.4f,\"power\":%.1f,\"rapid\":%u,\"stopped\":%u,\"margin\":", c.fz,
            c.force, c.torque, c.power, c.rapid, c.stopped);
    // margin, alim and best_s may be non-finite and go out as null; read_groups turns null back
    // into NaN.
    finite_or_null(b, "%.3f", c.margin);
    jb_puts(b, ",\"alim\":");
    finite_or_null(b, "%.3f", c.alim);
    jb_puts(b, ",\"best_s\":");
    finite_or_null(b, "%.0f", c.best_s);
    // harm has exactly eight entries. res is [k, f, mode_f], which the reader takes only when all
    // three are present.
    jb_putf(b, ",\"vc\":%.1f,\"ktc\":%.1f,\"tpf\":%.1f,\"harm\":[%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f],\"res\":[%d,%.0f,%.0f]},",
            c.vc, c.ktc, c.tpf, c.harm[0], c.harm[1], c.harm[2], c.harm[3], c.harm[4], c.harm[5], c.harm[6], c.harm[7], c.res.k,
            c.res.f, c.res.mode_f);
}

// The set-up's own member, its refusal flag, the tool, its wear and the world's restore.
void setup_and_tool(jb_buf *b, const bridge_state_t *s)
{
    // A static buffer reused on every call, so this function is not meant for concurrent callers.
    // A result of 0, a negative one or one that fills the buffer leaves the set-up member out
    // entirely.
    static char setup_text[8192];
    int n = setup_state_json(setup_text, sizeof setup_text);
    bool have_setup = n > 0 && (size_t)n < sizeof setup_text;
    if (have_setup) {
        // The set-up text is an object whose final brace is peeled off so refused_last can be
        // placed inside it. Any other ending is copied as is, without the flag.
        if (setup_text[n - 1] == '}') {
            jb_put(b, setup_text, (size_t)n - 1);
            jb_putf(b, ",\"refused_last\":%s}", s->setup.refused ? "true" : "false");
        } else {
            jb_put(b, setup_text, (size_t)n);
        }
        // The trailing comma is added only when the set-up member was written.
        jb_puts(b, ",");
    }
    // The archive's tool part reaches from the tip to the collet: the spindle's gauge length. A
    // twin without an archive assumes the KR-5's 15.5 mm.
    double gauge = plant_cfg.n_spindle_base > 0 ? plant_cfg.spindle_parts[0].h1 : 15.5;
    // Example for the stickout below: tool_offset 30 with the default gauge 15.5 gives
    // tool_stickout 45.5.
    jb_puts(b, "\"tool_spec\":");
    str(b, s->tool_spec);
    jb_putf(b, ",\"tool_offset\":%.3f,\"tool_stickout\":%.3f,\"tool_geom\":{\"k\":\"%s\",", s->tool_offset,
            s->tool_offset + gauge, tool_kind_name(stock_tool.kind));
    jb_putf(b, "\"d\":%.4f,\"rc\":%.4f,\"a\":%.3f,\"hh\":%.4f,\"nd\":%.4f,\"sd\":%.4f,\"re\":%.4f,\"n\":%d},", stock_tool.diameter,
            stock_tool.corner, stock_tool.angle, stock_tool.head_t, stock_tool.neck, stock_tool.shank, stock_tool.reach,
            stock_tool.flutes);
    // A negative current index, or no entry from wear_get, leaves tool_wear out.
    int cur = wear_current();
    if (const wear_tool_t *w = cur >= 0 ? wear_get(cur) : nullptr) {
        // A zero basis means only contact time and cut length are known, so the derived fields go
        // out as null. 'v' is written "vb" and any other nonzero basis "length".
        if (w->basis)
            jb_putf(b, "\"tool_wear\":{\"contact_s\":%.2f,\"cut_m\":%.2f,\"u\":%.5f,\"vb_mm\":%.4f,\"edge_um\":%.2f,\"over\":%d,"
                       "\"basis\":\"%s\"},",
                    w->contact_s, w->cut_m, w->u, wear_vb_mm(w), wear_edge_um(w), w->u > 1, w->basis == 'v' ? "vb" : "length");
        else
            jb_putf(b, "\"tool_wear\":{\"contact_s\":%.2f,\"cut_m\":%.2f,\"u\":null,\"vb_mm\":null,\"edge_um\":null,\"over\":0,"
                       "\"basis\":null},",
                    w->contact_s, w->cut_m);
    }
    // Only present after a saved world was loaded. The save time is cut at 63 bytes.
    if (world_loaded()) {
        jb_puts(b, "\"world\":{\"resumed\":1,\"saved_at\":");
        str_cut(b, world_saved_at(), 63);
        jb_putf(b, ",\"off_s\":%.0f},", world_off_s());
    }
}

// Lag is held in seconds and written in milliseconds. ui_state_from_json restores none of shadow,
// guard or predict.
void shadow(jb_buf *b, const bridge_state_t *s)
{
    const auto &h = s->shadow;
    const auto &g = s->guard;
    const auto &p = s->predict;
    jb_puts(b, "\"shadow\":{\"host\":");
    str(b, h.host);
    jb_putf(b, ",\"link\":%d,\"state\":", h.link);
    str(b, h.state);
    jb_putf(b, ",\"mpos\":[%.4f,%.4f,%.4f],\"age\":%.2f,\"dev\":%.4f,\"dev_max\":%.4f,\"lag_ms\":%.1f,\"lines\":%u,\"mismatch\":%u,",
            h.mpos[0], h.mpos[1], h.mpos[2], h.age, h.dev, h.dev_max, h.lag * 1000, h.lines, h.mismatch);
    key_str(b, "note", h.note, sizeof h.note - 1);
    jb_puts(b, ",");
    key_str(b, "settings", h.settings, sizeof h.settings - 1);
    jb_putf(b, ",\"settings_diff\":%d,", h.settings_diff);
    key_str(b, "ident", h.ident, sizeof h.ident - 1);
    jb_putf(b, ",\"ident_diff\":%d,\"run\":[%.3f,%.3f,%.3f],\"guard\":{\"on\":%d,\"held\":%d,\"held_lines\":%u,\"checked\":%u,"
               "\"stops\":%u,",
            h.ident_diff, h.run[0], h.run[1], h.run[2], g.on, g.held, g.held_lines, g.checked, g.stops);
    key_str(b, "msg", g.msg, sizeof g.msg - 1);
    jb_puts(b, "},\"predict\":{\"state\":");
    // Six predict states; any code outside 0..5 is written "?".
    static const char *const names[] = {"off", "idle", "preparing", "running", "done", "failed"};
    jb_str(b, p.state >= 0 && p.state < 6 ? names[p.state] : "?");
    jb_putf(b, ",\"s\":%.3f,\"progress\":%.3f,\"real\":%.3f,", p.s, p.progress, p.real);
    key_str(b, "msg", p.msg, sizeof p.msg - 1);
    jb_puts(b, "}},");
}

// Always written. When the home is not known, all four members are null so the browser can clear
// them.
void put_homing(jb_buf *b, const bridge_state_t *s)
{
    if (!s->home_known) {
        jb_puts(b, "\"home_shift\":null,\"home_shift_from\":null,\"home_mpos\":null,\"home_env\":null,");
        return;
    }
    jb_putf(b, "\"home_shift\":[%.4f,%.4f,%.4f],\"home_shift_from\":[", s->home_shift[0], s->home_shift[1], s->home_shift[2]);
    for (int a = 0; a < 3; a++) {
        if (a) jb_puts(b, ",");
        str(b, s->home_shift_from[a]);
    }
    const auto &e = s->home_env;
    jb_putf(b, "],\"home_mpos\":[%.4f,%.4f,%.4f],\"home_env\":{\"min\":[%.4f,%.4f,%.4f],\"max\":[%.4f,%.4f,%.4f]},",
            s->home_mpos[0], s->home_mpos[1], s->home_mpos[2], e.min[0], e.min[1], e.min[2], e.max[0], e.max[1], e.max[2]);
}

// The last member: no trailing comma and no closing brace, leaving the object open for the
// caller's own members. The machine name is cut at 31 bytes.
void tail(jb_buf *b, const bridge_state_t *s)
{
    jb_putf(b, "\"collisions\":%u,\"collision\":", s->collisions);
    str(b, s->collision);
    jb_putf(b, ",\"near\":[%u,%.3f,", s->near.count, s->near.gap);
    str(b, s->near.parts);
    jb_putf(b, "],\"underruns\":%llu,\"machine\":", (unsigned long long)s->underruns);
    str_cut(b, plant_cfg.name, 31);
}

}  // namespace

// Group order is fixed, and each optional group is written only under the flag its reader checks.
// setup_and_tool reads the live set-up, tool, wear and world rather than the record, and both it
// and job are skipped during replay.
void ui_state_json_put(const bridge_state_t *s, jb_buf *out)
{
    bool played = s->play.replay;
    head(out, s);
    if (s->mcu) put_controller(out, s);
    if (!played) job(out, s);
    positions(out, s);
    if (s->drives.present) put_drives(out, s);
    if (s->spindle.present) spindle(out, s);
    if (s->cut.active) cut(out, s);
    if (!played) setup_and_tool(out, s);
    // Geometry error is written times 1000 and read back times 1e-3.
    if (s->geom.on) jb_putf(out, "\"geom\":[%.2f,%.2f,%.2f],", s->geom.err[0] * 1000, s->geom.err[1] * 1000, s->geom.err[2] * 1000);
    if (s->tp.present)
        jb_putf(out, "\"tp\":{\"model\":\"%s\",\"on\":%d,\"open\":%d,\"defl\":%.4f,\"p\":%.4f},", s->tp.typical ? "typical" : "ideal",
                s->tp.on, s->tp.open, s->tp.defl, s->tp.p);
    if (s->ai.port) jb_putf(out, "\"ai\":{\"port\":%d,\"clients\":%d},", s->ai.port, s->ai.clients);
    if (s->shadow.on) shadow(out, s);
    put_homing(out, s);
    tail(out, s);
}

// Builds the whole text and then copies as much as fits, returning the full length either way.
// Example: size 100 and a 250-byte text copy at most 99 bytes (fewer if byte 99 is a continuation
// byte) and return 250. Size 0 writes nothing.
int ui_state_json_open(const bridge_state_t *s, char *buf, size_t size)
{
    jb_buf b = {};
    ui_state_json_put(s, &b);
    // No text means nothing was stored, so the length reported is 0.
    size_t n = b.text ? b.len : 0;
    if (size) {
        // Keeps one byte for the terminator when the text does not fit.
        size_t k = n < size ? n : size - 1;
        // never end inside a UTF-8 character
        if (k < n)
            while (k > 0 && ((unsigned char)b.text[k] & 0xC0) == 0x80) k--;
        if (k) memcpy(buf, b.text, k);
        // With a nonzero size the buffer is always terminated, even when k is 0.
        buf[k] = 0;
    }
    jb_free(&b);
    return (int)n;
}

namespace {

// Reads a member as a number, with def as the fallback handed to json_num.
double read_num(json_node *o, const char *key, double def = 0) { return json_num(json_get(o, key), def); }

// A number that may be written null: NaN then, 0 when missing.
double num_or_nan(json_node *o, const char *key)
{
    json_node *n = json_get(o, key);
    if (!n) return 0;
    if (n->kind == JSON_NULL) return NAN;
    return json_num(n, 0);
}

// Copies at most N-1 bytes. When the copy stops at the limit, a continuation byte just after it
// means a character was split. Example: N 8 and "abcdefé" (é two bytes) stop at 7 on the second
// byte, step back to 6 and keep "abcdef".
template <size_t N> void text(json_node *o, const char *key, char (&out)[N])
{
    const char *t = json_str(json_get(o, key), "");
    size_t n = strnlen(t, N - 1);
    while (n > 0 && n == N - 1 && ((unsigned char)t[n] & 0xC0) == 0x80) n--;
    memcpy(out, t, n);
    out[n] = 0;
}

// Reads n array elements times scale; a missing element gives 0.
template <class T> void nums(json_node *o, const char *key, T *out, int n, double scale = 1)
{
    json_node *a = json_get(o, key);
    for (int i = 0; i < n; i++) out[i] = (T)(json_num(json_at(a, (size_t)i), 0) * scale);
}

void read_ctl(json_node *c, bridge_state_t *s)
{
    json_node *ov = json_get(c, "ov");
    // Each missing override element defaults to 100 rather than 0.
    for (int i = 0; i < 3; i++) s->ctl.ov[i] = (int32_t)json_num(json_at(ov, (size_t)i), 100);
    s->ctl.flood = (uint8_t)read_num(c, "flood");
    s->ctl.mist = (uint8_t)read_num(c, "mist");
    s->ctl.sp = (uint8_t)read_num(c, "sp");
    s->ctl.ccw = (uint8_t)read_num(c, "ccw");
    s->ctl.s = read_num(c, "s");
    s->ctl.wcs = (int32_t)read_num(c, "wcs");
    nums(c, "wcs_off", s->ctl.wcs_off, 3);
    nums(c, "g92", s->ctl.g92, 3);
    s->ctl.tlo = read_num(c, "tlo");
    s->ctl.tool = (int32_t)read_num(c, "tool");
    s->ctl.pending = (int32_t)read_num(c, "pending");
    json_node *m = json_get(c, "modal");
    // The modal vector is positional. plane and feed_mode have their own defaults when missing;
    // the others fall back to 0.
    s->ctl.modal.motion = (int32_t)json_num(json_at(m, 0), 0);
    s->ctl.modal.plane = (int32_t)json_num(json_at(m, 1), 17);
    s->ctl.modal.feed_mode = (int32_t)json_num(json_at(m, 2), 94);
    s->ctl.modal.incremental = (uint8_t)json_num(json_at(m, 3), 0);
    s->ctl.modal.inch = (uint8_t)json_num(json_at(m, 4), 0);
    s->ctl.modal.feed = json_num(json_at(m, 5), 0);
}

// Fields the writer does not send back in this form (mpg, preview, plan_s, feed_mm, rapid_mm,
// skipped, tc, tool_auto, tools, the example group) stay as zeroed by ui_state_from_json.
void read_job(json_node *j, bridge_state_t *s)
{
    auto &o = s->job;
    text(j, "name", o.name);
    text(j, "msg", o.msg);
    text(j, "check", o.check);
    o.lines = (int32_t)read_num(j, "lines");
    o.sent = (int32_t)read_num(j, "sent");
    o.acked = (int32_t)read_num(j, "acked");
    o.line = (int32_t)read_num(j, "line");
    o.running = (uint8_t)read_num(j, "running");
    o.stopping = (uint8_t)read_num(j, "stopping");
    o.failed = (uint8_t)read_num(j, "failed");
    o.end = (int32_t)read_num(j, "end");
    o.restart = (int32_t)read_num(j, "restart");
    o.issues = (int32_t)read_num(j, "issues");
    const char *cs = json_str(json_get(j, "check_state"), "");
    // The inverse of check_state_name; any other text reads as 0.
    o.check_state = !strcmp(cs, "stale") ? 3 : !strcmp(cs, "done") ? 2 : !strcmp(cs, "running") ? 1 : 0;
    o.check_progress = read_num(j, "check_progress");
    o.check_elapsed_s = read_num(j, "check_elapsed_s");
    o.check_version = (uint32_t)read_num(j, "check_version");
    o.prog = (uint32_t)read_num(j, "prog");
    o.exec = (uint32_t)read_num(j, "exec");
    o.checkrun = (uint8_t)read_num(j, "checkrun");
    json_node *sb = json_get(j, "sb");
    // The step block is taken only as an array of at least four; otherwise it stays zero.
    if (sb && sb->kind == JSON_ARRAY && sb->count >= 4) {
        o.sb.on = (uint8_t)json_num(json_at(sb, 0), 0);
        o.sb.next = (int32_t)json_num(json_at(sb, 1), 0);
        o.sb.after = (int32_t)json_num(json_at(sb, 2), 0);
        o.sb.run_to = (int32_t)json_num(json_at(sb, 3), 0);
    }
    // n_err is read on its own, so it can exceed the pairs stored when the writer cut the array.
    o.n_err = (int32_t)read_num(j, "n_err");
    json_node *e = json_get(j, "errs");
    size_t n = e && e->kind == JSON_ARRAY ? e->count : 0;
    // At most 64 pairs are stored; an element that is not a pair gives zeros.
    for (size_t i = 0; i < n && i < 64; i++) {
        o.err_line[i] = (int32_t)json_num(json_at(json_at(e, i), 0), 0);
        o.err_code[i] = (int32_t)json_num(json_at(json_at(e, i), 1), 0);
    }
    json_node *m = json_get(j, "macro");
    o.macro.running = (uint8_t)read_num(m, "running");
    o.macro.ref = (uint8_t)read_num(m, "ref");
    o.macro.failed = (uint8_t)read_num(m, "failed");
    text(m, "msg", o.macro.msg);
}

// Each presence flag is set only when its member exists, the same flags ui_state_json_put tests.
// Writing a read-back record therefore yields the same groups.
void read_groups(json_node *r, bridge_state_t *s)
{
    if (json_node *d = json_get(r, "drives")) {
        s->drives.present = 1;
        s->drives.km1 = (uint8_t)read_num(d, "km1");
        s->drives.bus = (uint8_t)read_num(d, "bus");
        json_node *st = json_get(d, "state");
        for (int a = 0; a < 3; a++) {
            const char *t = json_str(json_at(st, (size_t)a), "");
            snprintf(s->drives.state[a], sizeof s->drives.state[a], "%s", t);
        }
        nums(d, "ferr_um", s->drives.ferr, 3, 1e-3);
        nums(d, "ferr_max_um", s->drives.ferr_max, 3, 1e-3);
    }
    if (json_node *v = json_get(r, "spindle")) {
        auto &o = s->spindle;
        o.present = 1;
        text(v, "vfd", o.vfd);
        text(v, "fault", o.fault);
        o.mains = (uint8_t)read_num(v, "mains");
        o.run = (uint8_t)read_num(v, "run");
        o.pump = (uint8_t)read_num(v, "pump");
        o.f = read_num(v, "f");
        o.rpm = read_num(v, "rpm");
        o.amps = read_num(v, "amps");
        o.load = read_num(v, "load");
        o.dry_s = read_num(v, "dry_s");
        o.cmd = read_num(v, "cmd");
    }
    if (json_node *g = json_get(r, "geom")) {
        s->geom.on = 1;
        // geom is an array under the root, so it is read from r; g only serves to test presence.
        nums(r, "geom", s->geom.err, 3, 1e-3);
        (void)g;
    }
    if (json_node *t = json_get(r, "tp")) {
        s->tp.present = 1;
        // Any model text other than "typical", including none, reads as the ideal model.
        s->tp.typical = !strcmp(json_str(json_get(t, "model"), ""), "typical");
        s->tp.on = (uint8_t)read_num(t, "on");
        s->tp.open = (uint8_t)read_num(t, "open");
        s->tp.defl = read_num(t, "defl");
        s->tp.p = read_num(t, "p");
    }
    if (json_node *c = json_get(r, "cut")) {
        auto &o = s->cut;
        o.active = 1;
        text(c, "tool", o.tool);
        text(c, "mill", o.mill);
        o.cutting = (uint8_t)read_num(c, "cutting");
        o.removed = read_num(c, "removed");
        o.mrr = read_num(c, "mrr");
        o.ap = read_num(c, "ap");
        o.ae = read_num(c, "ae");
        o.fz = read_num(c, "fz");
        o.force = read_num(c, "force");
        o.torque = read_num(c, "torque");
        o.power = read_num(c, "power");
        o.margin = num_or_nan(c, "margin");
        o.alim = num_or_nan(c, "alim");
        o.best_s = num_or_nan(c, "best_s");
        o.vc = read_num(c, "vc");
        o.ktc = read_num(c, "ktc");
        o.tpf = read_num(c, "tpf");
        json_node *h = json_get(c, "harm");
        size_t n = h && h->kind == JSON_ARRAY ? h->count : 0;
        // Up to eight harmonics; a shorter array leaves the rest zero.
        for (size_t i = 0; i < n && i < 8; i++) o.harm[i] = json_num(json_at(h, i), 0);
        json_node *res = json_get(c, "res");
        if (res && res->kind == JSON_ARRAY && res->count >= 3) {
            o.res.k = (int32_t)json_num(json_at(res, 0), 0);
            o.res.f = json_num(json_at(res, 1), 0);
            o.res.mode_f = json_num(json_at(res, 2), 0);
        }
        o.rapid = (uint32_t)read_num(c, "rapid");
        o.stopped = (uint32_t)read_num(c, "stopped");
    }
}

}  // namespace

// Parses before touching the record, so on a parse failure the record stays as the caller had it.
// A null text is parsed as empty.
bool ui_state_from_json(const char *json, bridge_state_t *s)
{
    char err[160];
    json_node *r = json_parse(json ? json : "", err, sizeof err);
    if (!r) return false;
    // Zeroing first makes every group and flag absent from the message read as off or zero.
    memset(s, 0, sizeof *s);
    s->t = read_num(r, "t");
    s->speed = read_num(r, "speed");
    s->factor = read_num(r, "factor");
    s->paused = (uint8_t)read_num(r, "paused");
    text(r, "busiest", s->busiest);
    s->busiest_share = read_num(r, "busiest_share");
    s->lite = (uint8_t)read_num(r, "lite");
    s->to_end = (uint8_t)read_num(r, "to_end");
    s->to_end_frac = read_num(r, "to_end_frac");
    s->to_end_left_s = read_num(r, "to_end_left_s");
    json_node *p = json_get(r, "params");
    s->params.used = (int32_t)read_num(p, "used");
    s->params.assumed = (int32_t)read_num(p, "assumed");
    s->params.literature = (int32_t)read_num(p, "literature");
    s->params.measured = (int32_t)read_num(p, "measured");
    s->params.set = (int32_t)read_num(p, "set");
    s->pos_valid = (uint32_t)read_num(r, "pos_valid");
    json_node *why = json_get(r, "pos_why");
    for (int a = 0; a < 3; a++) snprintf(s->pos_why[a], sizeof s->pos_why[a], "%s", json_str(json_at(why, (size_t)a), ""));
    text(r, "state", s->state);
    s->alarm = (int32_t)read_num(r, "alarm");
    // Overrides start at 100 so a message without a ctl member shows full overrides, not zero.
    for (int i = 0; i < 3; i++) s->ctl.ov[i] = 100;
    if (json_node *c = json_get(r, "ctl")) read_ctl(c, s);
    if (json_node *j = json_get(r, "job")) read_job(j, s);
    s->mains = (uint8_t)read_num(r, "mains");
    s->v24 = (uint8_t)read_num(r, "v24");
    s->mcu = (uint8_t)read_num(r, "mcu");
    nums(r, "pos", s->pos, 3);
    nums(r, "mpos", s->mpos, 3);
    nums(r, "wpos", s->wpos, 3);
    s->feed = read_num(r, "feed");
    s->homed = (uint32_t)read_num(r, "homed");
    s->limits = (uint32_t)read_num(r, "limits");
    s->probe = (uint8_t)read_num(r, "probe");
    s->estop = (uint8_t)read_num(r, "estop");
    s->estop_button = (uint8_t)read_num(r, "estop_button");
    s->motorfault = (uint8_t)read_num(r, "motorfault");
    s->door = (uint8_t)read_num(r, "door");
    nums(r, "lost", s->lost, 3);
    s->setter_pressed = (uint8_t)read_num(r, "setter_pressed");
    s->setter_crash = (uint8_t)read_num(r, "setter_crash");
    // The wires are the live plant's; their modes come from the message.
    json_node *f = json_get(r, "faults");
    // Wire names and their count come from the live plant, capped at 12. Each mode is looked up by
    // name in the faults object and defaults to "ok", which is exactly what faults() omits.
    s->max_inputs = plant_cfg.separate_inputs;
    s->n_wires = plant_n_wires < 12 ? plant_n_wires : 12;
    for (int i = 0; i < s->n_wires; i++) {
        snprintf(s->wire_name[i], sizeof s->wire_name[i], "%s", wire_names[i]);
        snprintf(s->wire_mode[i], sizeof s->wire_mode[i], "%s", json_str(json_get(f, wire_names[i]), "ok"));
    }
    read_groups(r, s);
    s->collisions = (uint32_t)read_num(r, "collisions");
    text(r, "collision", s->collision);
    json_node *near = json_get(r, "near");
    // near is taken only as an array of at least three: count, gap, parts.
    if (near && near->kind == JSON_ARRAY && near->count >= 3) {
        s->near.count = (uint32_t)json_num(json_at(near, 0), 0);
        s->near.gap = json_num(json_at(near, 1), 0);
        snprintf(s->near.parts, sizeof s->near.parts, "%s", json_str(json_at(near, 2), ""));
    }
    s->underruns = (uint64_t)read_num(r, "underruns");
    // Every string has been copied into the record by now, so the tree can go.
    json_free(r);
    return true;
}
