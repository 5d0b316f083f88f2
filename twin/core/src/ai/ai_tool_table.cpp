// The assistant's tool table: every tool's name, title, description, schemas and hints, in the
// order of every listing. A tool whose handler is not in the program yet stays listed and fails.
#include "ai/ai_control.h"
#include "ai/ai_debug.h"
#include "ai/ai_edit.h"
#include "ai/ai_gen.h"
#include "ai/ai_geometry.h"
#include "ai/ai_helpers.h"
#include "ai/ai_info.h"
#include "ai/ai_inspect.h"
#include "ai/ai_inspect_report.h"
#include "ai/ai_job_tools.h"
#include "ai/ai_mdi.h"
#include "ai/ai_optimize.h"
#include "ai/ai_parts.h"
#include "ai/ai_parts_show.h"
#include "ai/ai_probe.h"
#include "ai/ai_prepare.h"
#include "ai/ai_profile.h"
#include "ai/ai_program.h"
#include "ai/ai_results.h"
#include "ai/ai_settings.h"
#include "ai/ai_setup_sheet.h"
#include "ai/ai_setup_tools.h"
#include "ai/ai_setup.h"
#include "ai/ai_status.h"
#include "ai/ai_tools.h"
#include "ai/ai_versions.h"

// Until its handler exists a tool fails every call with an error result.
static int table_not_built(ai_call *c)
{
    // The message takes the tool's name from c->tool, so one function can answer for any entry
    // that points at it. Whatever fail returns is passed straight back to the caller, as any
    // handler's failing result would be.
    return fail(c, "not built yet: %s", c->tool);
}
// A constant handler pointer to table_not_built. An entry can put it in the handler slot, and that
// tool stays listed with its name, schemas and hints. Every call to it then ends in fail's error
// naming the tool. Because the pointer is const, this name always means table_not_built and cannot
// be pointed at another handler at run time.
ai_tool_fn const ai_tool_stand_in = table_not_built;

// Tools whose arguments arrive with their handlers.
#define TABLE_ANY "{\"type\":\"object\"}"

// inspect_part's and inspect_report's arguments and answers.
#define INSPECT_PART_INPUT                                                                                          \
    "{\"type\":\"object\",\"properties\":{\"program\":{\"type\":\"string\",\"description\":\"a program program_generate " \
    "made: the features of the job kept with it\"},\"version\":{\"type\":\"integer\",\"default\":0,\"description\":"    \
    "\"that job's version (0: the last)\"},\"features\":{\"type\":\"array\",\"items\":{\"type\":\"object\"},"           \
    "\"description\":\"instead of program: the features as program_generate takes them\"},\"tool\":{\"type\":"          \
    "\"string\",\"description\":\"with features: the tool they were cut with (a drilling's holes are its size)\"},"     \
    "\"only\":{\"type\":\"array\",\"items\":{\"type\":\"integer\"},\"description\":\"only these features (1, 2 ... in "  \
    "the job)\"},\"continue\":{\"type\":\"string\",\"description\":\"a batch: the inspection it goes on from (\\\"last\\" \
    "\", or its record) - the same program, set-up and work offset; the record and its report then hold all the "      \
    "batches (a feature measured again: this batch's)\"},\"tol\":{\"type\":\"object\",\"description\":\"+/- mm (an "     \
    "angle: degrees) instead of ISO 2768-1\",\"properties\":{\"size\":{\"type\":\"number\"},\"depth\":{\"type\":"        \
    "\"number\"},\"position\":{\"type\":\"number\"},\"angle\":{\"type\":\"number\",\"description\":\"a chamfer's, "       \
    "degrees\"},\"class\":{\"type\":\"string\",\"enum\":[\"f\",\"m\",\"c\",\"v\",\"fH\",\"fK\",\"fL\",\"mH\",\"mK\","     \
    "\"mL\",\"cH\",\"cK\",\"cL\",\"vH\",\"vK\",\"vL\"],\"default\":\"f\",\"description\":\"ISO 2768-1's class where no "  \
    "tolerance is given (a drawing's ISO 2768-mK: m) - with ISO 2768-2's after it (mK: H, K or L) its form checks "      \
    "too, more touches\"}},\"additionalProperties\":false},\"probe\":{\"type\":\"object\",\"description\":\"the "        \
    "probe's compensation instead of this machine's calibration: r_eff, lobing, phase_deg, pretravel_z\","              \
    "\"properties\":{\"r_eff\":{\"type\":\"number\"},\"pretravel_xy\":{\"type\":\"number\"},\"lobing\":{\"type\":"       \
    "\"number\"},\"phase_deg\":{\"type\":\"number\"},\"pretravel_z\":{\"type\":\"number\"}}},\"plan\":{\"type\":"        \
    "[\"boolean\",\"number\"],\"default\":false,\"description\":\"only plan it, nothing moves and nothing is recorded: " \
    "each feature, what it measures there or why not, the touches and about how long, the form checks' share, the "     \
    "classes, the program zero it would measure in (zero_mpos), each touch's point and way (points) - with the "        \
    "spindle's probe, else the tool table's first, else probe 2 L30 (planned_with)\"},\"machine\":{\"type\":"           \
    "\"string\"}},\"additionalProperties\":false}"
// Lists the members an inspect_part answer may carry. There is no "required" list and no
// "additionalProperties": false, so any subset of these members validates and extra members are
// not rejected. plan is an object here, though the input's plan is a boolean or a number: the
// answer reports the plan, while the argument only asks for one. error and record_error are
// separate strings, so one can be reported without the other.
#define INSPECT_PART_OUTPUT                                                                                         \
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"plan\":"  \
    "{\"type\":\"object\"},\"features\":{\"type\":\"array\"},\"summary\":{\"type\":\"object\"},\"reference\":{\"type\":" \
    "\"object\"},\"cycles\":{\"type\":\"integer\"},\"twin_cell_mm\":{\"type\":\"number\"},\"inspection\":{\"type\":"     \
    "\"string\"},\"record\":{\"type\":\"string\"},\"sha256\":{\"type\":\"string\"},\"record_error\":{\"type\":"          \
    "\"string\"},\"error\":{\"type\":\"string\"},\"form_cost\":{\"type\":\"object\"},\"program_lines\":{\"type\":"       \
    "\"integer\"},\"reports\":{\"type\":\"integer\"},\"comp\":{\"type\":\"object\"},\"batch\":{\"type\":\"object\"},"    \
    "\"alarms\":{\"type\":\"array\"}}}"
// Every argument is optional. inspection falls back to "last" and format to "both". unit and paper
// have no schema default; their fallbacks (the units in use, the region's paper) exist only in the
// descriptions, so the handler must supply them. Under JSON Schema, additionalProperties false
// rejects any argument not named here, for example a misspelt "formt". verify is a path string.
// Its description says it checks that file against the audit log instead of writing a report.
#define INSPECT_REPORT_INPUT                                                                                        \
    "{\"type\":\"object\",\"properties\":{\"inspection\":{\"type\":\"string\",\"default\":\"last\",\"description\":"     \
    "\"the record's name as inspect_part gave it (last: the one recorded last)\"},\"format\":{\"type\":\"string\","      \
    "\"enum\":[\"csv\",\"pdf\",\"both\"],\"default\":\"both\"},\"unit\":{\"type\":\"string\",\"enum\":[\"mm\",\"in\"],"  \
    "\"description\":\"lengths (default: the units in use)\"},\"paper\":{\"type\":\"string\",\"enum\":[\"a4\","          \
    "\"letter\"],\"description\":\"the PDF's (default: the region's)\"},\"verify\":{\"type\":\"string\",\"description\":" \
    "\"a file's path: check it against the audit log instead of writing a report\"}},\"additionalProperties\":false}"
// One schema covers both kinds of inspect_report answer. A written report fills csv, pdf, unit,
// paper and pdf_language, beside record and record_sha256. A verify call fills file, sha256,
// found, audit, chain_whole and chain. With nothing marked required, each answer carries only its
// own group and still validates. Two hashes are kept apart: record_sha256 belongs to the
// inspection record, sha256 to the verified file.
#define INSPECT_REPORT_OUTPUT                                                                                       \
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},"          \
    "\"inspection\":{\"type\":\"string\"},\"record\":{\"type\":\"string\"},\"record_sha256\":{\"type\":\"string\"},"     \
    "\"csv\":{\"type\":\"object\"},\"pdf\":{\"type\":\"object\"},\"unit\":{\"type\":\"string\"},\"paper\":{\"type\":"    \
    "\"string\"},\"pdf_language\":{\"type\":\"string\"},\"file\":{\"type\":\"string\"},\"sha256\":{\"type\":"            \
    "\"string\"},\"found\":{\"type\":\"boolean\"},\"audit\":{\"type\":\"object\"},\"chain_whole\":{\"type\":"            \
    "\"boolean\"},\"chain\":{\"type\":\"string\"}}}"

// probe_cycle's arguments and its answer's members.
#define PROBE_CYCLE_INPUT                                                                                           \
    "{\"type\":\"object\",\"properties\":{\"cycle\":{\"type\":\"string\",\"enum\":[\"edge\",\"corner\",\"bore\",\"boss\","   \
    "\"surface\",\"calibrate\"]},\"side\":{\"type\":\"string\",\"enum\":[\"x-\",\"x+\",\"y-\",\"y+\"]},\"corner\":{\"type\":" \
    "\"string\",\"enum\":[\"front-left\",\"front-right\",\"back-left\",\"back-right\"],\"default\":\"front-left\"},"       \
    "\"inside\":{\"type\":\"boolean\",\"default\":false},\"at\":{\"type\":\"array\",\"items\":{\"type\":\"number\"},"   \
    "\"minItems\":2,\"maxItems\":2},\"d\":{\"type\":\"number\"},\"depth\":{\"type\":\"number\",\"default\":3},\"top\":"  \
    "{\"type\":\"number\"},\"points\":{\"type\":\"integer\",\"enum\":[1,2,3,4,8]},\"span\":{\"type\":\"number\"},\"grid\":" \
    "{\"type\":\"array\",\"items\":{\"type\":\"integer\"},\"minItems\":2,\"maxItems\":2},\"size\":{\"type\":\"array\","  \
    "\"items\":{\"type\":\"number\"},\"minItems\":2,\"maxItems\":2},\"inset\":{\"type\":\"number\",\"default\":5},"      \
    "\"clear\":{\"type\":\"number\",\"default\":3},\"search\":{\"type\":\"number\",\"default\":5},\"fast\":{\"type\":"   \
    "\"number\",\"default\":300},\"slow\":{\"type\":\"number\",\"default\":20,\"maximum\":25},\"set\":{\"type\":\"object\"," \
    "\"properties\":{\"x\":{\"type\":\"number\"},\"y\":{\"type\":\"number\"},\"z\":{\"type\":\"number\"}},"             \
    "\"additionalProperties\":false},\"probe\":{\"type\":\"object\",\"properties\":{\"r_eff\":{\"type\":\"number\"},"      \
    "\"pretravel_xy\":{\"type\":\"number\"},\"lobing\":{\"type\":\"number\"},\"phase_deg\":{\"type\":\"number\"},"       \
    "\"pretravel_z\":{\"type\":\"number\"}}},\"dry\":{\"type\":\"boolean\",\"default\":false},\"keep\":{\"type\":"       \
    "\"boolean\",\"default\":true},\"save\":{\"type\":\"string\"},\"machine\":{\"type\":\"string\"}},\"required\":"       \
    "[\"cycle\"],\"additionalProperties\":false}"
// touches is typed array or integer, so an answer may give the touches themselves or only their
// count; a client must accept both. set is a string here, while the input's set is an object of x,
// y and z: the answer describes what was set rather than repeating the request. program is the
// only array whose items are pinned down, as strings. dry, checks, plan and seconds mirror the
// input's dry run. cal_id is a string, matching calibrate's keep false then save.
#define PROBE_CYCLE_OUTPUT                                                                                          \
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"cycle\":" \
    "{\"type\":\"string\"},\"touches\":{\"type\":[\"array\",\"integer\"]},\"result\":{\"type\":\"object\"},\"work\":"    \
    "{\"type\":\"object\"},\"set\":{\"type\":\"string\"},\"comp\":{\"type\":\"object\"},\"archive\":{\"type\":"         \
    "\"object\"},\"notes\":{\"type\":\"array\"},\"program\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}},"      \
    "\"sent\":{\"type\":\"string\"},\"error\":{\"type\":\"string\"},\"dry\":{\"type\":\"boolean\"},\"checks\":"          \
    "{\"type\":\"array\"},\"plan\":{\"type\":\"array\"},\"seconds\":{\"type\":\"number\"},\"set_parts\":{\"type\":"     \
    "\"object\"},\"cal_id\":{\"type\":\"string\"}}}"

// Each entry holds, in order: name, title, description, input schema, output schema, hints and
// handler. Hints are AI_HINT_ bits joined with |, and 0 sets none. Adjacent string literals join
// at compile time, so schemas broken mid-word ("limi" "t") still read as one string. The compiler
// never checks that the JSON is valid: a lost escape or brace compiles and only fails where the
// schema is parsed. Fewer initializers than AI_TOOL_COUNT leave the trailing entries zeroed, with
// null name and handler; more entries will not compile.
ai_tool tools[AI_TOOL_COUNT] = {
    {"machine_status", "Machine status",
     "The state of a machine: controller state and alarm (with its meaning), homed or not, machine and work "
     "positions, G54, the tool in the spindle, the spindle, the workpiece on the table and the program's progress - "
     "and the other machines, a line each. detail \"full\" adds the controller's modes, offsets and planner queue; "
     "detail \"program\" gives the loaded program's text in pages. Changes nothing. Tell the user which machine you "
     "looked at: only the window's is the one they see.",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"string\"},\"detail\":{\"type\":\"string\",\"enum\""
     ":[\"brief\",\"full\",\"program\"],\"default\":\"brief\"},\"offset\":{\"type\":\"integer\",\"default\":0},\"limi"
     "t\":{\"type\":\"integer\",\"default\":400}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"statu"
     "s\":{\"type\":\"object\"},\"machines\":{\"type\":\"object\"},\"program\":{\"type\":\"object\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_machine_status},
    {"machine_control", "Operate a machine",
     "An operator's action on a machine, then its state. home: homes (resets and unlocks first if it is in an alarm; "
     "does nothing when already homed - force: true homes again). unlock: $X, when the position is still known. "
     "reset: Ctrl-X. hold / resume: feed hold / cycle start. stop: stops the running program. move: to x, y and/or z "
     "(mm) in the work (G54) or machine frame, rapid or at feed; moving X/Y it first goes up to the top of Z, where "
     "homing left it (safe_z). power_on / power_off: the main switch (and START). estop / estop_release. restart: a "
     "practice machine starts afresh (never the window's). The window's clock, as its Simulation > Speed menu sets "
     "it: speed (factor 0.5 .. 1000 times real time - from x100 lite: what only the views see is thinned, the "
     "results the same - or 0 for the fastest the computer goes); to_end (on: the program computed to its end, not "
     "shown frame by frame, started if only loaded; on false stops it there, as stop); pause_sim / resume_sim (the "
     "simulation's own pause: virtual time stands). A practice machine runs as fast as it can already. override: the "
     "feed (10 .. 200 %), spindle (10 .. 200 %) and rapid (25, 50, 100 %) overrides, as the window's knobs set them "
     "(the status says them: overrides). On the user's machine the user allows each change in the window; when the "
     "window's twin follows a real machine (shadow mode) it takes none of these, stops included - the real machine "
     "is stopped at its own controls or in its sender.",
     MACHINE_CONTROL_INPUT, MACHINE_CONTROL_OUTPUT, AI_HINT_DESTRUCTIVE, t_machine_control},
    {"machine_library", "The window's machine library",
     "The user's machines in the Studio window's library (several machines of a model, each with its own world - "
     "where it stands, its workpiece, tools, controller - and its own interface): list them (which one the window "
     "runs); new (name: from the factory state), copy (id, name: its world copied - it starts where that one "
     "stands), rename (id, name) - written at once, the window's library page follows; switch (id): the window saves "
     "its machine and starts again with that one, with the user's yes in the window (without a window open: the "
     "machine it starts with next).",
     "{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\",\"enum\":[\"list\",\"new\",\"copy\",\"rena"
     "me\",\"switch\"],\"default\":\"list\"},\"id\":{\"type\":\"string\"},\"name\":{\"type\":\"string\"}},\"additiona"
     "lProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"actio"
     "n\":{\"type\":\"string\"},\"entry\":{\"type\":\"object\"},\"machines\":{\"type\":\"array\"}}}",
     0, tool_machine_library},
    {"machine_mdi", "Send MDI lines",
     "Send G-code or $ lines to a machine as an operator types them: one at a time, each with the controller's "
     "answer - ok, or the error and what it means. After a refused line the rest are not sent (the controller would "
     "refuse them too) and the result says so. Waits until the machine is idle again and gives its state. For "
     "homing, unlocking, stopping or moving, machine_control is simpler.",
     "{\"type\":\"object\",\"properties\":{\"lines\":{\"type\":[\"array\",\"string\"],\"items\":{\"type\":\"string\"}"
     ",\"minItems\":1,\"maxItems\":64,\"description\":\"the lines\"},\"machine\":{\"type\":\"string\"},\"timeout_s\":"
     "{\"type\":\"number\",\"default\":120,\"description\":\"simulated seconds a line may "
     "take\"}},\"required\":[\"lines\"],\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"lines\":{\"type\":\"array\"},\"messages\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}},\"alarms\":{\"type\":\"array\"},\"idle\":{\"type\":\"boolean\"},\"status\":{\"type\":[\"object\",\"null\"]}}}", AI_HINT_DESTRUCTIVE, t_machine_mdi},
    {"setup_workpiece", "Place a blank",
     "Put a blank on a machine's table (replacing the one there), take it off (op \"remove\") or turn it over where "
     "it stands (op \"flip\": the other side up, what was machined stays - for a part's second side; refused while a "
     "program runs). Table coordinates in mm: X 0..200 left to right, Y 0..150 front to back, centre [100, 75]. "
     "Homes first if needed. The twin refuses setups that do not fit and says why. A part cut through: fixture tape "
     "(a thin sheet) or clamps on a sacrificial plate (sacrificial) - the blank that much higher, the cuts through "
     "it go into the plate, not the table. Clamps hold the blank's two ends unless sides says otherwise. The "
     "window's setup file: op \"save\" writes the setup on the machine to path (.json, not over a file unless "
     "overwrite), op \"open\" sets it up from one.",
     "{\"type\":\"object\",\"properties\":{\"op\":{\"type\":\"string\",\"enum\":[\"place\",\"remove\",\"flip\",\"save"
     "\",\"open\"],\"default\":\"place\"},\"path\":{\"type\":\"string\"},\"overwrite\":{\"type\":\"boolean\",\"defaul"
     "t\":false},\"turn\":{\"type\":\"string\",\"enum\":[\"u\",\"v\"],\"default\":\"u\"},\"shape\":{\"type\":\"string"
     "\",\"enum\":[\"block\",\"cylinder\",\"tube\",\"hex\",\"rod\",\"stl\"],\"default\":\"block\"},\"size\":{\"type\""
     ":\"array\"},\"material\":{\"type\":\"string\",\"enum\":[\"6061-T6\",\"7075-T6\",\"ADC12\",\"HPb59-1\",\"H59\","
     "\"T2\",\"Q235\",\"45\",\"304\",\"HT200\",\"POM\",\"PMMA\",\"PA6\",\"HDPE\",\"MDF\",\"hardwood\",\"wax\"],\"defa"
     "ult\":\"6061-T6\"},\"fixture\":{\"type\":\"string\",\"enum\":[\"vise\",\"clamps\",\"tape\",\"fixed\",\"vblock\""
     ",\"none\"],\"default\":\"vise\"},\"sides\":{\"type\":\"string\",\"enum\":[\"u\",\"v\",\"all\"],\"default\":\"u"
     "\"},\"vise\":{\"type\":\"string\",\"enum\":[\"precision\",\"low\"],\"default\":\"precision\"},\"protrude\":{\"t"
     "ype\":\"number\",\"default\":5},\"at\":{},\"angle\":{\"type\":\"number\",\"default\":0},\"res\":{\"type\":\"num"
     "ber\"},\"file\":{\"type\":\"string\"},\"keep_zero\":{\"type\":\"string\",\"enum\":[\"front-left-top\",\"center-"
     "top\"]},\"sacrificial\":{\"type\":\"object\"},\"machine\":{\"type\":\"string\"}},\"additionalProperties\":false"
     "}",
     SETUP_WORKPIECE_OUTPUT, AI_HINT_DESTRUCTIVE, t_setup_workpiece},
    {"setup_tool", "Tool and tool table", SETUP_TOOL_DESC, SETUP_TOOL_INPUT, SETUP_TOOL_OUTPUT, AI_HINT_IDEMPOTENT,
     t_setup_tool},
    {"setup_work_zero", "Set G54 on the blank",
     "Set a machine's G54 work zero on its blank - the front-left top corner (default: the corner at the machine's "
     "front left, X and Y least, when the blank lies square - turned over \"v\" too) or the top centre, with the "
     "tool now in the spindle as the length reference; an optional offset [x, y, z] mm. Homes first if needed.",
     SET_WORK_ZERO_INPUT, SET_WORK_ZERO_OUTPUT, AI_HINT_IDEMPOTENT, t_set_work_zero},
    {"inspect_part", "Inspect the part with the probe",
     "Check the finished part on the machine with the touch probe in the spindle against its design: from the "
     "features of a program program_generate made (program; or features as it takes them) the checks - a pocket's "
     "sizes, centre and depth, a hole's diameter and position, a slot's width and depth, a faced step, a rectangle's "
     "or a circle's contour - each measured by a probe cycle (as probe_cycle runs them: results from the trigger "
     "points) and judged against the design (the tolerance given, else ISO 2768-1 - class f unless tol.class says) "
     "and against the twin's prediction (the same touches on the workpiece the twin cut: the twin's estimate, not a "
     "measuring uncertainty). Depths from a touch on the top where no feature reaches. A chamfer: two touches down "
     "onto its face - its angle, its width from the outline and its depth there (its V-bit: the feature's tool, else "
     "the job's; the material's side from the job's pocket or contour with that outline). V-carving, engraving, "
     "threads and 3D surfaces are said not measured. ISO 2768-2's class after part 1's as a drawing writes it "
     "(tol.class \"mK\") adds form checks and touches: a floor's flatness (a grid of 9 instead of 1), the walls' "
     "perpendicularity to Z (4 more at a second depth), a long wall's straightness (5 along it, 20 mm and longer), a "
     "circle's circularity (8 round instead of 4) and its axis' perpendicularity (4 more) - the answer's form_cost "
     "and the window's question say how many and how long before; only: [..] does part of them; one letter adds "
     "none. Least-squares estimates from a few touches, not ISO 1101's minimum zone nor a CMM's form measurement "
     "(summary.form_method). The work offset must be the one the part was cut with. Each inspection is kept as a "
     "record (written once, its SHA-256 in the audit log): inspect_report makes its CSV and PDF. plan: true only "
     "says what it would do. On the window's machine the touches take their machine time at the simulation speed the "
     "user set; longer than one call may wait, the call says how to measure it in calls that fit (only: [..] each) "
     "and the speed that fits one; continue: \"last\" makes each batch after the first go on from the one before - "
     "one record, one report.",
     INSPECT_PART_INPUT, INSPECT_PART_OUTPUT, 0, t_inspect_part},
    {"inspect_report", "Inspection report",
     "The report of an inspection inspect_part recorded, written by the program itself: a CSV (UTF-8, for a "
     "spreadsheet) and a PDF - the job, setup, tools, the probe and its ring-gauge calibration, each feature's "
     "nominal, tolerance and its basis (ISO 2768-1's class and table, or given), the twin's estimate, the measured "
     "value, the deviation and the verdict, why a feature was not measured, and the twin's workpiece from above. "
     "Into the reports folder (Documents/Ferrowvale Studio/Reports); their SHA-256 into the audit log. The same "
     "record gives the same bytes again. The twin's estimate is the twin's own calculation for the same touches on "
     "its simulated workpiece, not the machine's measuring uncertainty; the report says nothing about how precisely "
     "the machine measures or positions. The PDF is in English where the language in use needs letters its fonts "
     "lack (the CSV is in it). verify: a file checked instead - its SHA-256 searched for in the audit log and the "
     "log's chain checked. It moves nothing.",
     INSPECT_REPORT_INPUT, INSPECT_REPORT_OUTPUT, AI_HINT_IDEMPOTENT, t_inspect_report},
    {"setup_sheet", "Setup sheet",
     "The setup sheet of a job program_generate made, for the operator at the machine: one HTML page to print (A4 or "
     "Letter: the region's) in the language in use - each program's name, lines and SHA-256 (to match it with the "
     "one loaded), the blank and its fixture as the twin sets it up (the vise's parallels, the grip), the tools, "
     "each setup's way there (turned over, held another way), its work zero and the probe panel's cycles that find "
     "it, the program's travel, its Z clearance (the probe and each tool over the set-up and to the program's "
     "highest and lowest points - the twin's Z budget: enough, or how much short), the operations (strategy, tool, "
     "speed, feed, depth, the twin's estimate of each one's time), a top view, the notes, a box to sign. The blank "
     "as the machine has it set up (the call's machine), else the job's. Into the reports folder "
     "(Documents/Ferrowvale Studio/Reports) as <job>-setup-sheet.html; its SHA-256 into the audit log. The times are "
     "the twin's estimates from the program, not measured. It moves nothing.",
     SETUP_SHEET_INPUT,
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"file"
     "\":{\"type\":\"string\"},\"sha256\":{\"type\":\"string\"},\"bytes\":{\"type\":\"integer\"},\"paper\":{\"type\":"
     "\"string\"},\"programs\":{\"type\":\"array\"},\"z_clearance\":{\"type\":\"array\"}}}",
     AI_HINT_IDEMPOTENT, t_setup_sheet},
    {"probe_cycle", "Touch-probe cycle",
     "Measure with the touch probe in the spindle (setup_tool \"probe 2 L30\") and, if asked, set the work zero from "
     "what it finds: cycle edge (a face of the blank: side x-, x+, y-, y+), corner (front-left, front-right, "
     "back-left, back-right; inside: a pocket's corner), bore (its centre and diameter, 4 or 8 points), boss (the "
     "same from outside), surface (its Z) or calibrate (a ring gauge of known d: the probe's effective ball radius, "
     "its lobes and pretravel - this machine's later cycles here use them). Each touch: a protected move to its "
     "start (G38.3), a fast touch, the release (G38.4), a slow touch (F25 at most); the results come from the slow "
     "touches' trigger points ([PRB:]), not from where the axes stopped. Left out, at comes from the blank the twin "
     "knows. Refused: no probe in the spindle, its input already triggered, the spindle turning, a move outside the "
     "soft limits. set {x, y, z}: the active work offset moved so the feature gets these work coordinates (G10 L2); "
     "the result's set_parts give each axis found as its G10 L2 word (the feature at work 0, or at set's value). "
     "Uncalibrated, the results are off by the probe's pretravel. dry: the plan only - checks (probe, machine, soft "
     "limits, safe height, depth: ok, warn or bad), each touch's path (machine coordinates), the program and its "
     "time; nothing moves. calibrate keep false: its numbers and a cal_id, kept later with save (this session's "
     "measurement only).",
     PROBE_CYCLE_INPUT, PROBE_CYCLE_OUTPUT, 0, t_probe_cycle},
    {"setup_part", "Set the design part", SETUP_PART_DESC, SETUP_PART_INPUT, SETUP_PART_OUTPUT, AI_HINT_IDEMPOTENT,
     t_set_part},
    {"setup_copy", "Copy a setup",
     "Copy one machine's setup - blank and fixture, the tool in the spindle, the tool table, G54, the design part - "
     "onto an invisible practice machine, to try programs there at full speed (default: from the user's window to "
     "\"sandbox\"). The workpiece comes as it is there, cuts and all (stock: \"fresh\" for a new blank).",
     "{\"type\":\"object\",\"properties\":{\"stock\":{\"type\":\"string\",\"enum\":[\"current\",\"fresh\"],\"default\":\"current"
     "\",\"description\":\"current: the machine's workpiece as it is, cuts and all (carry on with a part already cut); fresh"
     ": a new blank (a whole program from the start)\"},\"from\":{\"type\":\"string\",\"description\":\"the machine to "
     "copy, default the user's window\"},\"to\":{\"type\":\"string\",\"default\":\"sandbox\",\"description\":\"a practi"
     "ce machine: sandbox or sandbox-<name>\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"copie"
     "d_from\":{\"type\":\"string\"},\"workpiece\":{\"type\":\"object\"},\"tool\":{\"type\":\"string\"}}}",
     AI_HINT_DESTRUCTIVE | AI_HINT_IDEMPOTENT, t_setup_copy},
    {"setup_example", "Example parts",
     "Without id: the example parts that come with the twin (id, title, material, blank, summary). With id: a "
     "machine set up as the example's operator would - blank, tool table, homing, G54 on the blank, the design part "
     "- with the example's program loaded, not started. To verify an example without setting anything up: "
     "program_simulate {example: id}.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"machine\":{\"type\":\"string\"}}}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"examp"
     "les\":{\"type\":\"array\"},\"example\":{\"type\":\"string\"},\"ready\":{\"type\":\"boolean\"}}}",
     AI_HINT_DESTRUCTIVE, t_setup_example},
    {"program_check", "Check a program",
     "Check a program without running it: the controller's own check mode ($C) - every line it refuses, with the "
     "error explained - the preview of its path against a machine's setup (estimated time, collisions, rapids into "
     "the stock, travel) and the static rules S01-S22 (start block, end, F and S missing or out of range, dense "
     "short lines, plunges, rapids below Z0, the water-cooled spindle without M8, arcs in inverse time, G33 without "
     "a spindle encoder, characters the controller takes for real-time commands, drilling cycles' holes a "
     "single-precision controller plunges once more, Z down after a tool change before X and Y, a work coordinate "
     "system turned about Z - the twin does not turn it yet, the Z surface map ($HM) on - the twin does not follow "
     "its offsets yet, ...) with a suggested line for each. Runs on a hidden copy of the machine's setup, its "
     "workpiece as it is (stock): the machine does not change.",
     "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\",\"description\":\"the program's text - or l"
     "eave it out and give name (and version) of a program in the working folder (program_versions)\"},\"name\":{\"ty"
     "pe\":\"string\",\"default\":\"program.nc\"},\"version\":{\"type\":\"integer\",\"description\":\"with name, no g"
     "code: that saved version's text (0: the last)\"},\"file\":{\"type\":\"string\",\"description\":\"instead of gco"
     "de: the program's path on this computer (a .nc .ngc .gcode .tap ... file, up to 32 MB) - read and kept in the w"
     "orking folder as a version under its name\"},\"stock\":{\"type\":\"string\",\"enum\":[\"current\",\"fresh\"],\""
     "default\":\"current\",\"description\":\"current: the machine's workpiece as it is, cuts and all (carry on with "
     "a part already cut); fresh: a new blank (a whole program from the start)\"},\"example\":{\"type\":\"string\",\""
     "description\":\"an example's setup (and program, when gcode is omitted) instead of the machine's: see setup_exa"
     "mple\"},\"setup\":{\"type\":\"object\",\"description\":\"an explicit setup instead of the machine's: {spec: the"
     " workpiece's setup as machine_status shows it (status.workpiece), tool, tools: {T: spec}, g54: [x,y,z] MPos, pa"
     "rt: STL path}\"},\"machine\":{\"type\":\"string\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"ok\":"
     "{\"type\":\"boolean\"},\"refused\":{\"type\":\"array\"},\"preview\":{\"type\":[\"object\",\"null\"]},\"static_r"
     "ules\":{\"type\":\"array\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_program_check},
    {"program_simulate", "Simulate a program",
     "Run a program to its end on a hidden copy of a machine's setup - the machine itself does not change; the copy "
     "starts from the machine's workpiece as it is, cuts and all (stock: \"fresh\" for a new blank) - as fast as the "
     "computer goes: moves hundreds of times faster than real time, cutting a few times faster (a heavy cut can be "
     "slower than real time). The report: completed or not, machine time, alarms, collisions, near misses, rapids "
     "into material, cuts with the spindle stopped, workpiece slip, chatter margin, force and power peaks, removed "
     "volume, deviation from the design part, the slowest lines - and a run id for run_profile, result_compare and "
     "result_image. Programs with M6 need tools. Longer than budget_s: the answer is the run id (run_status waits).",
     "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\",\"description\":\"the program's text - or l"
     "eave it out and give name (and version) of a program in the working folder (program_versions)\"},\"name\":{\"ty"
     "pe\":\"string\",\"default\":\"program.nc\"},\"version\":{\"type\":\"integer\",\"description\":\"with name, no g"
     "code: that saved version's text (0: the last)\"},\"file\":{\"type\":\"string\",\"description\":\"instead of gco"
     "de: the program's path on this computer (a .nc .ngc .gcode .tap ... file, up to 32 MB) - read and kept in the w"
     "orking folder as a version under its name\"},\"tools\":{\"type\":\"object\"},\"stock\":{\"type\":\"string\",\"e"
     "num\":[\"current\",\"fresh\"],\"default\":\"current\",\"description\":\"current: the machine's workpiece as it "
     "is, cuts and all (carry on with a part already cut); fresh: a new blank (a whole program from the start)\"},\"e"
     "xample\":{\"type\":\"string\",\"description\":\"an example's setup (and program, when gcode is omitted) instead"
     " of the machine's: see setup_example\"},\"setup\":{\"type\":\"object\",\"description\":\"an explicit setup inst"
     "ead of the machine's: {spec: the workpiece's setup as machine_status shows it (status.workpiece), tool, tools: "
     "{T: spec}, g54: [x,y,z] MPos, part: STL path}\"},\"check_first\":{\"type\":\"boolean\",\"default\":true},\"time"
     "out_s\":{\"type\":\"number\",\"default\":3600,\"description\":\"simulated seconds allowed\"},\"budget_s\":{\"ty"
     "pe\":\"number\",\"default\":40,\"description\":\"wall-clock seconds this call waits before it answers with a ru"
     "n id (at most 45: clients give up after 60 s; run_status waits for the rest)\"},\"machine\":{\"type\":\"string"
     "\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"run\""
     ":{\"type\":\"string\"},\"completed\":{\"type\":\"boolean\"},\"simulated_time_s\":{\"type\":\"number\"},\"issues"
     "\":{\"type\":\"array\"},\"status\":{\"type\":\"string\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_program_simulate},
    {"program_run", "Run a program on the machine",
     "Run a program on the machine itself - the one loaded, or gcode (it replaces the loaded one): on the user's "
     "machine in real time, after the user allows it in the window; on a practice machine (sandbox) at full speed, "
     "cutting its workpiece. Checked first, the loaded program too (check_first): not run when the controller "
     "refuses a line or the check ends in an alarm - and on the user's machine not when the check's preview finds a "
     "collision, a rapid move into material, a cut with the spindle stopped or a move out of travel. Same report as "
     "program_simulate. To find out first what a program would do, use program_simulate.",
     "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\",\"description\":\"the program's text - or l"
     "eave it out and give name (and version) of a program in the working folder (program_versions)\"},\"name\":{\"ty"
     "pe\":\"string\",\"default\":\"program.nc\"},\"version\":{\"type\":\"integer\",\"description\":\"with name, no g"
     "code: that saved version's text (0: the last)\"},\"file\":{\"type\":\"string\",\"description\":\"instead of gco"
     "de: the program's path on this computer (a .nc .ngc .gcode .tap ... file, up to 32 MB) - read and kept in the w"
     "orking folder as a version under its name\"},\"tools\":{\"type\":\"object\"},\"check_first\":{\"type\":\"boolea"
     "n\",\"default\":true},\"fits_only\":{\"type\":\"boolean\",\"default\":false,\"description\":\"nothing run, noth"
     "ing moved: only the twin's grid made finer where the touch probe will measure the fits of the saved program nam"
     "e (its CAM job), as a run does before it starts - for a program started some other way (the window's own start)"
     "; the answer's fit_regions says how many regions, where (program mm) and their cells, or why none (no job, no f"
     "its, several setups). Before the cut, never after: what is cut already stays as coarse as it was\"},\"timeout_s"
     "\":{\"type\":\"number\",\"default\":3600,\"description\":\"simulated seconds allowed\"},\"budget_s\":{\"type\":"
     "\"number\",\"default\":40,\"description\":\"wall-clock seconds this call waits before it answers with a run id "
     "(at most 45: clients give up after 60 s; run_status waits for the rest)\"},\"machine\":{\"type\":\"string\"}},"
     "\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"run\""
     ":{\"type\":\"string\"},\"completed\":{\"type\":\"boolean\"},\"simulated_time_s\":{\"type\":\"number\"},\"issues"
     "\":{\"type\":\"array\"},\"status\":{\"type\":\"string\"}}}",
     AI_HINT_DESTRUCTIVE, t_program_run},
    {"program_load", "Load a program",
     "Load a program into a machine without starting it. On the user's machine the window shows how it differs from "
     "the program loaded there and the user allows it; they may then start it themselves.",
     "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\",\"description\":\"the program's text - or l"
     "eave it out and give name (and version) of a program in the working folder (program_versions)\"},\"name\":{\"ty"
     "pe\":\"string\",\"default\":\"program.nc\"},\"version\":{\"type\":\"integer\",\"description\":\"with name, no g"
     "code: that saved version's text (0: the last)\"},\"file\":{\"type\":\"string\",\"description\":\"instead of gco"
     "de: the program's path on this computer (a .nc .ngc .gcode .tap ... file, up to 32 MB) - read and kept in the w"
     "orking folder as a version under its name\"},\"machine\":{\"type\":\"string\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"lines"
     "\":{\"type\":\"integer\"}}}",
     AI_HINT_IDEMPOTENT, t_program_load},
    {"program_debug", "Debug a program",
     "Debug a program on a hidden copy of a machine's setup. run_to: runs gcode from its start until a file line "
     "(line) or a condition (when: force_n, load_pct, ferr_mm, margin, near_mm as limits; cut, rapid_cut, collision, "
     "alarm, state true; modal [\"units\",\"wcs\",\"tool\",\"spindle\",...]) and stops virtual time there - "
     "mid-motion, exactly as the program has it, at the same instant every time. Then inspect (the line, modes, "
     "positions, speed, the cut, the planner's queue), step (until: time with ms, block, or pause), continue (to the "
     "next pause or the end), end.",
     "{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\",\"enum\":[\"run_to\",\"inspect\",\"step\","
     "\"continue\",\"end\"]},\"gcode\":{\"type\":\"string\",\"description\":\"the program's text\"},\"name\":{\"type"
     "\":\"string\",\"default\":\"program.nc\"},\"file\":{\"type\":\"string\",\"description\":\"instead of gcode: the"
     " program's path on this computer (a .nc .ngc .gcode .tap ... file, up to 32 MB) - read and kept in the working "
     "folder as a version under its name\"},\"line\":{\"type\":\"integer\",\"description\":\"file line (1-based)\"},"
     "\"when\":{\"type\":\"object\"},\"tools\":{\"type\":\"object\"},\"until\":{\"type\":\"string\",\"enum\":[\"time"
     "\",\"block\",\"pause\"],\"default\":\"time\"},\"ms\":{\"type\":\"number\",\"default\":10},\"stock\":{\"type\":"
     "\"string\",\"enum\":[\"current\",\"fresh\"],\"default\":\"current\",\"description\":\"current: the machine's wo"
     "rkpiece as it is, cuts and all (carry on with a part already cut); fresh: a new blank (a whole program from the"
     " start)\"},\"example\":{\"type\":\"string\",\"description\":\"an example's setup (and program, when gcode is om"
     "itted) instead of the machine's: see setup_example\"},\"setup\":{\"type\":\"object\",\"description\":\"an expli"
     "cit setup instead of the machine's: {spec: the workpiece's setup as machine_status shows it (status.workpiece),"
     " tool, tools: {T: spec}, g54: [x,y,z] MPos, part: STL path}\"},\"timeout_s\":{\"type\":\"number\",\"default\":3"
     "600,\"description\":\"simulated seconds allowed\"},\"budget_s\":{\"type\":\"number\",\"default\":40,\"descripti"
     "on\":\"wall-clock seconds this call waits before it answers with a run id (at most 45: clients give up after 60"
     " s; run_status waits for the rest)\"},\"machine\":{\"type\":\"string\"}},\"required\":[\"action\"],\"additional"
     "Properties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"reach"
     "ed\":{\"type\":\"boolean\"},\"pause\":{\"type\":[\"object\",\"null\"]},\"where\":{\"type\":[\"object\",\"null\""
     "]}}}",
     AI_HINT_READ_ONLY, t_program_debug},
    {"program_restart", "Restart from a line",
     "The program loaded on a machine from a file line on, as an operator restarts after a broken tool: a start "
     "block from the program's own state before that line (units, plane, work offset, tool, spindle speed and "
     "direction with its spin-up, coolant, over the start point at the safe height, down to it, feed, distance "
     "mode), then the rest. start: true loads and runs it (on the user's machine after the user allows it).",
     "{\"type\":\"object\",\"properties\":{\"line\":{\"type\":\"integer\"},\"start\":{\"type\":\"boolean\",\"default"
     "\":false},\"safe_z\":{\"type\":\"number\",\"description\":\"machine Z to go up to first (default 2 mm below hom"
     "e)\"},\"machine\":{\"type\":\"string\"}},\"required\":[\"line\"],\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"line"
     "\":{\"type\":\"integer\"},\"started\":{\"type\":\"boolean\"},\"program\":{\"type\":\"string\"}}}",
     AI_HINT_DESTRUCTIVE, t_program_restart},
    {"program_optimize", "Optimize a program",
     "Make a program faster without asking more of any tool than the program already does: it runs on a hidden copy "
     "of the setup; lighter cuts get feeds up to the heaviest cut the same tool already makes (or the limits in "
     "goals), moves in air go at the axes' top speed, finishing passes and plunges keep theirs, a chattering tool "
     "gets the steadiest speed near its own (0.7 to 1.8 times it, the depth within 10 % of it the deepest) where "
     "that takes the cut half as deep again, collinear lines are merged, rapid retracts come down to just over the "
     "blank and the fixture, arcs are fitted where the sender could not keep up. The result runs again on a second "
     "copy (lines over a limit are lowered and it runs once more). Answers with the program, its changes and the "
     "comparison; saved as a version (author optimizer) when it is better in every respect. Takes two or three runs "
     "of the program: a run id comes back after budget_s.",
     "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\"},\"name\":{\"type\":\"string\",\"default\":"
     "\"program.nc\"},\"file\":{\"type\":\"string\"},\"stock\":{\"type\":\"string\",\"enum\":[\"current\",\"fresh\"],"
     "\"default\":\"current\",\"description\":\"current: the machine's workpiece as it is, cuts and all (carry on wit"
     "h a part already cut); fresh: a new blank (a whole program from the start)\"},\"example\":{\"type\":\"string\"}"
     ",\"setup\":{\"type\":\"object\"},\"goals\":{\"type\":\"object\",\"properties\":{\"feeds\":{\"type\":\"boolea"
     "n\"},\"speeds\":{\"type\":\"boolean\"},\"merge\":{\"type\":\"boolean\"},\"retracts\":{\"type\":\"boolean\"},"
     "\"arcs\":{\"type\":\"boolean\"},\"chip_mm\":{\"type\":\"number\"},\"force_n\":{\"type\":\"number\"},\"load_p"
     "ct\":{\"type\":\"number\"},\"load_cap\":{\"type\":\"number\"},\"feed_max\":{\"type\":\"number\"},\"arc_acc\""
     ":{\"type\":\"number\",\"description\":\"mm/s2 towards an arc's centre: its feed no more than 60 sqrt(arc_acc"
     " r) - the controller's (the KR-5's kernel: sqrt(3)/2 of the axes' 300 = 260); default 0, no bound\"},\"air_f"
     "eed\":{\"type\":\"number\"},\"finish_ae\":{\"type\":\"number\"}},\"additionalProperties\":false},\"timeout_s"
     "\":{\"type\":\"number\",\"default\""
     ":3600},\"budget_s\":{\"type\":\"number\",\"default\":40},\"machine\":{\"type\":\"string\"}},\"additionalPropert"
     "ies\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"opti"
     "mized\":{\"type\":\"boolean\"},\"verdict\":{\"type\":\"string\"},\"gcode\":{\"type\":[\"string\",\"null\"]},\"stat"
     "us\":{\"type\":\"string\"},\"run\":{\"type\":\"string\"}}}",
     AI_HINT_IDEMPOTENT, t_optimize_gcode},
    {"geometry_import", "Import a shape",
     "Make a shape the programs can cut, from what you write - SVG path data (svg_path, its numbers in mm: e.g. a "
     "heart \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 z\"), an SVG or DXF "
     "drawing (svg, dxf: the text) or file (an .svg or .dxf path; a DXF's layers: [names] reads only those), "
     "formulas in t (curve: {x: \"16*sin(t)^3\", y: \"13*cos(t)-5*cos(2*t)-2*cos(3*t)-cos(4*t)\", t: [0, "
     "\"2*pi\"]}), basic shapes added or cut in order (shapes: rect, circle, ellipse, slot, polygon, star, path), "
     "single-stroke text (text, font, text_height, align) or points - instead of working out its points yourself. "
     "Then where it goes: width_mm or height_mm (scaled to fit), scale, rotate, mirror, and center [x, y] (its box's "
     "middle) or at [x, y] (its lower left corner) in the program's mm (Z0 on the blank's top). SVG's y points down: "
     "it is turned the right way up. Saved under name as a version (the same shape again: not saved again); the "
     "answer says its size and box, outlines and islands, area, the sharp inner corners a pocket's tool cannot get "
     "into, the largest tool that fits and the narrowest place, its symmetry - with a picture: look at it before "
     "cutting. Then program_generate {features: [{op: \"pocket\", geometry: name, depth}]} (or contour, engrave). A "
     "mesh (file: .stl, .obj, .3mf, .glb, .gltf; units, up, width_mm or scale, depth_mm, rotate, mirror, center or "
     "at, top) is saved the same way for 3D: rough3d and finish3d take it. With only name: a saved shape again "
     "(version: an older one); with nothing: the shapes there are. Units are mm; a shape is data - it does not touch "
     "a machine.",
     GEOMETRY_IMPORT_INPUT, GEOMETRY_IMPORT_OUTPUT, AI_HINT_IDEMPOTENT, t_geometry_import},
    {"geometry_nest", "Lay parts out on the blank",
     "Lay several parts out on the machine's blank (or a plate given) and cut them out - nesting. Each part a shape: "
     "geometry (a name from geometry_import) or one given as geometry_import takes it (svg_path, dxf with layers, "
     "shapes ...); count copies of it, each turned by quarter turns where that fits them better (turns: 0, 90, 180, "
     "270; default all), its own features (holes, pockets ...) written in its shape's coordinates. They go in the "
     "largest first, each where it fits lowest, then leftmost - the shapes, not their boxes: a small part in a "
     "larger one's notch or its hole (in_holes) - gap apart (default the tool's diameter + 1 mm) and margin (1) "
     "inside the plate (default the blank's top). Nothing is machined: the answer says where each copy went, how "
     "much of the plate the parts use, the copies that did not fit (placed less than asked), with a picture; and "
     "features - each copy's own where it went, then every copy cut out, those in holes first (a contour outside its "
     "shape, depth deep - default through the blank and 0.2 - with tabs, 3 unless given) - for program_generate as "
     "they are, with nest (kept with the job).",
     GEOMETRY_NEST_INPUT, GEOMETRY_NEST_OUTPUT, AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_geometry_nest},
    {"program_generate", "Generate a program from features",
     "Write a program from machining features instead of line by line: face, pocket, slot, contour (outside, inside "
     "or on an outline; tabs hold a part cut through), drill, bore (helix), ream (a reamer widening holes drilled "
     "before to its size and class: drill, then ream), engrave (single-stroke text, or a shape's lines), chamfer (a "
     "V-bit along edges), thread (a thread mill in a bored hole), vcarve (a V-bit's tip along an outline's middle "
     "lines, each point as deep as the V reaches: lettering in an outline font, any closed shape). A pocket or a "
     "contour takes any outline, islands and all: a shape made with geometry_import (geometry: its name), SVG path "
     "data right in the feature (svg_path with geometry_import's width_mm, center ...), a rectangle with corner "
     "radius, a circle, polygon points, or the closed outline another program cuts (from_program). E.g. {op: "
     "\"pocket\", geometry: \"heart\", depth: 4}; {op: \"pocket\", svg_path: \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 "
     "0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 z\", width_mm: 40, center: [30, 30], depth: 4}; {op: \"pocket\", "
     "from_program: \"heart.nc\", offset: 3, depth: 13} (a hollow where heart.nc cut the heart's outline; offset: "
     "grown by the tool's radius). A pocket is cleared in rings from its deepest spot out - or, strategy "
     "\"adaptive\", by a walk that cuts a set width (ae, 10 % of the tool) all the way: deeper layers, a faster feed "
     "for the thinner chips, no slotting but the entry; or \"zigzag\", straight passes to and fro - its walls, round "
     "the outside and every island, finished to size (a slot: strategy \"trochoidal\", loops along it); the answer "
     "says where the tool cannot reach (corners narrower than its radius stay round). Speeds, feeds and depths come "
     "from the blank's material and the tool, within the spindle's range: with verify, the twin's stability model "
     "picks the speed and keeps each depth (roughing steps, the walls' finishing passes) to 80 % of the stable one "
     "before the program is written. Ramps and helices into material, climb milling. The clearance height stays "
     "within what the setup leaves above the blank. With verify (default) it runs on a hidden copy of the setup, its "
     "workpiece as it is (stock), and where the tool would still chatter it is written again shallower there - a "
     "program too long to try within the call likewise behind it (verification.check_run: run_status gives the last "
     "version's report, closed_loop what it changed). Saved as a version (author generator; each one the loop tried "
     "too). operations says each feature's lines, layers and values - the first 64; past them (a nest's) "
     "feature_spans gives every feature's [first line, last line, layers, tool]. A hole's or a shaft's diameter (a "
     "circle's pocket or contour, a bore, a reaming) may carry its fit (ISO 286): d \"Ø8 H7\", or d 8 with fit "
     "\"H7\", a pair \"H7/g6\" (the hole takes H7, the shaft g6) or a common fit (sliding, locating, transition, "
     "press), or tol \"+0.015/0\" - cut to the middle of its zone, a spring pass where the twin's estimate of the "
     "tool's give asks for one (operations[].fit says what and why: the twin's estimate). So may a slot's width "
     "(width \"6 N9\", or width 6 with fit \"N9\": a keyway's N9, P9, JS9 - cut with a cutter narrower than it, its "
     "walls to size) and a rectangle's pocket or contour, both its sizes (fit \"H7\"; outside: a shaft's class, a "
     "key's h9). The program's zero: the machine's G54 (setup_work_zero). A part machined from two sides or more: "
     "setups instead of features - a program each, setup 1 on the machine as it is, each later one turned over "
     "(turn) or held another way (fixture) from the one before, G54 set again on the blank (zero); the job and every "
     "program saved together.",
     PROGRAM_GENERATE_INPUT, PROGRAM_GENERATE_OUTPUT, AI_HINT_IDEMPOTENT, t_generate_gcode},
    {"program_edit", "Change a program by intent",
     "Change a program without sending it again line by line: edits applied in order - set_s value (every S), set_f "
     "value or scale (every F), shift_z by and scale_z factor (the cuts: Z at or below the program's zero; all: "
     "every Z), split into (from..to: one pass cut in that many layers, a ramp kept a ramp - back up and over to its "
     "start in between), safe_z z (the clearance height: every Z above zero); from/to: file lines (default all). "
     "G53, G28, G30, G10 and G92 lines are left alone; programs in absolute mm (G90 G21). The program: gcode, or "
     "name (and version: default the last) from the working folder. The result is saved as a new version (save "
     "false: not) with the difference; check it with program_check {name, version}.",
     PROGRAM_EDIT_INPUT, PROGRAM_EDIT_OUTPUT, AI_HINT_IDEMPOTENT, t_program_edit},
    {"program_versions", "Program versions",
     "Program versions in the working folder (Documents/Ferrowvale Studio/programs/<name>/vNNNN.nc with who, when "
     "and why): list gives the versions (without name every program, the last changed first); get a version's text "
     "(default the last); save keeps gcode as a new version (reason: what changed and why; the same text is not saved "
     "twice); diff tells how b differs from a, texts or name with a_version and b_version, with their simulation "
     "results side by side when both ran on this host. The user's own files are never written.",
     "{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\",\"enum\":[\"list\",\"get\",\"save\",\"diff"
     "\"],\"default\":\"list\"},\"name\":{\"type\":\"string\"},\"version\":{\"type\":\"integer\"},\"gcode\":{\"type\""
     ":\"string\"},\"reason\":{\"type\":\"string\"},\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"string\"},\"a_versi"
     "on\":{\"type\":\"integer\"},\"b_version\":{\"type\":\"integer\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"name\":"
     "{\"type\":\"string\"},\"version\":{\"type\":\"integer\"},\"versions\":{\"type\":\"array\"},\"gcode\":{\"type"
     "\":\"string\"},\"programs\":{\"type\":\"array\"}}}",
     AI_HINT_IDEMPOTENT, tool_program_versions},
    {"job_get", "A program's CAM job",
     "The CAM job a program was generated from - by program_generate or in the window's CAM page, the user's or an "
     "AI's - as it was kept with a version (default the last): its operations (features, or setups), tool, tool "
     "table, material, cutting values, safe_z, title; a line on each operation (job_edit numbers them so), who made "
     "it and when, its versions. An example loaded as shipped: the example's own job. Changes nothing.",
     JOB_GET_INPUT, JOB_GET_OUTPUT, AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_job_get},
    {"job_edit", "Change a program's CAM job",
     "Change the CAM job a program was generated from (job_get shows it) and generate it again - as program_generate "
     "does, with its answer: the program's next version, the job's beside it. Each edit in turn: {feature: k, set: "
     "{depth: 3, tool: 2}} changes operation k's values (null removes one); {feature: k, remove: true}; {feature: k, "
     "move: j} moves it to place j, the others in their order (with set: changed too); {insert: k, op: {op: "
     "\"face\", ...}} a new operation before k (k one past the last: at the end); {set: {safe_z: 8, material: "
     "\"7075-T6\"}} the job's own values (tool, tools, material, cutting, safe_z, title, description - not its "
     "operations or name). A job in setups: setup: s in each edit. Nothing is changed or generated when an edit "
     "cannot be made.",
     JOB_EDIT_INPUT, PROGRAM_GENERATE_OUTPUT, AI_HINT_IDEMPOTENT, t_job_edit},
    {"run_status", "Runs", RUN_STATUS_DESC, RUN_STATUS_INPUT, RUN_STATUS_OUTPUT, 0, t_run_status},
    {"run_profile", "Where a run's time went",
     "A run line by line (a run id from program_simulate or program_run; default the latest): the time each line "
     "took (they add up to the run), the feed asked for and reached and why it fell short (the axes' top speed, "
     "corners, arcs, the planner's look-ahead, a sender that could not keep up, the override, a hold), the cutting "
     "force, chip, chatter margin, spindle load, material removed, cutting air, events. sort: time (slowest first), "
     "risk (events first) or line; from/to: a range of file lines; paged (offset, limit).",
     "{\"type\":\"object\",\"properties\":{\"run\":{\"type\":\"string\"},\"sort\":{\"type\":\"string\",\"enum\":[\"ti"
     "me\",\"risk\",\"line\"],\"default\":\"time\"},\"limit\":{\"type\":\"integer\",\"default\":20},\"offset\":{\"typ"
     "e\":\"integer\",\"default\":0},\"from\":{\"type\":\"integer\"},\"to\":{\"type\":\"integer\"},\"machine\":{\"typ"
     "e\":\"string\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"run\""
     ":{\"type\":\"string\"},\"total_s\":{\"type\":\"number\"},\"lines\":{\"type\":\"array\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_run_profile},
    {"result_compare", "Compare with the design part", RESULT_COMPARE_DESC, RESULT_COMPARE_INPUT, RESULT_COMPARE_OUTPUT, AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_result_compare},
    {"result_image", "Picture of a result", RESULT_IMAGE_DESC, RESULT_IMAGE_INPUT, RESULT_IMAGE_OUTPUT, AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, t_result_image},
    {"result_export", "Export the machined part", RESULT_EXPORT_DESC, RESULT_EXPORT_INPUT, RESULT_EXPORT_OUTPUT, 0, t_result_export},
    {"part_save", "Part library: save the workpiece",
     "The machine's workpiece as cut into the user's part library (the same library as the Studio window's File > "
     "Part library…, the same record as its \"Save to part library…\"): a folder in Documents/Ferrowvale "
     "Studio/Parts with workpiece.stl (the machined part, the program's frame), top.png (it from above) and "
     "part.json - the program's name, version and SHA-256 (the program itself stays in the programs' folder), the "
     "blank, fixture and tool table, the machine, the last run's time, alarms and collisions, and what you add: name "
     "(left out: the program's), tags, notes, and the inspection (inspect_part's summary) or comparison "
     "(result_compare's) to keep with it. Saved as by you (\"made_by\": \"ai:<your name>\"). part_list lists the "
     "records.",
     "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"},\"tags\":{\"type\":\"array\",\"items\":{\"t"
     "ype\":\"string\"}},\"notes\":{\"type\":\"string\"},\"inspection\":{\"type\":\"object\"},\"comparison\":{\"type"
     "\":\"object\"},\"machine\":{\"type\":\"string\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"id\":"
     "{\"type\":\"string\"},\"folder\":{\"type\":\"string\"},\"files\":{\"type\":\"object\"},\"record\":{\"type\":\"o"
     "bject\"}}}",
     0, tool_part_save},
    {"part_export", "Part library: export a record's part",
     "A part library record's machined part (format stl: workpiece.stl, a closed mesh in the program's frame) or its "
     "picture from above (png: top.png) copied to path - a .stl / .png file, or a folder (made if missing) - else "
     "into the exports folder (Documents/Ferrowvale Studio/Exports), named after the record; an existing file is "
     "kept unless overwrite. For the workpiece on a machine now: result_export.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"format\":{\"type\":\"string\",\"enum\":[\"s"
     "tl\",\"png\"],\"default\":\"stl\"},\"path\":{\"type\":\"string\"},\"overwrite\":{\"type\":\"boolean\","
     "\"default\":false}},\"required\":[\"id\"],\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"path\":{\"type\":\"string\"},\"bytes\":{\"t"
     "ype\":\"integer\"},\"format\":{\"type\":\"string\"}}}",
     0, tool_part_export},
    {"part_load", "Part library: make another the same",
     "A part library record set up again on a machine as it was cut, as the Studio window's \"Make another the "
     "same…\" does and as an example loads: its blank and fixture, T1 in the spindle, the tool table, homing, the "
     "work zero as recorded, and the program - the version it was cut with, its SHA-256 checked - loaded, not "
     "started (program_run starts it). The window's machine only with the user's yes there. Refused when that "
     "version is not in the programs' folder any more or its text changed; when it would not be as it was cut - "
     "another machine, a tool the program calls missing from the recorded table - refused saying what differs, "
     "nothing changed: tell the user, and only if they still want it call again with force: true.",
     PART_LOAD_INPUT, PART_LOAD_OUTPUT, 0, t_part_load},
    {"log_query", "Audit log",
     "The audit log: who did what, when, to which machine - the user in the window, the AI clients, the machines "
     "themselves (alarms, homing, programs started and ended, collisions), the twin host. Newest first; filters: "
     "since / until (a time's start, e.g. \"2026-09-29T17:5\"), category (machine, operator, program, setup, ai, "
     "system), action (a prefix: \"machine.alarm\", \"ai.tool\"), who (user, ai, system, or a name), machine, text, "
     "severity (warn, error); paged. Useful to see what the user did in the window, or what became of a machine.",
     "{\"type\":\"object\",\"properties\":{\"since\":{\"type\":\"string\"},\"until\":{\"type\":\"string\"},\"category"
     "\":{\"type\":\"string\",\"enum\":[\"machine\",\"operator\",\"program\",\"setup\",\"ai\",\"system\"]},\"action\""
     ":{\"type\":\"string\"},\"who\":{\"type\":\"string\"},\"machine\":{\"type\":\"string\"},\"text\":{\"type\":\"str"
     "ing\"},\"severity\":{\"type\":\"string\",\"enum\":[\"warn\",\"error\"]},\"limit\":{\"type\":\"integer\",\"defau"
     "lt\":30},\"offset\":{\"type\":\"integer\",\"default\":0}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"recor"
     "ds\":{\"type\":\"array\"},\"matching\":{\"type\":\"integer\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, tool_log_query},
    {"part_list", "Part library: the records",
     "The user's part library: machined parts kept with what made them (Documents/Ferrowvale Studio/Parts/<id>/), "
     "the newest first - each record's id, name, created, made_by (user or ai:<client>), the machine, the program "
     "(name, version, SHA-256), the setup, material, tools, results (removed volume, machine time, chatter, "
     "collisions, alarms), the inspection and the comparison with the design, files (the machined workpiece as an "
     "STL in the program's coordinates, a picture), tags and notes. Filters: query (in the name, notes or program), "
     "material, program, tag, since (an ISO time's start, e.g. \"2026-10-12\"); limit (default 50). deleted: the "
     "trash instead (kept 30 days). Changes nothing.",
     "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\"},\"material\":{\"type\":\"string\"},\"progr"
     "am\":{\"type\":\"string\"},\"tag\":{\"type\":\"string\"},\"since\":{\"type\":\"string\"},\"limit\":{\"type\":\""
     "integer\",\"default\":50},\"deleted\":{\"type\":\"boolean\",\"default\":false}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"parts\":{\"type\":\"array\"},\"matched\":{\"type\":\"integer\"},\"total"
     "\":{\"type\":\"integer\"},\"folder\":{\"type\":\"string\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, tool_part_list},
    {"part_get", "Part library: one record",
     "One record of the part library (part_list gives the ids): all it keeps, and the paths of its files on this "
     "computer (the workpiece's STL, its picture, the program as it was cut). Changes nothing.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"}},\"required\":[\"id\"],\"additionalProperties"
     "\":false}",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"record\":{\"type\":\"object\"},\"paths\":{"
     "\"type\":\"object\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, tool_part_get},
    {"part_update", "Part library: name, tags, notes",
     "A record's name, tags (a list of words: replaces them) or notes (\"\" clears them). Nothing else of a record "
     "changes: it says what was made, and how.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"name\":{\"type\":\"string\"},\"tags\":{\"ty"
     "pe\":\"array\",\"items\":{\"type\":\"string\"}},\"notes\":{\"type\":\"string\"}},\"required\":[\"id\"],\"additi"
     "onalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"}}}",
     AI_HINT_IDEMPOTENT, tool_part_update},
    {"part_delete", "Part library: delete or restore",
     "A record into the part library's trash - only with the user's yes in the Studio window, asked whatever the "
     "settings say (the window not open: refused - the user deletes it there, File > Part library…). It stays in the "
     "trash 30 days; restore: true brings it back (no question). part_list {deleted: true} lists the trash.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"restore\":{\"type\":\"boolean\",\"default\""
     ":false}},\"required\":[\"id\"],\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"deleted\":{\"type\":\"boolean\"},\"restored"
     "\":{\"type\":\"boolean\"}}}",
     AI_HINT_DESTRUCTIVE, tool_part_delete},
    {"report_draft", "Report a problem: draft it for the user",
     "Drafts a report to Ferrowvale Studio's support (a problem, how to use something, an idea) and opens it in the "
     "user's Studio window (Help > Report a problem…, marked as drafted by you). Only the user sends it - you cannot "
     "- and only the user attaches the diagnostics package or a picture of the window. Write what happened as the "
     "user would: what was done, expected, seen (the version, the system and the audit log's last records go with it "
     "anyway). No Studio window open: nothing is shown - tell the user to report it there.",
     "{\"type\":\"object\",\"properties\":{\"kind\":{\"type\":\"string\",\"enum\":[\"problem\",\"howto\",\"idea\"],\""
     "default\":\"problem\"},\"text\":{\"type\":\"string\"}},\"required\":[\"text\"],\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"shown\":{\"type\":\"boolean\"}}}",
     0, tool_report_draft},
    {"report_list", "My reports: their state and replies",
     "The reports sent from Studio on this computer (Help > My reports) as the window last saw them: each ticket's "
     "id (\"FV-1042\"), title, kind, status (new, in_progress, answered, solved), when it last changed, the replies "
     "not read yet, and its conversation as the window last fetched it (messages: from you or support, at, text, "
     "attachments). id: that one only. Read-only: nothing is asked of the support service.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"reports\":{\"type\":\"array\"},\"count\":{\"type\":\"integer\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, tool_report_list},
    {"window_show", "Show the user something in the Studio window", WINDOW_SHOW_DESC, WINDOW_SHOW_INPUT,
     WINDOW_SHOW_OUTPUT, AI_HINT_IDEMPOTENT, t_window_show},
    {"settings", "The window's settings: read, or change with the user's yes",
     "The settings of the user's Studio an AI may read and change: language (\"auto\" or a language pack's tag such "
     "as \"zh-CN\"), region (how numbers, money and dates look: \"auto\", \"lang\" or such as \"de-DE\"), units "
     "(\"auto\", \"metric\", \"imperial\" ...), currency (ISO 4217, \"\": the region's), currency_symbol and "
     "machine_rate (the machine-hour rate for cost estimates, in that currency; 0: none). Without arguments: their "
     "values and the choices. With some: the user says yes in the window, then it applies them as its own Settings' "
     "Apply. The others (your own access, privacy, the log, the look) only the user, in Tools > Settings.",
     "{\"type\":\"object\",\"properties\":{\"language\":{\"type\":\"string\"},\"region\":{\"type\":\"string\"},\"unit"
     "s\":{\"type\":\"string\"},\"currency\":{\"type\":\"string\"},\"currency_symbol\":{\"type\":\"string\"},\"machin"
     "e_rate\":{\"type\":\"number\"}},\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"settings\":{\"type\":\"object\"},\"choices\":{\"type\":\"object\"},\"set"
     "\":{\"type\":\"boolean\"},\"what\":{\"type\":\"string\"}}}",
     AI_HINT_IDEMPOTENT, tool_settings},
    {"manual_search", "Search Studio's manual",
     "The manual Studio has on this computer (the user manual, the operations manual, the technical manual, the "
     "interface reference - what Help > Documentation shows), searched as the window searches it: every section with "
     "all of q's words (any case). Each hit: its chapter, where it is (the breadcrumb), its page (what Help > "
     "Documentation opens) and a snippet with the word found between **. lang: the manual's language (left out: the "
     "interface's; one it has not: English). Read-only; answer the user from it rather than from memory.",
     "{\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"},\"lang\":{\"type\":\"string\"},\"max\":{\"type"
     "\":\"integer\",\"default\":8}},\"required\":[\"q\"],\"additionalProperties\":false}",
     "{\"type\":\"object\",\"properties\":{\"lang\":{\"type\":\"string\"},\"places\":{\"type\":\"integer\"},\"pages\""
     ":{\"type\":\"integer\"},\"hits\":{\"type\":\"array\"}}}",
     AI_HINT_READ_ONLY | AI_HINT_IDEMPOTENT, tool_manual_search},
};
