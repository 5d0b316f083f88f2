// Browser messages: one JSON object a message, whose first key in the table's order decides the
// one action taken; the other keys are only that action's arguments. Answers go out as notes and
// in the next publication, never to the sender alone.
#include "ui/ui_msg.h"

#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "machine/panel.h"
#include "session/job.h"
#include "session/pad.h"
#include "session/rt.h"
#include "session/tcpio.h"
#include "sim/trace.h"
#include "ui/example.h"
#include "ui/player.h"
#include "ui/shadow.h"
#include "ui/ui_binary.h"
#include "ui/ui_lobes.h"
#include "ui/ui_output.h"
#include "ui/ui_publish.h"
#include "ui/ws.h"

namespace {

// Browser pin names and the board input bit each sets; ui_pin_mask matches names exactly.
const struct {
    const char *name;
    uint32_t mask;
} PINS[] = {
    {"estop", 0x40}, {"reset", 0x1},       {"feedhold", 0x2}, {"cyclestart", 0x4},
    {"door", 0x8},   {"motorfault", 0x100}, {"start", 0x8000}, {"mains", 0x4000},
};

// The pad sinks route gamepad output into the same job and board input paths that browser messages
// use.
void pad_byte(void *, uint8_t b) { job_rt(b); }
void pad_pin(void *, uint32_t bit, int level) { io_input_pin(bit, level); }
void pad_mpg(void *, const uint8_t *bytes, int n) { io_input_mpg(bytes, n > 0 ? (size_t)n : 0); }
void pad_line(const char *line) { job_manual(line); }

int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 to bytes; characters outside the alphabet are skipped.
std::string b64_decode(const char *text, size_t len)
{
    // Each four alphabet characters carry 24 bits and give three bytes; the reserve covers this
    // plus a partial group.
    std::string out;
    out.reserve(len / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; i++) {
        int v = b64_value(text[i]);
        // Padding '=' and whitespace fall here and are skipped, so trailing bits that do not fill
        // a byte are dropped.
        if (v < 0) continue;
        // acc may shift old bits out of its 32 bits; only the lowest 13 are ever read, so nothing
        // is lost. For "QQ==": the first Q leaves 6 bits, the second makes acc 1040 with 12 bits,
        // and the byte (1040 >> 4) & 0xFF is 65, 'A'.
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xFF));
        }
    }
    return out;
}

uint64_t upload_hash(const std::string &bytes)
{
    uint64_t h = 0x14650fb0739d0383ull;
    // Each byte is XORed in and then multiplied by the 64-bit constant; the result names the
    // upload's file and is what upload_matches checks.
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// An existing upload is reused only when it is a regular file whose bytes hash to its name.
bool upload_matches(const char *path, uint64_t hash)
{
    char *body = nullptr;
    size_t len = 0;
    // Anything that is not a readable regular file counts as no match, and the caller then writes
    // the file afresh.
    if (!plat_read_regular(path, true, &body, &len)) return false;
    bool same = upload_hash(std::string(body, len)) == hash;
    free(body);
    return same;
}

}  // namespace

// Saves an uploaded mesh in the process's private folder, named by its bytes' hash; path gets the
// file's name either way, for the caller's note.
bool save_upload(const char *kind, const char *b64, size_t b64_len, char *path, size_t size)
{
    std::string bytes = b64_decode(b64, b64_len);
    uint64_t hash = upload_hash(bytes);
    const char *dir = plat_private_dir();
    // The path is filled before the folder check so the failure note can name it; without a
    // private folder it points into the temp folder, but nothing is written there.
    snprintf(path, size, "%s/kr5sim-%s-%016llx.stl", dir ? dir : plat_temp_dir(), kind, (unsigned long long)hash);
    if (!dir) return false;
    if (upload_matches(path, hash)) return true;
    char tmp[1300];
    // The process id in the temporary name keeps two processes that save the same bytes at once
    // from sharing a temporary file.
    snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, (unsigned long)getpid());
    plat_out o;
    FILE *f = plat_out_open(&o, path, tmp);
    if (!f) return false;
    if (plat_out_close(&o, fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size())) return true;
    // Only a failed rename can leave a usable file at path; any other failure is final.
    if (o.why != PLAT_OUT_RENAME) return false;
    plat_remove(tmp);
    return upload_matches(path, hash);   // another process's upload of the same bytes won
}

namespace {

bool under(const char *path, const char *dir)
{
    size_t n = dir ? strlen(dir) : 0;
    // The '/' after the prefix stops "/work2/x" from counting as lying under "/work"; a null or
    // empty folder matches nothing.
    return n && !strncmp(path, dir, n) && path[n] == '/';
}

// A browser's blank file may only be one of its own uploads or lie in the work folder, and is
// never reached through a symbolic link or "..".
bool setup_file_allowed(const char *file)
{
    // No file is always allowed; relative paths are accepted once they pass the ".." and link
    // tests.
    if (!file[0]) return true;
    if (strstr(file, "..")) return false;
    struct stat st;
    // lstat inspects only the last component, so a link named directly is refused.
    if (lstat(file, &st) == 0 && S_ISLNK(st.st_mode)) return false;
    if (file[0] != '/') return true;
    char cwd[4096];
    return under(file, plat_private_dir()) || (getcwd(cwd, sizeof cwd) && under(file, cwd));
}

// The set-up text with its "stl_b64" member replaced by the saved file's name.
void msg_setup(const char *text)
{
    char err[64];
    // The "file" check is made only when the text parses; the stl_b64 splice below works on the
    // raw text.
    if (json_node *root = json_parse(text, err, sizeof err)) {
        json_node *file = json_get(root, "file");
        bool ok = !file || file->kind != JSON_STRING || setup_file_allowed(file->text ? file->text : "");
        json_free(root);
        if (!ok) {
            ui_notef(i18n_gettext("ui", ":: Setup refused: %s"),
                  i18n_gettext("ui", "the blank's file must be an uploaded file or lie in the work folder"));
            return;
        }
    }
    const char *key = strstr(text, "\"stl_b64\"");
    if (!key) {
        ui_input_setup(text);
        return;
    }
    // 9 is the length of the quoted key "stl_b64", so p starts just after it.
    const char *p = key + 9;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ':') p++;
    if (*p != '"') {
        ui_input_setup(text);
        return;
    }
    const char *start = ++p;
    while (*p && *p != '"') p++;
    if (!*p) {
        ui_input_setup(text);
        return;
    }
    char path[1300];
    // On failure the original text still goes on to the setup, with its stl_b64 member intact.
    if (!save_upload("blank", start, (size_t)(p - start), path, sizeof path)) {
        ui_notef(i18n_gettext("ui", ":: Setup refused: the STL could not be saved (%s)"), path);
        ui_input_setup(text);
        return;
    }
    jb_buf file = {};
    jb_puts(&file, "\"file\":");
    jb_str(&file, path);
    // Splices text before the key, then "file":"PATH", then everything after the value's closing
    // quote; {"stl_b64":"AAAA","x":1} becomes {"file":"...stl","x":1}.
    std::string out(text, (size_t)(key - text));
    if (file.text) out.append(file.text, file.len);
    out.append(p + 1);
    jb_free(&file);
    ui_input_setup(out.c_str());
}

void binary_message(json_node *root, json_node *v)
{
    // true gives mode 1 and false 0; numbers are truncated. Only mode 2 subscribes this socket to
    // curves.
    int mode = v->kind == JSON_BOOL ? (v->flag ? 1 : 0) : (int)json_num(v, 0);
    ws_want_binary(mode);
    if (mode != 2) return;
    trace_listen(ui_event);
    ws_sub_t *sub = ws_current_sub();
    if (!sub) return;
    // The curve mask is rebuilt from scratch: bit k is set for each listed name equal to
    // ui_curve_key(k), k from 1 to 14, and unknown names are ignored.
    sub->mask = 0;
    json_node *curves = json_get(root, "curves");
    if (curves && curves->kind == JSON_ARRAY)
        for (size_t i = 0; i < curves->count; i++)
            for (int k = 1; k <= 14; k++)
                if (!strcmp(json_str(curves->items[i]), ui_curve_key(k))) sub->mask |= 1u << k;
    double dt = json_num(json_get(root, "curve_dt"), 0.01);
    // Curve samples are sent no more often than every 0.01 s, whatever the browser asks.
    sub->interval = dt > 0.01 ? dt : 0.01;
    sub->last = 0;
    ui_publish_stock_all();
}


void lang_message(const char *tag)
{
    // An unknown tag leaves the language and the preferences unchanged.
    if (i18n_find(tag) == -1) return;
    i18n_select(tag);
    // Stores i18n_tag(), the tag as selected, rather than the browser's text.
    prefs_set_str("ui.language", i18n_tag());
    prefs_save("web");
}

bool example_locked(void) { return example_blocks(); }

// Keys refused in shadow mode because they would operate the machine; setup, tool and display
// messages stay allowed.
const char *const SHADOW_KEYS[] = {"line", "job_start", "job_check", "macro", "pause", "rt",
                                   "input", "fault", "factor", "pendant", "to_end"};

void playback(json_node *root)
{
    json_node *v;
    // Only the first of seek, play, speed and branch is used; a message with none of them gets the
    // broadcast note that the machine takes no commands.
    if ((v = json_get(root, "seek"))) player_seek(json_num(v, 0));
    else if ((v = json_get(root, "play"))) player_play(json_num(v, 0) != 0 || json_flag(v, false));
    else if ((v = json_get(root, "speed"))) player_set_speed(json_num(v, 1));
    else if ((v = json_get(root, "branch"))) {
        char msg[600];
        if (!player_branch(msg, sizeof msg, json_num(v, 0))) ui_notef(i18n_gettext("ui", ":: Branch: %s"), msg);
    } else {
        jb_buf b = {};
        jb_puts(&b, "{\"type\":\"out\",\"lines\":[");
        jb_str(&b, i18n_gettext("ui", ":: Playback mode: the machine takes no commands"));
        jb_puts(&b, "]}");
        if (b.text) ws_broadcast(b.text, b.len);
        jb_free(&b);
    }
}

// The order of this chain decides which key wins when a message holds several; pad comes first and
// example last.
void act(json_node *root)
{
    json_node *v;
    char why[800];
    if ((v = json_get(root, "pad"))) {
        ui_pad(json_str(v));
    } else if ((v = json_get(root, "line"))) {
        const char *line = json_str(v);
        if (job_running()) ui_note(i18n_gettext("ui", ":: Not sent: a job is running (send manual commands once the job has ended)"));
        else if (job_line_refused(line, why, sizeof why)) ui_notef(i18n_gettext("ui", ":: Not sent: %s"), why);
        else job_manual(line);
    } else if ((v = json_get(root, "job_load"))) {
        if (example_locked()) return;
        json_node *name = json_get(root, "name");
        // A job without a string name is loaded as "program.nc".
        job_load(name && name->kind == JSON_STRING ? name->text : "program.nc", json_str(v));
    } else if (json_get(root, "job_start")) {
        if (example_locked()) return;
        if (job_start_refused(why, sizeof why)) ui_notef(i18n_gettext("ui", ":: Not started: %s"), why);
        else job_start();
    } else if (json_get(root, "job_check")) {
        if (example_locked()) return;
        if (!job_check(why, sizeof why)) ui_notef(i18n_gettext("ui", ":: Check not started: %s"), why);
    } else if (json_get(root, "job_stop")) {
        ui_stop();
    } else if ((v = json_get(root, "factor"))) {
        rt_set_factor(json_num(v, 1));
    } else if ((v = json_get(root, "lite"))) {
        rt_set_lite(json_flag(v, true));
    } else if ((v = json_get(root, "to_end"))) {
        if (!rt_to_end(json_flag(v, false), why, sizeof why))
            ui_notef(i18n_gettext("ui", ":: Not computed to the end: %s"), why);
    } else if ((v = json_get(root, "guard"))) {
        // Only a browser that showed the token gets here; the sender never releases the guard.
        const char *g = json_str(v);
        if (!strcmp(g, "release") || !strcmp(g, "resume")) shadow_guard_release(!strcmp(g, "resume"));
        else shadow_guard(!strcmp(g, "on"));
    } else if (json_get(root, "lobes")) {
        ui_lobes_browsers();
    } else if ((v = json_get(root, "pause"))) {
        rt_pause(json_flag(v, false));
    } else if ((v = json_get(root, "macro"))) {
        tool_macro(json_str(v));
    } else if ((v = json_get(root, "rt"))) {
        int byte = ui_rt_byte(json_str(v));
        if (byte >= 0) job_rt((uint8_t)byte);
    } else if ((v = json_get(root, "input"))) {
        uint32_t mask = ui_pin_mask(json_str(v));
        if (mask) io_input_pin(mask, json_num(json_get(root, "value"), 0) != 0);
    } else if ((v = json_get(root, "fault"))) {
        json_node *mode = json_get(root, "mode");
        io_input_fault(json_str(v), mode && mode->kind == JSON_STRING ? mode->text : "ok");
    } else if ((v = json_get(root, "pendant"))) {
        if (board_cfg.mpg != 2) {
            ui_note(i18n_gettext("ui", ":: The board has no handwheel UART (start the twin with --mpg 2)"));
            return;
        }
        char reason[200];
        if (!io_input_pendant(json_str(v), reason, sizeof reason)) ui_notef(i18n_gettext("ui", ":: %s"), reason);
    } else if ((v = json_get(root, "setup"))) {
        msg_setup(json_str(v));
    } else if ((v = json_get(root, "tool"))) {
        ui_input_tool(json_str(v));
    } else if ((v = json_get(root, "binary"))) {
        binary_message(root, v);
    } else if ((v = json_get(root, "single_block"))) {
        // A number counts as on when it is nonzero or NaN; other kinds go through json_flag with
        // off as default.
        job_single_block(v->kind == JSON_NUMBER ? (v->number != 0 || std::isnan(v->number)) : json_flag(v, false));
    } else if ((v = json_get(root, "step")) || (v = json_get(root, "run_to"))) {
        json_node *to = json_get(root, "run_to");
        if (to) {
            if (!job_run_to((int)json_num(to, 0), why, sizeof why))
                ui_notef(i18n_gettext("ui", ":: Did not run to that line: %s"), why);
        } else if (!job_step(why, sizeof why)) {
            ui_notef(i18n_gettext("ui", ":: Next block not run: %s"), why);
        }
    } else if (json_get(root, "tooltable") || json_get(root, "tool_auto")) {
        json_node *table = json_get(root, "tooltable");
        if (table) job_tool_table_json(table);
        json_node *aut = json_get(root, "tool_auto");
        if (aut) job_tool_auto(json_flag(aut, false));
    } else if ((v = json_get(root, "part_b64"))) {
        char path[1300];
        const char *text = json_str(v);
        if (!save_upload("part", text, strlen(text), path, sizeof path))
            ui_notef(i18n_gettext("ui", ":: Part comparison: the STL could not be saved (%s)"), path);
        else ui_part_load(path);
    } else if (json_get(root, "part_clear")) {
        // An empty path clears the loaded part.
        ui_part_load("");
    } else if ((v = json_get(root, "lang"))) {
        lang_message(json_str(v));
    } else if ((v = json_get(root, "example"))) {
        if (!example_load(json_str(v), why, sizeof why)) ui_notef(i18n_gettext("ui", ":: Example not loaded: %s"), why);
    }
}

}  // namespace

uint32_t ui_pin_mask(const char *name)
{
    for (auto &p : PINS)
        if (!strcmp(p.name, name)) return p.mask;
    return 0;
}

void ui_pad(const char *text)
{
    pad_state_t st;
    if (!pad_parse(text, &st)) return;
    // The sinks are set again before each input, so the pad always reaches these handlers whatever
    // else set them.
    static const pad_sinks_t sinks = {nullptr, pad_byte, pad_pin, pad_mpg};
    pad_sink(pad_line, &sinks);
    pad_input(&st);
}

int ui_rt_byte(const char *text)
{
    if (!strcmp(text, "reset")) return 0x18;
    // A hex text keeps its low byte, so "0x185" gives 0x85; text that is not hex parses as 0.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return (int)(strtoul(text + 2, nullptr, 16) & 0xFF);
    // Otherwise the first character as an unsigned byte; an empty text gives -1 and nothing is
    // sent.
    return text[0] ? (uint8_t)text[0] : -1;
}

void ui_on_message(const char *text, size_t len)
{
    // The copy adds the terminating NUL the parser needs, since text is not terminated.
    std::string copy(text, len);
    char err[64];
    json_node *root = json_parse(copy.c_str(), err, sizeof err);
    if (!root) return;
    // Arrays, strings and numbers at top level are ignored without a note.
    if (root->kind != JSON_OBJECT) {
        json_free(root);
        return;
    }
    bool playing = player_active();
    // Gamepad messages arrive often, so in playback and shadow mode they are dropped without a
    // note.
    if (json_get(root, "pad") && (playing || shadow_on())) {
        json_free(root);
        return;
    }
    if (playing) {
        playback(root);
    } else {
        bool refused = false;
        if (shadow_on())
            for (const char *key : SHADOW_KEYS) refused |= json_get(root, key) != nullptr;
        if (refused)
            ui_note(i18n_gettext("ui", ":: Shadow mode: the twin follows the real machine's sender, the machine cannot be operated "
                      "here (setup and tool changes can be made, to keep the twin like the real machine)"));
        else act(root);
    }
    json_free(root);
}
