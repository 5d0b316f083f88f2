// Modal state and word checks. The checks run on the block only, in the fixed order below; the
// first refusal ends them, so a refused block changes nothing. The effects of the non-modal
// commands, program end and reset change the modal state and are called by the executor.
#include "kn_ngc_modal.h"

#include <math.h>
#include <string.h>

#include "kn_aux.h"
#include "kn_comp.h"
#include "kn_error.h"
#include "kn_macro.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_target.h"
#include "kn_oword.h"
#include "kn_planner.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_store.h"

// ---------------------------------------------------------------------------------------------
// Reset and program end

static void clear_programs(kn_kernel *k)
{
    // Empties the macro call stack, invalidates the one M70/M73 saved-mode slot, and resets the
    // O-word state and every channel's stored subprograms, so none of them carries into the next
    // program.
    k->macro_count = 0;
    k->gc.saved.valid = 0;
    kn_aux_drop(k);
    kn_oword_reset(k);
    for (int ch = 0; ch < KN_CHANNELS; ch++) kn_oword_store_clear(k, ch);
}

void kn_ngc_reset(kn_kernel *k, int keep)
{
    kn_modal *g = &k->gc;
    // The coordinate system and tool-length mode survive when keep is set, or when bit value 2 of
    // reset_actions is clear; otherwise both return to 0.
    bool keep_system = keep || !(k->set.reset_actions & 2);
    uint8_t system = keep_system ? g->coord_system : 0;
    uint8_t tlo_mode = keep_system ? g->tlo_mode : 0;
    // Without keep, override_disable restarts as 8 when parking bits 1 and 2 are both set (parking
    // & 3 == 3), else 0. For example, parking 3 gives 8 and parking 1 gives 0.
    uint8_t disabled = keep ? g->override_disable : ((k->set.parking & 3) == 3 ? 8 : 0);
    // Zeroes every field of kn_modal from its start through path_tol. Fields laid out after
    // path_tol keep their values unless they are reset by hand below, so moving a field across
    // path_tol changes what a reset clears.
    memset(g, 0, offsetof(kn_modal, path_tol) + sizeof g->path_tol);
    g->coord_system = system;
    g->tlo_mode = tlo_mode;
    g->override_disable = disabled;
    kn_comp_reset(k);
    g->speed_before_css = 0;
    g->css_limit = 0;
    // The selected tool falls back to the tool in the spindle, and any pending change is dropped.
    // This keeps axis_owner and machine_commands from refusing motion afterwards.
    g->selected_tool = g->current_tool;
    k->tool_change_pending = 0;
    g->program_mark = 0;
    k->program_open = 0;
    g->line_number = 0;
    for (int i = 0; i < 3; i++) g->scale[i] = 1;
    g->feed = g->speed = g->surface_speed = 0;
    memset(&g->cycle, 0, sizeof g->cycle);
    clear_programs(k);
    // Runs last, after the programs are cleared, so the position is synced against the freshly
    // reset modal state.
    kn_ngc_sync_position(k);
}

static uint8_t end_override_bits(const kn_kernel *k, uint8_t bits)
{
    // Clears bit values 1 and 2, the bits that M50 and M51 set or clear. Bit value 4 (M53) is
    // never touched here.
    bits &= (uint8_t)~3u;
    // With parking bit 1 set, bit value 8 follows parking bits 2 and 4: it is set only when both
    // are set. For example, parking 7 sets it, parking 3 clears it, and parking 0 leaves it as it
    // was.
    if (k->set.parking & 1) {
        bits &= (uint8_t)~8u;
        if ((k->set.parking & 6) == 6) bits |= 8;
    }
    return bits;
}

void kn_ngc_program_end(kn_kernel *k)
{
    kn_modal *g = &k->gc;
    g->program_mark = 0;
    k->program_open = 0;
    g->motion = NGC_G1;
    g->last_feed_move = 1;
    g->cycle_active = 0;
    g->plane = 0;
    g->incremental = 0;
    g->feed_mode = 0;
    // Only a change away from system 0 needs a coordinate report; a program already in system 0
    // reports nothing.
    if (g->coord_system != 0) kn_report_add(k, KN_RP_COORD);
    g->coord_system = 0;
    g->css = 0;
    g->spindle = 0;
    g->coolant = 0;
    g->css_limit = 0;
    g->cutter_comp = 0;
    kn_comp_reset(k);
    g->override_disable = end_override_bits(k, g->override_disable);
    // Restores feed, rapid and spindle overrides to 100 and replans, so motion already queued
    // picks up the new values.
    if (k->set.restore_overrides) {
        k->ov_feed = k->ov_rapid = k->ov_spindle = 100;
        kn_motion_replan(k);
    }
    clear_programs(k);
    // A program run in check mode returns here. It never persists G92, never queues the offset,
    // spindle and coolant reports, and never syncs the spindle.
    if (k->state == KN_CHECK) return;
    // G92 offsets are written to storage only when they differ from the stored copy and the
    // g92_volatile setting is off. This avoids a store write on every program end.
    if (memcmp(g->g92, g->g92_stored, sizeof g->g92) != 0 && !k->set.g92_volatile) {
        memcpy(g->g92_stored, g->g92, sizeof g->g92);
        kn_store_coords(k);
    }
    kn_report_add(k, KN_RP_WCO | KN_RP_SPINDLE | KN_RP_COOLANT);
    kn_spindle_sync(k);
}

// ---------------------------------------------------------------------------------------------
// Checks

static const uint32_t AXIS_WORDS =
    NGC_W('X') | NGC_W('Y') | NGC_W('Z') | NGC_W('A') | NGC_W('B') | NGC_W('C');

static bool motion_owns(const ngc_block *b) { return b->axis_owner == NGC_OWN_MOTION; }
static bool modal_has_command(const ngc_block *b)
{
    // A block counts as commanding something when it sets any modal group, M25, one of M70 to M73,
    // or a tool change.
    return b->groups || b->m25 || b->modal_m || b->tool_change;
}

// Step 2: macro blocks and the subprogram lookup of M98.
static bool macro_way(kn_kernel *k, ngc_block *b, int ch, int *err)
{
    // An active modal macro (kind 2) opened at the current call level takes every non-jog block
    // that does not cancel it. Such blocks skip the M98 lookup and go straight to kn_macro_check.
    bool g66_1 = !b->jog && !b->macro_cancel && k->macro_count &&
                 k->macros[k->macro_count - 1].kind == 2 &&
                 k->macros[k->macro_count - 1].call_level == k->ow.call_level;
    // M98 with P looks up its subprogram first; a failed lookup ends the checks with that error.
    if (!g66_1 && b->sub_call && ngc_has(b, 'P')) {
        *err = kn_oword_m98_find(k, ch, b->value['P' - 'A']);
        if (*err) return true;
    }
    // A true result means the macro path has handled the block and err is its whole result; false
    // lets the numbered steps run.
    if (!g66_1 && !b->macro_call && !b->modal_macro) return false;
    *err = kn_macro_check(k, b);
    return true;
}

// Step 3.
static int o_and_m98(ngc_block *b)
{
    // A block of only O and N words with no command marks O as used. Otherwise step 30 would
    // refuse the bare O-line as having unused words.
    if (!modal_has_command(b) && !(b->words & ~(NGC_W('O') | NGC_W('N')))) b->used |= NGC_W('O');
    if (!b->sub_call) return 0;
    // M98 needs a whole P. L is optional but must be whole and at least 1, so L0 gives out of
    // range and L2.5 gives not whole.
    if (!ngc_has(b, 'P')) return KN_E_VALUE_MISSING;
    if (!ngc_whole(ngc_take(b, 'P'))) return KN_E_NOT_WHOLE;
    if (ngc_has(b, 'L')) {
        float l = ngc_take(b, 'L');
        if (!ngc_whole(l)) return KN_E_NOT_WHOLE;
        if (l < 1) return KN_E_OUT_OF_RANGE;
    }
    return 0;
}

// Step 4.
static int axis_owner(const kn_kernel *k, ngc_block *b)
{
    if (!b->axis_mask) return 0;
    // Axis words that scaling already gave an owner cannot also belong to this block.
    if (b->scale_had_owner) return KN_E_AXIS_OWNERS;
    // Axis words with no other owner are motion.
    if (!b->axis_owner) b->axis_owner = NGC_OWN_MOTION;
    // While a tool change waits, only jog motion may move the axes.
    if (k->tool_change_pending && motion_owns(b) && !b->jog) return KN_E_TOOL_CHANGE_WAITING;
    return 0;
}

// Steps 5 to 7.
static int numbers(ngc_block *b)
{
    if (ngc_has(b, 'N')) {
        float n = b->value['N' - 'A'];
        // Line numbers above 10,000,000 are refused; a fractional N is stored truncated.
        if (n > 10000000.0f) return KN_E_LINE_NUMBER;
        b->line_number = (int32_t)n;
    }
    if (ngc_has(b, 'T')) {
        float t = b->value['T' - 'A'];
        if (!ngc_whole(t)) return KN_E_NOT_WHOLE;
        if (t < 0) return KN_E_NEGATIVE;
        // T must be a whole, non-negative number no greater than 2^31.
        if (t > 2147483648.0f) return KN_E_TOOL_NUMBER;
    }
    if (ngc_has(b, 'H')) {
        float h = b->value['H' - 'A'];
        if (!ngc_whole(h)) return KN_E_NOT_WHOLE;
        if (h < 0) return KN_E_NEGATIVE;
    }
    return 0;
}

// Step 8.
static int feed(const kn_kernel *k, ngc_block *b)
{
    bool given = ngc_has(b, 'F');
    float f = b->value['F' - 'A'];
    // F may never be negative. Each branch then sets b->feed, the feed the block will use.
    if (given && f < 0) return KN_E_NEGATIVE;
    if (b->jog) {
        // A jog always needs its own F, converted to millimetres.
        if (!given) return KN_E_NO_FEED;
        b->feed = ngc_mm(b, f);
    } else if (b->feed_mode == 1) {
        uint8_t m = b->motion;
        bool moves = motion_owns(b) && m != NGC_G0 && m != NGC_G33 && m != NGC_G33_1 &&
                     m != NGC_G80;
        if (!given && moves) return KN_E_NO_FEED;
        b->feed = given ? f : 0;
    } else if (given) {
        b->feed = ngc_mm(b, f);
    } else {
        // The modal feed carries over only while the feed mode is unchanged; a block that changes
        // the mode without F gets 0.
        b->feed = b->feed_mode == k->gc.feed_mode ? k->gc.feed : 0;
    }
    return 0;
}

static bool threading(uint8_t m) { return m == NGC_G33 || m == NGC_G33_1 || m == NGC_G76; }

// Steps 9 to 12.
static int spindle_words(const kn_kernel *k, ngc_block *b)
{
    // Threading moves (G33, G33.1, G76) are refused while hm is on.
    if (k->hm.on && threading(b->motion)) return KN_E_BAD_COMMAND;
    b->pitch = k->gc.thread_pitch;
    // The pitch defaults to the modal thread pitch; a K word on G33 or G33.1 replaces it, in
    // millimetres.
    if ((b->motion == NGC_G33 || b->motion == NGC_G33_1) && ngc_has(b, 'K'))
        b->pitch = ngc_mm(b, ngc_take(b, 'K'));
    if (ngc_has(b, '$')) {
        float s = b->value[NGC_WORD_DOLLAR];
        // Where the block uses S, feed mode 2, threading or M51, $ is accepted only as 0: a
        // negative value is refused as negative and a positive one as out of range.
        if (ngc_has(b, 'S') || b->feed_mode == 2 || threading(b->motion) || b->override_m == 51) {
            b->used |= 1u << NGC_WORD_DOLLAR;
            if (s < 0) return KN_E_NEGATIVE;
            if (s > 0) return KN_E_OUT_OF_RANGE;
        } else if (b->groups & NGC_GR_SPINDLE) {
            b->used |= 1u << NGC_WORD_DOLLAR;
            if (s != 0) return KN_E_OUT_OF_RANGE;
        }
    }
    // Feed mode 2 needs a spindle of kind 2.
    if (b->feed_mode == 2 && k->port->spindle_kind != 2) return KN_E_BAD_COMMAND;
    return 0;
}

// Steps 13 and 14.
static int speed(const kn_kernel *k, ngc_block *b)
{
    b->surface_speed = k->gc.surface_speed;
    b->css_limit = k->gc.css_limit;
    // Turning CSS on needs a variable-speed spindle and an S word. The speed cap starts at
    // spindle_max and D can only lower it: with spindle_max 3000, D2000 gives 2000 and D5000 gives
    // 3000.
    if ((b->groups & NGC_GR_CSS) && b->css) {
        if (!kn_spindle_variable(k)) return KN_E_BAD_COMMAND;
        if (!ngc_has(b, 'S')) return KN_E_VALUE_MISSING;
        b->css_limit = k->set.spindle_max;
        if (ngc_has(b, 'D')) {
            float d = ngc_take(b, 'D');
            if (d < 0) return KN_E_NEGATIVE;
            if (d < b->css_limit) b->css_limit = d;
        }
    }
    b->speed = k->gc.speed;
    if (!ngc_has(b, 'S')) return 0;
    float s = b->value['S' - 'A'];
    if (s < 0) return KN_E_NEGATIVE;
    // Under CSS, S becomes surface speed in millimetres, ×304.8 per foot in inch mode and ×1000
    // per metre otherwise; S100 in inch mode gives 30480. Without CSS, S is the spindle speed.
    if (b->css) b->surface_speed = s * (b->inch ? 304.8 : 1000.0);
    else b->speed = s;
    return 0;
}

// Step 15.
static int tool(const kn_kernel *k, ngc_block *b)
{
    // Tool change kind 2 names its tool by Q, which must be whole and at most 2^31. Its tool group
    // is removed from the block.
    if (b->tool_change == 2) {
        if (!ngc_has(b, 'Q')) return KN_E_VALUE_MISSING;
        float q = ngc_take(b, 'Q');
        if (!ngc_whole(q)) return KN_E_NOT_WHOLE;
        if (q > 2147483648.0f) return KN_E_TOOL_NUMBER;
        b->groups &= ~(uint32_t)NGC_GR_TOOL;
        // The tool number is rounded to the nearest whole number.
        b->tool = floor(q + 0.5);
        return 0;
    }
    // Without T, the block keeps the selected tool.
    b->tool = ngc_has(b, 'T') ? floor(b->value['T' - 'A'] + 0.5) : k->gc.selected_tool;
    return 0;
}

// Step 16: M62 to M66.
static int aux_port(ngc_block *b, uint8_t count)
{
    if (!ngc_has(b, 'P')) return KN_E_VALUE_MISSING;
    float p = ngc_take(b, 'P');
    if (p < 0) return KN_E_NEGATIVE;
    // P must lie in [0, count) and is truncated. For example, with 4 ports P3 gives port 3, P2.7
    // gives port 2, and P4 is refused.
    if (p >= count) return KN_E_OUT_OF_RANGE;
    b->aux_port = (uint8_t)p;
    return 0;
}

static int io_words(const kn_kernel *k, ngc_block *b)
{
    // M62 to M65 pick an output port. M66 picks an input port and may carry a wait mode and a
    // timeout.
    if (b->io_m >= 62 && b->io_m <= 65) return aux_port(b, k->port->aux_out_count);
    if (b->io_m != 66) return 0;
    bool p = ngc_has(b, 'P'), e = ngc_has(b, 'E'), q = ngc_has(b, 'Q');
    if (ngc_has(b, 'L')) {
        // With L, P and E together conflict. L above 4 is refused, and any non-zero L also needs a
        // non-zero Q timeout.
        if (p && e) return KN_E_VALUE_CONFLICT;
        float l = ngc_take(b, 'L');
        if (l > 4 || (l != 0 && !(q && b->value['Q' - 'A'] != 0))) return KN_E_OUT_OF_RANGE;
        b->wait_mode = (uint8_t)l;
    } else {
        if (!q) return KN_E_VALUE_MISSING;
        if (p && e) return KN_E_VALUE_CONFLICT;
    }
    // E is refused whichever branch ran, so only P selects the input.
    if (e) return KN_E_OUT_OF_RANGE;
    int err = aux_port(b, k->port->aux_in_count);
    if (err) return err;
    if (q) {
        float t = ngc_take(b, 'Q');
        if (t < 0) return KN_E_NEGATIVE;
        // The Q timeout is stored as given, once it is checked to be non-negative.
        b->wait_timeout = t;
    }
    return 0;
}

// Steps 17 to 19.
static int machine_commands(kn_kernel *k, ngc_block *b)
{
    if (b->tool_change == 1) {
        // A change to the tool already in the spindle is dropped. Otherwise motion in the same
        // block is refused unless tool_change_mode is 4 or the machine is in check mode.
        if (b->tool == k->gc.current_tool) {
            b->tool_change = 0;
            b->groups &= ~(uint32_t)NGC_GR_TOOL;
        } else if (motion_owns(b) && k->set.tool_change_mode != 4 && k->state != KN_CHECK) {
            return KN_E_TOOL_CHANGE_WAITING;
        }
    }
    // Spindle state 2 needs a spindle of kind other than 0.
    if ((b->groups & NGC_GR_SPINDLE) && b->spindle == 2 && k->port->spindle_kind == 0)
        return KN_E_BAD_COMMAND;
    // Selecting the coolant already on is dropped, so it causes no effect or report.
    if ((b->groups & NGC_GR_COOLANT) && b->coolant == k->gc.coolant)
        b->groups &= ~(uint32_t)NGC_GR_COOLANT;
    if (!b->override_m) return 0;
    bool given = ngc_has(b, 'P');
    // P defaults to 1. P0 sets the command's disable bit, and any other value clears it. M48
    // clears bit values 1 and 2, and M49 sets both.
    float p = given ? ngc_take(b, 'P') : 1;
    if (p < 0) return KN_E_NEGATIVE;
    uint8_t bits = k->gc.override_disable;
    if (b->override_m == 48) bits &= (uint8_t)~3u;
    else if (b->override_m == 49) bits |= 3;
    else {
        // M50 maps to bit 1, M51 to bit 2, M53 to bit 4, and any other override M to bit 8. For
        // example, bits 0 and M50 P0 give 1.
        uint8_t bit = b->override_m == 50 ? 1 : b->override_m == 51 ? 2 : b->override_m == 53 ? 4 : 8;
        bits = p == 0 ? (uint8_t)(bits | bit) : (uint8_t)(bits & ~bit);
    }
    b->override_disable = bits;
    // An override command that leaves the bits as they are is dropped along with its group.
    if (bits == k->gc.override_disable) {
        b->override_m = 0;
        b->groups &= ~(uint32_t)NGC_GR_OVERRIDE;
    }
    return 0;
}

// Step 20.
static int dwell(const kn_kernel *k, ngc_block *b)
{
    if (b->non_modal != NGC_NM_G4) return 0;
    if (!ngc_has(b, 'P')) return KN_E_VALUE_MISSING;
    float p = ngc_take(b, 'P');
    if (p < 0) return KN_E_NEGATIVE;
    // G4 needs a non-negative P that the board's clock can time.
    if (!kn_ngc_dwell_fits(k, p)) return KN_E_OUT_OF_RANGE;
    b->dwell = p;
    return 0;
}

// Step 21: plane axes.
static void plane_axes(ngc_block *b)
{
    // Each row gives the two plane axes and then the remaining linear axis, with X=0, Y=1 and Z=2.
    // Plane 0 gives X, Y then Z; plane 1 gives Z, X then Y; plane 2 gives Y, Z then X.
    static const uint8_t axes[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    b->axis1 = axes[b->plane][0];
    b->axis2 = axes[b->plane][1];
    b->axis_lin = axes[b->plane][2];
}

// Step 22: cutter compensation.
static int comp_radius(const kn_kernel *k, ngc_block *b)
{
    // With dynamic compensation, D is a diameter and the radius is half of it in millimetres. For
    // example, D10 in inch mode gives 254/2 = 127.
    if (b->dynamic_comp) {
        if (!ngc_has(b, 'D')) return KN_E_VALUE_MISSING;
        float d = ngc_take(b, 'D');
        if (d < 0) return KN_E_NEGATIVE;
        b->comp_radius = (float)(ngc_mm(b, d) / 2);
        return 0;
    }
    // Otherwise D is a tool number from 0 to 32, defaulting to the current tool. d != d refuses
    // NaN, and the radius comes from the tool table.
    double d = ngc_has(b, 'D') ? ngc_take(b, 'D') : k->gc.current_tool;
    if (d < 0 || d > 32 || d != d || !ngc_whole(d)) return KN_E_TOOL_NUMBER;
    b->comp_radius = k->tools.radius[(int)floor(d + 0.5)];
    return 0;
}

static int compensation(const kn_kernel *k, ngc_block *b)
{
    bool switching_on = (b->groups & NGC_GR_COMP) && b->cutter_comp;
    if (switching_on) {
        // Compensation cannot be switched on in plane 2, when it is already on, or while hm is on.
        if (b->plane == 2 || k->gc.cutter_comp || k->hm.on) return KN_E_BAD_COMMAND;
        int err = comp_radius(k, b);
        if (err) return err;
    }
    if (!b->cutter_comp) return 0;
    // While compensation is on or being switched on, the plane may not change, G28, G30 and G53
    // are refused, and so are cycles G73 to G89, G5/G5.1 and probing moves.
    if (k->gc.cutter_comp && b->plane != k->gc.plane) return KN_E_BAD_COMMAND;
    int nm = b->non_modal;
    if (nm == NGC_NM_G28 || nm == NGC_NM_G30 || nm == NGC_NM_G53) return KN_E_BAD_COMMAND;
    uint8_t m = b->motion;
    // These ranges depend on the NGC_ motion values being ordered so that the cycles and the
    // probes each sit together.
    bool refused = (m >= NGC_G73 && m <= NGC_G89) || m == NGC_G5 || m == NGC_G5_1 ||
                   (m >= NGC_G38_2 && m <= NGC_G38_5);
    if (motion_owns(b) && refused) return KN_E_BAD_COMMAND;
    return 0;
}

// Step 23: tool length offsets.
static int length_offset(const kn_kernel *k, ngc_block *b)
{
    // Checks run only when the block sets the tool-length group. Mode 0 accepts H0 as used, and
    // mode 2 needs axis words.
    if (!(b->groups & NGC_GR_TLO)) return 0;
    bool h = ngc_has(b, 'H');
    switch (b->tlo_mode) {
    case 0:
        if (h && b->value['H' - 'A'] == 0) b->used |= NGC_W('H');
        return 0;
    case 2:
        return b->axis_mask ? 0 : KN_E_G43_1_AXIS;
    }
    double t;
    if (h) {
        t = floor(ngc_take(b, 'H') + 0.5);
        // H is rounded. H above 32 is refused, and so is H0 in mode 3; in the other modes H0 means
        // the block's tool.
        if (t > 32 || (t == 0 && b->tlo_mode == 3)) return KN_E_TOOL_NUMBER;
        if (t == 0) t = b->tool;
    } else {
        if (b->tlo_mode == 3) return KN_E_VALUE_MISSING;
        // Without H, mode 3 is refused. Otherwise the offset comes from the block's tool when it
        // names T or changes tool, else from the current tool.
        t = (ngc_has(b, 'T') || b->tool_change == 1) ? b->tool : k->gc.current_tool;
    }
    if (t < 0 || t > 32) return KN_E_TOOL_NUMBER;
    b->g43_tool = (uint16_t)t;
    return 0;
}

// G10: coordinate systems and the tool table.
static int g10_target(ngc_block *b, int l)
{
    // L1, L10 and L11 write the tool table; L2 and L20 write a coordinate system. Any other L is
    // refused.
    bool tool_table = l == 1 || l == 10 || l == 11;
    if (!tool_table && l != 2 && l != 20) return KN_E_BAD_COMMAND;
    if (!ngc_has(b, 'P')) {
        if (tool_table) return KN_E_TOOL_NUMBER;
        // Without P, a system write targets the block's coordinate system, and a tool write is
        // refused.
        b->g10_system = b->coord_system;
        return 0;
    }
    float p = ngc_take(b, 'P');
    if (p < 0) return KN_E_NEGATIVE;
    if (tool_table) {
        // A tool P must be a whole number from 1 to 32. g10_system set to -1 tells g10 to take the
        // tool path.
        if (!ngc_whole(p) || p < 1 || p > 32) return KN_E_TOOL_NUMBER;
        b->g10_system = -1;
        b->g10_tool = (uint16_t)floor(p + 0.5);
        return 0;
    }
    if (p >= 10) return KN_E_G59_X;
    int s = (int)p;
    // A system P0 means the block's own system, and P1 to P9 give indices 0 to 8. P2.5 truncates
    // to index 1, and P10 or more is refused.
    b->g10_system = s == 0 ? b->coord_system : s - 1;
    return 0;
}

static void g10_system(const kn_kernel *k, ngc_block *b, int l)
{
    const kn_modal *g = &k->gc;
    int s = b->g10_system;
    // Unnamed values start from the system's current offsets and rotation.
    b->g10_rotation = g->rotation[s];
    if (ngc_has(b, 'R')) {
        double r = fmod(ngc_take(b, 'R'), 360.0);
        // fmod keeps the sign, so R450 gives 90 and R-90 stays -90; R-360 gives -0.0, which is
        // stored as 0.
        b->g10_rotation = r == 0 ? 0 : r;
    }
    for (int i = 0; i < KN_AXES_MAX; i++) {
        b->g10_values[i] = g->coord[s][i];
        if (i >= k->axes || !(b->axis_mask & (1u << i))) continue;
        // L2 stores the words as offsets. L20 stores the offset that makes the current position
        // read as the word: position 100, G92 0 and length offset 0 with X10 give 90.
        b->g10_values[i] = l == 2 ? b->values[i]
                                  : g->position[i] - b->values[i] - g->g92[i] - g->tlo[i];
    }
    if (l != 20 || !(b->axis_mask & 3) || b->g10_rotation == 0) return;
    // Solve X and Y together so that the position reads as the words in the rotated frame.
    double x, y;
    // X or Y left unnamed keeps its present work coordinate.
    kn_ngc_work_xy(k, s, &x, &y, g->position[0], g->position[1]);
    if (b->axis_mask & 1) x = b->values[0];
    if (b->axis_mask & 2) y = b->values[1];
    // The work point plus G92 is turned by the new rotation, and the offset is what is left of the
    // machine position.
    double u = x + g->g92[0], v = y + g->g92[1];
    turn_xy(&u, &v, b->g10_rotation);
    b->g10_values[0] = g->position[0] - g->tlo[0] - u;
    b->g10_values[1] = g->position[1] - g->tlo[1] - v;
}

static int g10_tool(const kn_kernel *k, ngc_block *b, int l)
{
    const kn_modal *g = &k->gc;
    bool xy = b->axis_mask & 3;
    // L10 X/Y writes are refused when the current system is turned, and L11 X/Y writes when system
    // index 8 is turned.
    if (xy && ((l == 10 && kn_ngc_turned(k, g->coord_system)) || (l == 11 && kn_ngc_turned(k, 8))))
        return KN_E_BAD_COMMAND;
    int t = b->g10_tool;
    for (int i = 0; i < KN_AXES_MAX; i++) {
        double v = k->tools.offset[t][i];
        if (i < k->axes && (b->axis_mask & (1u << i))) {
            double w = b->values[i];
            // L1 stores the word. L10 stores the offset that makes the position read w in the
            // current system, including G92. L11 does the same against system index 8 and leaves
            // G92 out.
            if (l == 1) v = w;
            else if (l == 10) v = g->position[i] - g->coord[b->coord_system][i] - g->g92[i] - w;
            else v = g->position[i] - g->coord[8][i] - w;
        }
        b->g10_tool_offset[i] = (float)v;
    }
    b->g10_tool_radius = k->tools.radius[t];
    // R sets the tool radius in millimetres.
    if (ngc_has(b, 'R')) b->g10_tool_radius = (float)ngc_mm(b, ngc_take(b, 'R'));
    return 0;
}

static int g10(const kn_kernel *k, ngc_block *b)
{
    // L must be present and non-zero, and is truncated.
    if (!ngc_has(b, 'L') || b->value['L' - 'A'] == 0) return KN_E_BAD_COMMAND;
    int l = (int)ngc_take(b, 'L');
    // These L values may carry R alone; every other G10 needs axis words.
    bool r_alone = (l == 1 || l == 2 || l == 10 || l == 11) && ngc_has(b, 'R');
    if (!b->axis_mask && !r_alone) return KN_E_NO_AXIS_WORDS;
    int err = g10_target(b, l);
    if (err) return err;
    if (b->g10_system < 0) return g10_tool(k, b, l);
    // Systems from index 6 up can be locked, one coord_lock bit each starting at bit 0. For
    // example, index 7 checks bit 1.
    if (b->g10_system >= 6 && (k->set.coord_lock >> (b->g10_system - 6) & 1)) return KN_E_COORD_LOCKED;
    // A rotation needs at least two axes.
    if (ngc_has(b, 'R') && k->axes < 2) return KN_E_BAD_COMMAND;
    g10_system(k, b, l);
    return 0;
}

static void g92_offsets(const kn_kernel *k, ngc_block *b)
{
    const kn_modal *g = &k->gc;
    int s = b->coord_system;
    for (int i = 0; i < KN_AXES_MAX; i++) {
        b->g92[i] = g->g92[i];
        if (i >= k->axes || !(b->axis_mask & (1u << i))) continue;
        // G52 stores the words as offsets. G92 makes the position read as the word: position 50,
        // system offset 20 and length offset 0 with X10 give 20.
        b->g92[i] = b->non_modal == NGC_NM_G52
                        ? b->values[i]
                        : g->position[i] - g->coord[s][i] - g->tlo[i] - b->values[i];
    }
    // In a turned system, G92 X/Y is solved in the unrotated frame, so the position reads as the
    // words after the rotation.
    if (b->non_modal != NGC_NM_G92 || !(b->axis_mask & 3) || !kn_ngc_turned(k, s)) return;
    double u = g->position[0] - g->coord[s][0] - g->tlo[0];
    double v = g->position[1] - g->coord[s][1] - g->tlo[1];
    turn_xy(&u, &v, -g->rotation[s]);
    if (b->axis_mask & 1) b->g92[0] = u - b->values[0];
    if (b->axis_mask & 2) b->g92[1] = v - b->values[1];
}

static void stored_position(const kn_kernel *k, ngc_block *b)
{
    const double *stored = b->non_modal == NGC_NM_G28 ? k->gc.g28 : k->gc.g30;
    // Targets are computed first, so unnamed axes keep the block's own target.
    kn_ngc_targets(k, b);
    for (int i = 0; i < KN_AXES_MAX; i++) {
        // With no axis words, every axis goes to the stored position; otherwise only the named
        // ones do. Axes beyond k->axes always keep the block's target.
        bool named = !b->axis_mask || (b->axis_mask & (1u << i));
        b->g28_target[i] = named && i < k->axes ? stored[i] : b->target[i];
    }
}

// Step 25.
static int non_modal(const kn_kernel *k, ngc_block *b)
{
    switch (b->non_modal) {
    case NGC_NM_G92:
    case NGC_NM_G52:
        // G92, G52 and G10 return before targets are computed, so their axis words never become
        // targets.
        if (!b->axis_mask) return KN_E_NO_AXIS_WORDS;
        g92_offsets(k, b);
        return 0;
    case NGC_NM_G10: return g10(k, b);
    case NGC_NM_G28:
    case NGC_NM_G30: stored_position(k, b); return 0;
    case NGC_NM_G53:
        // G53 is allowed only with G0 or G1.
        if (b->motion != NGC_G0 && b->motion != NGC_G1) return KN_E_G53_MOTION;
        break;
    }
    // Axis words owned by G43.1 are offsets, not targets.
    if (b->axis_owner != NGC_OWN_G43_1) kn_ngc_targets(k, b);
    return 0;
}

// Step 26.
static int m25(const kn_kernel *k, const ngc_block *b)
{
    if (!b->m25) return 0;
    // M25 cannot share the block with an axis owner or with compensation. It needs at least three
    // axes, with axis index 2 homed (bit value 4 of homed).
    if (b->axis_owner) return KN_E_AXIS_OWNERS;
    if (b->cutter_comp) return KN_E_BAD_COMMAND;
    if (k->axes < 3 || !(k->homed & 4)) return KN_E_NOT_HOMED;
    return 0;
}

// Step 28.
static int path_control(ngc_block *b)
{
    // Only path mode 2 takes words. P becomes the tolerance in millimetres; Q is only checked for
    // a negative value.
    if (!(b->groups & NGC_GR_PATH) || b->path_control != 2) return 0;
    if (ngc_has(b, 'P')) {
        float p = ngc_take(b, 'P');
        if (p < 0) return KN_E_NEGATIVE;
        b->path_tol = (float)ngc_mm(b, p);
    }
    if (ngc_has(b, 'Q') && ngc_take(b, 'Q') < 0) return KN_E_NEGATIVE;
    return 0;
}

// The block's move in the compensation plane, without its motion request.
void comp_seg(const kn_kernel *k, const ngc_block *b, kn_comp_seg *seg)
{
    // Start and end are taken in the compensation plane, while target keeps every axis.
    int a1 = k->comp.axes[0], a2 = k->comp.axes[1];
    const double *pos = k->gc.position;
    memset(seg, 0, sizeof *seg);
    seg->start[0] = pos[a1];
    seg->start[1] = pos[a2];
    seg->end[0] = b->target[a1];
    seg->end[1] = b->target[a2];
    memcpy(seg->target, b->target, sizeof seg->target);
    if (b->motion != NGC_G2 && b->motion != NGC_G3) return;
    seg->kind = 1;
    // G2 runs with dir -1 and G3 with dir 1. The centre is the start plus the arc offset; only
    // axes below index 3 have an arc offset.
    seg->dir = b->motion == NGC_G2 ? -1 : 1;
    seg->turns = b->turns;
    seg->centre[0] = pos[a1] + (a1 < 3 ? b->arc_offset[a1] : 0);
    seg->centre[1] = pos[a2] + (a2 < 3 ? b->arc_offset[a2] : 0);
}

// Step 29: the move is tried on a copy of the compensation state.
static int comp_trial(kn_kernel *k, const ngc_block *b)
{
    // Runs only for G0 to G3 motion while compensation is on or being switched on; this relies on
    // those motions being the lowest NGC_ values.
    if ((!b->cutter_comp && !kn_comp_active(k)) || !motion_owns(b) || b->motion > NGC_G3) return 0;
    kn_comp saved = k->comp;
    if (!k->gc.cutter_comp && b->cutter_comp)
        kn_comp_on(k, k->gc.position, b->axis1, b->axis2, b->axis_lin, b->comp_radius, b->cutter_comp == 1);
    else if (k->gc.cutter_comp && !b->cutter_comp)
        kn_comp_off(k, 1);
    kn_comp_seg seg;
    comp_seg(k, b, &seg);
    int err = kn_comp_move(k, &seg, 1);
    // The saved copy is put back whatever the result, so the check leaves compensation as it was.
    k->comp = saved;
    return err;
}

// Step 30.
static int leftovers(const ngc_block *b)
{
    // F and N always count as used. S and T count as used outside jogs, so a jog line with S or T
    // is refused. Axis words count as used when an owner took them.
    uint32_t used = b->used | NGC_W('F') | NGC_W('N');
    if (!b->jog) used |= NGC_W('S') | NGC_W('T');
    if (b->axis_owner) used |= AXIS_WORDS;
    return (b->words & ~used) ? KN_E_UNUSED_WORDS : 0;
}

int kn_ngc_check(kn_kernel *k, ngc_block *b, int ch)
{
    // The tolerance is seeded from the modal state, so path_control changes it only when P is
    // given.
    b->path_tol = k->gc.path_tol;
    int err = kn_ngc_polar(k, b);
    if (err) return err;
    if (macro_way(k, b, ch, &err)) return err;
    if ((err = o_and_m98(b)) || (err = axis_owner(k, b)) || (err = numbers(b)) ||
        (err = feed(k, b)) || (err = spindle_words(k, b)) || (err = speed(k, b)) ||
        (err = tool(k, b)) || (err = io_words(k, b)) || (err = machine_commands(k, b)) ||
        (err = dwell(k, b)))
        return err;
    plane_axes(b);
    if ((err = kn_ngc_axis_values(k, b)) || (err = compensation(k, b)) ||
        (err = length_offset(k, b)))
        return err;
    // Selecting the system already in use is dropped from the block, so it causes no effect or
    // report.
    if ((b->groups & NGC_GR_COORD) && b->coord_system == k->gc.coord_system)
        b->groups &= ~(uint32_t)NGC_GR_COORD;
    // Targets come after units, compensation and lengths are settled, and the compensation trial
    // needs those targets.
    if ((err = non_modal(k, b)) || (err = m25(k, b)) || (err = kn_ngc_motion_check(k, b)) ||
        (err = path_control(b)) || (err = comp_trial(k, b)))
        return err;
    return leftovers(b);
}

// ---------------------------------------------------------------------------------------------
// Effects

static void store_system(kn_kernel *k, const ngc_block *b)
{
    int s = b->g10_system;
    memcpy(k->gc.coord[s], b->g10_values, sizeof b->g10_values);
    k->gc.rotation[s] = b->g10_rotation;
    kn_store_coords(k);
    // Offsets are always persisted, but a report is sent only when the active system changed.
    if (s == k->gc.coord_system) kn_report_add(k, KN_RP_WCO);
}

static void store_tool(kn_kernel *k, const ngc_block *b)
{
    int t = b->g10_tool;
    memcpy(k->tools.offset[t], b->g10_tool_offset, sizeof b->g10_tool_offset);
    k->tools.radius[t] = b->g10_tool_radius;
    // Tool t is marked defined in bit t-1: tool 1 is bit 0 and tool 32 is bit 31.
    k->tools.defined |= 1u << (t - 1);
    kn_store_tools(k);
}

static void set_g92(kn_kernel *k, const double *offsets, bool keep_stored)
{
    kn_modal *g = &k->gc;
    memcpy(g->g92, offsets, sizeof g->g92);
    // G92.2 and G92.3 leave the stored copy as it was. Other writes persist it unless g92_volatile
    // is set.
    if (!keep_stored && !k->set.g92_volatile) {
        memcpy(g->g92_stored, g->g92, sizeof g->g92);
        kn_store_coords(k);
    }
    kn_report_add(k, KN_RP_WCO);
}

void kn_ngc_non_modal(kn_kernel *k, const ngc_block *b)
{
    kn_modal *g = &k->gc;
    static const double zero[KN_AXES_MAX] = {};
    double stored[KN_AXES_MAX];
    switch (b->non_modal) {
    case NGC_NM_G10:
        if (b->g10_system >= 0) store_system(k, b);
        else store_tool(k, b);
        break;
    case NGC_NM_G92:
    case NGC_NM_G52: set_g92(k, b->g92, false); break;
    case NGC_NM_G92_1: set_g92(k, zero, false); break;
    case NGC_NM_G92_2: set_g92(k, zero, true); break;
    case NGC_NM_G92_3:
        // G92.3 brings back the offsets held in storage.
        kn_store_read_g92(k, stored);
        set_g92(k, stored, true);
        break;
    case NGC_NM_G28_1:
    case NGC_NM_G30_1:
        // G28.1 and G30.1 store the current machine position.
        memcpy(b->non_modal == NGC_NM_G28_1 ? g->g28 : g->g30, g->position, sizeof g->position);
        kn_store_coords(k);
        break;
    }
}

// M72's compensation: switched off, or on again with the saved radius; a change of side while
// it is on would need G40 first, as a block may not make it either.
static void restore_compensation(const kn_kernel *k, ngc_block *b)
{
    const kn_modal_saved *s = &k->gc.saved;
    // Nothing changes when the saved and current states match or both are on. Only an off-to-on or
    // on-to-off change enters the block.
    if (s->cutter_comp == k->gc.cutter_comp || (s->cutter_comp && k->gc.cutter_comp)) return;
    b->cutter_comp = s->cutter_comp;
    b->comp_radius = s->comp_radius;
    b->groups |= NGC_GR_COMP;
}

static void restore_lengths(kn_kernel *k)
{
    const kn_modal_saved *s = &k->gc.saved;
    kn_modal *g = &k->gc;
    // The mode is restored directly; a coordinate report is sent only when the offsets themselves
    // differ.
    g->tlo_mode = s->tlo_mode;
    if (memcmp(g->tlo, s->tlo, sizeof g->tlo) == 0) return;
    memcpy(g->tlo, s->tlo, sizeof g->tlo);
    kn_report_add(k, KN_RP_WCO);
}

// Before the block's override bits take effect, so that a change of them replans too.
static void restore_overrides(kn_kernel *k)
{
    const kn_modal_saved *s = &k->gc.saved;
    // Feed and rapid overrides are always restored. A replan happens when either of them, or the
    // disable bits, differ.
    bool replan = k->ov_feed != s->ov_feed || k->ov_rapid != s->ov_rapid ||
                  k->gc.override_disable != s->override_disable;
    k->ov_feed = s->ov_feed;
    k->ov_rapid = s->ov_rapid;
    if (replan) kn_motion_replan(k);
    // The spindle override is restored only when the saved state does not disable it through M51's
    // bit (value 2).
    if (!(s->override_disable & 2) && k->ov_spindle != s->ov_spindle) {
        k->ov_spindle = s->ov_spindle;
        kn_spindle_override(k);
    }
    kn_report_add(k, KN_RP_OVERRIDES);
}

// M72: the saved modes go into the block with their groups set, so that the steps after this
// one apply them and their reports; feed mode, feed, speed and spindle took effect before this
// step and are restored here.
static void modal_restore(kn_kernel *k, ngc_block *b, bool check)
{
    const kn_modal_saved *s = &k->gc.saved;
    kn_modal *g = &k->gc;
    b->plane = s->plane;
    b->inch = s->inch;
    b->incremental = s->incremental;
    b->retract_r = s->retract_r;
    b->coord_system = s->coord_system;
    b->path_control = s->path_control;
    b->path_tol = s->path_tol;
    b->diameter = s->diameter;
    b->scaling = s->scaling;
    b->coolant = s->coolant;
    b->override_disable = s->override_disable;
    b->groups |= NGC_GR_PLANE | NGC_GR_DISTANCE | NGC_GR_FEED_MODE | NGC_GR_UNITS | NGC_GR_RETURN |
                 NGC_GR_COORD | NGC_GR_PATH | NGC_GR_DIAMETER | NGC_GR_COOLANT | NGC_GR_OVERRIDE;
    plane_axes(b);
    restore_compensation(k, b);
    g->feed_mode = b->feed_mode = s->feed_mode;
    g->feed = b->feed = s->feed;
    g->speed = b->speed = s->speed;
    g->css = s->css;
    // In check mode nothing is reported and the overrides are left as they are.
    if (g->spindle != s->spindle && !check) kn_report_add(k, KN_RP_SPINDLE);
    g->spindle = b->spindle = s->spindle;
    restore_lengths(k);
    if (!check) restore_overrides(k);
}

static void modal_save(kn_kernel *k, bool auto_restore)
{
    // There is one slot, so a later M70 or M73 replaces the earlier save.
    kn_modal_saved *s = &k->gc.saved;
    const kn_modal *g = &k->gc;
    s->motion = g->motion;
    s->coord_system = g->coord_system;
    s->plane = g->plane;
    s->inch = g->inch;
    s->incremental = g->incremental;
    s->feed_mode = g->feed_mode;
    s->tlo_mode = g->tlo_mode;
    s->retract_r = g->retract_r;
    s->scaling = g->scaling;
    s->spindle = g->spindle;
    s->coolant = g->coolant;
    s->cycle_active = g->cycle_active;
    s->override_disable = g->override_disable;
    s->diameter = g->diameter;
    s->css = g->css;
    s->path_control = g->path_control;
    s->path_tol = g->path_tol;
    s->cutter_comp = g->cutter_comp;
    s->comp_radius = k->comp.radius;
    s->feed = g->feed;
    s->speed = g->speed;
    memcpy(s->tlo, g->tlo, sizeof s->tlo);
    s->ov_feed = k->ov_feed;
    s->ov_rapid = k->ov_rapid;
    s->ov_spindle = k->ov_spindle;
    // The call level is kept so that kn_ngc_auto_restore restores only at the level that saved.
    s->call_level = k->ow.call_level;
    s->auto_restore = auto_restore;
    s->valid = 1;
}

void kn_ngc_modal_state(kn_kernel *k, ngc_block *b, bool check)
{
    // M70 saves and M73 saves with auto-restore set. M71 discards the slot. M72 restores only when
    // a save is held; without one it does nothing.
    switch (b->modal_m) {
    case 70:
    case 73: modal_save(k, b->modal_m == 73); break;
    case 71: k->gc.saved.valid = 0; break;
    case 72:
        if (k->gc.saved.valid) modal_restore(k, b, check);
        break;
    }
}
