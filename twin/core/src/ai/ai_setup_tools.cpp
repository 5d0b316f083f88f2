// The tools that set a machine up for cutting: setup_workpiece places, removes or turns over the
// blank and saves or opens the window's setup file; setup_work_zero puts G54 on the blank. The
// twin judges every set-up; these check the arguments, ask the user, make the machine ready and
// report the twin's verdict with the set-up view and the Z room.
#include "ai/ai_setup_tools.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_runs.h"
#include "ai/ai_setup.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "stock/material.h"

// The JSON Schema of setup_workpiece's result: an object listing the machine, a notice, the
// placed, flipped and refused flags, a reason and the set-up view, with no key marked required.
const char SETUP_WORKPIECE_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"placed\":{\"t"
    "ype\":\"boolean\"},\"flipped\":{\"type\":\"boolean\"},\"refused\":{\"type\":\"boolean\"},\"reason\":{\"type\":\"strin"
    "g\"},\"setup\":{\"type\":\"object\"}}}";
// The JSON Schema of setup_work_zero's arguments: corner is one of the two names t_set_work_zero
// accepts, offset is an array of numbers of which only the first three are read, and
// additionalProperties false rejects any other key.
const char SET_WORK_ZERO_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"corner\":{\"type\":\"string\",\"enum\":[\"front-left-top\",\"center-top\"],\"de"
    "fault\":\"front-left-top\"},\"offset\":{\"type\":\"array\",\"items\":{\"type\":\"number\"},\"default\":[0,0,0]},\"mac"
    "hine\":{\"type\":\"string\"}},\"additionalProperties\":false}";
// The JSON Schema of setup_work_zero's result; g54_mpos is the three-number array that
// t_set_work_zero writes from the position it computed.
const char SET_WORK_ZERO_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"g54_mpos\":{"
    "\"type\":\"array\",\"items\":{\"type\":\"number\"}}}}";

namespace {

// The reason given when the twin neither refused nor changed the set-up and setup_blocked names no
// cause; su_place and su_flip use it as their last choice.
const char *const SU_TURNED_AWAY =
    "the twin turned the setup away (the machine about to move?): machine_status says what it is doing";
// The largest setup file, in bytes, that su_file_text hands on: a file of 8191 bytes is read, and
// one of 8192 is reported as too long and never parsed.
const size_t SU_FILE_MAX = 8191;

// The user's yes for a question with nothing to fill in.
bool su_ask(ai_call *c, const char *kind, const char *question)
{
    // The question goes in twice: as written, and through the "ai" catalogue's translation.
    return confirm_ask(c, kind, question, i18n_gettext("ai", question), false);
}

// A top-level argument, or null when the call has no arguments at all, so each caller tests one
// pointer.
json_node *su_arg(const ai_call *c, const char *key) { return c->args ? json_get(c->args, key) : nullptr; }

// What the call's arguments say of the blank, with the material as the catalogue reads it.
struct su_blank {
    const char *op, *shape, *material, *fixture, *file;
    // The catalogue's code for the material, or the material as typed when the catalogue has none;
    // either is cut to 23 characters.
    char code[24];
    bool read_as;   // the material was read as another grade
};

// Fills every field, for every op, from the arguments or their defaults: place, block, 6061-T6,
// vise and no file.
void su_read(ai_call *c, su_blank *s)
{
    s->op = arg_str(c->args, "op", "place");
    s->shape = arg_str(c->args, "shape", "block");
    s->material = arg_str(c->args, "material", "6061-T6");
    s->fixture = arg_str(c->args, "fixture", "vise");
    s->file = arg_str(c->args, "file", nullptr);
    const char *code = material_code(s->material);
    snprintf(s->code, sizeof s->code, "%s", code ? code : s->material);
    // read_as is set only when the catalogue returns a code that differs from what was typed; a
    // null code leaves code equal to the material and read_as false.
    s->read_as = code && strcmp(code, s->material) != 0;
}

// The placing's own arguments; false with the call failed before any machine is taken.
bool su_place_args(ai_call *c, const su_blank *s)
{
    // size must be a non-empty JSON array; the number of items and their values are not checked
    // here but sent as given.
    json_node *size = su_arg(c, "size");
    if (!size || size->kind != JSON_ARRAY || !size->count)
        return fail(c, "setup_workpiece wants size: block [x, y, z] mm; cylinder/rod [diameter, length]; tube [outer, "
                       "inner, length]; hex [across flats, length]");
    // Any other fixture name passes these checks; sides, vise and protrude are each allowed only
    // with their own fixture.
    bool clamps = !strcmp(s->fixture, "clamps"), vise = !strcmp(s->fixture, "vise");
    if (const char *sides = arg_str(c->args, "sides", nullptr)) {
        if (!clamps) return fail(c, "sides: for fixture clamps only (the edges the strap clamps hold)");
        if (strcmp(sides, "u") && strcmp(sides, "v") && strcmp(sides, "all"))
            return fail(c, "sides: u (the clamps at the blank's two ends along its u axis), v (on its two sides along "
                           "it) or all (all four)");
    }
    if (const char *kind = arg_str(c->args, "vise", nullptr)) {
        if (!vise) return fail(c, "vise: for fixture vise only (which vise holds the blank: precision or low)");
        if (strcmp(kind, "precision") && strcmp(kind, "low"))
            return fail(c, "vise: precision (the 75 mm precision vise on its 10 mm subplate - the default) or low (the "
                           "low-profile vise bolted to the table's grid: its jaws 20 mm over the table, not 66)");
    }
    if (json_node *p = su_arg(c, "protrude")) {
        if (!vise) return fail(c, "protrude: for fixture vise only (how far the blank's top stands over the jaws)");
        // The range is inclusive: 0.5 and 30 pass, 0.4 and 31 fail, and a string such as "3" fails
        // as not a number.
        if (p->kind != JSON_NUMBER || !(p->number >= 0.5 && p->number <= 30))
            return fail(c, "protrude: how far the blank's top stands over the jaws, 0.5 to 30 mm (5 if left out) - "
                           "e.g. 3 for a 6 mm plate in the low-profile vise");
    }
    // Every check passed and no machine has been touched yet, so the caller goes on to the twin.
    return true;
}

void su_member(jb_buf *b, const char *key, const json_node *v)
{
    // The member always starts with a comma, so it must follow at least one member already in the
    // object.
    jb_putf(b, ",\"%s\":", key);
    jb_json(b, v);
}

// The placing's set-up request, its keys in the set-up model's order.
void su_place_request(ai_call *c, const su_blank *s, jb_buf *b)
{
    // op and shape open the object, so every later member can start with a comma.
    jb_puts(b, "{\"op\":\"place\",\"shape\":");
    jb_str(b, s->shape);
    su_member(b, "size", su_arg(c, "size"));
    jb_puts(b, ",\"material\":");
    // The request carries the catalogue's code; material_as keeps the name as typed only when the
    // two differ.
    jb_str(b, s->code);
    if (s->read_as) {
        jb_puts(b, ",\"material_as\":");
        jb_str(b, s->material);
    }
    jb_puts(b, ",\"fixture\":");
    jb_str(b, s->fixture);
    // sides and vise go in only when given, as given; su_place_args has already checked their
    // values.
    for (const char *key : {"sides", "vise"})
        if (json_node *v = su_arg(c, key)) su_member(b, key, v);
    // protrude is rewritten with four decimals; the 5 is json_num's fallback, though su_place_args
    // has already rejected a non-number.
    if (json_node *p = su_arg(c, "protrude")) jb_putf(b, ",\"protrude\":%.4f", json_num(p, 5));
    if (json_node *at = su_arg(c, "at")) su_member(b, "at", at);
    else jb_puts(b, ",\"at\":[100,75]");
    jb_puts(b, ",\"angle\":");
    jb_num(b, arg_num(c->args, "angle", 0));
    // z, res and file pass through unchecked, only when given.
    for (const char *key : {"z", "res", "file"})
        if (json_node *v = su_arg(c, key)) su_member(b, key, v);
    json_node *plate = su_arg(c, "sacrificial");
    // sacrificial goes in only when it is an object; any other kind is left out without an error.
    if (plate && plate->kind == JSON_OBJECT) su_member(b, "sacrificial", plate);
    jb_puts(b, "}");
}

// Joins the first three numbers of size with " x ", so [50, 30, 10.5] gives "50 x 30 x 10.5" for
// the confirmation question.
void su_size_words(const json_node *size, char *out, size_t n)
{
    out[0] = 0;
    size_t used = 0;
    // used adds what snprintf wanted to write, so once the buffer is full it reaches n and the
    // loop stops.
    for (size_t i = 0; size && i < size->count && i < 3 && used < n; i++)
        used += snprintf(out + used, n - used, "%s%g", i ? " x " : "", json_num(size->items[i], 0));
}

void su_fixture_words(const json_node *f, char *out, size_t n)
{
    // The fixture as the twin reports it, plus where clamps hold: sides "v" gives "clamps on its
    // two sides", and a missing sides counts as u, "at its two ends".
    const char *fixture = jstr(f, "setup.spec.fixture", "");
    const char *sides = jstr(f, "setup.spec.sides", "u");
    const char *where = "";
    if (!strcmp(fixture, "clamps"))
        where = sides[0] == 'a' ? " on all four sides" : sides[0] == 'v' ? " on its two sides" : " at its two ends";
    snprintf(out, n, "%s%s", fixture, where);
}

// The placing's answer after the twin's verdict: its result and text. The state is the caller's.
void su_placed(ai_call *c, const su_blank *s, const json_node *f, bool changed, bool keep_zero)
{
    bool on = jnum(f, "setup.on", 0) != 0;
    // Anything already in the output is dropped, so the result holds only this placing.
    jb_free(&c->out);
    jb_putf(&c->out, "{\"placed\":%s,\"refused\":false,\"reason\":\"\",\"setup\":", on ? "true" : "false");
    put_setup_view(&c->out, f);
    ai_room room = {};
    // The Z room is worked out only when the twin reports a blank on the table; otherwise
    // room.valid stays false and room is null.
    if (on) room_of(&room, c, f);
    // With keep_zero the room is left out here, since the work-zero result that su_keep_zero
    // appends carries a room of its own.
    if (!keep_zero) {
        jb_puts(&c->out, ",\"room\":");
        if (room.valid) put_room(&c->out, &room);
        else jb_puts(&c->out, "null");
    }
    jb_putf(&c->out, ",\"changed\":%s,\"twin_message\":", changed ? "true" : "false");
    jb_str(&c->out, jstr(f, "setup.msg", ""));
    jb_puts(&c->out, "}");
    char note[300] = "", words[700] = "", fixture[80];
    if (s->read_as)
        snprintf(note, sizeof note, " The material %s is read as %s, the nearest grade in this machine's table (for its "
                 "cutting data).", s->material, s->code);
    su_fixture_words(f, fixture, sizeof fixture);
    // Falls back to the call's machine name when no machine record is bound.
    const char *name = c->machine ? c->machine->name : c->machine_name;
    if (room.valid) {
        room_words_as(&room, words, sizeof words, true);
        say(c, "Placed on '%s': %s %s in the %s, %.0f g; the tool tip can rise %.2f mm above its top.%s%s", name,
            s->code, s->shape, fixture, jnum(f, "setup.mass_g", 0), room.above_blank, words, note);
    } else {
        say(c, "Placed on '%s': %s %s in the %s, %.0f g.%s", name, s->code, s->shape, fixture,
            jnum(f, "setup.mass_g", 0), note);
    }
}

// G54 on the new blank at once: the work-zero tool's result and words joined to the placing's.
void su_keep_zero(ai_call *c, const char *corner)
{
    // The placing's result is moved aside and c->out emptied, so t_set_work_zero writes into a
    // fresh buffer.
    jb_buf placed = c->out;
    c->out = jb_buf{};
    char said[sizeof c->text];
    // The placing's words are copied out and c->text cleared, so that afterwards c->text holds
    // only what the work-zero tool said.
    memcpy(said, c->text, sizeof said);
    c->text[0] = 0;
    json_node *args = c->args;
    char text[80];
    // The corner is cut to 40 characters; su_place has already limited it to the two valid names.
    snprintf(text, sizeof text, "{\"corner\":\"%.40s\"}", corner);
    // The call's arguments are swapped for {"corner": ...} only for this one call, freed
    // afterwards and put back.
    c->args = json_parse(text, nullptr, 0);
    bool set = t_set_work_zero(c) != 0;
    json_free(c->args);
    c->args = args;
    jb_buf zero = c->out;
    c->out = placed;
    // The placing's JSON ends with its closing brace, so dropping that byte lets work_zero become
    // one more member: {..."twin_message":"ok"} becomes
    // {..."twin_message":"ok","work_zero":{...}}.
    c->out.len = c->out.len ? c->out.len - 1 : 0;   // the placing's closing brace
    c->out.text[c->out.len] = 0;
    jb_puts(&c->out, ",\"work_zero\":");
    if (set) {
        jb_puts(&c->out, zero.text);
    } else {
        // When G54 was not set, the work-zero output is replaced by set false and the error text,
        // or "not set" when there is none.
        jb_puts(&c->out, "{\"set\":false,\"why\":");
        jb_str(&c->out, c->error[0] ? c->error : "not set");
        jb_puts(&c->out, "}");
    }
    // Puts back the closing brace removed above.
    jb_puts(&c->out, "}");
    jb_free(&zero);
    char zero_text[sizeof c->text];
    memcpy(zero_text, c->text, sizeof zero_text);
    // Each part of the sentence is capped at 700 characters.
    if (set) say(c, "%.700s %.700s", said, zero_text);
    else say(c, "%.700s G54 was NOT set on it (keep_zero): %.300s", said, c->error[0] ? c->error : "not set");
    // The error is cleared: it is already in the result and the words, and the placing itself
    // still returns success.
    c->error[0] = 0;
}

int su_place(ai_call *c, const su_blank *s)
{
    // The arguments are checked before the twin is taken.
    if (!su_place_args(c, s)) return 0;
    const char *keep = arg_str(c->args, "keep_zero", nullptr);
    if (keep && strcmp(keep, "front-left-top") && strcmp(keep, "center-top"))
        return fail(c, "keep_zero: front-left-top or center-top");
    if (!use_twin(c, true)) return 0;
    // The state is read before asking the user, so a busy machine is refused without a question; a
    // null state skips this check.
    json_node *state = rq(c, "{\"cmd\":\"state\"}", 60);
    const char *busy = state ? setup_blocked(json_get(state, "frame")) : nullptr;
    if (busy) {
        // A busy machine is answered as a refusal that returns 1: the call succeeds, with refused
        // in its result.
        place_refused(c, json_get(state, "frame"), busy);
        json_free(state);
        return 1;
    }
    json_free(state);
    char size[100];
    su_size_words(su_arg(c, "size"), size, sizeof size);
    if (!confirm(c, "setup", i18n_mark("ai", "Place a %s %s blank (%s mm) in the %s on the table: it replaces the workpiece "
                                             "there"), s->code, s->shape, size, s->fixture))
        return 0;
    if (!ready_did(c, nullptr)) return 0;
    jb_buf request = {};
    su_place_request(c, s, &request);
    note(c, i18n_mark("ai", "placing a %s %s"), s->code, s->shape);
    json_node *frame = nullptr;
    bool refused = false, changed = false;
    char reason[600];
    json_node *after = setup_send(c, request.text, &frame, &refused, &changed, reason, sizeof reason);
    jb_free(&request);
    if (!after) return fail(c, "%s", c->twin_error);
    // The reason chain: the text setup_send filled in, then for a refusal the set-up's reason_en
    // or msg, then what setup_blocked names, and last SU_TURNED_AWAY.
    if (refused || !changed) {
        const char *why = reason[0] ? reason
                          : refused ? jstr(frame, "setup.reason_en", jstr(frame, "setup.msg", ""))
                          : setup_blocked(frame) ? setup_blocked(frame) : SU_TURNED_AWAY;
        place_refused(c, frame, why);
        json_free(after);
        return 1;
    }
    // A non-null keep tells su_placed to leave the room out.
    su_placed(c, s, frame, changed, keep != nullptr);
    bool on = jnum(frame, "setup.on", 0) != 0;
    json_free(after);
    // G54 is set only when the twin reports a blank on the table after placing.
    if (keep && on) su_keep_zero(c, keep);
    return 1;
}

int su_remove(ai_call *c)
{
    // Unlike place, the state is not read first; a busy machine shows up in the twin's answer.
    if (!use_twin(c, true)) return 0;
    if (!su_ask(c, "setup", i18n_mark("ai", "Take the workpiece and its fixture off the table"))) return 0;
    json_node *frame = nullptr;
    bool refused = false, changed = false;
    char reason[600];
    json_node *after = setup_send(c, "{\"op\":\"remove\"}", &frame, &refused, &changed, reason, sizeof reason);
    if (!after) return fail(c, "%s", c->twin_error);
    // Here a refusal is returned as a failure (0), unlike place and flip, which return 1 with
    // refused in their result.
    if (!changed || refused) {
        const char *why = reason[0] ? reason : refused ? jstr(frame, "setup.reason_en", "refused")
                                  : setup_blocked(frame) ? setup_blocked(frame) : SU_TURNED_AWAY;
        fail(c, "the workpiece was not taken off %s: %s", who(c), why);
        json_free(after);
        return 0;
    }
    jb_puts(&c->out, "{\"removed\":true,\"setup\":");
    put_setup_view(&c->out, frame);
    jb_puts(&c->out, "}");
    json_free(after);
    say(c, "%s: the table is empty now.", who(c));
    return 1;
}

// Why a turn-over did not happen, from what the twin said.
const char *su_flip_why(const json_node *f, const char *reason, bool refused)
{
    // The reason chain: setup_send's text, then for a refusal reason_en, msg and last "refused";
    // otherwise what setup_blocked names, or SU_TURNED_AWAY.
    if (reason[0]) return reason;
    if (refused) {
        const char *t = jstr(f, "setup.reason_en", "");
        if (!*t) t = jstr(f, "setup.msg", "");
        return *t ? t : "refused";
    }
    const char *busy = setup_blocked(f);
    return busy ? busy : SU_TURNED_AWAY;
}

int su_flip(ai_call *c)
{
    // The turn defaults to u; only u and v are accepted.
    const char *turn = arg_str(c->args, "turn", "u");
    if (strcmp(turn, "u") && strcmp(turn, "v"))
        return fail(c, "turn: \"u\" (about the blank's u axis, its length as placed: front and back change places) or "
                       "\"v\" (about its v axis: left and right change places), e.g. {\"op\": \"flip\", \"turn\": \"u\"}");
    if (!use_twin(c, true)) return 0;
    json_node *state = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!state) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(state, "frame");
    const char *busy = setup_blocked(f);
    // A flip needs a blank on the table and a machine that setup_blocked does not name as busy;
    // lacking either is answered as a refusal returning 1, not as a failure.
    if (jnum(f, "setup.on", 0) == 0 || busy) {
        flip_refused(c, turn, f, false,
                     busy && jnum(f, "setup.on", 0) != 0 ? busy
                                                         : "there is no workpiece on the table: place one first "
                                                           "(setup_workpiece)");
        json_free(state);
        return 1;
    }
    jb_buf turned = {};
    // A v turn is sent as the blank's spec turned 180 degrees about Z, followed by the same flip
    // that u uses; the turned spec is built now, while the state is at hand.
    if (*turn == 'v') {
        // fmod keeps the sign of its first argument: -270 + 180 = -90 stays -90 and is sent as
        // 270, while 200 + 180 = 380 gives 20.
        double angle = fmod(jnum(f, "setup.spec.angle", 0) + 180, 360);
        spec_turned(&turned, json_path(f, "setup.spec"), angle < 0 ? angle + 360 : angle);
    }
    json_free(state);
    if (!confirm(c, "setup", i18n_mark("ai", "Turn the workpiece over where it stands (about its %s axis): what was "
                                             "machined stays"), turn)) {
        jb_free(&turned);
        return 0;
    }
    json_node *frame = nullptr;
    bool refused = false, changed = false;
    char reason[600];
    // For v the turned spec goes first; if the twin turns it away, nothing has moved and
    // flip_refused is told so with false.
    if (*turn == 'v') {
        json_node *after = setup_send(c, turned.text, &frame, &refused, &changed, reason, sizeof reason);
        jb_free(&turned);
        if (!after) return fail(c, "%s", c->twin_error);
        if (refused || !changed) {
            flip_refused(c, turn, frame, false, su_flip_why(frame, reason, refused));
            json_free(after);
            return 1;
        }
        json_free(after);
    }
    json_node *after = setup_send(c, "{\"op\":\"flip\"}", &frame, &refused, &changed, reason, sizeof reason);
    // If the flip fails after a v turn, the error says the blank was turned about Z but not over.
    if (!after) return fail(c, "%s%s", *turn == 'v' ? "turned 180 degrees about Z, but not over: " : "", c->twin_error);
    if (refused || !changed) {
        // The fourth argument tells flip_refused whether the 180 degree turn about Z has already
        // taken place.
        flip_refused(c, turn, frame, *turn == 'v', su_flip_why(frame, reason, refused));
        json_free(after);
        return 1;
    }
    jb_puts(&c->out, "{\"flipped\":true,\"turn\":");
    jb_str(&c->out, turn);
    jb_puts(&c->out, ",\"refused\":false,\"reason\":\"\",\"setup\":");
    put_setup_view(&c->out, frame);
    jb_puts(&c->out, ",\"twin_message\":");
    jb_str(&c->out, jstr(frame, "setup.msg", ""));
    jb_puts(&c->out, ",\"note\":\"the other side is up; the blank's box is where it was, so G54 is still on it (set it "
                     "again with setup_work_zero for another corner)\"}");
    json_free(after);
    say(c, "%s: the workpiece is turned over about its %s axis where it stands; what was machined stays, the other side "
           "is up.", who(c), turn);
    return 1;
}

// A setup file's text, or null: too long (*too_long set) or not readable.
char *su_file_text(const char *path, bool *too_long)
{
    *too_long = false;
    char *text = nullptr;
    size_t len = 0;
    if (!plat_read_regular(path, false, &text, &len)) return nullptr;
    // Too long frees the text and returns null with *too_long set, so callers can tell it from a
    // file that could not be read.
    if (len > SU_FILE_MAX) {
        free(text);
        *too_long = true;
        return nullptr;
    }
    return text;
}

bool su_is_setup(const char *text)
{
    // A null text, from an unreadable or too-long file, is not a setup; a setup is a JSON object
    // with both shape and size.
    json_node *j = text ? json_parse(text, nullptr, 0) : nullptr;
    bool ok = j && j->kind == JSON_OBJECT && json_get(j, "shape") && json_get(j, "size");
    json_free(j);
    return ok;
}

// The spec and a line feed to a temporary file of its own in the target's folder, renamed over the
// target; never through a link at the target's name.
bool su_write(ai_call *c, const char *path, const char *text)
{
    std::string dir = path, tmp;
    size_t slash = dir.rfind('/');
    // The folder of the target: "a/b.json" gives "a", "/b.json" gives "/" and "b.json" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    // mkstemp fills in the XXXXXX and creates a new file, so the temporary belongs to this call
    // alone; being in the target's folder keeps the rename on one file system.
    tmp = dir + "/.setup-XXXXXX";
    if (tmp.size() >= 1100) return fail(c, "cannot write %s: the path is too long", path);
    int fd = mkstemp(tmp.data());
    if (fd < 0) return fail(c, "cannot write %s", path);
    std::string line = std::string(text) + "\n";
    // A short write counts as a failure.
    bool ok = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    // Each step runs even after an earlier one failed, so the descriptor is always closed; ok
    // stays true only if all of them succeed.
    ok = (fsync(fd) == 0) && ok;
    ok = (close(fd) == 0) && ok;
    struct stat st;
    // lstat does not follow links: if the target exists as a link, folder or other non-regular
    // file, no rename is done, while a missing target is allowed.
    if (ok && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) ok = false;
    // rename swaps the name in one step, so a reader of the path sees either the old file or the
    // whole new one.
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        // On any failure the temporary file is removed.
        unlink(tmp.c_str());
        return fail(c, "cannot write %s", path);
    }
    return true;
}

int su_save(ai_call *c, const char *path)
{
    if (!use_twin(c, true)) return 0;
    json_node *state = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!state) return fail(c, "%s", c->twin_error);
    // What is saved is the set-up's spec from the current state; with no spec object there is
    // nothing to save.
    json_node *spec = json_path(state, "frame.setup.spec");
    if (!spec || spec->kind != JSON_OBJECT) {
        json_free(state);
        return fail(c, "there is no workpiece on %s: no setup to save", who(c));
    }
    bool overwrite = arg_bool(c->args, "overwrite", false);
    struct stat st;
    // An existing path is written over only with overwrite true and only when it is a regular file
    // whose text parses as a setup; a link or folder never counts as a setup file.
    if (lstat(path, &st) == 0) {
        bool too_long = false;
        char *old = S_ISREG(st.st_mode) ? su_file_text(path, &too_long) : nullptr;
        bool setup_file = su_is_setup(old);
        free(old);
        if (!overwrite || !setup_file) {
            json_free(state);
            return overwrite ? fail(c, "%s is there already and is not a setup file: not written over (another path)", path)
                             : fail(c, "%s is there already: overwrite: true to write over it", path);
        }
    }
    jb_buf text = {};
    // The spec is written as one JSON line, and su_write adds the line feed.
    jb_json(&text, spec);
    bool written = su_write(c, path, text.text);
    jb_free(&text);
    if (!written) {
        json_free(state);
        return 0;
    }
    jb_puts(&c->out, "{\"saved\":true,\"path\":");
    jb_str(&c->out, path);
    jb_puts(&c->out, ",\"setup\":");
    jb_json(&c->out, spec);
    jb_puts(&c->out, "}");
    json_free(state);
    say(c, "The setup on %s is saved to %s (the window's Setup > Open setup... reads it, as does setup_workpiece {op: "
           "\"open\", path}).", who(c), path);
    return 1;
}

int su_open(ai_call *c, const char *path)
{
    if (!use_twin(c, true)) return 0;
    bool too_long = false;
    char *text = su_file_text(path, &too_long);
    const char *kind = "%s is not a setup file (one JSON object with the blank's shape, size, material, fixture - as "
                       "the window's Save setup... writes)%s";
    // An unreadable file and one that is too long get different messages.
    if (!text && !too_long) return fail(c, "cannot read %s", path);
    if (too_long) return fail(c, kind, path, ": too long");
    json_node *j = json_parse(text, nullptr, 0);
    // Only shape is required here, whereas su_save's check also wants size; the rest of the file
    // is sent to the twin as read.
    bool ok = j && j->kind == JSON_OBJECT && json_get(j, "shape");
    json_free(j);
    if (!ok) {
        free(text);
        return fail(c, kind, path, "");
    }
    if (!confirm(c, "setup", i18n_mark("ai", "Set up the workpiece from the setup file %s (it replaces the blank on the "
                                             "table)"), path)) {
        free(text);
        return 0;
    }
    json_node *frame = nullptr;
    bool refused = false, changed = false;
    char reason[600];
    // The file's text is itself the set-up request sent to the twin.
    json_node *after = setup_send(c, text, &frame, &refused, &changed, reason, sizeof reason);
    free(text);
    if (!after) return fail(c, "%s", c->twin_error);
    if (!changed || refused) {
        const char *why = reason[0] ? reason : refused ? jstr(frame, "setup.reason_en", "refused")
                                  : setup_blocked(frame) ? setup_blocked(frame)
                                                         : "the twin turned it away (machine_status says what it is doing)";
        fail(c, "the setup from %s was not taken on %s: %s", path, who(c), why);
        json_free(after);
        return 0;
    }
    jb_puts(&c->out, "{\"opened\":");
    jb_str(&c->out, path);
    jb_puts(&c->out, ",\"setup\":");
    put_setup_view(&c->out, frame);
    jb_puts(&c->out, "}");
    json_free(after);
    say(c, "The workpiece on %s is set up from %s.", who(c), path);
    return 1;
}

int su_file(ai_call *c, const char *op)
{
    const char *path = arg_str(c->args, "path", nullptr);
    if (!path) return fail(c, "setup_workpiece op %s wants path: a .json file, as the window's Save setup... writes", op);
    // "x.json", six characters, is the shortest path accepted.
    if (strlen(path) < 6 || !ends_ci(path, ".json"))
        return fail(c, "path: a .json file (the window's setup file: one line of JSON)");
    char err[400];
    // path_local must accept the path before any twin is taken.
    if (!path_local(path, false, err, sizeof err)) return fail(c, "%s", err);
    // Any op other than save is open; t_setup_workpiece passes only these two.
    return !strcmp(op, "save") ? su_save(c, path) : su_open(c, path);
}

// The controller's errors after the zero lines, as {"code","text"} objects; empty when none.
std::string su_zero_errors(ai_call *c)
{
    // Collects the lines the twin has gathered and scans each one; a null answer leaves lines null
    // and the result empty.
    json_node *take = rq(c, "{\"cmd\":\"take\"}", 60);
    json_node *lines = json_get(take, "lines");
    scan_lists found = {};
    for (size_t i = 0; lines && lines->kind == JSON_ARRAY && i < lines->count; i++)
        scan_line(&found, json_str(json_at(lines, i)), true);
    json_free(take);
    // Errors are returned only when some were counted and their text exists; alarms and messages
    // are freed unread.
    std::string errors = found.error_count && found.errors.text ? found.errors.text : "";
    jb_free(&found.alarms);
    jb_free(&found.errors);
    jb_free(&found.messages);
    return errors;
}

}   // namespace

int t_setup_workpiece(ai_call *c)
{
    su_blank s = {};
    // su_read runs for every op, though only place uses the blank's fields.
    su_read(c, &s);
    if (!strcmp(s.op, "place")) return su_place(c, &s);
    if (!strcmp(s.op, "remove")) return su_remove(c);
    if (!strcmp(s.op, "flip")) return su_flip(c);
    if (!strcmp(s.op, "save") || !strcmp(s.op, "open")) return su_file(c, s.op);
    return fail(c, "op: place (default), remove, flip, save or open");
}

int t_set_work_zero(ai_call *c)
{
    const char *corner = arg_str(c->args, "corner", "front-left-top");
    bool centre = !strcmp(corner, "center-top");
    // An unknown corner fails before the twin is taken.
    if (!centre && strcmp(corner, "front-left-top")) return fail(c, "corner: front-left-top or center-top");
    double offset[3] = {0, 0, 0};
    json_node *given = su_arg(c, "offset");
    // At most three numbers are read; a missing or non-array offset leaves zeros, and [2] gives
    // [2, 0, 0].
    for (size_t i = 0; given && given->kind == JSON_ARRAY && i < given->count && i < 3; i++)
        offset[i] = json_num(json_at(given, i), 0);
    if (!use_twin(c, true)) return 0;
    if (!su_ask(c, "zero", centre ? i18n_mark("ai", "Set the G54 work zero on the blank's top center (homing first if "
                                                     "needed)")
                                   : i18n_mark("ai", "Set the G54 work zero on the blank's front-left top corner (homing "
                                                     "first if needed)")))
        return 0;
    if (!ready_did(c, nullptr)) return 0;
    json_node *state = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!state) return fail(c, "%s", c->twin_error);
    json_node *sum = rq(c, "{\"cmd\":\"summary\"}", 60);
    if (!sum) {
        json_free(state);
        return fail(c, "%s", c->twin_error);
    }
    json_node *f = json_get(state, "frame"), *stock = json_path(sum, "summary.stock");
    // A zero needs both the state's setup.on and a block in the summary's stock.
    if (!stock || jnum(f, "setup.on", 0) == 0 || !json_get(stock, "block")) {
        json_free(state);
        json_free(sum);
        return fail(c, "no blank on the table: call setup_workpiece first");
    }
    double at[3];
    // zero_mpos works out, from the frame, the stock, the corner and the offset, the machine
    // position that becomes G54's origin.
    zero_mpos(f, stock, corner, offset, at);
    char tool[64], g10[120];
    // The tool is copied now because f is freed with the state on the next line.
    snprintf(tool, sizeof tool, "%s", jstr(f, "tool_spec", ""));
    json_free(state);
    json_free(sum);
    // G10 L2 P1 sets coordinate system 1, G54, to these machine coordinates, with three decimals.
    snprintf(g10, sizeof g10, "G10 L2 P1 X%.3f Y%.3f Z%.3f", at[0], at[1], at[2]);
    const char *setting = i18n_mark("ai", "setting G54 on the blank");
    note_texts(c, setting, i18n_gettext("ai", setting));
    // G92.1 first clears any G92 offset so it cannot shift the new origin; the final G54 makes
    // that system the active one.
    const char *lines[] = {"G92.1", g10, "G54"};
    if (!send_lines(c, lines, 3)) return 0;
    until(c, "idle", 10, 15);
    std::string errors = su_zero_errors(c);
    // Any error the controller reported fails the call, even though the lines were sent.
    if (!errors.empty()) return fail(c, "the controller refused the zero: [%s]", errors.c_str());
    // The room is worked out from a fresh state, read after the new zero took effect.
    json_node *now = rq(c, "{\"cmd\":\"state\"}", 60);
    ai_room room = {};
    if (now) room_of(&room, c, json_get(now, "frame"));
    json_free(now);
    const char *words = centre ? "top centre" : "front-left top corner";
    jb_putf(&c->out, "{\"g54_mpos\":[%.3f,%.3f,%.3f],\"corner\":", at[0], at[1], at[2]);
    jb_str(&c->out, corner);
    jb_puts(&c->out, ",\"reference_tool\":");
    jb_str(&c->out, tool);
    jb_puts(&c->out, ",\"sent\":[\"G92.1\",");
    jb_str(&c->out, g10);
    jb_putf(&c->out, ",\"G54\"],\"note\":\"program X0 Y0 Z0 is now the blank's %s\",\"room\":", words);
    if (room.valid) put_room(&c->out, &room);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, "}");
    if (room.valid) {
        char warn[700];
        room_words_as(&room, warn, sizeof warn, true);
        say(c, "G54 on the blank's %s: X0 Y0 Z0 of a program is there now (%s); a program can rise to Z%.2f at most.%s",
            words, g10, room.program_z_max, warn);
    } else {
        say(c, "G54 on the blank's %s: X0 Y0 Z0 of a program is there now (%s).", words, g10);
    }
    return 1;
}
