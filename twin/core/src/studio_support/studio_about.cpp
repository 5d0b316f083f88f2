// About box and notices model: every text of the About box and the notices window, the single
// version, build, system and controller lines that reports reuse, and the notices of the outside
// libraries read once from the embedded parts.json. Texts live in static buffers.
#include "studio_support/studio_about.h"

#include "board/ctl.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/i18n_po.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "session/machines.h"
#include "studio/studio.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

// The maker's own facts, in one place.
static const struct {
    // Used by sab_about's contact line, sab_rights and sab_site; none of these three facts is
    // translated.
    const char *domain, *contact, *rights;
} sab_maker = {"ferrowvale.com", "support@ferrowvale.com", "© 2026 Ferrowvale. All rights reserved."};

// Shared by sab_build and sab_about's version line, so both always show the same date and commit.
static const char sab_date[] = "2026-10-16";
static const char sab_commit[] = "f9762e28";

// At most this many parts are read from parts.json; sab_read_notices drops any later entries.
enum { SAB_MAX_NOTICES = 32 };
// Filled once by sab_read_notices. read stops a second pass even when the first one failed. Each
// list entry owns its malloc'd text, and all caches the joined text of sab_notices_all. Nothing
// here is freed.
static struct {
    bool read;
    int count;
    sab_notice_t list[SAB_MAX_NOTICES];
    char *all;
} sab_g_notices;

// Appends formatted text at the buffer's current end and cuts it to fit; buf must already hold a
// terminated string. A full buffer (n + 1 >= size) is left as it is, so repeated calls on one
// buffer stay inside it. Example: with size 8 holding "abcdef", vsnprintf gets 2 bytes, which is
// one more character and the terminator.
void cat(char *buf, size_t size, const char *fmt, ...)
{
    size_t n = strnlen(buf, size);
    if (n + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + n, size - n, fmt, ap);
    va_end(ap);
}

const char *sab_version(void) { return "1.2.1"; }

// Rewrites the date and commit into one static buffer on each call, so every caller gets the same
// pointer.
const char *sab_build(void)
{
    static char buf[64];
    snprintf(buf, sizeof buf, "%s%s%s", sab_date, " ", sab_commit);
    return buf;
}

// Computed once: the first call fills buf and later calls return it unchanged. It takes the value
// of the last PRETTY_NAME line in os-release, skips a leading quote, and cuts the value at the
// next quote or newline and at 120 characters. That limit leaves room for the machine type from
// uname, so a name N becomes "N · x86_64" on such a machine. Without the file or the key, the name
// falls back to "Linux".
const char *sab_os(void)
{
    static char buf[200];
    if (buf[0]) return buf;
    if (FILE *f = fopen("/etc/os-release", "r")) {
        char line[300];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
            const char *v = line + 12;
            if (*v == '"') v++;
            size_t len = strcspn(v, "\"\n");
            snprintf(buf, sizeof buf, "%.*s", (int)(len < 120 ? len : 120), v);
        }
        fclose(f);
    }
    if (!buf[0]) snprintf(buf, sizeof buf, "Linux");
    struct utsname u;
    if (uname(&u) == 0) cat(buf, sizeof buf, " · %s", u.machine);
    return buf;
}

// Rebuilt on every call, so a switch between the kernel and the serial protocol shows at once, in
// the current language.
const char *sab_controller(void)
{
    static char buf[200];
    if (sm_kernel()) {
        // TRANSLATORS: %s is the kernel's version, such as 1.0.0.
        tr_snprintf(buf, sizeof buf, i18n_gettext("about", "Ferrowvale's own kernel %s (Grbl 1.1 serial protocol)"),
                    kn_twin_version());
    } else {
        snprintf(buf, sizeof buf, "%s", i18n_gettext("about", "Grbl 1.1 serial protocol (an internal build)"));
    }
    return buf;
}

// The two known systems get translated names; any other value of q_system is shown as it stands.
static const char *sab_units_name(void)
{
    const char *sys = q_system();
    if (strcmp(sys, "metric") == 0) return i18n_gettext("about", "Metric (mm)");
    if (strcmp(sys, "imperial") == 0) return i18n_gettext("about", "Inch");
    return sys;
}

// Refills one static record on every call, so every caller shares the pointer and a later call
// overwrites what an earlier caller still holds. The machine is the current machine's name, else
// the top bar's machine, else empty. A missing display or language shows as empty text.
const sab_about_t *sab_about(const char *display)
{
    static sab_about_t a;
    memset(&a, 0, sizeof a);
    const char *product = i18n_gettext(nullptr, "Ferrowvale Studio");
    // TRANSLATORS: %s is the product's name.
    tr_snprintf(a.title, sizeof a.title, i18n_gettext("about", "About %s"), product);
    snprintf(a.product, sizeof a.product, "%s", product);
    // TRANSLATORS: the version, the build date and the commit id.
    tr_snprintf(a.version_line, sizeof a.version_line, i18n_gettext("about", "Version %s · built %s · commit %s"),
                sab_version(), sab_date, sab_commit);
    snprintf(a.controller, sizeof a.controller, "%s", sab_controller());
    const mach_t *m = mach_current();
    // The top bar is asked only when no machine is current.
    const sm_top_bar_t *bar = m ? nullptr : sm_top_bar();
    snprintf(a.machine, sizeof a.machine, "%s", m ? m->name : bar ? bar->machine : "");
    snprintf(a.system, sizeof a.system, "%s", sab_os());
    snprintf(a.display, sizeof a.display, "%s", display ? display : "");
    const i18n_catalog *lang = i18n_current();
    snprintf(a.language_units, sizeof a.language_units, "%s · %s", lang ? lang->name : "", sab_units_name());
    snprintf(a.contact, sizeof a.contact, "%s · %s", sab_maker.domain, sab_maker.contact);
    return &a;
}

// Builds the plain version block used by the clipboard and by crash reports. It is in fixed
// English, unlike sab_about, so the block reads the same in every language. The static buffer is
// reset on each call, cat cuts anything past 1200 bytes, and the display line appears only when
// the caller gives a non-empty one.
const char *sab_copy(const char *display)
{
    static char buf[1200];
    buf[0] = 0;
    cat(buf, sizeof buf, "%s %s (build %s)\n", "Ferrowvale Studio", sab_version(), sab_build());
    if (sm_kernel()) cat(buf, sizeof buf, "Controller: Ferrowvale kernel %s\n", kn_twin_version());
    else cat(buf, sizeof buf, "Controller: Grbl 1.1 serial protocol (internal build)\n");
    cat(buf, sizeof buf, "System: %s\n", sab_os());
    if (display && *display) cat(buf, sizeof buf, "Display: %s\n", display);
    cat(buf, sizeof buf, "Language: %s, %s\n", i18n_tag(), q_system());
    return buf;
}

const char *sab_rights(void) { return sab_maker.rights; }

const char *sab_site(void)
{
    static char site[120];
    // Filled on first use and reused after that.
    if (!site[0]) snprintf(site, sizeof site, "https://%s", sab_maker.domain);
    return site;
}

// Each number picks one fixed text of the About and notices windows in the current language. Text
// 12 holds a %s for the product's name, and an unknown number gives an empty string.
const char *sab_text(int kind)
{
    switch (kind) {
    case 1: return i18n_gettext("about", "Controller");
    case 2: return i18n_gettext("about", "Machine");
    case 3: return i18n_gettext("about", "System");
    case 4: return i18n_gettext("about", "Display");
    case 5: return i18n_gettext("about", "Language and units");
    case 6: return i18n_gettext("about", "User manual");
    case 7: return i18n_gettext("about", "Third-party notices…");
    case 8: return i18n_gettext("about", "Copy version information");
    case 9: return i18n_gettext("about", "The version information is on the clipboard.");
    case 10: return i18n_gettext("about", "Close");
    case 11: return i18n_gettext("about", "Third-party notices");
    // TRANSLATORS: %s is the product's name.
    case 12: return i18n_gettext("about", "The third-party software in %s");
    case 13: return i18n_gettext("about", "Each part's name, version, licence and full text - the same as THIRD-PARTY-NOTICES.txt in the program's folder.");
    case 14: return i18n_gettext("about", "Save as a file…");
    case 15: return i18n_gettext("about", "Save the third-party notices");
    case 16: return i18n_gettext("about", "Text files (*.txt)|*.txt");
    case 17: return i18n_gettext("about", "This build carries no third-party notices.");
    default: return "";
    }
}

// Only a plain name may be looked up: nothing that climbs out of the notices folder.
static bool sab_plain_name(const char *name)
{
    return name && *name && !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

// Returns a malloc'd, NUL-terminated copy that the caller frees, or null. An embedded file under
// @notices/ is used first. Otherwise the executable path is cut at its later slash or backslash
// and the file is read from ../vendor/notices below that folder. Example: /opt/app/bin/studio
// gives /opt/app/bin/../vendor/notices/name.
char *notice_file(const char *name)
{
    if (!sab_plain_name(name)) return nullptr;
    char key[200];
    snprintf(key, sizeof key, "@notices/%s", name);
    if (const builtin_file *f = builtin_find(key)) {
        size_t n = (size_t)(f->end - f->begin);
        char *copy = (char *)malloc(n + 1);
        if (!copy) return nullptr;
        memcpy(copy, f->begin, n);
        copy[n] = 0;
        return copy;
    }
    const char *exe = plat_exe_path();
    if (!exe) return nullptr;
    const char *a = strrchr(exe, '/'), *b = strrchr(exe, '\\');
    const char *cut = a > b ? a : b;
    char path[1400];
    if (cut) snprintf(path, sizeof path, "%.*s/../vendor/notices/%s", (int)(cut - exe), exe, name);
    else snprintf(path, sizeof path, "./../vendor/notices/%s", name);
    char *body = nullptr;
    size_t len = 0;
    if (!plat_read_regular(path, false, &body, &len)) return nullptr;
    return body;
}

// Runs at most once: the flag is set before reading, so a missing or unparsable parts.json leaves
// the list empty for good. A part whose "text" file cannot be found is skipped without taking a
// slot, which keeps the indexes dense. Each field is cut to its array size.
static void sab_read_notices(void)
{
    if (sab_g_notices.read) return;
    sab_g_notices.read = true;
    char *text = notice_file("parts.json");
    if (!text) return;
    char err[120];
    json_node *root = json_parse(text, err, sizeof err);
    json_node *parts = json_get(root, "parts");
    for (size_t i = 0; parts && parts->kind == JSON_ARRAY && i < parts->count; i++) {
        if (sab_g_notices.count >= SAB_MAX_NOTICES) break;
        json_node *e = parts->items[i];
        char *body = notice_file(json_str(json_get(e, "text"), ""));
        if (!body) continue;
        sab_notice_t *n = &sab_g_notices.list[sab_g_notices.count++];
        snprintf(n->id, sizeof n->id, "%s", json_str(json_get(e, "id"), ""));
        snprintf(n->name, sizeof n->name, "%s", json_str(json_get(e, "name"), ""));
        snprintf(n->version, sizeof n->version, "%s", json_str(json_get(e, "version"), ""));
        snprintf(n->what, sizeof n->what, "%s", json_str(json_get(e, "what"), ""));
        snprintf(n->url, sizeof n->url, "%s", json_str(json_get(e, "url"), ""));
        snprintf(n->licence, sizeof n->licence, "%s", json_str(json_get(e, "licence"), ""));
        n->text = body;
    }
    json_free(root);
    free(text);
}

int sab_notices(void)
{
    sab_read_notices();
    return sab_g_notices.count;
}

// An index out of range gives null.
const sab_notice_t *sab_notice(int i)
{
    sab_read_notices();
    return i >= 0 && i < sab_g_notices.count ? &sab_g_notices.list[i] : nullptr;
}

// Built once and then cached. The size is a 4096-byte margin plus each text's length plus 600 for
// its list line and heading; two texts of 1000 and 500 bytes give 6796, and cat cuts anything
// beyond. Every part gets one numbered summary line, followed by each full text under the same
// number. A failed allocation returns an empty string, and the next call tries again.
const char *sab_notices_all(void)
{
    if (sab_g_notices.all) return sab_g_notices.all;
    sab_read_notices();
    size_t size = 4096;
    for (int i = 0; i < sab_g_notices.count; i++) size += strlen(sab_g_notices.list[i].text) + 600;
    char *buf = (char *)malloc(size);
    if (!buf) return "";
    buf[0] = 0;
    cat(buf, size, "%s %s: third-party parts\n\n", "Ferrowvale Studio", sab_version());
    for (int i = 0; i < sab_g_notices.count; i++) {
        const sab_notice_t *n = &sab_g_notices.list[i];
        // The version gets a leading space only when it is present, so an unversioned part reads
        // "1. name - what (url; licence)".
        cat(buf, size, "%d. %s%s%s - %s (%s; %s)\n", i + 1, n->name, n->version[0] ? " " : "", n->version, n->what,
            n->url, n->licence);
    }
    for (int i = 0; i < sab_g_notices.count; i++)
        cat(buf, size, "\n\n%d. %s\n\n%s", i + 1, sab_g_notices.list[i].name, sab_g_notices.list[i].text);
    sab_g_notices.all = buf;
    return buf;
}
