// Macro calls. A macro file runs as a stacked source of the channel with the block's words as
// its local parameters; the built-in macros answer through #<_value>.
#include "kn_macro.h"

#include <math.h>
#include <string.h>

#include "kn_error.h"
#include "kn_expr.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_modal.h"
#include "kn_ngc_read.h"
#include "kn_oword.h"
#include "kn_settings.h"
#include "kn_text.h"

namespace {

// Bit of a letter in a word mask: A is bit 0 and Z is bit 25, so N is bit 13.
constexpr uint32_t W(char c) { return 1u << (c - 'A'); }
bool has(uint32_t mask, char c) { return (mask & W(c)) != 0; }
float val(const float *values, char c) { return values[c - 'A']; }

// The innermost modal macro, or null when none is set; kn_macro_exec pushes the entries and
// job_g66 clears them all on a failed call.
kn_macro_entry *macro_top(kn_kernel *k) { return k->macro_count ? &k->macros[k->macro_count - 1] : nullptr; }

// True only when the top modal entry is kind 2 (G66.1) and was set at the O-word call level that
// is current now.
bool g66_1_here(const kn_kernel *k)
{
    return k->macro_count && k->macros[k->macro_count - 1].kind == 2 &&
           k->macros[k->macro_count - 1].call_level == k->ow.call_level;
}

// The letters A-Z the block carries, without N. For example, N10 X5 F100 leaves only the X and F
// bits.
uint32_t value_words(const ngc_block *b) { return b->words & ((1u << 26) - 1) & ~W('N'); }

// Any modal group, M code, tool change or stop counts as a command, and a G66.1 call block may not
// carry one.
bool macro_has_command(const ngc_block *b) { return b->groups || b->m25 || b->modal_m || b->tool_change || b->stop; }

// Settings a running program may not write: they guard the machine and the people at it.
bool guarded(const kn_kernel *k, uint32_t number)
{
    // Three settings are guarded by number. The rest are guarded by the group that
    // kn_setting_group gives for their row and axis.
    if (number == 37 || number == 484 || number == 1030) return true;
    uint8_t axis;
    const kn_setting_def *row = kn_setting_find(k, number, &axis);
    if (!row) return false;
    uint8_t g = kn_setting_group(row, axis);
    return g == 2 || g == 3 || g == 11 || g == 13;
}

// Publishes a built-in macro's answer through _value and sets _value_returned; a failed write of
// either is reported as no room.
int set_result(kn_kernel *k, double v)
{
    if (kn_param_set(k, 0, "_value", v) || kn_param_set(k, 0, "_value_returned", 1)) return KN_E_OWORD_ROOM;
    return 0;
}

// P1 reads setting Q. With S it first writes S as text, but only in the idle, alarm, check or
// e-stop state and never to a guarded setting. It then reads the setting back, so the answer is
// the value as stored.
int setting_macro(kn_kernel *k, uint32_t mask, const float *values)
{
    if (!has(mask, 'Q')) return KN_E_VALUE_MISSING;
    float q = val(values, 'Q');
    uint8_t axis;
    // `!(q >= 0)` also rejects NaN. Q is truncated, so Q12.7 addresses setting 12.
    if (!(q >= 0) || !kn_setting_find(k, (uint32_t)q, &axis)) return KN_E_OUT_OF_RANGE;
    uint32_t number = (uint32_t)q;
    if (has(mask, 'S')) {
        bool open = k->state == KN_IDLE || k->state == KN_ALARM || k->state == KN_CHECK || k->state == KN_ESTOP;
        if (!open) return KN_E_IDLE_ONLY;
        if (guarded(k, number)) return KN_E_OUT_OF_RANGE;
        char text[32];
        kn_put_float(text, 6, val(values, 'S'));
        uint32_t err = kn_setting_set(k, number, text);
        if (err) return (int)err;
    }
    double v;
    if (!kn_setting(k, number, &v)) return KN_E_OUT_OF_RANGE;
    return set_result(k, v);
}

int tool_macro(kn_kernel *k, uint32_t mask, const float *values)
{
    if (!has(mask, 'Q') || !has(mask, 'R')) return KN_E_VALUE_MISSING;
    float q = val(values, 'Q'), r = val(values, 'R');
    // P2 answers the offset of tool Q on axis R. Both are truncated after the bounds test, so the
    // index stays inside the table.
    if (!(q >= 0 && q < KN_TOOLS) || !(r >= 0 && r < KN_AXES_MAX)) return KN_E_TOOL_NUMBER;
    return set_result(k, k->tools.offset[(int)q][(int)r]);
}

int param_macro(kn_kernel *k, uint32_t mask, const float *values)
{
    if (!has(mask, 'I')) return KN_E_VALUE_MISSING;
    float i = val(values, 'I');
    if (!(i >= 0)) return KN_E_OUT_OF_RANGE;
    if (has(mask, 'Q')) return kn_param_set(k, (uint32_t)i, "", val(values, 'Q')) ? KN_E_OUT_OF_RANGE : 0;
    double v;
    if (kn_param_get(k, (uint32_t)i, "", &v)) return KN_E_OUT_OF_RANGE;
    if (has(mask, 'S') && (!(val(values, 'S') >= 0) || kn_param_set(k, (uint32_t)val(values, 'S'), "", v)))
        return KN_E_OUT_OF_RANGE;
    return set_result(k, v);
}

int state_code(const kn_kernel *k)
{
    uint32_t s = k->state;
    // States 1-8 are reported as they are, 9 and 10 swap codes, and every other state reports 0.
    if (s >= 1 && s <= 8) return (int)s;
    return s == 9 ? 10 : s == 10 ? 9 : 0;
}

}  // namespace

int run_macro(kn_kernel *k, uint32_t mask, const float *values)
{
    // The answer is cleared before dispatch, so a failing built-in leaves _value at 0 and
    // _value_returned at 0.
    if (kn_param_set(k, 0, "_value", 0) || kn_param_set(k, 0, "_value_returned", 0)) return KN_E_OWORD_ROOM;
    switch ((int)val(values, 'P')) {
    case 1: return setting_macro(k, mask, values);
    case 2: return tool_macro(k, mask, values);
    case 3: return param_macro(k, mask, values);
    case 4: return set_result(k, state_code(k));
    case 5:
        if (!has(mask, 'Q')) return KN_E_VALUE_MISSING;
        // P5 accepts only Q0 and sets no answer.
        return val(values, 'Q') == 0 ? 0 : KN_E_OUT_OF_RANGE;
    }
    return KN_E_BAD_COMMAND;   // the spindle's speed report as a start condition is not offered
}

int call_macro(kn_kernel *k, int ch, uint32_t mask, const float *values)
{
    float p = val(values, 'P');
    // An L that is absent or below 1 means one call.
    int l = has(mask, 'L') && val(values, 'L') >= 1 ? (int)val(values, 'L') : 1;
    // A built-in macro runs once; a repeat count above 1 is refused.
    if (p >= 1 && p <= 7) return l > 1 ? KN_E_OUT_OF_RANGE : run_macro(k, mask, values);
    if (!(p >= 100 && p <= 65535) || !(k->port && k->port->fs_open)) return KN_E_OUT_OF_RANGE;
    static const char ORDER[] = "ABCIJKDEF?H?M???QRSTUVWXYZ";
    double args[27] = {};
    uint32_t amask = 0;
    for (int i = 0; i < 26; i++) {
        if (ORDER[i] == '?' || !has(mask, ORDER[i])) continue;
        args[i + 1] = val(values, ORDER[i]);
        amask |= 1u << (i + 1);
    }
    return kn_oword_macro(k, ch, (int32_t)p, l, true, args, amask);
}

int kn_macro_check(kn_kernel *k, ngc_block *b)
{
    if (!b->macro_call && !b->modal_macro) {
        // under G66.1 a block with values is a call
        if (!g66_1_here(k) || !value_words(b)) return 0;
        if (macro_has_command(b)) return KN_E_MODAL_GROUP;
        const kn_macro_entry *e = &k->macros[k->macro_count - 1];
        // Every value word must be one the G66.1 block itself gave, L and P excepted. After G66.1
        // P100 A1 B2, a block "A3" passes and "C3" gives unused words.
        if (value_words(b) & ~(e->words & ~(W('L') | W('P')))) return KN_E_UNUSED_WORDS;
        return 0;
    }
    // A G65, G66 or G66.1 block may carry no other group, M code, tool change or stop.
    if ((b->groups & ~NGC_GR_MACRO) || b->stop || b->tool_change || b->modal_m || b->m25) return KN_E_MODAL_GROUP;
    if (!ngc_has(b, 'P')) return KN_E_VALUE_MISSING;
    float p = b->value['P' - 'A'];
    if (p != floorf(p)) return KN_E_NOT_WHOLE;
    // G66 and G66.1 only check P's range here; the file store is looked at when a call is made.
    if (b->modal_macro) return p >= 0 && p <= 65535 ? 0 : KN_E_OUT_OF_RANGE;
    float l = ngc_has(b, 'L') ? b->value['L' - 'A'] : 1;
    // Below 100, only P1-P7 with L at most 1 are accepted, so P8-P99 are refused.
    if (p < 100) return (p >= 1 && p <= 7 && l <= 1) ? 0 : KN_E_OUT_OF_RANGE;
    return (p <= 65535 && k->port && k->port->fs_open) ? 0 : KN_E_OUT_OF_RANGE;
}

bool kn_macro_block(const kn_kernel *k, const ngc_block *b)
{
    // A jog block never belongs to the macro layer.
    if (b->jog) return false;
    // A G67 block is excluded even while G66.1 is active.
    return b->macro_call || b->modal_macro || (!b->macro_cancel && g66_1_here(k) && value_words(b));
}

uint32_t kn_macro_exec(kn_kernel *k, int ch, ngc_block *b)
{
    uint32_t words = value_words(b);
    if (b->macro_call) return (uint32_t)call_macro(k, ch, words, b->value);
    if (b->modal_macro) {
        // At most four modal macros can be stacked.
        if (k->macro_count >= 4) return KN_E_OWORD_DEPTH;
        kn_macro_entry *e = &k->macros[k->macro_count++];
        e->kind = b->modal_macro;
        e->call_level = k->ow.call_level;
        e->words = words;
        memcpy(e->value, b->value, sizeof e->value);
        // G66.1 calls at once with its own words. G66 only stores them and calls after each later
        // G0/G1 (see g66_due and job_g66).
        return e->kind == 2 ? (uint32_t)call_macro(k, ch, e->words, e->value) : 0;
    }
    kn_macro_entry *e = macro_top(k);
    // A call block under G66.1 overwrites the stored values of the letters it carries, so they
    // persist into the following calls.
    for (int i = 0; i < 26; i++)
        if (words & (1u << i)) e->value[i] = b->value[i];
    kn_ngc_message_act(k, b->message);
    return (uint32_t)call_macro(k, ch, e->words, e->value);
}

bool g66_due(const kn_kernel *k, const ngc_block *b)
{
    // G66 fires only after a non-jog G0 or G1 block that moves the motion axes, and only at the
    // call level where it was set.
    if (b->jog || b->axis_owner != NGC_OWN_MOTION || (b->motion != NGC_G0 && b->motion != NGC_G1)) return false;
    return k->macro_count && k->macros[k->macro_count - 1].kind == 1 &&
           k->macros[k->macro_count - 1].call_level == k->ow.call_level;
}

int job_g66(kn_kernel *k, kn_job *job)
{
    kn_macro_entry *e = macro_top(k);
    // If the call fails, every modal macro is dropped and the job ends with the error. Otherwise
    // the next pending job runs.
    int err = e ? call_macro(k, job->out_ch, e->words, e->value) : 0;
    if (err) {
        k->macro_count = 0;
        job->result = (uint32_t)err;
        job->pending = 0;
        return 1;
    }
    return kn_ngc_next_job(job);
}
