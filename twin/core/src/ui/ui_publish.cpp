// Publishing. Samples are thinned by travel (1 µm, up to 20 µm in light mode), rows by change
// and by time (every 10 ms at most, every 0.5 s at least). A sample or row whose chatter check
// has not answered waits in the hold queue, so that output keeps its order, at most 2 s of wall
// time; a row that went out without its margin is patched when the answer comes.
#include "ui/ui_publish.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/i18n_tools.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/drive.h"
#include "machine/hy.h"
#include "machine/plant.h"
#include "prog/txt.h"
#include "session/job.h"
#include "session/rt.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/api.h"
#include "ui/bridge.h"
#include "ui/mtc.h"
#include "ui/shadow.h"
#include "ui/ui_binary.h"
#include "ui/ui_msg.h"
#include "ui/ui_output.h"
#include "ui/ui_preview.h"
#include "ui/ui_state.h"
#include "ui/ws.h"

namespace {

// qty, when not negative, selects the unit symbol and quantity name in place of unit. threshold is
// the smallest change row_changed counts for that column.
struct column_t {
    const char *key, *name, *unit;
    int qty;
    double threshold;
};

// The curve table; names are translated with the context "curve".
const column_t COLS[15] = {
    {"t", "Time", "s", -1, 0},
    {"feed", "Feed (controller)", "mm/min", 2, 0.5},
    {"speed", "Actual speed", "mm/min", 2, 0.5},
    {"rpm", "Spindle speed", "rpm", 3, 1.0},
    {"load", "Spindle load", "%", -1, 0.05},
    {"force", "Cutting force", "N", 6, 0.05},
    {"torque", "Cutting torque", "N·m", 7, 0.0001},
    {"power", "Cutting power", "W", 8, 0.05},
    {"chip", "Chip thickness", "µm", 1, 0.05},
    {"margin", "Chatter margin", "", -1, 0.001},
    {"ferr", "Following error", "µm", 1, 0.05},
    {"err_x", "X error", "µm", 1, 0.05},
    {"err_y", "Y error", "µm", 1, 0.05},
    {"err_z", "Z error", "µm", 1, 0.05},
    {"tuse", "Torque in use", "%", -1, 0.05},
};

// The names for the translation template; the table above is what the code reads.
[[maybe_unused]] void curve_names(void)
{
    (void)i18n_gettext("curve", "Time");
    (void)i18n_gettext("curve", "Feed (controller)");
    (void)i18n_gettext("curve", "Actual speed");
    (void)i18n_gettext("curve", "Spindle speed");
    (void)i18n_gettext("curve", "Spindle load");
    (void)i18n_gettext("curve", "Cutting force");
    (void)i18n_gettext("curve", "Cutting torque");
    (void)i18n_gettext("curve", "Cutting power");
    (void)i18n_gettext("curve", "Chip thickness");
    (void)i18n_gettext("curve", "Chatter margin");
    (void)i18n_gettext("curve", "Following error");
    (void)i18n_gettext("curve", "X error");
    (void)i18n_gettext("curve", "Y error");
    (void)i18n_gettext("curve", "Z error");
    (void)i18n_gettext("curve", "Torque in use");
}

// Holds either a sample or a row. A sample occupies the first 9 doubles, copied from its t
// onwards, and its margin sits at slot 7; a row uses all 15, with the margin at slot 9. id is the
// pending chatter check, and a value of 0 or less means none.
struct held_t {
    double v[15];
    int64_t id;
    int kind;     // 0 sample, 1 row
    double wall;
};

// A row that went out with a NaN margin, waiting for its patch. It is dropped after 120 s of wall
// time.
struct late_t {
    int64_t id;
    double t, wall;
};

// Once this many rows wait, further unanswered rows go out unpatched for good.
constexpr int LATE_MAX = 4096;
// 3 × 1048576 bytes, the size of each workpiece encoding buffer.
constexpr size_t STOCK_MAX = 3145728;

struct {
    jb_buf path, curve, patch;
    path_sample_t last_sent, prev;
    bool have_sent, prev_unsent;
    curve_row_t last_row;
    bool have_row;
    double row_t, row_pos[3];     // the last row built, sent or dropped
    bool have_row_pos;
    // Rows are taken no sooner than this virtual time; see take_row.
    double next_row;
    held_t *held;
    int n_held, cap_held;
    late_t late[LATE_MAX];
    int n_late;
    double speed;
    // what was sent last
    int32_t job_version = -1, setup_version = -1, lang = -1, loc = -1, bridge_job = -1;
    uint32_t bridge_prof;
    bool prof_sent;
    double prof_wall;
    uint64_t accepted;
    int stock_count;
    bool stock_all;
    // The count of version-2 binary clients at the last stock message. A rise forces a full
    // workpiece for the newcomer.
    int binary2_seen;
    char *stock_json;
    uint8_t *stock_bin;
    // the window's workpiece views
    int view_count;
    int32_t view_setup = -1, view_request = -1;
    bool view_stored;
    uint32_t view_version;
    float *view_top, *view_bot;
    int64_t view_cap;
    // Test hooks; when null, the platform clock and the stock's chatter answers are used.
    double (*wall)(void);
    int (*answer)(int64_t, double *);
    int64_t (*check)(void);
} P;

double wall_now(void) { return P.wall ? P.wall() : plat_now(); }

// With no pending check (id ≤ 0), the item counts as answered with a NaN margin.
bool answered(int64_t id, double *margin)
{
    *margin = NAN;
    if (id <= 0) return true;
    if (P.answer) return P.answer(id, margin) == 1;
    return stock_chatter_in(id, margin) == 1;
}

// JSON has no NaN or infinity, so such values are written as null.
void pub_num(jb_buf *b, const char *fmt, double v)
{
    if (std::isfinite(v)) jb_putf(b, fmt, v);
    else jb_puts(b, "null");
}

// Binary clients get the binary form. The JSON text is built only when some client is not binary.
void sample_add(const path_sample_t *s)
{
    int clients = ws_clients(), binary = ws_binary_clients();
    if (binary) ui_binary_sample(s);
    if (clients > binary) {
        jb_buf &b = P.path;
        if (b.len) jb_puts(&b, ",");
        jb_putf(&b, "[%.6f,%.4f,%.4f,%.4f,", s->t, s->x, s->y, s->z);
        pub_num(&b, "%.0f", s->feed);
        jb_puts(&b, ",");
        pub_num(&b, "%.1f", s->force);
        jb_puts(&b, ",");
        pub_num(&b, "%.1f", s->chip);
        jb_puts(&b, ",");
        pub_num(&b, "%.3f", s->margin);
        jb_putf(&b, ",%lu]", (unsigned long)s->tag);
    }
    if (bridge_attached()) bridge_sample(s);
    if (api_wants_data()) api_sample(s);
}

// One format per column, in the order of COLS.
void curve_out(const curve_row_t *r)
{
    static const char *const fmt[15] = {"%.3f", "%.0f", "%.0f", "%.0f", "%.1f", "%.1f", "%.4f", "%.1f",
                                        "%.1f", "%.3f", "%.2f", "%.2f", "%.2f", "%.2f", "%.1f"};
    int clients = ws_clients(), binary = ws_binary_clients();
    if (binary) ui_binary_row(r);
    if (clients > binary) {
        jb_buf &b = P.curve;
        jb_puts(&b, b.len ? ",[" : "[");
        for (int k = 0; k < 15; k++) {
            if (k) jb_puts(&b, ",");
            pub_num(&b, fmt[k], r->v[k]);
        }
        jb_puts(&b, "]");
    }
    if (bridge_attached()) bridge_curve(r);
    if (api_wants_data()) api_curve(r);
}

// Sends a late margin for the row at time t to the text clients, the window and the API.
void patch_out(double t, double margin)
{
    if (ws_clients() > 0) {
        if (P.patch.len) jb_puts(&P.patch, ",");
        jb_putf(&P.patch, "[%.3f,", t);
        pub_num(&P.patch, "%.3f", margin);
        jb_puts(&P.patch, "]");
    }
    if (bridge_attached()) bridge_curve_patch(t, margin);
    if (api_wants_data()) api_curve_patch(t, margin);
}

void item_out(const held_t &h)
{
    if (h.kind == 0) {
        path_sample_t s;
        memcpy(&s, h.v, sizeof s);
        sample_add(&s);
    } else {
        curve_row_t r;
        memcpy(r.v, h.v, sizeof r.v);
        curve_out(&r);
    }
}

// First clears the late rows: an answer patches the row unless its margin is NaN, and a row is
// dropped after 120 s. Each removal swaps in the last entry, so the late list loses its order.
void hold_flush(bool force)
{
    double wall = wall_now(), m;
    for (int i = 0; i < P.n_late;) {
        if (answered(P.late[i].id, &m)) {
            if (!std::isnan(m)) patch_out(P.late[i].t, m);
            P.late[i] = P.late[--P.n_late];
        } else if (wall - P.late[i].wall >= 120) {
            P.late[i] = P.late[--P.n_late];
        } else {
            i++;
        }
    }
    // Items leave in order. The first unanswered item younger than 2 s stops the loop, so
    // everything behind it waits too. For example, with three items where the second is unanswered
    // and 1 s old, only the first goes out. A forced or expired item goes out with a NaN margin.
    int done = 0;
    for (; done < P.n_held; done++) {
        held_t &h = P.held[done];
        int slot = h.kind == 0 ? 7 : 9;   // the margin's place in a sample or a row
        if (answered(h.id, &m)) {
            h.v[slot] = m;
        } else if (!force && wall - h.wall < 2) {
            break;
        } else {
            h.v[slot] = NAN;
            if (h.kind == 1 && P.n_late < LATE_MAX) P.late[P.n_late++] = late_t{h.id, h.v[0], wall};
        }
        item_out(h);
    }
    // The items still waiting move to the front, keeping their order.
    if (done) {
        memmove(P.held, P.held + done, (size_t)(P.n_held - done) * sizeof *P.held);
        P.n_held -= done;
    }
}

// An item without a check skips the queue only when the queue is empty; otherwise it waits behind
// the pending items to keep the output in order. The capacity starts at 1024 and doubles.
void hold_or_out(const double *v, int n, int64_t id, int kind)
{
    held_t h = {};
    memcpy(h.v, v, (size_t)n * sizeof *v);
    h.id = id;
    h.kind = kind;
    h.wall = wall_now();
    if (id <= 0 && !P.n_held) return item_out(h);
    if (P.n_held == P.cap_held) {
        int cap = P.cap_held ? P.cap_held * 2 : 1024;
        held_t *grown = (held_t *)realloc(P.held, (size_t)cap * sizeof *grown);
        // When the queue cannot grow, it is emptied by force, so sending this item directly still
        // keeps the order.
        if (!grown) {
            hold_flush(true);
            return item_out(h);
        }
        P.held = grown;
        P.cap_held = cap;
    }
    P.held[P.n_held++] = h;
}

// Drops the unsent JSON, the binary buffers, the hold queue and the late rows, and restarts
// thinning from the next sample.
void forget_run(void)
{
    jb_free(&P.path);
    jb_free(&P.curve);
    jb_free(&P.patch);
    ui_binary_clear();
    P.have_sent = P.prev_unsent = P.have_row = P.have_row_pos = false;
    P.n_late = P.n_held = 0;
}

bool listened(void) { return ws_clients() > 0 || bridge_attached() || api_active() || api_wants_data(); }

// Compares columns 1 to 14; time is skipped. NaN on one side only is a change, and so is NaN on
// both sides in any column but the margin. The tolerance is 0.1 % of the new value or the column
// threshold, whichever is larger. For example, a force of 200 N allows 0.2, and a feed of 100
// allows 0.5.
bool row_changed(const curve_row_t &r)
{
    for (int k = 1; k < 15; k++) {
        double a = r.v[k], b = P.last_row.v[k];
        if (std::isnan(a) || std::isnan(b)) {
            if (std::isnan(a) != std::isnan(b) || k != 9) return true;
            continue;
        }
        double limit = std::fabs(a) * 0.001;
        if (limit < COLS[k].threshold) limit = COLS[k].threshold;
        if (std::fabs(a - b) > limit) return true;
    }
    return false;
}

// Inside the 10 ms·scale window after the last take, nothing happens. The minus one lets a time
// that jumped back by more than a second through at once.
void take_row(double now, double scale, const double pos[3], int64_t id)
{
    if (now >= P.next_row - 1 && now < P.next_row) return;
    curve_row_t r = {};
    r.v[0] = now;
    r.v[1] = sim.powered ? ctl_rate() : 0;
    // Speed is distance over time since the last row's position, per minute. For example, 0.05 mm
    // in 0.01 s gives 300 mm/min.
    if (P.have_row_pos && P.row_t < now) {
        double d = std::sqrt((pos[0] - P.row_pos[0]) * (pos[0] - P.row_pos[0]) +
                             (pos[1] - P.row_pos[1]) * (pos[1] - P.row_pos[1]) +
                             (pos[2] - P.row_pos[2]) * (pos[2] - P.row_pos[2]));
        r.v[2] = d / (now - P.row_t) * 60;
    }
    // The position advances even when the row is dropped below, so the next speed spans one
    // interval only.
    memcpy(P.row_pos, pos, sizeof P.row_pos);
    P.row_t = now;
    P.have_row_pos = true;
    vfd_status_t vfd;
    hy_status(&vfd);
    if (vfd.present) {
        r.v[3] = std::fabs(vfd.rpm);
        r.v[4] = vfd.load_pct;
    }
    r.v[9] = NAN;
    if (stock_active() && stock.cutting) {
        const stock_cut_t &c = stock.last_cut;
        r.v[5] = std::sqrt(c.fx * c.fx + c.fy * c.fy);
        r.v[6] = c.torque;
        r.v[7] = c.power;
        r.v[8] = c.h_max * 1000;
        r.v[9] = c.margin;
    }
    // The axis errors are negated and multiplied by 1000 for the columns' µm. Column 10 holds the
    // largest absolute error of the three axes.
    if (drive_cfg.present) {
        double worst = 0;
        for (int a = 0; a < 3; a++) {
            double e = drive[a].ferr;
            if (std::fabs(e) > worst) worst = std::fabs(e);
            r.v[11 + a] = -e * 1000;
        }
        r.v[10] = worst * 1000;
        r.v[14] = drive_torque_use() * 100;
    }
    // A row is due when it is the first, when 0.5 s has passed since the last sent row, or when
    // time went backwards. Other rows go out only when row_changed finds a change.
    bool due = !P.have_row || now - P.last_row.v[0] >= 0.5 || P.last_row.v[0] > now;
    // Set even for a dropped row, so the rate limit counts from every take.
    P.next_row = now + 0.01 * scale;
    if (!due && !row_changed(r)) return;
    P.last_row = r;
    P.have_row = true;
    hold_or_out(r.v, 15, id, 1);
}

// Lists columns 1 to 14, without time, as key, translated name, unit and quantity name.
void message_curves(jb_buf *b)
{
    jb_puts(b, "{\"type\":\"curves\",\"cols\":[");
    for (int k = 1; k < 15; k++) {
        const char *unit;
        const char *name = ui_curve_name(k, &unit);
        jb_puts(b, k > 1 ? ",[" : "[");
        jb_str(b, COLS[k].key);
        jb_puts(b, ",");
        jb_str(b, name);
        jb_puts(b, ",");
        jb_str(b, unit);
        jb_puts(b, ",");
        jb_str(b, COLS[k].qty >= 0 ? q_name((unsigned)COLS[k].qty) : "");
        jb_puts(b, "]");
    }
    jb_puts(b, "]}");
}

void message_locale(jb_buf *b)
{
    jb_puts(b, "{\"type\":\"locale\",");
    i18n_catalog_json(b);
    jb_puts(b, ",");
    loc_json(b);
    jb_puts(b, ",\"languages\":[");
    for (int i = 0, n = i18n_count(); i < n; i++) {
        const i18n_catalog *c = i18n_lang(i);
        if (!c) continue;
        jb_puts(b, i ? ",{\"tag\":" : "{\"tag\":");
        jb_str(b, c->tag);
        jb_puts(b, ",\"name\":");
        jb_str(b, c->name);
        jb_puts(b, ",\"english\":");
        jb_str(b, c->english_name);
        jb_puts(b, "}");
    }
    jb_puts(b, "]}");
}

// An empty buffer (null text) sends nothing; the buffer is freed either way.
void send(jb_buf *b)
{
    if (b->text) ws_broadcast(b->text, b->len);
    jb_free(b);
}

// Runs on a new connection or a language or locale change. setup_relang is skipped on the first
// call, while P.lang is still -1.
void newcomers_and_language(bool accepted)
{
    bool relang = i18n_serial() != P.lang || loc_serial() != P.loc;
    if (!accepted && !relang) return;
    if (relang && P.lang >= 0) setup_relang();
    P.lang = i18n_serial();
    P.loc = loc_serial();
    jb_buf b = {};
    message_locale(&b);
    send(&b);
    // Tries 64 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB. Only a negative result from txt_json retries
    // larger; 0, including a failed allocation, stops without sending.
    for (size_t size = 65536; size <= ((size_t)16 << 20); size *= 4) {
        char *texts = (char *)malloc(size);
        int n = texts ? txt_json(texts, size) : 0;
        if (n > 0) ws_broadcast(texts, (size_t)n);
        free(texts);
        if (n >= 0) break;
    }
    message_curves(&b);
    send(&b);
    // Newcomers also need the preview. This bumps the preview version for every view.
    preview_publish();
}

void message_program(void)
{
    jb_buf b = {};
    jb_putf(&b, "{\"type\":\"program\",\"version\":%u,\"prog\":%u,\"name\":", (unsigned)job_version(), job_prog_id());
    jb_str(&b, job_name());
    jb_puts(&b, ",\"text\":");
    jb_str(&b, job_text());
    jb_puts(&b, "}");
    send(&b);
}

void message_fixture(void)
{
    // A fixture that does not fit 8 KiB, or that has nothing to send, is skipped.
    char buf[8192];
    int n = setup_fixture_json(buf, sizeof buf);
    if (n > 0) ws_broadcast(buf, (size_t)n);
}

// Encodes the workpiece every sixth call, or at once for a new connection, a request or a new
// version-2 client. Text is encoded only when non-binary clients exist, and binary only for
// version-2 clients. The two buffers are allocated once and kept.
void message_stock(bool accepted)
{
    int binary2 = ws_binary_clients_v(2);
    bool all = accepted || P.stock_all || binary2 > P.binary2_seen;
    P.binary2_seen = binary2;
    P.stock_count++;
    if (!all && P.stock_count < 6) return;
    // When nothing changed, the counter is not reset, so the next call looks again.
    if (!stock_ui_dirty(all)) return;
    if (!P.stock_json) P.stock_json = (char *)malloc(STOCK_MAX);
    if (!P.stock_bin) P.stock_bin = (uint8_t *)malloc(STOCK_MAX);
    if (!P.stock_json || !P.stock_bin) return;
    size_t jn = 0, bn = 0;
    bool text = ws_clients() > binary2;
    if (stock_ui_encode(text ? P.stock_json : nullptr, STOCK_MAX, &jn, binary2 ? P.stock_bin : nullptr, STOCK_MAX,
                        &bn, all)) {
        if (jn) ws_broadcast_mask(P.stock_json, jn, 3);
        if (bn) ui_binary_workpiece(P.stock_bin, bn);
    }
    P.stock_count = 0;
    P.stock_all = false;
}

}   // namespace

// ---- sampling -----------------------------------------------------------------------------------

void ui_sample(void)
{
    // In light mode, the scale is speed/50, clamped to 1 to 20. For example, a speed of 400 gives
    // 8: thinning at 8 µm and rows every 80 ms.
    double now = (double)sim.now / (double)SIM_HZ;
    double scale = 1;
    if (rt_lite()) {
        scale = rt_speed() / 50;
        scale = scale < 1 ? 1 : scale > 20 ? 20 : scale;
    }
    if (!listened()) return forget_run();
    // Answered items leave before the new sample is queued behind them.
    hold_flush(false);
    path_sample_t s = {};
    s.t = now;
    s.x = plant_pos(0);
    s.y = plant_pos(1);
    s.z = plant_pos(2);
    s.feed = sim.powered ? ctl_rate() : 0;
    s.margin = NAN;
    int64_t id = 0;
    if (stock_active() && stock.cutting) {
        const stock_cut_t &c = stock.last_cut;
        s.force = std::sqrt(c.fx * c.fx + c.fy * c.fy);
        s.chip = c.h_max * 1000;
        s.margin = c.margin;
        id = P.check ? P.check() : stock_chatter_awaited();
    }
    s.tag = sim.powered ? (double)(uint32_t)ctl_exec_tag() : 0;
    // The largest single-axis move since the last sent sample. The first sample always goes out.
    double d = 1e9;
    if (P.have_sent)
        d = std::fmax(std::fabs(s.x - P.last_sent.x), std::fmax(std::fabs(s.y - P.last_sent.y), std::fabs(s.z - P.last_sent.z)));
    if (d >= 0.001 * scale) {
        // It goes with id 0, so the corner never waits for a check.
        if (P.prev_unsent) hold_or_out(&P.prev.t, 9, 0, 0);   // keeps corners in the path
        hold_or_out(&s.t, 9, id, 0);
        P.last_sent = s;
        P.have_sent = true;
        P.prev_unsent = false;
    } else {
        P.prev_unsent = true;
    }
    P.prev = s;
    double pos[3] = {s.x, s.y, s.z};
    take_row(now, scale, pos, id);
}

// An out-of-range column gives an empty name and unit. For a quantity column, the unit comes from
// q_sym instead of the table.
const char *ui_curve_name(int col, const char **unit)
{
    if (col < 0 || col > 14) {
        if (unit) *unit = "";
        return "";
    }
    if (unit) *unit = COLS[col].qty >= 0 ? q_sym((unsigned)COLS[col].qty) : COLS[col].unit;
    return i18n_gettext("curve", COLS[col].name);
}

int ui_curve_qty(int col) { return col < 0 || col > 14 ? -1 : COLS[col].qty; }

const char *ui_curve_key(int col) { return col < 0 || col > 14 ? "" : COLS[col].key; }

// ---- publication --------------------------------------------------------------------------------

// The window's per-line profile: again when the statistics changed, or every half second while
// they are collected.
static void publish_profile(void)
{
    if (!lstat_have()) return;
    double now = wall_now();
    bool changed = !P.prof_sent || lstat_version() != P.bridge_prof;
    if (!changed && !(lstat_running() && now - P.prof_wall >= 0.5)) return;
    lstat_totals_t t;
    lstat_totals(&t);
    bridge_profile_t p = {};
    // Indexed by line number from 1; slot 0 stays zeroed.
    p.lines = (bridge_pline_t *)calloc((size_t)t.max_line + 1, sizeof *p.lines);
    if (!p.lines) return;
    p.version = lstat_version();
    p.prog = t.prog;
    p.running = t.running;
    p.complete = t.complete;
    p.max_line = t.max_line;
    p.total = (double)t.total / SIM_HZ;
    for (int32_t i = 1; i <= t.max_line; i++) {
        const lstat_line_t *l = lstat_line(i);
        bridge_pline_t &o = p.lines[i];
        o.t = (float)((double)l->t / SIM_HZ);
        o.f_prog = l->f_prog;
        o.f_max = l->f_max;
        o.force_n = l->force_n;
        o.margin = l->margin;
        o.removed_mm3 = (float)l->removed_mm3;
        o.limit = (uint8_t)lstat_limit(l);
        o.kind = l->kind;
        o.events = l->events;
    }
    bridge_profile(&p);
    free(p.lines);
    P.bridge_prof = p.version;
    P.prof_sent = true;
    P.prof_wall = now;
}

// A workpiece view as the bridge's copy. The view's arrays are lent (the bridge only reads
// them); the heights are narrowed into the publisher's own arrays. False when memory runs out.
static bool view_copy(const stock_view_t &v, int32_t version, stock_copy_t *c)
{
    int64_t n = v.nx > 0 && v.ny > 0 ? (int64_t)v.nx * v.ny : 0;
    // The arrays only grow. If the second realloc fails, view_cap stays put, so the next call
    // tries again.
    if (n > P.view_cap) {
        float *top = (float *)realloc(P.view_top, (size_t)n * sizeof(float));
        if (top) P.view_top = top;
        float *bot = top ? (float *)realloc(P.view_bot, (size_t)n * sizeof(float)) : nullptr;
        if (bot) P.view_bot = bot;
        if (!bot) return false;
        P.view_cap = n;
    }
    for (int64_t k = 0; k < n; k++) P.view_top[k] = (float)v.top[k], P.view_bot[k] = (float)v.bot[k];
    *c = stock_copy_t{};
    c->version = version;
    c->nx = v.nx, c->ny = v.ny;
    c->u0 = v.u0, c->v0 = v.v0, c->cell = v.cell;
    c->x0 = v.x, c->y0 = v.y, c->angle = v.angle, c->z0 = v.z, c->height = v.height;
    c->lying = v.lying, c->part = v.part;
    memcpy(c->color, setup_material_color(stock_mat.key), sizeof c->color);
    c->top = P.view_top, c->bot = P.view_bot;
    c->cut = const_cast<uint8_t *>(v.cut);
    c->cover = const_cast<uint8_t *>(v.cover);
    c->ptop = const_cast<float *>(v.hi);
    c->pfrac = const_cast<uint8_t *>(v.hshare);
    c->tags = reinterpret_cast<uint32_t *>(const_cast<int32_t *>(v.line));
    c->dlo = const_cast<float *>(v.dmin), c->dhi = const_cast<float *>(v.dmax);
    c->has_dev = v.part && v.dmin && v.dmax;
    c->glo = const_cast<float *>(v.glo), c->ghi = const_cast<float *>(v.ghi);
    c->gaps = v.glo && v.ghi;
    c->t = v.cut_upto;
    // Set only when the view's cell differs from res by more than a relative 1e-9. For example,
    // cell 0.2 and res 0.1 give 0.1; otherwise it is 0.
    c->base_cell = fabs(v.cell - v.res) > 1e-9 * v.res ? v.res : 0;
    return true;
}

// The window's workpiece: looked at every sixth publication, at once after a set-up change; the
// whole view when its version moved, the fine-detail window when the window asks for another
// or the workpiece changed under it; an empty view once the workpiece is gone.
static void publish_stock_views(void)
{
    bool setup_changed = setup_version() != P.view_setup;
    P.view_setup = setup_version();
    if (++P.view_count < 6 && !setup_changed) return;
    P.view_count = 0;
    stock_copy_t c;
    stock_view_t v;
    if (!stock_view(&v)) {
        uint32_t version = (uint32_t)stock_view_version();
        // The empty view is sent once per view version.
        if (P.view_stored && version == P.view_version) return;
        c = stock_copy_t{};
        c.version = (int32_t)version;
        if (bridge_stock(&c)) P.view_stored = true, P.view_version = version;
        return;
    }
    if ((!P.view_stored || v.version != P.view_version) && view_copy(v, (int32_t)v.version, &c) && bridge_stock(&c))
        P.view_stored = true, P.view_version = v.version;
    bridge_detail_t r;
    // A detail is sent for a new request, or again for the same request once the stored detail is
    // stale.
    if (!bridge_detail_wanted(&r) || (r.request == P.view_request && !stock_view_detail_stale())) return;
    stock_view_t d;
    if (stock_view_detail(r.col, r.row, r.cols, r.rows, &d, r.cell) && view_copy(d, r.request, &c) &&
        bridge_stock_detail(&c))
        P.view_request = r.request;
}

// The state record is filled in order: state, shadow, then preview fields, then mtc, before the
// window and the browsers see it. Without browsers, the queued JSON is dropped but the output is
// still flushed.
void ui_publish(double speed)
{
    static bridge_state_t st;
    P.speed = speed;
    fill_state(&st, speed);
    shadow_fill(&st);
    preview_update(&st);
    mtc_publish(&st);
    if (bridge_attached()) {
        bridge_publish(&st);
        publish_stock_views();
        if (job_version() != P.bridge_job) {
            P.bridge_job = job_version();
            bridge_program(job_version(), (int32_t)job_prog_id(), job_name(), job_text());
        }
        publish_profile();
    }
    if (ws_clients() == 0) {
        jb_free(&P.path);
        jb_free(&P.curve);
        jb_free(&P.patch);
        ui_flush_output();
        return;
    }
    ui_flush_output();
    jb_buf state = {};
    ui_state_json_put(&st, &state);
    // The state JSON is left open here; the arrays and the closing brace follow. head marks its
    // end, so the second copy reuses it.
    size_t head = state.len;
    int binary = ws_binary_clients();
    jb_puts(&state, ",\"path\":[");
    if (P.path.len) jb_put(&state, P.path.text, P.path.len);
    jb_puts(&state, "],\"curve\":[");
    if (P.curve.len) jb_put(&state, P.curve.text, P.curve.len);
    jb_puts(&state, "],\"curve_patch\":[");
    if (P.patch.len) jb_put(&state, P.patch.text, P.patch.len);
    jb_puts(&state, "]}");
    if (state.text) {
        if (binary) ws_broadcast_mask(state.text, state.len, 1);
        else ws_broadcast(state.text, state.len);
    }
    jb_free(&P.path);
    jb_free(&P.curve);
    // Mask 6 receives a copy with empty path and curve arrays that still carries the patches. Mask
    // 1 received the full text above.
    if (binary && state.text) {
        state.len = head;
        jb_puts(&state, ",\"path\":[],\"curve\":[],\"curve_patch\":[");
        if (P.patch.len) jb_put(&state, P.patch.text, P.patch.len);
        jb_puts(&state, "]}");
        if (state.text) ws_broadcast_mask(state.text, state.len, 6);
    }
    jb_free(&state);
    jb_free(&P.patch);
    // A change of the accept counter means a browser connected since the last publication.
    bool accepted = ws_accepted() != P.accepted;
    P.accepted = ws_accepted();
    // Taken before newcomers_and_language updates P.lang, so the fixture is resent after a
    // language change.
    bool relang = i18n_serial() != P.lang;
    newcomers_and_language(accepted);
    if (accepted || job_version() != P.job_version) {
        message_program();
        P.job_version = job_version();
    }
    if (accepted || relang || setup_version() != P.setup_version) {
        message_fixture();
        P.setup_version = setup_version();
    }
    message_stock(accepted);
}

double ui_publish_speed(void) { return P.speed; }

void ui_publish_stock_all(void) { P.stock_all = true; }

// Passing nulls restores the platform clock and the stock's answers.
void ui_publish_test_hooks(double (*wall)(void), int (*answer)(int64_t, double *), int64_t (*check)(void))
{
    P.wall = wall;
    P.answer = answer;
    P.check = check;
}

// Resets every sent marker to -1, so the next publication resends program, fixture, locale and
// profile. The stock buffers and view arrays are kept.
void ui_publish_forget(void)
{
    forget_run();
    P.next_row = 0;
    P.job_version = P.setup_version = P.lang = P.loc = P.bridge_job = -1;
    P.prof_sent = false;
    P.accepted = 0;
    P.stock_count = 0;
    P.stock_all = false;
    P.binary2_seen = 0;
    P.view_count = 0;
    P.view_setup = P.view_request = -1;
    P.view_stored = false;
}

// ---- the browser port ---------------------------------------------------------------------------

bool ui_browser_open(int port, bool any, const char *root)
{
    // The export hook is set before listening. After listening, the forget makes the first
    // publication to the new port send everything.
    ws_set_http(ui_http_export);
    if (!ws_listen(port, any, root, ui_on_message)) return false;
    ui_publish_forget();
    const char *files = root && *root ? root : i18n_gettext("twin", "the built-in files");
    // TRANSLATORS: the address to open in a browser (with its access token), then where the page's files come from.
    tr_complain(i18n_gettext("twin", "browser view: http://%s:%d/twin/web/?token=%s (%s)"),
                any ? i18n_gettext("twin", "<this host>") : "127.0.0.1", ws_port(), ws_token(), files);
    // Listening on every interface prints an extra warning with the port.
    if (any)
        tr_complain(i18n_gettext("twin", "warning: the browser view port %d listens on every network interface: "
                                         "anyone who can reach this computer and learns the token can move the machine"),
                    ws_port());
    return true;
}

// Forgets what was sent, so a port opened later starts from nothing.
void ui_browser_close(void)
{
    ws_close_all();
    ui_publish_forget();
}
