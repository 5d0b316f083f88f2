// The CAM self-test's runner: the reporting of one check, the counters, and the order of the run
// as one table. A row whose check group is not in this build yet fails as "not built yet", so a
// run always prints every row and a missing group can never pass unseen.
#include "cam_cli/selftest.h"

#include <cstdarg>
#include <cstdio>

#include "cam_cli/selftest_3d.h"
#include "cam_cli/selftest_adaptive.h"
#include "cam_cli/selftest_axis.h"
#include "cam_cli/selftest_catalog.h"
#include "cam_cli/selftest_fits.h"
#include "cam_cli/selftest_form.h"
#include "cam_cli/selftest_gen.h"
#include "cam_cli/selftest_import.h"
#include "cam_cli/selftest_inspect.h"
#include "cam_cli/selftest_jobs.h"
#include "cam_cli/selftest_math.h"
#include "cam_cli/selftest_nest.h"
#include "cam_cli/selftest_plan.h"
#include "cam_cli/selftest_probe.h"
#include "cam_cli/selftest_region.h"
#include "cam_cli/selftest_report.h"
#include "cam_cli/selftest_sheet.h"
#include "cam_cli/selftest_surface.h"
#include "cam_cli/selftest_text.h"

// Runs the CAM self-test as one fixed table of rows, where each row points at a test function that
// prints its own check lines through `check`. `check` formats the detail, adds one to `passed` or
// `failed`, and prints and flushes one line per check. `st_run_rows` walks a slice of the table
// and calls each function once for a run of adjacent rows that share it, and it fails any row that
// has no function. `selftest_run` does rows 1 to 55 and then hands over to `selftest`, which does
// rows 56 to the end and prints the JSON summary whose result becomes the exit code. The two
// counters start at zero and are never reset here, so the summary counts every `check` made since
// the program started.
int passed = 0;
// Only `selftest_summary` reads this, and this count alone decides the exit code. A run that made
// no checks at all therefore still exits 0.
int failed = 0;

namespace {

// One printed check: the test function that prints it (rows printed by one function follow each
// other, and it runs once for them all), or null while its group is not built.
struct st_row_t {
    // `st_run_rows` compares this pointer by address with the one in the row just before. When
    // they are equal, this row's lines were already printed by that earlier call, so the function
    // is not called again.
    void (*test)(void);
    // Printed only when `test` is null, as the name on that row's FAIL line. For a built row, the
    // test function prints its own names, and nothing here compares them with this text.
    const char *name;
};

// Rows 1 to 55 run before `selftest`, rows 56 to 121 inside it.
const st_row_t st_rows[] = {
    {ascii_test,   // 1
     "programs plain ASCII (finding 114): a title with a slashed O, an s-zet, degree, plus-minus, times, "
     "a dash, approx, two Chinese characters, brackets, ! ~ ? and Ctrl-X - written out, nothing the "
     "controller takes as realtime"},
    {floor_test,   // 2
     "a pocket's floor finishing pass (floor 0.1, 3 mm deep): the layers to Z-2.9, the floor's zigzag at "
     "Z-3 before the walls; its entry (a helix or a ramp) and its allowance (0.2 on the walls, 0.1 on the "
     "floor) said - rings, zigzag and adaptive"},
    {rapid_test,   // 3
     "C1's pocket with an island in rings, zigzag and adaptive: no G0 below the top into material - the "
     "walls' laps reached through what is cut (finding 121)"},
    {drill_r_test,   // 4
     "finding 124: a single-precision controller's drilling loop as measured, and the retract plane "
     "chosen so each hole is plunged as often as it should (G81 once, G83 its pecks) at 0 and at a "
     "setup's offset, Z as asked or at most 5 um deeper where only Z decides; for the kernel R and Z as "
     "written"},
    {setups_test,   // 5
     "a job in setups (C4.1): counted, each setup's program named (its own, else the job's -k), turn / "
     "fixture / zero as said (front-left-top after a turn); setup 2 as a job of features - the job's "
     "members, the setup's cutting over the job's - makes the very program; setup 3 its own tool"},
    {setups_test,   // 6
     "a job in setups: what is wrong said with the setup and an example (features as well, none, not a "
     "list, a setup without features, a wrong turn, turn or zero on setup 1, two programs alike in their "
     "folder, the job's own name, an unknown key, a fixture, its sides, a zero, safe_z); no setup 4; the "
     "job as a whole not generated"},
    {setups_test,   // 7
     "a job in setups kept: each setup's program with its version and hash beside the job; the same again "
     "not saved, a program's new version a new one, read back the same; a job of features as before (no "
     "programs); the shapes it names by setup"},
    {nest_test,   // 8
     "nesting: 30 x 20 rectangles on 100 x 50 (gap 2, margin 1) - 6 of 8 placed edge to edge from the "
     "bottom left, none overlapping, all inside, the same layout again"},
    {nest_test,   // 9
     "nesting: a disc d20 into an L's 25 x 25 notch - its box over the L's (no room beside that box), "
     "above the L's lower arm, none overlapping"},
    {nest_test,   // 10
     "nesting: a bar 90 x 10 on 50 x 100 placed turned a quarter, twice; with no turn allowed not at all"},
    {nest_fuzz_test,   // 11
     "nesting random parts: rectangles, discs, L shapes, stars and rings in random counts and turns on "
     "random plates - none overlapping, all inside the margin, copies in order, the same layout twice"},
    {nest_holes_test,   // 12
     "nesting into holes: discs d10 into a ring's d40 hole on a plate just round it, said to lie in it, "
     "cut out before the ring; with the holes taken as filled none fits"},
    {nest_lines_test,   // 13
     "nesting a disc of 2000 short lines: 6 on 100 x 50 at once (its lines thinned), none overlapping as "
     "the true outlines grown"},
    {nest_tools_test,   // 14
     "a nest whose parts change tools: each cut-out back to the program's own tool (\"tool\": 0), the "
     "program T2 then T1 again"},
    {tabs_holes_test,   // 15
     "tabs on the outlines only: a washer's cut-out with 3 tabs - 6 by default, 3 with \"holes\": false, "
     "all on its rim (the tool's centre 21.5 from the middle), the program says so; holes not true or "
     "false: said; 0.8 mm deep: 6 tabs half that high"},
    {arc_feed_test,   // 16
     "arcs no faster than the axes take them round: a contour inside a circle d8 with a 6 mm end mill at "
     "F2000 - its arcs (centre on R1) at F967 at most, the slot's lines at F2000"},
    {inner_arc_test,   // 17
     "an internal arc's feed (out 2, at most 1.2 times the chip): a left arc of R2 at F600 for F1000, a "
     "right one at F1000; a polyline bending left round R5 at F857; a sharp corner and a link as they "
     "are; an adaptive pocket's walls finished round its R4 corners at a third of the feed or so, its "
     "walk at its own feed"},
    {inner_arc_test,   // 18
     "a zigzag pocket's walls finished round its R4 corners at a third of the feed or so too, as the "
     "rings' and the adaptive walk's; its layers' rings 0.2 mm off the walls at the feed (roughing as it "
     "was)"},
    {inch_input_test,   // 19
     "a length typed in inches as a machinist writes it: 1/4, 1 1/2, 1-1/2, 3/16\" read as decimals, in "
     "inches only (a millimetre field refuses them), the field's \"reads as\" a decimal; a tool's spec in "
     "inches read into mm (1/4in, 1 1/2in, L3/4in), a bare fraction refused"},
    {thread_table_test,   // 20
     "thread tables: M8, M8x1, 1/4-20 UNC, #10-32 UNF, 1 1/4-7 and G1/4 cut as their diameter and pitch "
     "written out; 1/4 NPT, 1/2-14 NPT and Rc1/4 round their cone (taper 1 in 16 on the diameter, each "
     "arc's ends on it and as far from its centre); G1/4 and Rc1/4 with a 60 degree mill, 1/4 NPTF, "
     "1/4-20 NPT, Rc5/8, R1/4, M7.5, 1/4-24 UNC, a thread with d, G1/5 refused"},
    {groove_test,   // 21
     "groove (round 21): a ring Ø23.2 in a Ø22 hole by a T-slot cutter Ø16 x 0.8 on a Ø6 neck - its "
     "centre 3.6 off the hole's at most, down the middle, two turns into the wall; 2 mm high in three "
     "passes; an end mill, a disc too wide, a groove past its neck's reach, one no wider than the hole "
     "refused; the cut asked 0.4 deep (the loop's remedy): four turns of 0.15"},
    {perlage_test,   // 22
     "perlage (round 21): a 10 x 6 rectangle, a 2.5 mm tool, 1.6 apart staggered - rows 1.386 apart, each "
     "half a pitch on, every spot 0.01 down with a dwell, 0.3 over the top between; margin 1 keeps them 1 "
     "mm inside; a drill refused"},
    {layers_max_test,   // 23
     "a feature's layers past 64 (round 21, e05): a slot 18 deep, its cut asked 0.16 - 188 layers of 0.096"},
    {probe_cycles_test,   // 24
     "touch-probe cycles (docs/11 section 21): edge, corners outside and inside, bore 4 and 8 points and "
     "boss off their centres, surface with a Z pretravel and a TLO, the zero set with G10 L2; a face "
     "turned 1.5 degrees by two touches and its corner by three, a tilted top by a 3 x 3 grid; the ring "
     "gauge gives the model's effective radius, lobes and phase back (centred and 0.2 mm off) and a bore "
     "measured with them is its size; an unexpected contact, a slow touch over F25 and a move outside the "
     "soft limits refused"},
    {inspect_part_test,   // 25
     "inspection with the probe (docs/11 section 22): a made-up part's rect pocket (0.03 wide: ok), round "
     "pocket, slot, holes (one 0.2 off: out), faced step measured to 2 um against the design and the "
     "twin's 0.05 grid, depths from a top touch where no feature reaches; the pocket's 1 mm chamfer by "
     "two touches down onto its face: 1 wide, 1 deep, 45 degrees; the first hole's mouth and the blank's "
     "edge chamfered alike, their material sides from the hole and the blank, the edge's a band - the "
     "top's middle left for the reference; the engraving not measured"},
    {probe_body_test,   // 26
     "the probe's body kept over the material round each touch (round 17): a deep narrow pocket's floor "
     "not measured, said why; a deep wide one's walls touched no deeper than the stylus reaches, its "
     "floor measured; a shallow one as before; the probe's shape not known: as before"},
    {inspect_core_test,   // 27
     "an inside contour's core (round 18, new-23): its touches let down in the kerf round it, a circle's "
     "and a rectangle's; a kerf too narrow for the ball: not measured, said why; a cleared pocket from "
     "its centre, its floor over a hole through it not touched, said why; outside contours with the blank "
     "round them: in the cut, or not measured and why"},
    {inspect_small_ball_test,   // 28
     "inspection with a smaller ball (round 21, the small stylus): a Ø2 hole and a 2 mm slot - a 2 mm "
     "ball does not fit, the reason says a 1 mm ball would; with a 1 mm ball both measured"},
    {inspect_form_test,   // 29
     "ISO 2768-2's form checks (docs/11 22.6): its tables; \"mH\" adds 46 touches in 5 cycles on a made-up "
     "part - a pocket's floor rising to a ridge (flatness 0.036 by nine), a wall leaning in "
     "(perpendicularity 0.24 by two depths: out in H), a wall bowing in (straightness 0.108 by five: out "
     "in H), an elliptical pocket (circularity 0.12 by eight: out in H), a hole's leaning axis (0.05); "
     "all ok in K; the twin's estimates near; the probe's own lobing said; one letter adds none; a class "
     "it does not know refused; a pocket with chamfered edges touched under its chamfer (upright)"},
    {inspect_bytes_test,   // 30
     "one letter of ISO 2768-1 inspects byte for byte as before ISO 2768-2's form checks (docs/11 22.6): "
     "the made-up part's job with no class, f and m - its cycles, probing program and report the same "
     "FNV-1a 64"},
    {inspect_groove_test,   // 31
     "V grooves by two touches on each flank (docs/11 22.7): engraved with 90 and 60 degree bits, one "
     "0.05 off its line, one with a 92 degree bit (out as made), a V-carved strip at its ridge - width, "
     "depth, angle and offset measured to 2 um, the twin's estimates near; a shallow one and an end "
     "mill's engraving not measured, why said"},
    {inspect_report_test,   // 32
     "inspection report (docs/11 section 23): ISO 2768-1:1989's four classes; a record's CSV (rows, in mm "
     "and inch) and PDF (the same bytes twice, every object where its xref says, its texts, its /ID and "
     "date from the record, A4 and Letter, 93 features on more pages each with the table's head); files "
     "written once (the same bytes kept, others under the next name); WinAnsi, file names, the languages "
     "its fonts write; Chinese and Japanese in PDF's standard CJK fonts (STSong-Light, KozMinPro-Regular "
     "through the UCS-2 CMaps, not embedded: the same bytes twice), a CJK character two Courier columns"},
    {sheet_test,   // 33
     "the setup sheet (docs/11 27): a job in two setups on the KR-5's vise and on clamps - each program's "
     "lines and SHA-256, the travel, the Z clearance (the probe and the tools short on the vise, enough "
     "on clamps, the clamps over the program's top said), the probe panel's names, whole seconds, the top "
     "view's arcs, holes and lines, a later setup's own page, the box to sign, A4 and Letter; on tape "
     "over a sacrificial plate the plate said; no operations refused"},
    {sheet_part_test,   // 34
     "the setup sheet on part of a program: one longer than the preview reads, one with more operations "
     "than the generator keeps - each said, the times and heights past it not known, never \"enough\"; with "
     "the generator's record of which lines are whose, the later operations' tools judged"},
    {features_cap_test,   // 35
     "a job's features capped at GEN_FEATURES_MAX (each line's feature is a short): one more refused "
     "before anything is made, saying so"},
    {shank_reach_test,   // 36
     "a stepped shank kept out of the walls it would rub (round 17): an engraving deeper than the 1/32\" "
     "end mill reaches refused, within it made - and within it from a faced top; a rough3d deeper than "
     "the reach in an area inside the blank refused, over the whole blank made"},
    {surface_engrave_test,   // 37
     "an engraving on a surface (round 20): every cut 0.2 under where the V-bit rests on the dome, the "
     "heights following it; off the mesh refused, said where"},
    {rough3d_plunge_test,   // 38
     "3D roughing's entries (round 20, finding 213's rule): the default layers made, plunging no deeper "
     "than the tool's radius where no helix fits; 4 mm layers with the 6 mm cutter refused there, the "
     "stepdown said"},
    {surface_hole_test,   // 39
     "a hole after a 3D finish (round 21, e15's feet): an M5 thread on a dome's slope from the finished "
     "surface there (about Z-1.4), not Z0; one past the 3D area from Z0 as before"},
    {rest_allow_test,   // 40
     "a rest roughing asked to leave less than the larger cutter (round 21, e13's rapid moves into its "
     "strip): it leaves the larger one's 0.3, said; asked for the same, nothing said"},
    {semi_test,   // 41
     "a 3D finish's semi-finish first (round 22, e12's runners): over its box alone, 0.6 then 0.3 left, "
     "then the finish; a box outside the finish's area refused, allowances not from the most down refused "
     "- with an example"},
    {level_fit_test,   // 42
     "3D finishing's levels as lines and arcs (round 20): the dome's waterline - G2/G3, under half as "
     "many moves as its points, no gouge, in the area"},
    {level_fit_test,   // 43
     "the program as written stays on the toolpath (round 20): Z down 0.3 microns every 0.1 mm - each "
     "line's Z within its rounding of the toolpath's"},
    {corner_steps_test,   // 44
     "a wall's inner corners in steps (round 20): R2 corners, a 3 mm cutter - noted, cut at Z-2 and Z-4 "
     "round all four first, nothing past the tool's room; with the feature's own finish_ap none, with "
     "corner_steps too again; R5 corners none"},
    {rough3d_rest_test,   // 45
     "3D rest roughing (round 20, rough3d's rest_from): a 3 mm cutter after a 6 mm one - deep in both 4 "
     "mm gaps between the ribs, not in the open part's middle the 6 mm one cleared; without rest there too"},
    {m6_across_test,   // 46
     "finding 202: after every change of tool (14: the length reference T1 at the start, then each "
     "operation's) and the machine's top, across before any move in Z - engrave, pocket, slot, V-carve, "
     "face, chamfer, contour, drill, ream, bore, thread"},
    {m6_across_test,   // 47
     "finding 202: engravings and V-carvings one after another (one V-bit): each reached across at the "
     "clearance height, then down - not across at 1 mm from where the last ended"},
    {m6_across_test,   // 48
     "finding 202: the 3D operations begun at the machine's top (each finishing strategy, the roughing): "
     "across first, then down"},
    {m6_across_test,   // 49
     "finding 202: the toolpath at the machine's top - a rapid down held till one across, then made; "
     "across and down at once split; a feed down from nowhere refused"},
    {faced_top_test,   // 50
     "features after a face start from the top it left (faced_top): a pocket, an inside contour, a slot, "
     "a bore - nothing cut over Z-0.5 after a face 1 mm deep; a pocket across its edge from the blank's "
     "top; the faced top's edge chamfered there, down to Z-1.5"},
    {fits_test,   // 51
     "fits (ISO 286, docs/11 section 24): 30 limit deviations against ISO 286-2 (K, N, P's delta rule and "
     "3 mm cases among them), IT grades; the ways a fit is written, the refused ones; bores, a boss and a "
     "pocket cut to the middle of their zones, IT6's spring pass, a drilling's fit refused; the round "
     "pocket ok in H7, out in G7, not judged in a twin of 0.05 mm cells"},
    {fit_way_test,   // 52
     "fit way: each way and reason as the generator decides them (bore, ream, slot, contour, pocket; a "
     "drilling, no fit, a wrong class, a tool not an end mill or not in the table), a reaming's speed"},
    {ream_test,   // 53
     "reaming (docs/11 section 26): drilled 5.8 then reamed 6 H7 - the reamer's speed and feed (S3316 "
     "F995 in 6061), down and up at its feed, its fit; refused without a hole before it, with a reamer of "
     "another size or class, a drilling with a reamer; predrilled let through; the common fits: a pair's "
     "side, a name's pair"},
    {nest_features_test,   // 54
     "a nested part's features turned a quarter and moved (100, 50): a rectangle's corners along X and Y, "
     "a circle's centre, bore points, a slot's ends, a shape's middle and rotate 90; the program as long; "
     "text moved (not turned), 3D and an unknown op said"},
    {nest_job_test,   // 55
     "a job in a nest: 3 washers d20 laid out on 80 x 30, the job of features it makes - each copy cut "
     "out where it went (contour outside, 2.2 deep, 3 tabs); a plate, depth, parts, turns, count, a shape "
     "missing said, setups with nest said"},
    {math_test,   // 56
     "math: sin cos atan2 exp log"},
    {math_test,   // 57
     "math: numbers written"},
    {math_test,   // 58
     "math: numbers far out - 1e999999, -1e400, 1e-999999, 400 digits"},
    {math_test,   // 59
     "math: numbers read"},
    {region_test,   // 60
     "region: a circle"},
    {region_test,   // 61
     "inside: a circle's centre (on the chord between its halves), by its top, bottom and sides"},
    {region_test,   // 62
     "offset: a circle shrunk by 3"},
    {region_test,   // 63
     "offset: a circle grown by 2"},
    {region_test,   // 64
     "region: a rectangle with a hole"},
    {region_test,   // 65
     "offset: shrunk, the hole grows"},
    {region_test,   // 66
     "offset: grown, round corners, the hole shrinks"},
    {region_test,   // 67
     "offset: shrunk to nothing"},
    {region_test,   // 68
     "band: along a line"},
    {region_test,   // 69
     "arcs fitted: a circle's chords as two half turns"},
    {region_test,   // 70
     "arcs fitted: a straight run stays one line"},
    {adaptive_test,   // 71
     "adaptive: a plate with an island cleared, the tool's centre where it may be, in few walks"},
    {adaptive_test,   // 72
     "adaptive (finding 213): pockets across a 1 mm rib entered where the helix is widest, a quarter of "
     "the 4 mm cutter's radius round at least; a 4.8 mm pocket too tight for a helix refused, the largest "
     "cutter said"},
    {adaptive_test,   // 73
     "adaptive (round 21): an island 5 mm off two walls, a 6 mm cutter - the corner behind it, too tight "
     "for a helix, left for the walls' rings; the rest walked, every entry a quarter of the radius round "
     "at least"},
    {import_test,   // 74
     "svg: MDN's heart, 40 mm wide about 0, 0"},
    {import_test,   // 75
     "svg: the right way up (the tip at the bottom)"},
    {import_test,   // 76
     "svg: compact numbers, flags without separators"},
    {import_test,   // 77
     "svg: radii too small are scaled up (a half circle of 5)"},
    {import_test,   // 78
     "svg: an error says where and how it is written"},
    {import_test,   // 79
     "svg document: viewBox, mm, groups, the page turned up"},
    {import_test,   // 80
     "svg document: not well-formed, said with its line"},
    {import_test,   // 81
     "dxf: lines joined into a rectangle, circles, a block; a copy, a text and a layer off said"},
    {import_test,   // 82
     "dxf: inches, a polyline's bulges kept as arcs"},
    {import_test,   // 83
     "dxf: an ellipse, a circle drawn as one (arcs), a spline; no units: mm"},
    {import_test,   // 84
     "dxf: a binary DXF, not a DXF: said"},
    {import_test,   // 85
     "dxf: only the layers asked for (any case), even one that is off"},
    {import_test,   // 86
     "dxf: a block within itself, angles far out of a turn, a vertex count of -2e9, a spline without y's: "
     "read, and soon"},
    {import_test,   // 87
     "dxf: an exploded hatch of 20 000 lines read in n log n"},
    {import_test,   // 88
     "dxf: an outline drawn twice in pieces, a line again a hair off: each once"},
    {import_test,   // 89
     "dxf: an empty block in a 65536 x 65536 array: too large, at once"},
    {text_test,   // 90
     "import: a shape placed 200 m out - refused, with an example"},
    {text_test,   // 91
     "curve: a heart from its formula, closed"},
    {text_test,   // 92
     "curve: a formula that cannot be read, said"},
    {text_test,   // 93
     "shapes: a plate, a hole and a slot cut"},
    {text_test,   // 94
     "text: single strokes, 8 mm capitals"},
    {text_test,   // 95
     "text: a character the fonts do not have, said"},
    {text_test,   // 96
     "outline text: Noto Sans - H 10 mm high, O with its counter the other way round, arcs"},
    {text_test,   // 97
     "outline text: a Chinese character in Noto Sans - the computer's fonts named"},
    {text_test,   // 98
     "outline text: a font file outside the fonts folder is not read"},
    {axis_test,   // 99
     "medial axis: a rectangle - its middle line and four corners' bisectors, each point's distance right"},
    {axis_test,   // 100
     "V-carving: a rectangle 2 mm deep at the most - its floor of 16 x 6 left, nothing deeper"},
    {axis_test,   // 101
     "medial axis: a circle - the spurs into its chords' corners left out, what is left about its middle"},
    {axis_test,   // 102
     "medial axis: a ring - one closed chain half way between"},
    {axis_test,   // 103
     "summary: the heart - one outline, the tip a sharp corner, left-right symmetric"},
    {axis_test,   // 104
     "summary: a dumbbell narrows to its bar"},
    {offset_fuzz_test,   // 105
     "offset: 40 random outlines, 7 offsets each, against the definition"},
    // The 3D group.
    {finish3d_test,   // 106
     "3D finishing, parallel: a dome whose area ends on its flanks - no gouge, in the area"},
    {finish3d_test,   // 107
     "3D finishing, waterline: a dome whose area ends on its flanks - no gouge, in the area"},
    {finish3d_test,   // 108
     "3D finishing, steep and shallow: a dome whose area ends on its flanks - no gouge, in the area"},
    {finish3d_test,   // 109
     "3D semi-finish (C3): the dome with 0.2 left over - never closer, in the area, the apex passed at "
     "20.2"},
    {finish3d_test,   // 110
     "3D roughing: the same dome, a 6 mm end mill - 0.3 mm left everywhere (0.05 for the arcs), in the "
     "area"},
    {finish3d_test,   // 111
     "3D pencil: a boss on a plate, a 3 mm ball - round its foot once, 1.5 mm off its walls, no gouge"},
    {finish3d_test,   // 112
     "3D rest: a 2 mm ball after a 6 mm one - only at the boss's foot (the fillet left), no gouge"},
    {finish3d_test,   // 113
     "3D finishing and roughing cancelled (cam_job): each stops at its first look, \"cancelled\""},
    {finish3d_test,   // 114
     "3D ridges: test_cam_c2's boss, its 2 mm fillet under a 3 mm ball - passes between where they left "
     "more than 0.01 and the tolerance over the best the ball can do; no gouge"},
    {cam_job_test,   // 115
     "cam_job: versions beside the program (the same job not again), read back with who made it, listed; "
     "the shapes a job names"},
    {cam_job_test,   // 116
     "cam_job: an example's program with no job kept - the example's own (round 18); a version asked, an "
     "unknown name: none; a job saved under its name since: that one; built in with the examples"},
    {cam_job_test,   // 117
     "cam_job: its program with each feature said, then the end; cancelled at the second, it stops before "
     "the third, \"cancelled\""},
    {cam_job_test,   // 118
     "a feature's own cutting values (C3): started at its speed, its layers at its depth, the next at its "
     "tool's speed; a speed out of range said"},
    {tool_std_test,   // 119
     "the standard cutters (tool_std.c, the windows' lists): 22 metric (5 of them H7 reamers), 15 inch (3 "
     "chucking reamers), each spec read and none twice; the inch ones' diameter, corner radius and "
     "stick-out multiples of 1/64\" and their names writing them as the approved mock-up does (the "
     "simplest fraction, the inch mark next to it: Ø1/4\", R1/32\", stick-out 5/8\"); the metric ones' names "
     "their millimetres; the small end mills (Ø1, Ø2, Ø1/32\", Ø1/16\") on a stepped shank and the four "
     "undercut cutters on theirs (round 17: Ø6 for the ER11), its diameter and reach in the name, the "
     "spec as the parser writes it; a spec without its stick-out finds its cutter, a straight Ø2 rod "
     "none; a reamer read as a drill with a 90 degree point, its class, six flutes"},
    {material_alias_test,   // 120
     "a material's name in another standard read as the code of the machine's table (the nearest grade, "
     "for its cutting data): EN AW-6061, AL6061 (also typed full-width), S45C, C45E, 1.4301, SUS304, "
     "18/8, GG-20, CW617N ...; each code its own first name, no name of two codes, the generator's data "
     "for each; S45C generates as 45 (its header: as written S45C); a setup stores the code; C45+QT, "
     "6082, 316L stay unknown"},
    {material_alias_test,   // 121
     "each name of the material table tagged with the system it comes from (GB, old GB, EN, the material "
     "numbers, old DIN, AA, AISI / SAE, UNS, JIS, ASTM, the trade's, the generic) and whether it is only "
     "the closest grade there: material_aliases lists a code's names as the table has them, the code "
     "first in its own system; the first of a system as the mock-up shows it (304: 06Cr19Ni10, old "
     "0Cr18Ni9; 6061-T6: EN AW-6061, 3.3211; 45: C45, 1.0503; HT200: EN-GJL-200, GG20; ADC12: YL113, EN "
     "AC-46100); the 13 closest (A36, A383, EN AC-46100, A48 Class 30, the free-cutting brasses) and no "
     "other; the name a search finds (\"gg-20\": GG20)"},
};

// Derived from the table so that `st_run_rows` can clamp any `last` past the end. The
// `static_assert` below pins it at 121, so adding or removing a row stops the build until someone
// looks at the count.
const int st_count = (int)(sizeof st_rows / sizeof st_rows[0]);
// The split between rows 55 and 56 is hard-coded in `selftest_run` and `selftest`, not taken from
// the table. Inserting a row before 56 moves the old row 55 into the half that `selftest` runs,
// and a bare `selftest` call would then run it too.
static_assert(sizeof st_rows / sizeof st_rows[0] == 121, "the run has 121 rows");

// A cut never leaves the first bytes of a character at the end.
void st_utf8_cut(char *text, size_t len)
{
    // `len` is the index of the terminating NUL. `lead` steps back over trailing continuation
    // bytes (10xxxxxx), at most four of them, so that `text[lead - 1]` is the byte that should
    // start the last character.
    size_t lead = len;
    while (lead > 0 && len - lead < 4 && ((unsigned char)text[lead - 1] & 0xC0) == 0x80) lead--;
    // This is reached only when the first `len` bytes are all continuation bytes, which is
    // possible only for `len` of 4 or less. There is then no lead byte to judge, so nothing is
    // cut.
    if (lead == 0) return;
    unsigned char c = (unsigned char)text[lead - 1];
    // The sequence length comes from the lead byte: 11110xxx means 4, 1110xxxx means 3, 110xxxxx
    // means 2. Anything else means 1, which covers ASCII and also a continuation byte left over
    // when the four-step limit stopped the walk.
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Example with `len` 599: `text[597]` is 0xE4 (needs 3 bytes) and `text[598]` is a
    // continuation byte. `lead` becomes 598, so c is 0xE4 and only 599 - 597 = 2 bytes are
    // present. The character is incomplete, so the string now ends at 597. Had `text[596]` been
    // 0xE4 with two continuation bytes after it, all 3 would be present and nothing would be cut.
    if (len - (lead - 1) < need) text[lead - 1] = 0;
}

// Rows first to last (from 1).
void st_run_rows(int first, int last)
{
    // A `last` past `st_count` is clamped, so a range that runs too far simply stops at the
    // table's end. `first` must be at least 1, since row r lives at `st_rows[r - 1]`.
    for (int r = first; r <= last && r <= st_count; r++) {
        const st_row_t &row = st_rows[r - 1];
        // A row without a function cannot print anything itself. It is failed here instead, so a
        // missing group still shows one line and raises `failed`.
        if (!row.test) {
            // This goes through `check` like any other failure. It is counted, flushed, and
            // printed with the row's long description as its name and "not built yet" as its
            // detail.
            check(row.name, 0, "not built yet");
            continue;
        }
        // Rows that share a function run it only at the first of them. For example, rows 5 to 7
        // call `setups_test` once at row 5, and rows 46 to 49 call `m6_across_test` once at 46.
        // Only the row just before is compared, so rows sharing a function must stay adjacent, or
        // the function runs again. The `r > first` test makes a slice's first row always run; rows
        // 55 and 56 hold different functions, so the split does not drop one.
        if (r > first && st_rows[r - 2].test == row.test) continue;
        // The function calls `check` once for each line it prints. Nothing here compares that
        // number of lines with the number of rows it covers.
        row.test();
    }
}

}   // namespace

// Formats the detail into a fixed buffer, chooses the word from `held`, adds to exactly one
// counter, and prints and flushes a single line.
void check(const char *name, int held, const char *format, ...)
{
    // The buffer starts empty, so a null format, or a format that prints nothing, leaves no ": "
    // on the printed line.
    char detail[600] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        // `vsnprintf` returns the length it wanted rather than the length it wrote, so n of 600 or
        // more means the text was truncated to 599 bytes plus a NUL. A negative n, from an
        // encoding error, skips the cut.
        int n = vsnprintf(detail, sizeof detail, format, ap);
        va_end(ap);
        // `sizeof detail - 1`, which is 599, is where `vsnprintf` put the NUL. `st_utf8_cut` can
        // only move that NUL earlier, up to the start of a split character.
        if (n >= (int)sizeof detail) st_utf8_cut(detail, sizeof detail - 1);
    }
    const char *word = "FAIL";
    // Only the low byte counts. So `held` of 256 (0x100) prints FAIL, while 257 prints ok. A
    // comparison result works as it is, but a count or a mask with higher bits set should be
    // turned into 0 or 1 first.
    if (held & 0xFF) {
        passed++;
        // The word is padded to four characters like "FAIL", so the names on every line start in
        // the same column.
        word = "ok  ";
    } else {
        failed++;
    }
    // A null name prints as nothing. The ": " separator appears only when the detail is non-empty,
    // so a line can be as short as the word and a space.
    printf("%s %s%s%s\n", word, name ? name : "", detail[0] ? ": " : "", detail);
    // Line by line: a script times each check as its line arrives, and a crash keeps what ran.
    fflush(stdout);
}

int selftest(void)
{
    // When called on its own rather than through `selftest_run`, this runs only rows 56 to the
    // end. Its summary still includes any checks already counted before it was called.
    st_run_rows(56, st_count);
    // The summary is printed after the last row's lines, and its return value is passed straight
    // back as the self-test's exit code.
    return selftest_summary();
}

int selftest_summary(void)
{
    // The counters are printed as a one-line JSON object after every check line. It is flushed at
    // once, so a script reading the pipe sees it before the process exits.
    printf("{\"passed\":%d,\"failed\":%d}\n", passed, failed);
    fflush(stdout);
    // Only `failed` decides the result: any failure, including a "not built yet" row, gives 1. A
    // run with no checks at all gives 0.
    return failed > 0 ? 1 : 0;
}

int selftest_run(void)
{
    // The first half goes here rather than in `selftest`, so a bare `selftest` call skips rows 1
    // to 55.
    st_run_rows(1, 55);
    // `selftest` finishes the table and prints the summary exactly once. Because the counters
    // carry over between the two halves, that summary covers both of them.
    return selftest();
}
