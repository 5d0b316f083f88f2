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

#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

const char *const CHANGE[] = {"line", "job", "job_start", "setup", "tool", "example", "tooltable", "part",
                              "single_block", "step", "run_to", "breakpoints", "stock_load", "part_load",
                              "machine_switch", "settings"};

const char *str_of(json_node *n, const char *def = "") { return n && n->kind == JSON_STRING && n->text ? n->text : def; }

// True, false, or def when absent; numbers other than 0 count as true.
bool truth(json_node *n, bool def)
{
    if (!n) return def;
    if (n->kind == JSON_BOOL) return n->flag;
    if (n->kind == JSON_NUMBER) return n->number != 0;
    return def;
}

bool one_of(const char *s, std::initializer_list<const char *> list)
{
    for (const char *l : list)
        if (!strcmp(s, l)) return true;
    return false;
}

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

bool api_control_changes(const char *cmd, json_node *root)
{
    for (const char *c : CHANGE)
        if (!strcmp(c, cmd)) return true;
    if (!strcmp(cmd, "rt")) return !one_of(str_of(json_get(root, "byte")), {"!", "?", "reset", "0x18", "0x85"});
    if (!strcmp(cmd, "mpg") || !strcmp(cmd, "pendant"))
        return json_get(root, "send") || json_get(root, "hex") || json_get(root, "do");
    if (!strcmp(cmd, "panel")) {
        json_node *b = json_get(root, "button");
        return b && strcmp(str_of(b), "feed_hold") != 0;
    }
    if (!strcmp(cmd, "pad")) return true;
    if (!strcmp(cmd, "probe_cal")) return json_get(root, "set") != nullptr;
    if (!strcmp(cmd, "restart")) return truth(json_get(root, "load"), false) || truth(json_get(root, "start"), false);
    if (!strcmp(cmd, "to_end")) return truth(json_get(root, "on"), true);
    if (!strcmp(cmd, "pause")) return json_get(root, "on") && !truth(json_get(root, "on"), true);
    if (!strcmp(cmd, "input")) {
        const char *name = str_of(json_get(root, "name"));
        return !one_of(name, {"estop", "feedhold"}) || !truth(json_get(root, "value"), false);
    }
    return false;
}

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
    const char *outside = "the control port writes files only in the temporary directory";
    if (!strcmp(cmd, "stock_save") && !api_control_in_temp(str_of(json_get(root, "file")))) return outside;
    if (!strcmp(cmd, "export")) {
        json_node *stl = json_get(root, "stl"), *png = json_get(root, "png");
        if (stl && !api_control_in_temp(str_of(stl))) return outside;
        if (png && strcmp(str_of(png), "-") != 0 && !api_control_in_temp(str_of(png))) return outside;
    }
    return nullptr;
}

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
    std::string tmp = p + ".tmp";
    plat_remove(tmp.c_str());   // a stale one, or a link planted there
    FILE *f = plat_fopen_private(tmp.c_str(), "w");
    bool ok = f && fwrite(b.text, 1, b.len, f) == b.len;
    if (f) ok = fclose(f) == 0 && ok;
    jb_free(&b);
    if (ok) ok = plat_rename(tmp.c_str(), path);
    if (!ok) plat_remove(tmp.c_str());
    return ok;
}

bool api_control_settings_ok(const char *text)
{
    if (!text) return false;
    size_t len = strlen(text);
    if (len < 1 || len > 399) return false;
    std::string t = text;
    for (size_t at = 0; at < t.size();) {
        size_t semi = t.find(';', at);
        if (semi == std::string::npos) semi = t.size();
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
