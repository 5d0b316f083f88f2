// The MCP server's read-only resources (the machine described in Markdown, the example parts, the
// controller's error and alarm texts) and its three ready-made prompts. No state: any thread.
#include "ai/ai_mcp.h"

#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_settings.h"
#include "ai/ai_tools.h"

// Every resource URI is this scheme followed by a resource name; ai_resources_list builds URIs
// from it and ai_resources_read matches against it.
static const char RES_SCHEME[] = "ferrowvale://";
// URIs with this older scheme are still accepted: ai_resources_read rewrites them to RES_SCHEME
// before matching, but the reply still carries the URI as given.
static const char RES_OLD_SCHEME[] = "kr5twin://";

// A key and its text, used both for material codes and fixture names; res_machine writes each row
// as one Markdown bullet.
struct res_row {
    const char *key, *text;
};

// Material codes in the order the machine resource lists them; ai_material_text looks codes up
// here by exact, case-sensitive match.
static const res_row RES_MATERIALS[] = {
    {"6061-T6", "aluminium 6061-T6"},
    {"7075-T6", "aluminium 7075-T6"},
    {"ADC12", "die-cast aluminium ADC12"},
    {"HPb59-1", "free-cutting brass (~C36000)"},
    {"H59", "lead-free brass H59"},
    {"T2", "copper C110"},
    {"Q235", "mild steel (~1018)"},
    {"45", "medium-carbon steel (~1045, annealed)"},
    {"304", "stainless steel 304"},
    {"HT200", "grey cast iron"},
    {"POM", "POM (acetal)"},
    {"PMMA", "cast acrylic"},
    {"PA6", "nylon 6"},
    {"HDPE", "HDPE"},
    {"MDF", "MDF"},
    {"hardwood", "hardwood (beech / oak)"},
    {"wax", "machining wax"},
};

// Fixture names and their descriptions, written after the materials under the Fixtures heading of
// the machine resource.
static const res_row RES_FIXTURES[] = {
    {"vise", "75 mm self-centring vise on a 10 mm subplate, on parallels"},
    {"clamps", "strap clamps in the table's M6 grid (holes found automatically)"},
    {"tape", "double-sided tape (light cuts only)"},
    {"fixed", "ideal fixing (scripts: no fixture parts, never slips)"},
    {"vblock", "V-block (round stock)"},
    {"none", "lying loose on the table"},
};

// The fixed start of the machine resource; it ends with the Materials heading because res_machine
// appends the material bullets directly after it.
static const char RES_MACHINE_HEAD[] =
    "# KR-5 (simulated)\n"
    "\n"
    "- Travel X 200, Y 150, Z 80 mm; table 300 x 220 mm with an M6 grid; table coordinates X 0..200, Y 0..150.\n"
    "- Spindle 800 W, up to 24,000 rpm, ER11 collets 1-7 mm; Huanyang VFD over RS-485.\n"
    "- Rapids X/Y 3000 mm/min, Z 1500 mm/min; controller Ferrowvale's own kernel on a Teensy 4.1 map.\n"
    "- Tool changes: manual (M6) with a tool setter; in the twin, a tool table makes them automatic.\n"
    "- The cutting and machine parameters are nominal (literature and design values) until the machine is built and "
    "calibrated.\n"
    "\n"
    "## Tools\n"
    "Tool spec: kind and diameter in mm, then options. Kinds: 'flat D', 'ball D', 'bull D RC' (corner radius), 'v D "
    "ANGLE' (V-bit), 'drill D ANGLE', 'tslot D THICKNESS dNECK', 'dovetail D ANGLE dNECK', 'thread D PITCH', 'probe D' "
    "(a touch probe with a ball of D; ' typical' a kinematic one: it triggers its pretravel past the touch, scattered "
    "with a seed; ' ideal' at the touch, the default). Options: 'nN' flutes (default 2), 'LMM' stick-out from the "
    "collet (the length reference tool sticks out 15.5 mm), ' sD lR' a shank of diameter D and the reach R below it, "
    "' tirU' the cutter's runout in the collet, TIR in um (a precision collet's class, or as measured; default: the "
    "machine's). Examples: 'flat 6 n3 L20', 'ball 3 n2 L16', 'v 6 60 L18', 'flat 1.5 n2 s4 l5 L14', 'flat 0.2 n2 s4 "
    "l1 L15 tir3', 'probe 2 L30 typical'.\n"
    "\n"
    "## Materials\n";

// One resource entry: name is the part after the scheme in its URI, and mime is the content type
// reported in both the list and the read reply.
struct res_resource {
    const char *name, *title, *mime, *description;
};

// The order matters: ai_resources_read picks the generator by position, so the first entry is
// built by res_machine, the second by put_examples and any other by res_codes.
static const res_resource RES_RESOURCES[] = {
    {"machine", "The KR-5 as simulated", "text/markdown",
     "Travel, spindle, tools, materials and fixtures the twin supports"},
    {"examples", "Example parts", "application/json", "The example parts"},
    {"grbl-codes", "Controller error and alarm codes", "application/json",
     "Every error:N and ALARM:N the controller can report, in its own words"},
};

// Linear search; a null code or one not in the table gives null, so callers must check before
// using the text.
const char *ai_material_text(const char *code)
{
    for (const res_row &m : RES_MATERIALS)
        if (code && !strcmp(m.key, code)) return m.text;
    return nullptr;
}

void ai_resources_list(jb_buf *b)
{
    jb_puts(b, "{\"resources\":[");
    int n = 0;
    for (const res_resource &r : RES_RESOURCES) {
        // The separator comes from the running count: the first entry gets none and each later one
        // a leading comma.
        jb_putf(b, "%s{\"uri\":\"%s%s\",\"name\":", n++ ? "," : "", RES_SCHEME, r.name);
        jb_str(b, r.name);
        jb_puts(b, ",\"title\":");
        jb_str(b, r.title);
        jb_puts(b, ",\"mimeType\":");
        jb_str(b, r.mime);
        jb_puts(b, ",\"description\":");
        jb_str(b, r.description);
        jb_puts(b, "}");
    }
    jb_puts(b, "]}");
}

// Builds the Markdown text: the fixed head, then one bullet per material and per fixture, e.g. the
// line - `304`: stainless steel 304.
static void res_machine(jb_buf *t)
{
    jb_puts(t, RES_MACHINE_HEAD);
    for (const res_row &m : RES_MATERIALS) jb_putf(t, "- `%s`: %s\n", m.key, m.text);
    jb_puts(t, "\n## Fixtures\n");
    for (const res_row &f : RES_FIXTURES) jb_putf(t, "- `%s`: %s\n", f.key, f.text);
}

// Writes "code":text members for codes 0 to 255, skipping codes for which doc gives null or empty
// text; if doc has text only for 1 and 3, the output is "1":...,"3":... with no leading comma. The
// caller writes the enclosing braces.
static void res_codes_of(jb_buf *t, const char *(*doc)(int))
{
    int n = 0;
    for (int code = 0; code <= 255; code++) {
        const char *text = doc(code);
        if (!text || !*text) continue;
        jb_putf(t, "%s\"%d\":", n++ ? "," : "", code);
        jb_str(t, text);
    }
}

// One object with two maps keyed by code number, errors and alarms, each filled by res_codes_of
// from its own lookup.
static void res_codes(jb_buf *t)
{
    jb_puts(t, "{\"errors\":{");
    res_codes_of(t, ai_grbl_error);
    jb_puts(t, "},\"alarms\":{");
    res_codes_of(t, ai_grbl_alarm);
    jb_puts(t, "}}");
}

bool ai_resources_read(const char *uri, jb_buf *b, char *reason, size_t size)
{
    // A null URI is treated as empty, which matches no resource and is reported as unknown.
    const char *given = uri ? uri : "";
    char canon[200];
    // sizeof counts the terminator, so sizeof - 1 is the scheme's length; an old-scheme URI keeps
    // its name part, so the old scheme plus "machine" becomes RES_SCHEME plus "machine".
    if (!strncmp(given, RES_OLD_SCHEME, sizeof RES_OLD_SCHEME - 1))
        snprintf(canon, sizeof canon, "%s%s", RES_SCHEME, given + sizeof RES_OLD_SCHEME - 1);
    else
        snprintf(canon, sizeof canon, "%s", given);
    const res_resource *found = nullptr;
    // The name must match exactly after the scheme, so a URI with a trailing slash or anything
    // else appended is not found.
    for (const res_resource &r : RES_RESOURCES)
        if (!strncmp(canon, RES_SCHEME, sizeof RES_SCHEME - 1) && !strcmp(canon + sizeof RES_SCHEME - 1, r.name))
            found = &r;
    if (!found) {
        snprintf(reason, size, "unknown resource: %s", given);
        return false;
    }
    // The content goes into a separate buffer first so jb_strn can write it as one escaped JSON
    // string; the buffer is freed once copied.
    jb_buf text{};
    if (found == &RES_RESOURCES[0]) res_machine(&text);
    else if (found == &RES_RESOURCES[1]) put_examples(&text);
    else res_codes(&text);
    jb_puts(b, "{\"contents\":[{\"uri\":");
    // The reply echoes the URI as the client sent it, not the rewritten form.
    jb_str(b, given);
    jb_puts(b, ",\"mimeType\":");
    jb_str(b, found->mime);
    jb_puts(b, ",\"text\":");
    // Guards against a buffer that never got storage: an empty string with length 0 is written
    // instead.
    jb_strn(b, text.text ? text.text : "", text.len);
    jb_puts(b, "}]}");
    jb_free(&text);
    return true;
}

// ---- prompts --------------------------------------------------------------------------------------

struct res_arg {
    const char *name, *description;
    bool required;
};

struct res_prompt {
    const char *name, *title, *description;
    // Room for up to three arguments; count says how many are used, and ai_prompts_list reads only
    // that many.
    res_arg args[3];
    int count;
};

// Argument names here must match the keys ai_prompts_get reads with res_arg_or; the required flags
// are only reported to clients, and ai_prompts_get falls back to a default when any argument is
// missing.
static const res_prompt RES_PROMPTS[] = {
    {"verify-program",
     "Verify a G-code program on the KR-5",
     "Walk a program through setup, check and simulation in the twin and report the risks.",
     {{"gcode", "the program", true},
      {"blank", "blank size and material, e.g. '60 x 40 x 10 mm 6061'", false},
      {"tools", "tool table, e.g. 'T1 flat 6 n3 L20, T2 ball 3 n2 L16'", false}},
     3},
    {"prepare-machine",
     "Get a machine ready to cut",
     "Home, place the blank, put the tool in, set the work zero - and say what was done on which machine.",
     {{"blank", "blank size, material and fixture", false}, {"tool", "the tool, e.g. 'flat 6 n3 L20'", false}},
     2},
    {"explain-alarm",
     "Explain an alarm and get out of it",
     "What the machine's alarm means, why it probably came, and the operator's way out.",
     {},
     0},
};

void ai_prompts_list(jb_buf *b)
{
    jb_puts(b, "{\"prompts\":[");
    int n = 0;
    for (const res_prompt &p : RES_PROMPTS) {
        jb_puts(b, n++ ? ",{\"name\":" : "{\"name\":");
        jb_str(b, p.name);
        jb_puts(b, ",\"title\":");
        jb_str(b, p.title);
        jb_puts(b, ",\"description\":");
        jb_str(b, p.description);
        jb_puts(b, ",\"arguments\":[");
        // A prompt with count 0, such as explain-alarm, gets an empty arguments array.
        for (int i = 0; i < p.count; i++) {
            jb_puts(b, i ? ",{\"name\":" : "{\"name\":");
            jb_str(b, p.args[i].name);
            jb_puts(b, ",\"description\":");
            jb_str(b, p.args[i].description);
            jb_putf(b, ",\"required\":%s}", p.args[i].required ? "true" : "false");
        }
        jb_puts(b, "]}");
    }
    jb_puts(b, "]}");
}

// A string argument, or the default when it is missing or empty.
static const char *res_arg_or(const json_node *args, const char *key, const char *def)
{
    const char *v = json_str(json_get((json_node *)args, key), "");
    // A missing value and an empty one both yield def; with def "" (as for gcode) the prompt
    // simply gets empty text there.
    return *v ? v : def;
}

bool ai_prompts_get(const char *name, const json_node *args, jb_buf *b, char *reason, size_t size)
{
    // The prompt text is collected in t so that it can be written later as one escaped JSON string
    // inside the message.
    jb_buf t{};
    const char *description;
    // Names match exactly; a null name falls through to the unknown-prompt error.
    if (name && !strcmp(name, "verify-program")) {
        description = "Verify a program in the KR-5 twin";
        jb_puts(&t, "Verify this G-code on the simulated KR-5 before it is cut, without changing my machine. Steps: 0) "
                    "machine_status - if my window's machine is set up, verify against it; else set up the background "
                    "machine: 1) setup_workpiece for the blank (");
        jb_puts(&t, res_arg_or(args, "blank", "ask me if unknown"));
        jb_puts(&t, "); 2) setup_tool for the first tool and setup_work_zero where the program expects X0 Y0 Z0 (ask if "
                    "unclear); 3) program_check; 4) program_simulate with the tool table (");
        jb_puts(&t, res_arg_or(args, "tools", "from the program comments, ask if missing"));
        jb_puts(&t, "); 5) run_profile and result_image. Report every issue with its program line if known, suggest "
                    "concrete fixes, and say which machine each step used.\n\n```gcode\n");
        // The program goes last, inside a gcode fence, so the steps come before it; a missing
        // program leaves the fence empty.
        jb_puts(&t, res_arg_or(args, "gcode", ""));
        jb_puts(&t, "\n```");
    } else if (name && !strcmp(name, "prepare-machine")) {
        description = "Get a machine ready to cut";
        jb_puts(&t, "Get the KR-5 ready to cut. 1) machine_status: which machine is it, and is it homed? 2) "
                    "machine_control {action: \"home\"}. 3) setup_workpiece for the blank (");
        jb_puts(&t, res_arg_or(args, "blank", "ask me if unknown"));
        jb_puts(&t, "). 4) setup_tool (");
        jb_puts(&t, res_arg_or(args, "tool", "ask me which tool"));
        jb_puts(&t, "). 5) setup_work_zero where my program expects X0 Y0 Z0 (ask if unclear). Then tell me what was "
                    "done, on which machine, and pass on any notice the results carry.");
    } else if (name && !strcmp(name, "explain-alarm")) {
        description = "Explain an alarm";
        jb_puts(&t, "Look at the machine (machine_status, detail \"full\"): explain its alarm in plain words, what "
                    "probably caused it, and the operator's way out (machine_control: reset, unlock or home - and "
                    "why). Do it only after I agree.");
    } else {
        // The name is cut to 300 characters in the reason so it fits the caller's buffer more
        // often.
        snprintf(reason, size, "unknown prompt: %.300s", name ? name : "");
        return false;
    }
    // The reply is one user message whose text is the whole prompt; description is the shorter
    // text set in each branch above, not the title from RES_PROMPTS.
    jb_puts(b, "{\"description\":");
    jb_str(b, description);
    jb_puts(b, ",\"messages\":[{\"role\":\"user\",\"content\":{\"type\":\"text\",\"text\":");
    jb_strn(b, t.text, t.len);
    jb_puts(b, "}}]}");
    jb_free(&t);
    return true;
}
