// Probe readiness, calibration and pacing: the tests every probing tool makes before it moves,
// the calibration the machine keeps in its world (read and written through its twin), and the
// wait a probing run must fit at the window's simulation speed.
#include "ai/ai_probe_ready.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "session/rt.h"
#include "stock/stock.h"

namespace {

// The call's own window_ui flag wins. Otherwise the session's flag is read under the session lock,
// because another thread may change it. With neither a flag nor a session the answer is false.
bool pr_window_ui(const ai_call *c)
{
    if (c->window_ui) return true;
    if (!c->session) return false;
    plat_mutex_lock(c->session->lock);
    bool on = c->session->window_ui != 0;
    plat_mutex_unlock(c->session->lock);
    return on;
}

// A call without a machine passes a null twin to ai_twin_is_window.
bool pr_on_window(const ai_call *c) { return ai_twin_is_window(c->machine ? c->machine->twin : nullptr); }

}   // namespace

bool probe_triggered(const json_node *frame)
{
    // The probe pin's level is the wiring's (a normally closed probe reads 1 when clear): the
    // twin's own touch-probe model says whether it is triggered, where it has one.
    if (json_get((json_node *)frame, "tp")) return jnum(frame, "tp.open", 0) != 0;
    return jnum(frame, "probe", 0) != 0;
}

int probe_ready(const json_node *frame, bool require_idle, stock_tool_t *tool, char *msg, size_t size)
{
    // Zeroed so that tool receives an empty tool when tool_spec is missing or does not parse.
    stock_tool_t t = {};
    const char *spec = jstr(frame, "tool_spec", "");
    char why[200];
    // The parser's reason in why is dropped: an unreadable spec gets the same "not a touch probe"
    // sentence as an empty one.
    bool probe = *spec && stock_parse_tool(spec, &t, why, sizeof why) && t.kind == TOOL_PROBE;
    // Written before any test, so the caller gets the parsed tool even when the answer is 1 or 2.
    if (tool) *tool = t;
    if (!probe) {
        snprintf(msg, size, "the spindle holds %s, not a touch probe: setup_tool {spec: \"probe 2 L30\"} first (a cutter "
                 "driven into the work with G38 breaks)", *spec ? spec : "no tool");
        return 1;
    }
    // The tests run in a fixed order (tool, trigger, spindle, state), and the first one that fails
    // sets the code and the sentence.
    if (probe_triggered(frame)) {
        snprintf(msg, size, "the probe input reads triggered before the cycle: the probe touches something now, or it is "
                 "not connected (wired normally closed, a broken wire reads as triggered) - move it clear or check it");
        return 1;
    }
    // The spindle counts as turning if the controller's commanded spindle is non-zero or the
    // measured rpm is above 1.
    if (jnum(frame, "ctl.sp", 0) != 0 || jnum(frame, "spindle.rpm", 0) > 1) {
        snprintf(msg, size, "the spindle turns: a touch probe probes with the spindle stopped (M5)");
        return 2;
    }
    // A frame without a state reads "?", which fails the idle test when require_idle is set.
    const char *state = jstr(frame, "state", "?");
    if (require_idle && strcmp(state, "Idle") != 0) {
        snprintf(msg, size, "the machine is %s, not idle", state);
        return 2;
    }
    if (size) msg[0] = 0;
    return 0;
}

int probe_cal_get(ai_call *c, probe_comp *comp, char *source, size_t size, double ball_d)
{
    // Cleared first, so a twin that does not answer or keeps no calibration leaves source empty.
    if (size) source[0] = 0;
    json_node *a = rq(c, "{\"cmd\":\"probe_cal\"}", 30);
    if (!a) return 0;
    json_node *cal = json_get(a, "probe_cal");
    const char *now = jstr(a, "probe_model.model", "");
    int found = 0;
    // A missing ball_d reads as NaN, which fails the comparison, so only a calibration made for
    // this exact ball diameter is considered.
    if (cal && cal->kind == JSON_OBJECT && fabs(jnum(cal, "ball_d", NAN) - ball_d) < 1e-9) {
        const char *model = jstr(cal, "model", "");
        const char *when = jstr(cal, "when", "");
        // Accepted when either model name is empty or both match. Only two named, differing models
        // produce the explanation in source and a 0 return.
        if (!*model || !*now || !strcmp(model, now)) {
            // comp is written only on a match, so on a 0 return it holds whatever the caller put
            // there.
            comp->r_eff = jnum(cal, "r_eff", 0);
            comp->lobing = jnum(cal, "lobing", 0);
            comp->phase_deg = jnum(cal, "phase_deg", 0);
            const char *by = jstr(cal, "by", "");
            snprintf(source, size, "this machine's ring-gauge calibration of %s (ring d %g mm%s%s; kept %s)",
                     *when ? when : "?", jnum(cal, "ring_d", 0), *by ? ", by " : "", by, jstr(cal, "kept", ""));
            found = 1;
        } else {
            snprintf(source, size, "none: this machine's ring-gauge calibration of %s was made with the %s probe, not "
                     "this %s one - calibrate this one on the ring gauge (probe_cycle calibrate)", when, model, now);
        }
    }
    json_free(a);
    return found;
}

bool probe_cal_put(ai_call *c, const json_node *result, char *words, size_t size, double ball_d)
{
    char when[64];
    // The timestamp is the local clock's UTC time, taken here rather than by the machine.
    plat_time_iso(when, sizeof when, plat_utc());
    jb_buf b = {};
    // Result members are read under "result.", and each missing one is sent as 0.
    jb_putf(&b, "{\"cmd\":\"probe_cal\",\"set\":{\"ball_d\":%.6f,\"r_eff\":%.6f,\"lobing\":%.6f,\"phase_deg\":%.4f,"
                "\"ring_d\":%.6f,\"max_dev\":%.6f,\"when\":",
            ball_d, jnum(result, "result.r_eff", 0), jnum(result, "result.lobing", 0), jnum(result, "result.phase_deg", 0),
            jnum(result, "result.ring_d", 0), jnum(result, "result.max_dev", 0));
    jb_str(&b, when);
    jb_puts(&b, ",\"by\":");
    jb_str(&b, c->client);
    jb_puts(&b, "}}");
    // Without an answer, the twin's error becomes the words and nothing is kept.
    json_node *a = rqj(c, &b, 30);
    if (!a) {
        snprintf(words, size, "%s", c->twin_error);
        return false;
    }
    // Success is judged only by the answer echoing a non-empty probe_cal.kept, whose text becomes
    // the words.
    const char *kept = jstr(a, "probe_cal.kept", "");
    bool ok = *kept != 0;
    snprintf(words, size, "%s", ok ? kept : "the machine's answer has no calibration");
    json_free(a);
    return ok;
}

double probe_wait(ai_call *c)
{
    // A window card waits at least 300 s: with wait_max() at 120 it waits 300, and at 600 it waits
    // 600.
    return pr_window_ui(c) ? fmax(wait_max(), 300) : wait_max();
}

double window_pace_of(double factor, double speed)
{
    // With a positive factor, the speed is used only between 0.5 and the factor: factor 4 with
    // speed 2 gives 2, speed 6 gives 4, speed 0.3 gives 4. With factor 0 the pace is the speed
    // above 1, else 1. In every branch the result is positive, so callers may divide by it.
    if (factor > 0) return speed > 0.5 && speed < factor ? speed : factor;
    return speed > 1 ? speed : 1;
}

double window_pace(ai_call *c)
{
    // A window-UI session takes its pace from rt_pace() without asking the twin. A twin that is
    // not a window runs at 1.
    if (pr_window_ui(c)) return rt_pace();
    if (!pr_on_window(c)) return 1;
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *f = json_get(a, "frame");
    if (f) note_status(c, f);
    // Defaults of factor 1 and speed 0 make a frame without them give window_pace_of(1, 0) = 1.
    double pace = window_pace_of(jnum(f, "factor", 1), jnum(f, "speed", 0));
    json_free(a);
    return pace;
}

void card_time(char *out, size_t size, double seconds)
{
    // Under 90 s shows seconds, otherwise rounded minutes: 89 gives "89 s", and 150 gives 2.5,
    // rounded to "3 minutes".
    if (seconds < 90) tr_snprintf(out, size, i18n_gettext("inspect", "%.0f s"), seconds);
    else tr_snprintf(out, size, i18n_gettext("inspect", "%.0f minutes"), round(seconds / 60));
}

int too_long(ai_call *c, bool inspect, const char *split, double seconds)
{
    // paced is the wall time of the run: 600 machine seconds at pace 4 is 150 s.
    double pace = window_pace(c), wait = probe_wait(c), paced = seconds / pace;
    // On a window card the refusal is the translated card text in c->error, returned as 0 here
    // rather than through fail.
    if (pr_window_ui(c)) {
        char took[64], waits[64];
        card_time(took, sizeof took, paced);
        card_time(waits, sizeof waits, wait);
        if (inspect)
            tr_snprintf(c->error, sizeof c->error,
                        i18n_gettext("inspect", "This measurement takes %s at this simulation speed, longer than the card "
                                                "waits (%s). Untick some features, or run the simulation faster, and "
                                                "start again."),
                        took, waits);
        else
            tr_snprintf(c->error, sizeof c->error,
                        i18n_gettext("probe", "This cycle takes %s at this simulation speed, longer than the card waits "
                                              "(%s). Run the simulation faster and start again."),
                        took, waits);
        return 0;
    }
    if (!inspect)
        return fail(c, "this cycle takes about %.0f s on %s, longer than one call may wait (%.0f s): fewer points, a "
                    "shorter search, or a background machine", seconds, who(c), wait);
    if (split && *split)
        return fail(c, "this inspection takes about %.0f s of machine time on %s - %.0f s at its pace (x%g), longer than "
                    "one call may wait (%.0f s): measure it in calls that fit - %s, each after the first with continue: "
                    "\"last\" (one record and one report over them all) - or have the user run the simulation at x%.0f "
                    "or faster, then it fits one call; or a background machine",
                    seconds, who(c), paced, pace, wait, split, ceil(seconds / fmax(wait - 8, 1)));
    return fail(c, "this inspection takes about %.0f s on %s (%.0f s at its pace, x%g), longer than one call may wait "
                "(%.0f s): fewer features at a time (only: [1, 2 ...]), or a background machine",
                seconds, who(c), paced, pace, wait);
}
