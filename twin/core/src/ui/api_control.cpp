// Control port rules: which requests change the window's machine, the refusals before the
// request table, the control file and the settings a client may change.
#include "ui/api_control.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "foundation/tr_format.h"
#include "session/job.h"
#include "sim/sim.h"
#include "ui/api_int.h"
#include "ui/bridge.h"
#include "ui/shadow.h"

namespace {

// Commands that count as changing the window's machine whatever their fields. api_control_changes
// checks this list before its per-command rules.
const char *const CHANGE[] = {"line", "job", "job_start", "setup", "tool", "example", "tooltable", "part",
                              "single_block", "step", "run_to", "breakpoints", "stock_load", "part_load",
                              "machine_switch", "settings"};

// Matches s against each entry with strcmp, so s must not be null.
bool one_of(const char *s, std::initializer_list<const char *> list)
{
    for (const char *l : list)
        if (!strcmp(s, l)) return true;
    return false;
}

// Splits on both '/' and '\\' and reports whether any component is exactly "..". For "a/../b", the
// component at 2..3 has length 2 and equals "..", so the result is true. "..." and "..x" do not
// match. The loop runs while at <= size, so the last component after the final slash is also
// checked, as in "a/..".
bool has_dotdot(const char *path)
{
    std::string p = path;
    for (size_t at = 0; at <= p.size();) {
        size_t slash = p.find_first_of("/\\", at);
        if (slash == std::string::npos) slash = p.size();
        if (slash - at == 2 && p.compare(at, 2, "..") == 0) return true;
        at = slash + 1;
    }
    return false;
}

}  // namespace

// Whether a request alters the twin's machine. api_control_gate uses the answer for the shadow
// refusal, for the need of a confirmation and for the "ai.window.action" audit record.
bool api_control_changes(const char *cmd, json_node *root)
{
    for (const char *c : CHANGE)
        if (!strcmp(c, cmd)) return true;
    // An rt byte counts as a change unless it is one of the five listed values.
    if (!strcmp(cmd, "rt")) return !one_of(json_str(json_get(root, "byte")), {"!", "?", "reset", "0x18", "0x85"});
    // mpg and pendant change only when they send, give hex or do something; without these fields
    // they only read.
    if (!strcmp(cmd, "mpg") || !strcmp(cmd, "pendant"))
        return json_get(root, "send") || json_get(root, "hex") || json_get(root, "do");
    // A panel press changes unless it is feed_hold; without a button it only reads.
    if (!strcmp(cmd, "panel")) {
        json_node *b = json_get(root, "button");
        return b && strcmp(json_str(b), "feed_hold") != 0;
    }
    if (!strcmp(cmd, "pad")) return true;
    if (!strcmp(cmd, "probe_cal")) return json_get(root, "set") != nullptr;
    // restart changes only when load or start is true; both default to false.
    if (!strcmp(cmd, "restart"))
        return json_flag(json_get(root, "load"), false) || json_flag(json_get(root, "start"), false);
    // to_end defaults to on, so a missing "on" counts as a change and only "on":false does not.
    if (!strcmp(cmd, "to_end")) return json_flag(json_get(root, "on"), true);
    // Only resuming, an "on" that is present and false, counts; pausing does not.
    if (!strcmp(cmd, "pause")) return json_get(root, "on") && !json_flag(json_get(root, "on"), true);
    // estop and feedhold count as a change only when released (value false or missing); asserting
    // them never does. Any other input name always counts.
    if (!strcmp(cmd, "input")) {
        const char *name = json_str(json_get(root, "name"));
        return !one_of(name, {"estop", "feedhold"}) || !json_flag(json_get(root, "value"), false);
    }
    return false;
}

// Returns the refusal text, or nullptr when the request may go on; the order of the checks decides
// which text is given. fmi_*, fault and lines are refused for every client, own endpoint included.
// Shadow mode then blocks changes. The stop_kind check catches stops that api_control_changes does
// not call changes, such as asserting estop or pausing. A confirmation is needed only from clients
// other than the own endpoint.
const char *api_control_refusal(const char *cmd, json_node *root, const api_ctl_who *who)
{
    if (!strncmp(cmd, "fmi_", 4) || !strcmp(cmd, "fault") || !strcmp(cmd, "lines"))
        return "not on the window's control port (it would take the window's time, wiring or link)";
    bool change = api_control_changes(cmd, root);
    if (change && who->shadow) return "a real machine is attached (shadow mode): the control port only reads";
    bool stop_kind = one_of(cmd, {"rt", "input", "job_stop", "pause"}) ||
                     (!strcmp(cmd, "panel") && json_get(root, "button"));
    if (stop_kind && who->shadow)
        return "a real machine is attached (shadow mode): the control port only reads - a stop here would stop only "
               "the twin, not the machine (stop it at its own controls or in its sender)";
    if (change && !who->own && !who->confirmed)
        return "not confirmed: ask the user first ({\"cmd\":\"confirm\",\"text\":\"what and why\"})";
    // Only files named in the request are checked. An export png of "-" passes without a path
    // check.
    const char *outside = "the control port writes files only in the temporary directory";
    if (!strcmp(cmd, "stock_save") && !api_control_in_temp(json_str(json_get(root, "file")))) return outside;
    if (!strcmp(cmd, "export")) {
        json_node *stl = json_get(root, "stl"), *png = json_get(root, "png");
        if (stl && !api_control_in_temp(json_str(stl))) return outside;
        if (png && strcmp(json_str(png), "-") != 0 && !api_control_in_temp(json_str(png))) return outside;
    }
    return nullptr;
}

// The path's directory, resolved by realpath, must be the resolved temp directory or lie below it.
// A prefix match must end at a 0 or a '/', so with temp "/tmp" the directory "/tmpx" fails while
// "/tmp/a" passes. ".." components are refused before resolving. A path with no '/' or ending in
// '/' is refused. The file itself must be missing or a regular file; lstat does not follow links,
// so a link at that name is refused.
bool api_control_in_temp(const char *path)
{
    if (!path || !*path || has_dotdot(path) || strlen(path) >= PATH_MAX - 1) return false;
    char tmp[PATH_MAX], dir[PATH_MAX];
    if (!realpath(plat_temp_dir(), tmp)) return false;
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 == p.size()) return false;
    if (!realpath(slash ? p.substr(0, slash).c_str() : "/", dir)) return false;
    size_t n = strlen(tmp);
    if (strncmp(dir, tmp, n) != 0 || (dir[n] != 0 && dir[n] != '/')) return false;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// Writes one JSON line with the port, token, pid, api 2 and exe path for a client to find. The
// parent directory is created when it is missing. In the exe path only backslashes and double
// quotes are escaped. Paths over 599 bytes fail, matching the cut on g_ctl_file.
bool api_control_write_file(const char *path, int port, const char *token)
{
    if (!path || !*path || strlen(path) > 599) return false;
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0 && !plat_dir_is(p.substr(0, slash).c_str()) &&
        !plat_mkdir(p.substr(0, slash).c_str()))
        return false;
    jb_buf b = {};
    jb_putf(&b, "{\"port\":%d,\"token\":", port);
    jb_str(&b, token ? token : "");
    jb_putf(&b, ",\"pid\":%ld,\"api\":2,\"exe\":\"", (long)getpid());
    for (const char *e = plat_exe_path() ? plat_exe_path() : ""; *e; e++) {
        if (*e == '\\' || *e == '"') jb_put(&b, "\\", 1);
        jb_put(&b, e, 1);
    }
    jb_puts(&b, "\"}\n");
    plat_remove((p + ".tmp").c_str());   // a stale one, or a link planted there
    // b.text is null when nothing was appended, which counts as a failure.
    bool ok = b.text && plat_write_file(path, b.text, b.len, nullptr);
    jb_free(&b);
    return ok;
}

// Accepts ';'-separated key=value parts whose keys are all in the six-key list; values are not
// checked here. 1 to 399 bytes are allowed, so the text fits g_settings.
// "ui.units=mm;cost.rate=50" passes. A trailing ';' ends the loop and is accepted, but an empty
// part such as ";a=b" or "a;;b" has no '=' and fails.
bool api_control_settings_ok(const char *text)
{
    if (!text) return false;
    size_t len = strlen(text);
    if (len < 1 || len > 399) return false;
    std::string t = text;
    for (size_t at = 0; at < t.size();) {
        size_t semi = t.find(';', at);
        if (semi == std::string::npos) semi = t.size();
        // Each part is cut to 119 bytes first, so a key whose '=' lies further on is refused.
        std::string part = t.substr(at, semi - at).substr(0, 119);
        size_t eq = part.find('=');
        if (eq == std::string::npos) return false;
        std::string key = part.substr(0, eq);
        if (!one_of(key.c_str(), {"ui.language", "ui.region", "ui.units", "ui.currency", "ui.currency_symbol", "cost.rate"}))
            return false;
        at = semi + 1;
    }
    return true;
}

// ---- the live port ---------------------------------------------------------------------------------

namespace {

// A yes lasts CONFIRM_S seconds of g_control_clock; an unanswered question is refused after
// ASK_TIMEOUT_S.
const double CONFIRM_S = 120, ASK_TIMEOUT_S = 60;

// g_policy is 0, 1 or 2, as clamped by api_control_policy. confirm asks the user on 0 when a
// window is attached, says yes on 1 and no otherwise.
int g_ctl_ls = -1, g_ctl_port, g_policy;
char g_ctl_token[80], g_ctl_file[600];
// g_ask_id is nonzero while a question waits. g_ask_seq hands out the ids and skips 0 on wrap.
uint32_t g_ask_id, g_ask_seq;
char g_ask_text[800], g_ask_loc[1600], g_ask_lang[24];
double g_ask_since;
char g_activity[480], g_activity_loc[960], g_activity_lang[24], g_activity_client[64];
// Each accepted change bumps its seq, so a reader of the getters below sees a change even when the
// text repeats.
char g_settings[400], g_show[512], g_draft[4001], g_draft_client[64];
int32_t g_settings_seq, g_show_seq, g_draft_seq, g_draft_kind;
double (*g_control_clock)(void) = plat_now;

// The own endpoint: the window's own tool calls, trusted as the user. Other threads ask for its
// port and token, hence the lock.
plat_mutex *g_own_lock;
// Opened lazily by api_own_endpoint and read through own_listener, all under g_own_lock.
int g_own_ls = -1, g_own_port;
char g_own_token[80];

int own_listener(void)
{
    if (!g_own_lock) return -1;
    plat_mutex_lock(g_own_lock);
    int ls = g_own_ls;
    plat_mutex_unlock(g_own_lock);
    return ls;
}

// n + 1 while that is positive, else 1, so a seq once bumped is never 0 or negative.
int32_t next(int32_t n) { return n + 1 > 0 ? n + 1 : 1; }

// Cut to at most max bytes without splitting a character.
void copy_cut(char *dst, size_t room, const char *src)
{
    size_t n = strlen(src);
    // When the text is too long, the cut steps back over UTF-8 continuation bytes (10xxxxxx). With
    // room 4 and "ab€" (5 bytes), n goes 4-1 = 3, which is a continuation byte, then 2, the lead
    // byte, so "ab" is kept. room must be at least 1.
    if (n >= room) {
        n = room - 1;
        while (n && ((uint8_t)src[n] & 0xC0) == 0x80) n--;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The loop runs over the longer length whatever the bytes, so its running time does not depend on
// where the strings first differ. diff starts nonzero for unequal lengths or an empty b, so an
// empty stored token matches nothing.
bool tokens_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b), n = la > lb ? la : lb;
    unsigned diff = (unsigned)(la != lb) | (unsigned)(lb == 0);
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned)(uint8_t)(i < la ? a[i] : 0) ^ (unsigned)(uint8_t)(i < lb ? b[i] : 0);
    return diff == 0;
}

// One record in the category "ai", the message in English and in the user's language. The
// listener is named beside the client's own name, which the client chose.
void audit_ctl(const api_client *c, int level, int severity, const char *action, const char *kind, json_node *root,
               const char *format, ...) __attribute__((format(printf, 7, 8)));
void audit_ctl(const api_client *c, int level, int severity, const char *action, const char *kind, json_node *root,
               const char *format, ...)
{
    // Returns before any formatting when audit does not want this level in "ai".
    if (!audit_wants(level, "ai")) return;
    char msg[1200], loc[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    // The first vsnprintf used up ap, so it is started again. The translated format must take the
    // same arguments as format.
    va_start(ap, format);
    vsnprintf(loc, sizeof loc, i18n_gettext("audit", format), ap);
    va_end(ap);
    char name[120];
    // who_name is the client's own name for "ai", "operator" for "user" and "window" for any other
    // kind, such as "system".
    if (!strcmp(kind, "ai")) snprintf(name, sizeof name, "%s", c ? c->name : "");
    else snprintf(name, sizeof name, "%s", !strcmp(kind, "user") ? "operator" : "window");
    jb_buf data = {};
    if (root) audit_json_brief(root, 600, &data);
    json_node *corr = root ? json_get(root, "corr") : nullptr;
    audit_event ev = {};
    ev.level = level;
    ev.severity = severity;
    ev.category = "ai";
    ev.action = action;
    ev.who_kind = kind;
    ev.who_name = name;
    ev.via = c && c->own ? "control (own endpoint)" : "control (control port)";
    ev.machine = "window";
    ev.vt = (double)sim.now / (double)SIM_HZ;
    ev.msg = msg;
    ev.msg_loc = loc;
    ev.data = data.len ? data.text : nullptr;
    ev.ok = -1;
    ev.ms = -1;
    // corr is passed on only when it is a JSON string.
    ev.corr = corr && corr->kind == JSON_STRING ? corr->text : nullptr;
    audit_emit(&ev);
    jb_free(&data);
}

const char *control_text(json_node *root, const char *key) { return json_str(json_get(root, key)); }

// Finds the client whose pending question is the current one. Slots are searched from 1 on, and no
// client is found while g_ask_id is 0.
api_client *asker(void)
{
    for (int i = 1; i < API_SLOTS; i++) {
        api_client *c = api_slot(i);
        if (c->used && g_ask_id && c->ask_id == g_ask_id) return c;
    }
    return nullptr;
}

// The answer to a client's question, from the user or the timeout; then its waiting lines go on.
void answer_ask(api_client *c, bool yes, const char *by)
{
    char q[601];
    copy_cut(q, sizeof q, g_ask_text);
    bool user = !strcmp(by, "user");
    if (user && yes) audit_ctl(c, 1, 0, "ai.answer", "user", nullptr, i18n_mark("audit", "The user allowed %s's request: %.600s"), c->name, q);
    else if (user) audit_ctl(c, 1, 1, "ai.answer", "user", nullptr, i18n_mark("audit", "The user refused %s's request: %.600s"), c->name, q);
    else audit_ctl(c, 1, 1, "ai.answer", "system", nullptr, i18n_mark("audit", "Refused %s's request (no answer within 60 s): %.600s"), c->name, q);
    // The question is cleared before the answer is written, so asker() no longer finds this
    // client.
    g_ask_id = 0;
    g_ask_text[0] = g_ask_loc[0] = g_ask_lang[0] = 0;
    c->ask_id = 0;
    // A yes opens a CONFIRM_S window; a no also withdraws any earlier one.
    c->confirmed_until = yes ? g_control_clock() + CONFIRM_S : 0;
    // The api_answer_* calls write to api_cur, so the asking client is made current for the answer
    // and the caller's client is put back afterwards.
    api_client *was = api_cur;
    api_cur = c;
    api_answer_ok_begin();
    api_putf(",\"yes\":%s,\"by\":\"%s\"", yes ? "true" : "false", by);
    api_answer_end();
    api_cur = was;
}

void texts_of(json_node *root, const char **loc, const char **lang)
{
    *loc = control_text(root, "text_loc");
    *lang = control_text(root, "lang");
    // text_loc wins. When it is empty, a text_zh field is used with the language "zh-CN".
    if (!**loc && json_get(root, "text_zh")) *loc = control_text(root, "text_zh"), *lang = "zh-CN";
}

// The own endpoint gets an immediate yes by "user". Other clients get a decision without asking
// unless a window is attached and either "always" is set or the policy is 0. Then a yes comes only
// from policy 1 without "always", and "by" is "nobody" or "policy". With no window and policy 0
// the answer is no, by nobody. When asking, nothing is answered here: answer_ask replies later,
// for the user or on timeout.
void confirm(api_client *c, json_node *root)
{
    const char *text = control_text(root, "text");
    if (shadow_on()) return api_answer_error("a real machine is attached (shadow mode): the control port only reads");
    if (c->own) {
        api_answer_ok_begin();
        api_puts(",\"yes\":true,\"by\":\"user\"");
        return api_answer_end();
    }
    // Only a real JSON true counts; a string "true" does not.
    bool always = json_get(root, "always") && json_get(root, "always")->kind == JSON_BOOL && json_get(root, "always")->flag;
    bool window = bridge_attached();
    bool ask = window && (always || g_policy == 0);
    if (!ask) {
        bool yes = !always && g_policy == 1;
        char q[601];
        copy_cut(q, sizeof q, text);
        if (yes) audit_ctl(c, 1, 0, "ai.confirm", "system", root, i18n_mark("audit", "%s's request allowed by the settings: %.600s"), c->name, q);
        else audit_ctl(c, 1, 0, "ai.confirm", "system", root, i18n_mark("audit", "%s's request refused by the settings: %.600s"), c->name, q);
        c->confirmed_until = yes ? g_control_clock() + CONFIRM_S : 0;
        api_answer_ok_begin();
        api_putf(",\"yes\":%s,\"by\":\"%s\"", yes ? "true" : "false", always || g_policy == 0 ? "nobody" : "policy");
        return api_answer_end();
    }
    // One question at a time. The client already asking may ask again, which replaces its
    // question.
    if (g_ask_id && asker() && asker() != c)
        return api_answer_error("the window is asking the user something else: try again in a moment");
    const char *loc, *lang;
    texts_of(root, &loc, &lang);
    // Asking withdraws any confirmation that is still running.
    c->confirmed_until = 0;
    copy_cut(g_activity_client, sizeof g_activity_client, c->name);
    g_ask_seq = g_ask_seq + 1 ? g_ask_seq + 1 : 1;
    g_ask_id = c->ask_id = g_ask_seq;
    copy_cut(g_ask_text, sizeof g_ask_text, text);
    copy_cut(g_ask_loc, sizeof g_ask_loc, loc);
    copy_cut(g_ask_lang, sizeof g_ask_lang, lang);
    g_ask_since = g_control_clock();
    char q[601];
    copy_cut(q, sizeof q, text);
    audit_ctl(c, 1, 0, "ai.ask", "ai", root, i18n_mark("audit", "%s asks: %.600s"), c->name, q);
}

// The window requests; false for any other name.
bool window_request(api_client *c, json_node *root, const char *cmd)
{
    // The own endpoint is never "window" here, so settings, show and report_draft are refused for
    // it.
    bool window = !c->own && bridge_attached();
    if (!strcmp(cmd, "confirm")) {
        confirm(c, root);
    } else if (!strcmp(cmd, "settings")) {
        const char *set = control_text(root, "set");
        // The comma expression answers the error and still returns true, marking the request as
        // handled.
        if (!window) return api_answer_error("no window to change the settings of"), true;
        if (!api_control_settings_ok(set))
            return api_answer_error("set: \"key=value;...\" of ui.language, ui.region, ui.units, ui.currency, "
                                    "ui.currency_symbol, cost.rate"),
                   true;
        copy_cut(g_settings, sizeof g_settings, set);
        g_settings_seq = next(g_settings_seq);
        audit_ctl(c, 1, 0, "ai.settings", "ai", root, i18n_mark("audit", "%s changed the window's settings: %.300s"), c->name, set);
        api_answer_ok_begin();
        api_answer_end();
    } else if (!strcmp(cmd, "show")) {
        const char *what = control_text(root, "what");
        if (!window) return api_answer_error("no window to show it in"), true;
        // A text over 511 bytes is refused rather than cut.
        if (!*what || strlen(what) > 511) return api_answer_error("what: 1 to 511 bytes"), true;
        copy_cut(g_show, sizeof g_show, what);
        g_show_seq = next(g_show_seq);
        audit_ctl(c, 2, 0, "ai.window_show", "ai", root, i18n_mark("audit", "%s changed what the window shows: %.300s"), c->name, what);
        api_answer_ok_begin();
        api_answer_end();
    } else if (!strcmp(cmd, "report_draft")) {
        const char *text = control_text(root, "text"), *kind = control_text(root, "kind");
        if (!window) return api_answer_error("no window to show the report in"), true;
        if (!*text || strlen(text) > 4000) return api_answer_error("text: 1 to 4000 bytes"), true;
        copy_cut(g_draft, sizeof g_draft, text);
        // kind "howto" gives 1, "idea" gives 2 and anything else gives 0.
        g_draft_kind = !strcmp(kind, "howto") ? 1 : !strcmp(kind, "idea") ? 2 : 0;
        copy_cut(g_draft_client, sizeof g_draft_client, c->name);
        g_draft_seq = next(g_draft_seq);
        audit_ctl(c, 1, 0, "ai.report_draft", "ai", root,
                  i18n_mark("audit", "%s drafted a report to the support service: the window shows it to the user"), c->name);
        api_answer_ok_begin();
        api_answer_end();
    } else if (!strcmp(cmd, "note")) {
        // A note from the own endpoint is acknowledged but not kept as activity.
        if (!c->own) {
            const char *loc, *lang;
            texts_of(root, &loc, &lang);
            copy_cut(g_activity, sizeof g_activity, control_text(root, "text"));
            copy_cut(g_activity_loc, sizeof g_activity_loc, loc);
            copy_cut(g_activity_lang, sizeof g_activity_lang, lang);
            copy_cut(g_activity_client, sizeof g_activity_client, c->name);
        }
        api_answer_ok_begin();
        api_answer_end();
    } else if (!strcmp(cmd, "collect")) {
        json_node *s = json_get(root, "samples"), *k = json_get(root, "curves");
        // Only JSON booleans change the flags; other values leave them as they are.
        if (s && s->kind == JSON_BOOL) c->want_samples = s->flag;
        if (k && k->kind == JSON_BOOL) c->want_curves = k->flag;
        api_answer_ok_begin();
        api_answer_end();
    } else {
        return false;
    }
    return true;
}

// Takes every pending connection until plat_accept returns a negative value. When no slot from 1
// on is free, the connection is closed at once. New clients start with samples and curves off.
void accept_on(int ls, bool own)
{
    for (;;) {
        int fd = plat_accept(ls);
        if (fd < 0) return;
        api_client *slot = nullptr;
        for (int i = 1; i < API_SLOTS && !slot; i++)
            if (!api_slot(i)->used) slot = api_slot(i);
        if (!slot) {
            plat_close(fd);
            continue;
        }
        api_client_open(slot, fd);
        slot->control = 1;
        slot->own = own;
        slot->want_samples = slot->want_curves = 0;
    }
}

}  // namespace

bool api_control_hello(const api_client *c, const char *token)
{
    // Control-port clients are checked against g_ctl_token. Own-endpoint clients are checked
    // against g_own_token under the lock, and are refused when no lock exists.
    if (!c->own) return tokens_equal(token, g_ctl_token);
    if (!g_own_lock) return false;
    plat_mutex_lock(g_own_lock);
    bool ok = tokens_equal(token, g_own_token);
    plat_mutex_unlock(g_own_lock);
    return ok;
}

bool api_control_gate(json_node *root, const char *cmd)
{
    api_client *c = api_cur;
    // quit answers first and only marks closing. api_control_poll drops the client once its output
    // has all been sent.
    if (!strcmp(cmd, "quit")) {
        api_answer_ok_begin();
        api_answer_end();
        c->closing = 1;
        return true;
    }
    // A client counts as confirmed while the clock is still below its confirmed_until.
    api_ctl_who who = {c->own != 0, g_control_clock() < c->confirmed_until, shadow_on()};
    if (const char *no = api_control_refusal(cmd, root, &who)) {
        audit_ctl(c, 2, 1, "ai.window.refused", c->own ? "user" : "ai", root,
                  i18n_mark("audit", "%s's request to the window's machine was refused: %s (%s)"), c->name, cmd, no);
        api_answer_error("%s", no);
        return true;
    }
    if (api_control_changes(cmd, root)) {
        json_node *t = json_get(root, "text");
        char text[201];
        // The request's text goes into the record cut to 200 bytes, except for job, whose text is
        // left out.
        copy_cut(text, sizeof text, t && t->kind == JSON_STRING && strcmp(cmd, "job") ? t->text : "");
        if (*text) audit_ctl(c, 1, 0, "ai.window.action", c->own ? "user" : "ai", root,
                             i18n_mark("audit", "%s acts on the window's machine: %s %.200s"), c->name, cmd, text);
        else audit_ctl(c, 1, 0, "ai.window.action", c->own ? "user" : "ai", root,
                       i18n_mark("audit", "%s acts on the window's machine: %s"), c->name, cmd);
    }
    // A stop is recorded only while a job is running.
    if (!strcmp(cmd, "job_stop") && job_running()) {
        char why[201];
        copy_cut(why, sizeof why, json_str(json_get(root, "why"), "no reason given"));
        audit_ctl(c, 1, 0, "ai.window.stop", c->own ? "user" : "ai", root,
                  i18n_mark("audit", "%s stopped the window's program: %.200s"), c->name, why);
    }
    // After the refusals and audit records, the result is window_request's: false for any command
    // it does not handle.
    return window_request(c, root, cmd);
}

void api_control_dropped(const api_client *c)
{
    // A dropped asker's question is cleared, so the window stops showing it and another client can
    // ask.
    if (c->ask_id && c->ask_id == g_ask_id) {
        g_ask_id = 0;
        g_ask_text[0] = g_ask_loc[0] = g_ask_lang[0] = 0;
    }
}

// Closes any earlier port first, then listens and keeps the token cut to 79 bytes and the file
// path cut to 599. Clients from an earlier control port are dropped, but own-endpoint clients are
// not. Returns the port, or -1 when it cannot listen.
int api_control_open(int port, const char *token, const char *file)
{
    api_control_close();
    int ls = plat_listen(port, false);
    if (ls < 0) return -1;
    g_ctl_ls = ls;
    g_ctl_port = plat_sock_port(ls);
    snprintf(g_ctl_token, sizeof g_ctl_token, "%.79s", token ? token : "");
    snprintf(g_ctl_file, sizeof g_ctl_file, "%.599s", file ? file : "");
    for (int i = 1; i < API_SLOTS; i++)
        if (api_slot(i)->used && !api_slot(i)->own) api_client_drop(api_slot(i));
    if (g_ctl_file[0]) api_control_write_file(g_ctl_file, g_ctl_port, g_ctl_token);
    fprintf(stderr, "kr5sim: control port (AI access) on localhost port %d\n", g_ctl_port);
    return g_ctl_port;
}

void api_control_close(void)
{
    // Each control client's output is flushed before the drop, so pending answers are sent first;
    // own-endpoint clients are left alone.
    for (int i = 1; i < API_SLOTS; i++) {
        api_client *c = api_slot(i);
        if (c->used && !c->own) {
            api_client_flush(c);
            api_client_drop(c);
        }
    }
    if (g_ctl_ls >= 0) {
        plat_close(g_ctl_ls);
        fprintf(stderr, "kr5sim: control port closed\n");
    }
    g_ctl_ls = -1;
    g_ctl_port = 0;
    if (g_ctl_file[0]) plat_remove(g_ctl_file);
    g_ctl_file[0] = 0;
    // The token is wiped from memory, and the pending question and activity are cleared with it.
    memset(g_ctl_token, 0, sizeof g_ctl_token);
    g_ask_id = 0;
    g_ask_text[0] = g_ask_loc[0] = g_ask_lang[0] = 0;
    g_activity[0] = g_activity_loc[0] = g_activity_lang[0] = g_activity_client[0] = 0;
}

// Values outside 0 to 2 fall back to 0.
void api_control_policy(int policy) { g_policy = policy >= 0 && policy <= 2 ? policy : 0; }
int api_control_port(void) { return g_ctl_port; }
void api_control_set_clock(double (*now)(void)) { g_control_clock = now ? now : plat_now; }

int api_control_clients(void)
{
    int n = 0;
    // Counts only authenticated control-port clients, not the own endpoint.
    for (int i = 1; i < API_SLOTS; i++) n += api_slot(i)->used && api_slot(i)->authed && !api_slot(i)->own;
    return n;
}

// Lists the listeners first, then the control clients, and stops at room, so clients past it are
// left out. POLLOUT is asked for only while output is unsent.
int api_control_pollfds(pollfd *fds, int room)
{
    int n = 0;
    if (g_ctl_ls >= 0 && n < room) fds[n++] = pollfd{g_ctl_ls, POLLIN, 0};
    int own = own_listener();
    if (own >= 0 && n < room) fds[n++] = pollfd{own, POLLIN, 0};
    for (int i = 1; i < API_SLOTS && n < room; i++) {
        api_client *c = api_slot(i);
        if (c->used && c->control)
            fds[n++] = pollfd{c->fd, (short)(POLLIN | (c->sent < c->out.len ? POLLOUT : 0)), 0};
    }
    return n;
}

void api_control_poll(void)
{
    // Order per poll: accept, then for each client read, run, check the ask timeout, take
    // requests, flush, and drop when closing.
    if (g_ctl_ls >= 0) accept_on(g_ctl_ls, false);
    int own = own_listener();
    if (own >= 0) accept_on(own, true);
    for (int i = 1; i < API_SLOTS; i++) {
        api_client *c = api_slot(i);
        if (!c->used || !c->control) continue;
        // A failed read drops the client.
        if (!api_client_read(c)) {
            api_client_drop(c);
            continue;
        }
        api_client_run(c);
        // The timeout is checked only for the client that is asking, and answers it with a no by
        // "timeout".
        if (c->ask_id && c->ask_id == g_ask_id && g_control_clock() - g_ask_since > ASK_TIMEOUT_S)
            answer_ask(c, false, "timeout");
        api_client_requests(c);
        api_client_flush(c);
        // used is checked again because the steps above may already have dropped the client.
        if (c->used && c->closing && c->sent >= c->out.len) api_client_drop(c);
    }
}

const char *api_control_asking(uint32_t *id, const char **loc, const char **lang)
{
    if (id) *id = g_ask_id;
    if (loc) *loc = g_ask_loc;
    if (lang) *lang = g_ask_lang;
    // loc and lang are set even with no question; only the return value tells whether one waits.
    return g_ask_id ? g_ask_text : nullptr;
}

void api_control_answer(uint32_t id, bool yes)
{
    api_client *c = asker();
    // An answer is ignored unless its id is the current question's and the asker still exists; an
    // answer to a timed-out or replaced question does nothing.
    if (!id || id != g_ask_id || !c) return;
    answer_ask(c, yes, "user");
    // The client's waiting requests run and are sent at once, without waiting for the next poll.
    api_client_requests(c);
    api_client_flush(c);
}

const char *api_control_settings(int32_t *seq)
{
    if (seq) *seq = g_settings_seq;
    return g_settings;
}

const char *api_control_show(int32_t *seq)
{
    if (seq) *seq = g_show_seq;
    return g_show;
}

const char *api_control_draft(int32_t *seq, int32_t *kind, const char **client)
{
    if (seq) *seq = g_draft_seq;
    if (kind) *kind = g_draft_kind;
    if (client) *client = g_draft_client;
    // Null until the first draft arrives.
    return g_draft_seq ? g_draft : nullptr;
}

const char *api_control_activity(const char **client, const char **loc, const char **lang)
{
    if (client) *client = g_activity_client;
    if (loc) *loc = g_activity_loc;
    if (lang) *lang = g_activity_lang;
    return g_activity;
}

// Creates the lock once and makes a 64-character hex token from 32 random bytes, only while no
// token exists. Without a random source the token stays empty, and api_own_endpoint then opens no
// listener.
void api_own_init(void)
{
    if (!g_own_lock) g_own_lock = plat_mutex_new();
    if (!g_own_lock) return;
    plat_mutex_lock(g_own_lock);
    uint8_t bytes[32];
    if (!g_own_token[0] && plat_random(bytes, sizeof bytes))
        for (size_t i = 0; i < sizeof bytes; i++) snprintf(g_own_token + 2 * i, 3, "%02x", bytes[i]);
    plat_mutex_unlock(g_own_lock);
}

// Opens the listener on a free port on the first call that finds a token. A failed listen leaves
// g_own_ls negative, so a later call tries again. Returns 0 without a lock, token or listener, and
// copies the token only along with a nonzero port.
int api_own_endpoint(char *token, size_t size)
{
    if (token && size) token[0] = 0;
    if (!g_own_lock) return 0;
    plat_mutex_lock(g_own_lock);
    if (g_own_ls < 0 && g_own_token[0]) {
        g_own_ls = plat_listen(0, false);
        g_own_port = g_own_ls >= 0 ? plat_sock_port(g_own_ls) : 0;
    }
    int port = g_own_port;
    if (port && token && size) snprintf(token, size, "%s", g_own_token);
    plat_mutex_unlock(g_own_lock);
    return port;
}

// Drops own-endpoint clients, then closes the listener. The token is kept, so a later
// api_own_endpoint listens again on a new port with the same token.
void api_own_close(void)
{
    for (int i = 1; i < API_SLOTS; i++)
        if (api_slot(i)->used && api_slot(i)->own) api_client_drop(api_slot(i));
    if (!g_own_lock) return;
    plat_mutex_lock(g_own_lock);
    if (g_own_ls >= 0) plat_close(g_own_ls);
    g_own_ls = -1;
    g_own_port = 0;
    plat_mutex_unlock(g_own_lock);
}

// out gets the SHA-256 of the token as 64 hex characters, or "" when there is no lock or token.
void api_own_digest(char out[65])
{
    out[0] = 0;
    if (!g_own_lock) return;
    plat_mutex_lock(g_own_lock);
    if (g_own_token[0]) sha256_hex(g_own_token, strlen(g_own_token), out);
    plat_mutex_unlock(g_own_lock);
}
