// Run summary: one group of keys a line, in a fixed order, so that two runs compare line by
// line; the same batch run gives the same object but for its wall time and speed. Groups of
// modules that are not built yet join in their places as the modules come.
#include "entry/summary.h"

#include <cinttypes>
#include <cmath>
#include <ctime>

#include "board/ctl.h"
#include "foundation/json.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "machine/probe.h"
#include "machine/sound_out.h"
#include "machine/ptrace.h"
#include "session/pad.h"
#include "session/sender.h"
#include "session/world.h"
#include "sim/cost.h"
#include "sim/fw_ram.h"
#include "sim/hil.h"
#include "sim/nvs_emu.h"
#include "sim/rec.h"
#include "sim/rs485.h"
#include "sim/rtc.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "stock/chatter.h"
#include "stock/stock.h"

static const char *link_name(void)
{
    static const char *const names[] = {"uart", "usb_cdc", "telnet"};
    int kind = sim_link()->kind;
    return kind >= 0 && kind < 3 ? names[kind] : "uart";
}

static const char *flag(bool on) { return on ? "true" : "false"; }

static const char *hex(uint64_t h, char buf[17])
{
    snprintf(buf, 17, "%016" PRIx64, h);
    return buf;
}

static void time_line(FILE *f, double wall_s)
{
    double sim_s = (double)sim.now / SIM_HZ;
    fprintf(f, "  \"sim_s\": %.6f, \"wall_s\": %.3f, \"speed_x\": %.1f,\n", sim_s, wall_s,
            wall_s > 0 ? sim_s / wall_s : 0.0);
    fprintf(f, "  \"tick_hz\": %" PRIu64 ", \"board\": ", SIM_HZ);
    json_fput_str(f, board_cfg.present ? board_cfg.id : "generic");
    fputs(", \"link\": ", f);
    json_fput_str(f, link_name());
    fputs(", \"engine\": ", f);
    json_fput_str(f, "kernel");
    fputs(",\n", f);
}

static void foreground_lines(FILE *f)
{
    double busy_s = (double)sim.busy_ticks / SIM_HZ;
    double pct = sim.now ? 100.0 * (double)sim.busy_ticks / (double)sim.now : 0.0;
    fprintf(f, "  \"fg\": {\"busy_s\": %.6f, \"busy_pct\": %.3f, \"cost_us\": [%g, %g, %g]},\n", busy_s,
            pct, board_cfg.fg_cost_line_us, board_cfg.fg_cost_plan_block_us, board_cfg.fg_cost_segment_us);
    fprintf(f, "  \"fg_resumes\": %" PRIu64 ", \"isr_ticks\": %" PRIu64 ", \"queue_events\": %" PRIu64 ",\n",
            sim.resumes, sim.isr_ticks, sim.events_run);
}

// Only when the sampler took samples or is wanted.
static void cost_line(FILE *f)
{
    double share[9], busy_s, bg_s;
    uint64_t samples;
    cost_totals(share, &busy_s, &bg_s, &samples);
    if (!samples && !cost_wanted()) return;
    fprintf(f, "  \"cost\": {\"busy_s\": %.2f, \"chatter_bg_s\": %.2f, \"samples\": %" PRIu64, busy_s, bg_s, samples);
    for (int s = 1; s < 9; s++) fprintf(f, ", \"%s\": %.4f", cost_key(s), share[s]);
    fprintf(f, "},\n");
}

static void rs485_line(FILE *f)
{
    const rs485_counts_t *c = rs485_counts();
    fprintf(f, "  \"rs485\": {\"tx_bytes\": %u, \"rx_bytes\": %u, \"lost_half_duplex\": %u, \"garbled\": %u},\n",
            c->tx_bytes, c->rx_bytes, c->lost_half_duplex, c->garbled);
}

static void eeprom_and_power_lines(FILE *f)
{
    char h[17];
    fprintf(f, "  \"nvs\": {\"writes\": %" PRIu64 ", \"hash\": \"%s\", \"through\": ", nvs_emu_writes(),
            hex(nvs_emu_hash(), h));
    json_fput_str(f, nvs_emu_through());
    fputs("},\n", f);
    struct tm t;
    rtc_civil(rtc_now(), &t);
    fprintf(f, "  \"power\": {\"mains\": %s, \"v24\": %s, \"controller\": %s, \"cold_starts\": %u, "
               "\"firmware_ram\": %zu, \"rtc\": \"%04d-%02d-%02dT%02d:%02d:%02d\"},\n",
            flag(plant_mains_on()), flag(plant_24v_on()), flag(sim.powered), sim.cold_starts, fw_ram_size(), t.tm_year + 1900, t.tm_mon + 1,
            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// ---- the machine ------------------------------------------------------------------------------

static void counts3(FILE *f, const char *key, const int64_t v[3], const char *end)
{
    fprintf(f, "\"%s\": [%" PRId64 ", %" PRId64 ", %" PRId64 "]%s", key, v[0], v[1], v[2], end);
}

static void mm3(FILE *f, const char *key, const double v[3], const char *format, const char *end)
{
    fprintf(f, "\"%s\": [", key);
    for (int a = 0; a < 3; a++) {
        fprintf(f, format, v[a]);
        fputs(a < 2 ? ", " : "]", f);
    }
    fputs(end, f);
}

static void steps_line(FILE *f)
{
    fputs("  ", f);
    counts3(f, "step_pulses", plant.pulses, ", ");
    counts3(f, "lost_steps", plant.lost, ", ");
    counts3(f, "steps_while_disabled", plant.ignored, ",\n");
}

static void switch_points_line(FILE *f)
{
    fprintf(f, "  \"seed\": %" PRIu64 ", \"switch_points_mm\": [", plant_get_seed());
    for (int a = 0; a < 3; a++) {
        fputc('[', f);
        for (int end = 0; end < 2; end++) {
            double x = plant_switch_at(a, end);
            if (std::isnan(x)) fputs("null", f);
            else fprintf(f, "%.6f", x);
            fputs(end ? "]" : ", ", f);
        }
        fputs(a < 2 ? ", " : "],\n", f);
    }
}

// Names come from archive and fixture texts: always through the JSON string writer.
static void collision_lines(FILE *f)
{
    fprintf(f, "  \"collisions\": %d, \"first_collision\": ", plant.collisions);
    json_fput_str(f, plant.first_collision);
    fputs(", ", f);
    mm3(f, "first_collision_pos", plant.first_collision_at, "%.4f", ", ");
    fprintf(f, "\"first_collision_s\": %.6f,\n", (double)plant.first_collision_tick / (double)SIM_HZ);
    fprintf(f, "  \"near_misses\": %d, \"near_min_mm\": %.3f, \"near_what\": ", plant.near_misses, plant.nearest_mm);
    json_fput_str(f, plant.nearest_pair);
    fputs(", ", f);
    mm3(f, "near_pos", plant.nearest_at, "%.4f", ", ");
    fprintf(f, "\"near_line\": [%u, %u],\n", (unsigned)(plant.nearest_tag >> 21), (unsigned)(plant.nearest_tag & 0x1FFFFF));
}

static void position_lines(FILE *f)
{
    double pos[3], mpos[3] = {0, 0, 0};
    for (int a = 0; a < 3; a++) pos[a] = plant_pos(a);
    fputs("  ", f);
    mm3(f, "pos_mm", pos, "%.6f", ", ");
    fprintf(f, "\"switch_changes\": [%d, %d, %d], \"probe_changes\": %d, \"setter_crash\": %s,\n",
            plant.limit_edges[0], plant.limit_edges[1], plant.limit_edges[2], plant.probe_edges,
            flag(plant.setter_hit));
    fprintf(f, "  \"touch_probe\": {\"model\": \"%s\", \"touches\": %d, \"pretravel_mm\": %.6f, \"deflection_max_mm\": %.6f},\n",
            plant_tp_typical() ? "typical" : "ideal", plant.touches, plant.last_pretravel_mm, plant.max_deflection_mm);

    plant_stats_flush();
    fputs("  ", f);
    mm3(f, "pos_min", plant.travel_min, "%.6f", ", ");
    mm3(f, "pos_max", plant.travel_max, "%.6f", ", ");
    mm3(f, "step_speed_max_mm_s", plant.peak_speed, "%.3f", ", ");
    mm3(f, "step_dv50_max_mm_s", plant.peak_dv, "%.3f", ",\n");
    collision_lines(f);

    uint16_t valid = plant_pos_valid();
    double jump_um[3];
    fprintf(f, "  \"pos_valid\": [%s, %s, %s], \"pos_why\": [", flag(valid & 1), flag(valid & 2), flag(valid & 4));
    for (int a = 0; a < 3; a++) {
        json_fput_str(f, plant_pos_why(a));
        fputs(a < 2 ? ", " : "], ", f);
        jump_um[a] = plant_pos_jump(a) * 1000;
    }
    mm3(f, "pos_jump_um", jump_um, "%.3f", ",\n");

    if (sim.powered) ctl_mpos(&mpos[0], &mpos[1], &mpos[2]);
    fputs("  ", f);
    mm3(f, "mpos", mpos, "%.6f", ",\n");
}

// ---- the controller ------------------------------------------------------------------------------

static void controller_lines(FILE *f)
{
    ctl_view_t v;
    if (sim.powered && ctl_view(&v)) {
        fprintf(f, "  \"controller\": {\"rpm_min\": %.1f, \"rpm_max\": %.1f, ", v.spindle_min, v.spindle_max);
        mm3(f, "rate", v.max_rate, "%.1f", ", ");
        mm3(f, "accel", v.accel, "%.1f", "},\n");
    }
    int64_t counted[3], sent[3];
    uint32_t mismatches;
    if (ctl_steps_check(counted, sent, &mismatches)) {
        fputs("  \"kn_steps\": {", f);
        counts3(f, "counted", counted, ", ");
        counts3(f, "sent", sent, ", ");
        fprintf(f, "\"mismatches\": %u},\n", mismatches);
    }
}

static void geom_line(FILE *f)
{
    char buf[512];
    geom_summary(buf, sizeof buf);
    fprintf(f, "  %s,\n", buf);
}

// ---- the sender and the trace --------------------------------------------------------------------

static void sender_lines(FILE *f)
{
    const sender_stats_t &s = sender_stats;
    fprintf(f, "  \"underruns\": 0, \"lines_sent\": %" PRIu64 ", \"lines_skipped\": %" PRIu64 ", \"ok\": %" PRIu64
               ", \"errors\": %" PRIu64 ", \"alarms\": %" PRIu64 ", \"resets\": %" PRIu64 ",\n",
            s.lines_sent, s.lines_skipped, s.ok, s.errors, s.alarms, s.resets);
    fputs("  \"last_alarm\": ", f);
    json_fput_str(f, s.last_alarm);
    fputs(", \"last_status\": ", f);
    json_fput_str(f, s.last_status);
    fputs(",\n", f);
}

static void trace_lines(FILE *f)
{
    char a[17], b[17], c[17], d[17], e[17], g[17];
    fprintf(f, "  \"trace\": {\"step_events\": %" PRIu64 ", \"out_bytes\": %" PRIu64 ", \"in_events\": %" PRIu64 "},\n",
            trace.step_events, trace.output_bytes, trace.input_events);
    fprintf(f, "  \"hash\": {\"steps\": \"%s\", \"out\": \"%s\", \"in\": \"%s\", \"all\": \"%s\", \"fp_a\": \"%s\", "
               "\"fp_b\": \"%s\", \"blocks\": 0}\n",
            hex(trace.steps_hash, a), hex(trace.output_hash, b), hex(trace.input_hash, c),
            hex(trace_combined(), d), hex(trace_fp_a(), e), hex(trace_fp_b(), g));
}

// Only while the chatter depth cache is open.
static void chatter_cache_line(FILE *f)
{
    int records;
    uint64_t hits, misses;
    const char *path;
    chatter_disk_stats(&records, &hits, &misses, &path);
    if (path)
        fprintf(f, "  \"chatter_cache\": {\"records\": %d, \"hits\": %" PRIu64 ", \"misses\": %" PRIu64 "},\n", records,
                hits, misses);
}

void summary_write(FILE *f, double wall_s)
{
    fputs("{\n", f);
    time_line(f, wall_s);
    foreground_lines(f);
    cost_line(f);
    steps_line(f);
    drive_summary(f);
    hy_summary(f);
    hil_summary(f);
    sound_summary(f);
    pad_summary(f);
    rs485_line(f);
    ptrace_summary(f);
    eeprom_and_power_lines(f);
    switch_points_line(f);
    position_lines(f);
    controller_lines(f);
    rec_summary(f);
    stock_summary(f);
    setup_summary(f);
    chatter_cache_line(f);
    world_summary(f);
    geom_line(f);
    sender_lines(f);
    trace_lines(f);
    fputs("}\n", f);
    fflush(f);
}
