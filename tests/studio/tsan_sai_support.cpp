// What the AI switch's ThreadSanitizer program takes from the layers it does not build: settings
// in memory, the English texts, a bridge that keeps the control words, and a twin host that answers
// in this process after a delay the test sets.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bridge.h"
#include "foundation/json.h"
#include "tsan_sai_support.h"

// The played host reads this on every `ai_host_admin` call, so a test can change the delay while
// another thread is inside the host.
std::atomic<int> tsan_host_delay_ms{0};
std::atomic<int> tsan_host_calls{0};
std::string tsan_dir;
// Guards `words`: `bridge_command` appends under it and `tsan_words` copies under it, so the two
// can run on different threads.
static std::mutex words_lock;
static std::vector<std::string> words;

std::vector<std::string> tsan_words(void)
{
    std::lock_guard<std::mutex> l(words_lock);
    // Returns a copy, so the caller can read it after the lock is released while more words keep
    // arriving.
    return words;
}

// ---- settings ----
static std::map<std::string, std::string> settings;
// A missing key gives `def`; a stored text is read with `atof`, so text that is not a number reads
// as 0. The map has no lock of its own.
double prefs_num(const char *key, double def)
{
    auto it = settings.find(key);
    return it == settings.end() ? def : atof(it->second.c_str());
}
// Any non-zero number is true, so a stored "0" is false and "1" or "2.5" is true.
bool prefs_bool(const char *key, bool def) { return prefs_num(key, def) != 0; }
const char *prefs_str(const char *key, const char *def, char *buf, size_t cap)
{
    auto it = settings.find(key);
    // Copies the stored or default text into `buf`, cut to `cap` - 1 bytes, and always returns
    // `buf`.
    snprintf(buf, cap, "%s", it == settings.end() ? def : it->second.c_str());
    return buf;
}
// `to_string` writes six decimals, e.g. 2.5 becomes "2.500000", which `prefs_num` reads back as
// 2.5.
void prefs_set_num(const char *key, double value) { settings[key] = std::to_string(value); }
void prefs_set_bool(const char *key, bool value) { settings[key] = value ? "1" : "0"; }
void prefs_set_str(const char *key, const char *text) { settings[key] = text; }
bool prefs_save(const char *) { return true; }

// ---- texts ----
const char *i18n_gettext(const char *, const char *english) { return english; }
const char *i18n_ngettext(const char *, const char *one, const char *more, uint64_t n) { return n == 1 ? one : more; }
const char *i18n_tag(void) { return "en"; }
// Only "en" is found, at index 0; null or any other tag gives -1.
int i18n_find(const char *tag) { return tag && !strcmp(tag, "en") ? 0 : -1; }
int32_t i18n_serial(void) { return 1; }
int tr_vsnprintf(char *buf, size_t cap, const char *fmt, va_list ap) { return vsnprintf(buf, cap, fmt, ap); }
int tr_snprintf(char *buf, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}
const char *sm_app_title(void) { return "Ferrowvale Studio"; }

// ---- the twin and the host ----
void bridge_command(const bridge_cmd_t *c)
{
    std::lock_guard<std::mutex> l(words_lock);
    words.push_back(c->name);
}
bool api_random_token(char *buf, size_t size)
{
    static std::atomic<unsigned> n{0};
    // The atomic pre-increment gives each caller its own number even across threads; it is written
    // as 32 zero-padded hex digits.
    snprintf(buf, size, "%032x", ++n);
    return true;
}
json_node *ai_host_admin(const char *line, bool, const char *const *, char *msg, size_t size, double)
{
    tsan_host_calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(tsan_host_delay_ms.load()));
    // The reply is chosen by a plain substring test on the request: a "status" key gets a pool
    // with one unfinished run, `"on":true` gets a non-zero port, and anything else gets port 0.
    const char *reply = strstr(line, "\"status\"") ? "{\"pool\":{\"runs\":[{\"machine\":\"bg1\",\"done\":false,\"program\":\"a.nc\",\"lines_answered\":1,\"lines\":2}]}}"
                        : strstr(line, "\"on\":true") ? "{\"ok\":true,\"http_port\":40123}"
                                                       : "{\"ok\":true,\"http_port\":0}";
    return json_parse(reply, msg, size);
}
const char *ai_host_file(void)
{
    static std::string path;
    // The static string is rebuilt on each call, so the returned pointer holds only until the next
    // call; the test sets `tsan_dir` first.
    path = tsan_dir + "/host.json";
    return path.c_str();
}
const char *ai_twin_window_file(void) { return nullptr; }
const char *ai_window_presence_file(const char *control_file)
{
    static std::string path;
    std::string c = control_file ? control_file : "";
    // Keeps everything before the last '/', e.g. "/tmp/a/control.json" gives
    // "/tmp/a/ai-window.json"; with no '/', `rfind` gives npos and the whole name is kept, and a
    // null file gives "/ai-window.json".
    path = c.substr(0, c.rfind('/')) + "/ai-window.json";
    return path.c_str();
}
