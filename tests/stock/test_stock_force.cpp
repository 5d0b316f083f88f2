// Cutting forces: the mean-force model, the straight-cut load, the oblique scale factors and the
// bookkeeping that feeds the per-tooth kernel.
#include <cmath>

#include "machine/drive.h"
#include "machine/machine.h"
#include "stock/stock_cut.h"
#include "stock_util.h"

namespace {

// Each test starts from the built-in material and defaults with variation and compliance off, no
// spindle parts and no extra tool length, with "flat 6 n2" mounted. The material and defaults are
// copied first so that TearDown can undo edits such as kac, ktc or the oblique laws.
struct ForceTest : ::testing::Test {
    stock_mat_t mat0;
    stock_defaults_t def0;
    void SetUp() override
    {
        mat0 = stock_mat, def0 = stock_defaults;
        stock_defaults.variation = 0;
        stock_comp.on = 0;
        plant_cfg.n_spindle_parts = 0;
        plant_cfg.tool_extra_mm = 0;
        mount("flat 6 n2");
    }
    void TearDown() override
    {
        stock_mat = mat0, stock_defaults = def0;
    }
    // stock_set_tool fills msg when it refuses a spec, and the assertion prints that text.
    static void mount(const char *spec)
    {
        char msg[200];
        ASSERT_TRUE(stock_set_tool(spec, msg, sizeof msg)) << msg;
    }
    // Oblique data whose laws do not depend on h, v or the rake: every factor is 1.
    static void flat_oblique(void)
    {
        // Only the constant term of each four-coefficient tau, phin and beta law is set, so each
        // law gives the same value at any h and v, and the scale factors come out as 1. Variation
        // 1 then sends mean_forces down the path that the quadrature test compares with the closed
        // forms.
        stock_mat.oblique = 1;
        double tau[4] = {400, 0, 0, 0}, phin[4] = {30, 0, 0, 0}, beta[4] = {35, 0, 0, 0};
        memcpy(stock_mat.tau, tau, sizeof tau), memcpy(stock_mat.phin, phin, sizeof phin);
        memcpy(stock_mat.beta, beta, sizeof beta);
        stock_mat.h_ref = 0.05, stock_mat.v_ref = 200;
        stock_defaults.variation = 1;
    }
};

// Runs one cut through stock_cut_load and expects success. The initialiser follows
// stock_load_cut_t's order: ae, ap, fz, rpm, kind.
stock_load_t load_of(double ae, double ap, double fz, double rpm, char kind)
{
    stock_load_cut_t c = {ae, ap, fz, rpm, kind};
    stock_load_t r;
    EXPECT_EQ(stock_cut_load(&c, &r), 1);
    return r;
}

TEST_F(ForceTest, SlotLoadOfTheBuiltInMaterial)
{
    // ae 6 equals the tool's 6 mm width, so this is a full slot at 18000 rpm.
    stock_load_t r = load_of(6, 1, 0.03, 18000, 's');
    EXPECT_NEAR(r.torque_nm, 0.05797, 5e-6);
    // Power follows from torque times speed: 0.05797 N·m × 2π × 18000 / 60 rad/s = 0.05797 ×
    // 1884.96 ≈ 109.27 W.
    EXPECT_NEAR(r.power_w, 109.27, 0.005);
    EXPECT_NEAR(r.force_n, 30.21, 0.005);   // the peak outweighs the mean
    EXPECT_EQ(r.defl_mm, 0);                // no compliance data
}

TEST_F(ForceTest, FullWidthIsASlotWhateverTheKindAndWidthsAreClamped)
{
    stock_load_t s = load_of(6, 1, 0.03, 18000, 's');
    // An ae of 6 or 9 gives the slot's torque and force to within 1e-12 for both 'u' and 'd'. So a
    // width past the diameter is clamped, and a full-width cut ignores the kind.
    for (char kind : {'u', 'd'}) {
        for (double ae : {6.0, 9.0}) {
            stock_load_t r = load_of(ae, 1, 0.03, 18000, kind);
            EXPECT_NEAR(r.torque_nm, s.torque_nm, 1e-12) << kind << ae;
            EXPECT_NEAR(r.force_n, s.force_n, 1e-12) << kind << ae;
        }
    }
    // ae 0 and ae 0.001 give the same positive torque, so a tiny width is raised to one floor
    // instead of giving zero load.
    stock_load_t a = load_of(0, 1, 0.03, 18000, 'd'), b = load_of(0.001, 1, 0.03, 18000, 'd');
    EXPECT_GT(a.torque_nm, 0);
    EXPECT_EQ(a.torque_nm, b.torque_nm);
    // Up and down milling of the same width take the same torque here (edge and chip terms only).
    stock_load_t u = load_of(2, 1, 0.03, 18000, 'u'), d = load_of(2, 1, 0.03, 18000, 'd');
    EXPECT_NEAR(u.torque_nm, d.torque_nm, 1e-12);
    // A 2 mm partial cut must take less torque than the slot.
    EXPECT_LT(u.torque_nm, s.torque_nm);
}

TEST_F(ForceTest, SlotAxialForceFromTheEdgeAlone)
{
    stock_mat.kac = 0;
    double f[6];
    // An engagement from 0 to π is a slot's half turn. With kac zeroed, only the edge term is left
    // in the axial mean f[2].
    mean_forces(f, 1, 0.03, 0, M_PI, 300);
    EXPECT_NEAR(f[2], 2 * 2 * 1 / 2.0, 1e-12);   // kae N ap / 2
    // f[5] is the widest chip met, fz·sin φ at its peak. Over 0..π the peak falls at π/2, which
    // gives fz itself.
    EXPECT_EQ(f[5], 0.03);
    mean_forces(f, 1, 0.03, 0, 0.5, 300);
    EXPECT_NEAR(f[5], 0.03 * sin(0.5), 1e-15);   // the entry never reaches the widest chip
}

TEST_F(ForceTest, ToolsAndCutsWithoutALoad)
{
    stock_load_cut_t c = {6, 1, 0.03, 18000, 's'};
    stock_load_t r;
    for (const char *spec : {"v 6 90", "drill 6", "probe 2"}) {
        mount(spec);
        // The torque is preset to 1 so the test can see that a refused tool zeroes the outputs
        // rather than leaving them as they were.
        r.torque_nm = 1;
        EXPECT_EQ(stock_cut_load(&c, &r), 0) << spec;
        EXPECT_EQ(r.torque_nm, 0) << spec;
        EXPECT_EQ(r.force_n, 0) << spec;
    }
    mount("flat 6 n2");
    // A zero ap, a zero fz or a zero rpm each makes stock_cut_load refuse the cut.
    stock_load_cut_t bad[] = {{6, 0, 0.03, 18000, 's'}, {6, 1, 0, 18000, 's'}, {6, 1, 0.03, 0, 's'}};
    for (const stock_load_cut_t &b : bad) EXPECT_EQ(stock_cut_load(&b, &r), 0);
    // A material with ktc zero also yields no load, even for a valid slot with the flat tool.
    stock_mat.ktc = 0;
    EXPECT_EQ(stock_cut_load(&c, &r), 0);
}

TEST_F(ForceTest, QuadratureAgreesWithTheClosedForms)
{
    // The engagements cover a full slot, an entry-only arc, an exit-only arc, an interior arc and
    // a narrow one.
    const double cases[][2] = {{0, M_PI}, {0, 0.7}, {2.2, M_PI}, {0.4, 2.9}, {1.0, 1.2}};
    for (const auto &c : cases) {
        double closed[6], quad[6];
        // The closed forms are taken first, while variation is still 0. flat_oblique then turns
        // the scaled path on with factors checked to be 1, so the two results must agree to 1e-9
        // relative.
        mean_forces(closed, 1.5, 0.04, c[0], c[1], 300);
        flat_oblique();
        double s[3];
        stock_shear_scale(&stock_mat, s, 0.01, 50);
        ASSERT_NEAR(s[0], 1, 1e-12);
        mean_forces(quad, 1.5, 0.04, c[0], c[1], 300);
        // Variation is reset so that the next case's closed form is again taken with variation 0.
        stock_defaults.variation = 0;
        for (int k = 0; k < 6; k++) EXPECT_NEAR(quad[k], closed[k], 1e-9 * (1 + fabs(closed[k]))) << c[0] << " " << k;
    }
}

TEST_F(ForceTest, ScaleFactorsStayWithinAQuarterAndFour)
{
    double s[3];
    // With no oblique data, every factor is exactly 1 at any h and v.
    stock_shear_scale(&stock_mat, s, 0.1, 100);   // no oblique data
    EXPECT_EQ(s[0], 1); EXPECT_EQ(s[1], 1); EXPECT_EQ(s[2], 1);
    flat_oblique();
    stock_mat.tau[1] = -4000;   // thin chips shear far harder than the reference
    stock_mat.tau[2] = 0.5;
    // The grid includes h 0, v 0 and values far from the references 0.05 and 200, where the
    // extreme laws would run away. Each factor must still stay within [0.25, 4].
    for (double h : {0.0, 0.001, 0.05, 0.09, 1.0}) {
        for (double v : {0.0, 200.0, 5000.0}) {
            stock_shear_scale(&stock_mat, s, h, v);
            for (int a = 0; a < 3; a++) {
                EXPECT_GE(s[a], 0.25) << h << " " << v;
                EXPECT_LE(s[a], 4) << h << " " << v;
            }
        }
    }
    // At h 0 the thin-chip law lifts s[0] above 1. With variation off, the same data gives exactly
    // 1.
    stock_shear_scale(&stock_mat, s, 0, 200);
    EXPECT_GT(s[0], 1);
    stock_defaults.variation = 0;
    stock_shear_scale(&stock_mat, s, 0, 200);
    EXPECT_EQ(s[0], 1);
}

TEST_F(ForceTest, StraightRunsBreakAtTurnsAboveFortyFiveDegrees)
{
    // east, east, a plunge, north-east at 40 degrees, north
    const double pts[][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, -1}, {2 + cos(0.7), sin(0.7), -1},
                             {2 + cos(0.7), 1 + sin(0.7), -1}};
    // Fallback direction for a run that has no horizontal movement.
    double dir[2] = {0, 1};
    // Run 0 takes the two east segments, the plunge and the 40° turn: 1 + 1 + 1 + 1 = 4 mm, with
    // its direction still exactly east. The turn north is more than 45° off and starts run 1.
    kernel_groups(pts, 6, dir);
    int n;
    const kern_run *runs = kernel_runs(&n);
    ASSERT_EQ(n, 2);
    EXPECT_NEAR(runs[0].dir[0], 1, 1e-12);
    EXPECT_NEAR(runs[0].len, 4, 1e-12);   // the plunge joins, 40 degrees stays
    EXPECT_NEAR(runs[1].dir[1], 1, 1e-12);
    const int want[] = {0, 0, 0, 0, 1};
    // kernel_run_of maps each of the five segment indices to the run that holds it.
    for (int k = 0; k < 5; k++) EXPECT_EQ(kernel_run_of(k), want[k]) << k;
    // A chunk that only plunges keeps the fallback direction.
    const double plunge[][3] = {{0, 0, 0}, {0, 0, -1}};
    kernel_groups(plunge, 2, dir);
    runs = kernel_runs(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(runs[0].dir[1], 1);
    // A single point makes no segment and so no run.
    kernel_groups(plunge, 1, dir);
    kernel_runs(&n);
    EXPECT_EQ(n, 0);
}

TEST_F(ForceTest, ContactRecordsHoldTheSideAndTheDepths)
{
    // Each contact test needs a placed 20 × 20 × 10 block at the origin pose; stock_remove at the
    // end takes it away again.
    setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 20, 20, 10);
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[200];
    ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.1)) << msg;
    const double pts[][3] = {{0, 0, 5}, {2, 0, 4}, {2, 0, 3}};
    double dir[2] = {1, 0}, normal[2] = {0, 1};
    kernel_groups(pts, 3, dir);
    kernel_note(0, 1, 1.5, false, normal, 6, 5);      // left of the run, halfway down
    kernel_note(0, 5, -2, true, normal, 6, 5);        // beyond the end, the other side
    kernel_note(1, 2, 3.0, false, normal, 6, 2);      // the plunge: lower end height
    // A lateral offset of stock_tool_env() plus 2.95 marks that record edge 1, while record 0, at
    // 1.5, stays edge 0.
    kernel_note(0, 1, 2.95 + stock_tool_env(), false, normal, 6, 5);
    int n;
    const kern_rec *r = kernel_records(&n);
    ASSERT_EQ(n, 4);
    EXPECT_FLOAT_EQ(r[0].lat, 1.5);
    EXPECT_FLOAT_EQ(r[0].a, 1.5); EXPECT_FLOAT_EQ(r[0].b, 0.5);
    EXPECT_FLOAT_EQ(r[1].lat, 2); EXPECT_FLOAT_EQ(r[1].a, 2);   // clamped to the end, Z 4
    EXPECT_FLOAT_EQ(r[2].lat, 3); EXPECT_FLOAT_EQ(r[2].a, 3); EXPECT_FLOAT_EQ(r[2].b, 0);
    EXPECT_EQ(r[0].edge, 0); EXPECT_EQ(r[3].edge, 1);
    // Regrouping with zero points clears the records as well as the runs.
    kernel_groups(pts, 0, dir);
    kernel_records(&n);
    EXPECT_EQ(n, 0);
    stock_remove();
}

TEST_F(ForceTest, DepthAndWidthNotes)
{
    setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 20, 20, 10);
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[200];
    ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.1)) << msg;
    const double pts[][3] = {{0, 0, 0}, {4, 0, 0}};
    double largest = 0, peri = 0;
    // ap_note keeps deeper values in largest. A note at the rim, or with no path, goes to peri
    // instead, so peri rises to 2 and then 3 while largest stays 1.
    ap_note(&largest, &peri, 2, 1, pts, 2, 1.0, 3);
    EXPECT_EQ(largest, 1);
    ap_note(&largest, &peri, 2, 2.9, pts, 2, 2.0, 3);   // at the envelope's rim
    EXPECT_EQ(largest, 1); EXPECT_EQ(peri, 2);
    ap_note(&largest, &peri, 2, 0, pts, 2, 0.5, 3);     // not deeper: nothing
    EXPECT_EQ(largest, 1);
    ap_note(&largest, &peri, 2, 0, pts, 1, 3.0, 3);     // no path: at infinity
    EXPECT_EQ(largest, 1); EXPECT_EQ(peri, 3);
    stock_remove();

    double bins[2 * SPREAD_BINS + 1];
    // Each of the SPREAD_BINS pairs holds a min and a max, seeded with +∞ and −∞ so that the first
    // note sets both. The last slot holds the largest width seen.
    for (int k = 0; k < SPREAD_BINS; k++) bins[2 * k] = HUGE_VAL, bins[2 * k + 1] = -HUGE_VAL;
    bins[2 * SPREAD_BINS] = 0;
    // 0.0005 mm is 0.5 µm, whose ilogb is −1, so it lands in bin 0. The values −1 and 2 become
    // that bin's min and max.
    spread_note(bins, -1, 0.0005);
    spread_note(bins, 2, 0.0005);
    spread_note(bins, 1, 0.05);   // 50 um: ilogb 5, bin 6
    // A 1e12 width lies far past the top bin, yet its value 3 lands at bins[38], bin 19, so the
    // index is capped.
    spread_note(bins, 3, 1e12);
    EXPECT_EQ(bins[0], -1); EXPECT_EQ(bins[1], 2);
    EXPECT_EQ(bins[12], 1); EXPECT_EQ(bins[13], 1);
    EXPECT_EQ(bins[38], 3);
    EXPECT_EQ(bins[2 * SPREAD_BINS], 1e12);
}

TEST_F(ForceTest, ComplianceLeverAndDeflection)
{
    stock_comp_t c0 = stock_comp;
    stock_comp.on = 1, stock_comp.tool_e_n_mm2 = 6e5, stock_comp.flute_core = 0.8, stock_comp.flute_length_d = 2.5;
    stock_comp.joint_mm_n = 1e-5;
    double I = M_PI * pow(0.8 * 6, 4) / 64;   // 15 mm stick-out without spindle parts, fluted for all of it
    // With ap 2 the load acts at mid-depth, 15 − 2/2 = 14 mm from the clamp. The cantilever tip
    // term 14³/(3EI) is added to the 1e-5 joint term.
    EXPECT_NEAR(tool_compliance(2), pow(14, 3) / I / (3 * 6e5) + 1e-5, 1e-12);
    stock_load_t r = load_of(6, 1, 0.03, 18000, 's');
    // The deflection is the load's force times the compliance at this cut's ap of 1.
    EXPECT_NEAR(r.defl_mm, r.force_n * tool_compliance(1), 1e-15);
    plant_cfg.n_spindle_parts = 1;   // a 0.05 mm stick-out: the load still sits 0.1 mm out
    plant_cfg.spindle_parts[0].h1 = 0;
    plant_cfg.tool_extra_mm = 0.05;
    // Here the lever is held at 0.1 mm even though the stick-out, less half of ap, is only 0.05,
    // giving 0.1³/(3EI) plus the joint term.
    EXPECT_NEAR(tool_compliance(0), pow(0.1, 3) / I / (3 * 6e5) + 1e-5, 1e-15);
    plant_cfg.n_spindle_parts = 0;
    plant_cfg.tool_extra_mm = 0;
    stock_comp = c0;
}

}   // namespace

namespace {

// On top of ForceTest, DynTest saves comp and dyn, then starts from a zeroed stock_comp with only
// the beam data set. Joint, drive and frame terms are therefore zero unless a test sets them.
struct DynTest : ForceTest {
    stock_comp_t c0;
    stock_dyn_t d0;
    void SetUp() override
    {
        ForceTest::SetUp();
        c0 = stock_comp, d0 = stock_dyn;
        stock_comp = stock_comp_t{};
        stock_comp.on = 1, stock_comp.tool_e_n_mm2 = 6e5, stock_comp.flute_core = 0.8;
        stock_comp.flute_length_d = 2.5, stock_comp.tool_density = 14500, stock_comp.flute_area = 0.65;
    }
    void TearDown() override
    {
        stock_comp = c0, stock_dyn = d0;
        ForceTest::TearDown();
    }
};

TEST_F(DynTest, NoComplianceDataNoBendingFrequencyAndNoDynamics)
{
    double rec[FRF_VALUES], lo, hi;
    // With beam data the tool has a bending frequency, and with dyn on stock_chatter_frf returns
    // 1. Turning compliance off removes both.
    EXPECT_GT(tool_bend_hz(), 0);
    stock_dyn.on = 1;
    EXPECT_EQ(stock_chatter_frf(rec, &lo, &hi, 1), 1);
    stock_comp.on = 0;
    EXPECT_EQ(tool_bend_hz(), 0);
    EXPECT_EQ(stock_chatter_frf(rec, &lo, &hi, 1), 0);
}

TEST_F(DynTest, BendingFrequencyOfAUniformStickMatchesTheBeam)
{
    // A plain 6 mm rod, 15 mm out: the first cantilever mode is 0.5596 sqrt(EI/(rho A)) / L^2.
    stock_comp.flute_core = 1, stock_comp.flute_area = 1;
    double I = M_PI * pow(6, 4) / 64, A = M_PI * 36 / 4, rho = 14500 * 1e-9;   // kg/mm3
    double want = 0.5596 * sqrt(6e5 * 1000 * I / (rho * A)) / (15 * 15);        // N/mm2 to kg/(mm s2)
    EXPECT_NEAR(tool_bend_hz(), want * 1.01, want * 0.01);   // Rayleigh's static shape lies a little above
    double first = tool_bend_hz();
    stock_comp.tool_e_n_mm2 = 2.4e6;   // a new input is not served from the memo
    // The frequency grows with √E, so four times the modulus gives twice the frequency.
    EXPECT_NEAR(tool_bend_hz(), 2 * first, first * 0.001);
}

TEST_F(DynTest, BeamUnitIsSymmetricAndMatchesTheTipCompliance)
{
    stock_comp.joint_mm_n = 2e-5;
    // Swapping the load and response positions must give the same value, as Maxwell's reciprocity
    // requires.
    EXPECT_NEAR(beam_unit(1, 4), beam_unit(4, 1), 1e-15);
    // beam_unit(1, 1) is the beam part of the tip compliance, without the 2e-5 joint term.
    EXPECT_NEAR(beam_unit(1, 1), tool_compliance(2) - 2e-5, tool_compliance(2) * 0.001);
    EXPECT_EQ(beam_unit(20, 1), 0);   // above the clamp
}

TEST_F(DynTest, UndercutBeamUsesItsNeck)
{
    // "lollipop 6 d3" yields a 3 mm neck, which sets the beam's sections.
    ForceTest::mount("lollipop 6 d3");
    ASSERT_EQ(stock_tool.neck, 3);
    double I = M_PI * pow(0.8 * 3, 4) / 64;   // fluted over 7.5 mm from the tip, plain 3 mm beyond
    double Ip = M_PI * pow(3, 4) / 64, e = 15 - 0.5, f = e - 7.5;
    EXPECT_NEAR(tool_compliance(1), (pow(f, 3) / I + (pow(e, 3) - pow(f, 3)) / Ip) / (3 * 6e5), 1e-12);
}

TEST_F(DynTest, DriveCompliancesAreZeroUnderL2)
{
    // Axis 0's drive compliance runs from 1e-5 at position 0 to 3e-5 at position 100. With l2 off,
    // drive_compliance(0) returns 1e-5 here.
    stock_comp.drive_at[0][0] = 0, stock_comp.drive_at[0][1] = 100;
    stock_comp.drive[0][0] = 1e-5, stock_comp.drive[0][1] = 3e-5;
    uint8_t l2 = drive_cfg.l2;
    drive_cfg.l2 = 0;
    double c = drive_compliance(0);
    EXPECT_NEAR(c, 1e-5, 1e-12);
    // With l2 on, every axis's drive term is zero.
    drive_cfg.l2 = 1;
    for (int a = 0; a < 3; a++) EXPECT_EQ(drive_compliance(a), 0);
    stock_comp.frame[0][0] = 5e-5, stock_comp.portal[0] = 2e-5;
    drive_cfg.axes[0].frame_k_n_mm = 1e4;
    double M[3][3];
    // The X diagonal must be the frame term minus the portal term plus the tool's compliance at ap
    // 1, and Z's diagonal stays 0.
    compliance_now(M, 1);
    EXPECT_NEAR(M[0][0], 5e-5 - 2e-5 + tool_compliance(1), 1e-15);
    EXPECT_EQ(M[2][2], 0);
    // l2 and frame_k_n_mm are global, so they are put back before the test ends.
    drive_cfg.axes[0].frame_k_n_mm = 0;
    drive_cfg.l2 = l2;
}

TEST_F(DynTest, ResonanceTakesTheStrongestHarmonicNearAMode)
{
    // The structure has modes at 820 and 5000 Hz. tool_hz 0 and compliance off leave no tool mode.
    stock_dyn.on = 1, stock_dyn.structure_hz[0] = 820, stock_dyn.structure_hz[1] = 5000, stock_dyn.tool_hz = 0;
    stock_comp.on = 0;
    stock_cut_t c = {};
    c.tpf_hz = 400;
    c.amp_n[2] = 5;     // 800 Hz, within 5 % of 820
    c.amp_n[3] = 0.5;   // below 1 N
    // Harmonic 2 is 2 × 400 = 800 Hz, |800 − 820| / 820 ≈ 2.4 %, and carries 5 N. Harmonic 3, at
    // 1200 Hz, has only 0.5 N.
    EXPECT_TRUE(resonance_check(&c, 5));
    EXPECT_EQ(c.res_k, 2);
    EXPECT_EQ(c.res_mode_hz, 820);
    c.amp_n[2] = 0.4;   // under a tenth of the reference
    // 0.4 N is less than 5 / 10 = 0.5 N, so nothing is reported.
    EXPECT_FALSE(resonance_check(&c, 5));
}

}   // namespace
