// The state record filled from a twin of the built-in machine: the real kernel on its board with
// the plant, virtual time run in the real-time loop's slices. Each test runs in a child, since
// the plant stays powered for the life of a twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "board/ctl.h"
#include "entry/run.h"
#include "fg_test.h"
#include "foundation/builtin.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "machine_util.h"
#include "session/job.h"
#include "session/tcpio.h"
#include "session/ui.h"
#include "session/world.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "stock/setup.h"
#include "stock/stock_cut.h"
#include "stock_util.h"
#include "twin_loop.h"
#include "twin_up.h"
#include "ui/ui_state.h"

namespace {

std::string load_machine(void)
{
    char msg[300];
    run_wire();
    twin_engine = 1;
    ui_state_forget();
    if (!plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg)) return msg;
    return "";
}

// The controller up with its factory settings; "" or what went wrong.
std::string controller_up(void)
{
    const builtin_file *f = builtin_find("@kr5-kernel.nvs");
    if (!f) return "no factory image";
    nvs_emu_init_data(f->begin, (size_t)(f->end - f->begin));
    trace_init();
    twin_board("usb_cdc");
    io_reset();
    g_out.clear();
    sim_set_tx_sink(out_byte);
    if (!run_until([] { return g_out.find("for help]") != std::string::npos; }, 5)) return "no banner: " + g_out;
    run_for(0.2);
    return "";
}

std::string home(void)
{
    job_manual("$H");
    run_for(0.1);
    if (!run_until([] { return ctl_state() == CTL_IDLE && job_quiet(); }, 60)) return "not idle: " + g_out;
    run_for(0.1);
    return "";
}

void expect_twin(const std::function<std::string()> &body)
{
    std::string failed = in_child([&] {
        std::string up = load_machine();
        return up.empty() ? body() : "machine: " + up;
    });
    EXPECT_EQ(failed, "");
}

#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

TEST(StateRecord, UnpoweredIsOffWithPositionsStillFilled)
{
    expect_twin([] {
        bridge_state_t s;
        memset(&s, 0x5A, sizeof s);
        fill_state(&s, 1);
        FAIL_IF(s.mcu != 0, "mcu");
        FAIL_IF(strcmp(s.state, "Off"), s.state);
        FAIL_IF(s.rev != 0, "rev");
        static const bridge_state_t zero = {};
        FAIL_IF(memcmp(&s.ctl, &zero.ctl, sizeof s.ctl), "the ctl group is not zero");
        for (int a = 0; a < 3; a++) {
            FAIL_IF(s.mpos[a] != 0 || s.wpos[a] != 0, "mpos");
            FAIL_IF(s.pos[a] != plant_pos(a), "pos");
            FAIL_IF(s.lost[a] != 0, "lost");
        }
        FAIL_IF(s.home_known, "fill_state filled the homing group");
        FAIL_IF(strcmp(s.job.tools, "{}") && s.job.tools[0], s.job.tools);
        return std::string();
    });
}

// The built-in machine's drives are not modelled by default: no drives group, so nothing reads a
// contactor that never closes; with the drive model on, KM1 closes once the 24 V are up.
TEST(StateRecord, DrivesAppearOnlyWhenModelled)
{
    for (int model : {-1, 1}) {
        SCOPED_TRACE(model);
        plant_drive_model(model);
        expect_twin([model] {
            std::string up = controller_up();
            FAIL_IF(!up.empty(), up);
            bridge_state_t s = {};
            fill_state(&s, 1);
            FAIL_IF(s.drives.present != (model > 0), "drives present");
            FAIL_IF(model > 0 && !s.drives.km1, "KM1 open with the E-stop released and 24 V up");
            return std::string();
        });
        plant_drive_model(-1);
    }
}

TEST(StateRecord, HomingShiftsComeFromHomingThenFromTheMeasuredOffset)
{
    expect_twin([] {
        std::string up = controller_up();
        FAIL_IF(!up.empty(), up);
        up = home();
        FAIL_IF(!up.empty(), up);
        bridge_state_t s;
        fill_state(&s, 1);
        FAIL_IF(s.mcu != 1 || s.homed != 7, "not homed");
        FAIL_IF(s.home_known, "fill_state filled the homing group");
        FAIL_IF(strcmp(s.state, "Idle"), s.state);
        ui_fill_state(&s, 1);
        FAIL_IF(!s.home_known, "no homing group");
        double offset[3];
        for (int a = 0; a < 3; a++) {
            offset[a] = s.pos[a] - s.mpos[a];
            FAIL_IF(strcmp(s.home_shift_from[a], "homed"), s.home_shift_from[a]);
            FAIL_IF(s.home_shift[a] != 0, "shift of a homed axis");
            FAIL_IF(s.lost[a] != 0, "lost steps after homing");
        }
        // The controller restarts: its position is gone, the offsets measured while homed stay.
        plant_mcu_reboot();
        FAIL_IF(!run_until([] { return g_out.rfind("for help]") != std::string::npos && ctl_homed() == 0 && sim.powered; }, 10),
                "no reboot");
        run_for(0.5);
        ui_fill_state(&s, 1);
        FAIL_IF(!s.mcu || s.homed != 0, "still homed");
        for (int a = 0; a < 3; a++) {
            FAIL_IF(strcmp(s.home_shift_from[a], "measured"), s.home_shift_from[a]);
            FAIL_IF(std::fabs(s.home_shift[a] - (s.pos[a] - offset[a] - s.mpos[a])) > 1e-9, "shift");
        }
        return std::string();
    });
}

// Normally-closed switches at rest read as nothing triggered, and the soft-limit flag follows $20.
TEST(StateRecord, LimitsAsTheControllerSeesThemAndSoftLimitsFollowTheSetting)
{
    expect_twin([] {
        std::string up = controller_up();
        FAIL_IF(!up.empty(), up);
        up = home();
        FAIL_IF(!up.empty(), up);
        bridge_state_t s;
        fill_state(&s, 1);
        FAIL_IF(s.limits != 0, "limits at rest: " + std::to_string(s.limits));
        for (const char *v : {"1", "0"}) {
            job_manual((std::string("$20=") + v).c_str());
            run_for(0.2);
            fill_state(&s, 1);
            FAIL_IF(s.ctl.soft != (v[0] == '1'), std::string("soft after $20=") + v + ": " + g_out);
        }
        return std::string();
    });
}

// Steps lost at a hard stop count until the axis is homed again.
TEST(StateRecord, LostStepsReturnToZeroWhenHomingEnds)
{
    expect_twin([] {
        std::string up = controller_up();
        FAIL_IF(!up.empty(), up);
        up = home();
        FAIL_IF(!up.empty(), up);
        bridge_state_t s;
        fill_state(&s, 1);
        FAIL_IF(s.lost[0] != 0, "lost steps after homing");
        plant.lost[0] += 40;   // as a hard stop swallows them
        fill_state(&s, 1);
        FAIL_IF(s.lost[0] != 40, std::to_string(s.lost[0]));
        job_manual("$H");
        bool saw_homing = false;
        for (int i = 0; i < 6000 && !(saw_homing && ctl_state() == CTL_IDLE && job_quiet()); i++) {
            run_for(0.01);   // the publisher fills the record 30 times a second and more
            fill_state(&s, 1);
            saw_homing |= ctl_state() == CTL_HOME;
        }
        FAIL_IF(!saw_homing, "no homing cycle");
        fill_state(&s, 1);
        FAIL_IF(s.lost[0] != 0, std::to_string(s.lost[0]));
        return std::string();
    });
}

TEST(StateRecord, WiresBeyondTwelveAreLeftOut)
{
    expect_twin([] {
        FAIL_IF(plant_n_wires < 1, "no wires");
        int had = plant_n_wires;
        plant_n_wires = 13;
        bridge_state_t s;
        fill_state(&s, 1);
        plant_n_wires = had;
        FAIL_IF(s.n_wires != 12, std::to_string(s.n_wires));
        FAIL_IF(strcmp(s.wire_name[0], plant_wire_name(0)), s.wire_name[0]);
        FAIL_IF(strcmp(s.wire_mode[0], "ok"), s.wire_mode[0]);
        return std::string();
    });
}

TEST(StateRecord, EachWireShowsItsOwnMode)
{
    expect_twin([] {
        FAIL_IF(plant_n_wires < 4, "too few wires");
        bridge_state_t s;
        fill_state(&s, 1);
        for (int i = 0; i < s.n_wires; i++) FAIL_IF(strcmp(s.wire_mode[i], "ok"), s.wire_name[i]);
        FAIL_IF(!plant_set_fault(plant_wire_name(3), "short"), "fault refused");
        fill_state(&s, 1);
        FAIL_IF(strcmp(s.wire_mode[3], "short"), s.wire_mode[3]);
        FAIL_IF(strcmp(s.wire_mode[2], "ok"), s.wire_mode[2]);
        plant_set_fault(plant_wire_name(3), "ok");
        return std::string();
    });
}

// A blank in a vise with a design part over it, a slip and a stored probe calibration: the
// record carries the set-up as a command the views rebuild the fixture from, what the fixture
// does, the part's file and the calibration; all of it goes again with the workpiece.
TEST(StateRecord, ASetUpAndADesignPartFillTheFixtureAndPartMembers)
{
    TempDir dir;
    std::string part = dir / "part.stl";
    write_binary_stl(part, box_tris(20, 20, 10), "part", 12);
    expect_twin([&] {
        char why[600];
        FAIL_IF(!setup_restore(R"({"fixture":"vise","material":"6061-T6","size":[60,40,20],"at":[100,75]})", why,
                               sizeof why),
                why);
        double origin[3] = {90, 65, -80};
        FAIL_IF(!stock_load_part(part.c_str(), origin, why, sizeof why), why);
        stock_cut_t cut = {};
        cut.fx = 1e6;   // far beyond what the vise holds along its jaws
        setup_on_cut(&cut);
        probe_cal cal = {2, 0.99, 0.001, 0, 25, 0.002, "2026-12-01 10:00", "Ada", "typical"};
        world_probe_cal_set(&cal);

        bridge_state_t s;
        fill_state(&s, 1);
        FAIL_IF(part != s.part_path, s.part_path);
        setup_spec_t spec;
        char op[16];
        FAIL_IF(!setup_parse(s.setup.place, &spec, op, sizeof op, why, sizeof why), std::string(s.setup.place) + ": " + why);
        const setup_spec_t *cur = setup_current();
        FAIL_IF(strcmp(op, "place") || !setup_same_piece(&spec, cur) || spec.fixture != SETUP_VISE ||
                    spec.at[0] != cur->at[0] || spec.at[1] != cur->at[1],
                s.setup.place);
        const setup_geom_t *g = setup_current_geom();
        FAIL_IF(!s.setup.description[0] || strcmp(s.setup.description, g->description), s.setup.description);
        FAIL_IF(strcmp(s.setup.warning, g->warning), s.setup.warning);
        FAIL_IF(!(s.setup.mass > 0) || s.setup.mass != g->mass, "mass " + std::to_string(s.setup.mass));
        FAIL_IF(s.setup.slips != 1 || std::fabs(std::hypot(s.setup.slip[0], s.setup.slip[1]) - 0.5) > 1e-9,
                "slip " + std::to_string(s.setup.slips) + " " + std::to_string(s.setup.slip[0]));
        double smallest, safety;
        setup_margin(&smallest, &safety);
        FAIL_IF(!(s.setup.margin[0] > 0 && s.setup.margin[0] < 1) || s.setup.margin[0] != smallest,
                "margin " + std::to_string(s.setup.margin[0]));
        FAIL_IF(!(s.setup.margin[1] > 0) || s.setup.margin[1] != safety, "safety " + std::to_string(s.setup.margin[1]));
        FAIL_IF(!s.probe_cal.have || s.probe_cal.ball_d != 2 || s.probe_cal.ring_d != 25, "probe calibration");
        FAIL_IF(strcmp(s.probe_cal.when, cal.when) || strcmp(s.probe_cal.by, cal.by), s.probe_cal.by);

        stock_unload_part();
        FAIL_IF(!setup_command(R"({"op":"remove"})", why, sizeof why), why);
        world_probe_cal_set(nullptr);
        fill_state(&s, 1);
        FAIL_IF(s.part_path[0] || s.setup.place[0] || s.setup.description[0] || s.setup.mass != 0, s.setup.place);
        FAIL_IF(s.probe_cal.have, "calibration after it was forgotten");
        return std::string();
    });
}

// The stick-out the state message gives is the mounted tool's, from the archive's own tool part.
TEST(StateRecord, TheStickOutComesFromTheArchivesToolPart)
{
    std::string failed = in_child([] {
        std::string archive = builtin_archive();
        size_t at = archive.find("\"h\": [0, 15.5]");
        FAIL_IF(at == std::string::npos, "no tool part in the built-in archive");
        archive.replace(at, 14, "\"h\": [0, 20]");
        char msg[300];
        run_wire();
        FAIL_IF(!plant_load_machine_text(archive.c_str(), msg, sizeof msg), msg);
        FAIL_IF(!stock_set_tool("flat 6 n2 L25", msg, sizeof msg), msg);
        bridge_state_t s;
        fill_state(&s, 1);
        char text[1 << 16];
        ui_state_json_open(&s, text, sizeof text);
        const char *want = "\"tool_offset\":5.000,\"tool_stickout\":25.000,";
        FAIL_IF(!strstr(text, want), strstr(text, "\"tool_offset\"") ? strstr(text, "\"tool_offset\"") : text);
        return std::string();
    });
    EXPECT_EQ(failed, "");
}

}  // namespace
