// The read-mostly tools on what the system keeps besides machines: the audit log, the manual
// installed beside the program, the problem reports sent from this computer with their replies as
// the window last fetched them, and a drafted report opened in the user's window, which only the
// user may send.
#include "ai/ai_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_tools.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "manual/studio_help.h"

namespace {

// Defaults and caps for the tools' arguments. The log returns 30 records unless asked, and at most
// 200. A draft holds at most 4000 bytes. A manual search returns 8 hits unless asked, and at most
// 30. A query holds at most 200 bytes, and a snippet stays under 400 bytes.
constexpr int INFO_LOG_LIMIT = 30, INFO_LOG_MAX = 200;
constexpr size_t INFO_DRAFT_MAX = 4000;
constexpr int INFO_MANUAL_HITS = 8, INFO_MANUAL_MAX = 30;
constexpr size_t INFO_QUERY_MAX = 200, INFO_SNIPPET_MAX = 400;

// The maker's web site, named after the installed manual's place when there is no manual; the
// sentence leaves it out while it is empty.
const char *const INFO_MAKER_SITE = "";

// A legend sent with every log_query answer under "fields", so the model can read the record keys
// without another call.
const char *const INFO_FIELDS =
    "ts local time; lvl the detail level it is kept from (1 essential .. 4 debug); sev; cat "
    "machine|operator|program|setup|ai|system; act what; who {kind user|ai|system, name}; via; mc the machine; vt "
    "its virtual time; msg one line in English; msg_loc the same line in the language the window was using, where "
    "that reads otherwise, with lang its tag (e.g. zh-CN); data; ok; ms; corr ties the records of one AI call";

// A filter argument: null when absent or empty.
const char *info_filter(const ai_call *c, const char *key)
{
    const char *v = arg_str(c->args, key, nullptr);
    // An empty argument is passed on the same as a missing one, so "" never reaches audit_query as
    // a filter.
    return v && *v ? v : nullptr;
}

// A file of the state folder parsed; null when missing or unreadable.
json_node *info_state_file(const char *state, const char *name)
{
    std::string path = std::string(state) + "/" + name;
    // Checking for the file first means a missing file gives null without calling json_load.
    return plat_file_exists(path.c_str()) ? json_load(path.c_str(), nullptr, 0) : nullptr;
}

// Writes ,"key": followed by the ticket's string under that same key, or "" when it has none. The
// leading comma means it may only follow a member already written.
void info_put_text(jb_buf *b, const char *key, const json_node *ticket)
{
    jb_putf(b, ",\"%s\":", key);
    jb_str(b, jstr(ticket, key, ""));
}

// The manual language asked for, when the manifest has it (exactly, or by its first two letters);
// null for any other text, so that no client text becomes part of a folder name.
const char *info_manual_language(const char *asked)
{
    // The returned value is the manifest's tag for the asked text, never the asked text itself.
    // For example, "de" matches a listed "de-DE" by its first two letters, and the result is
    // whatever shp_language_for gives for "de".
    const char *tag = shp_language_for(asked);
    for (int i = 0; i < shp_languages(); i++) {
        const char *have = shp_language(i);
        if (!strcmp(have, asked) || (strlen(asked) == 2 && !strncmp(have, asked, 2))) return tag;
    }
    return nullptr;
}

// A snippet with the window's highlight bytes as "**", stopped before the limit on a character
// boundary.
void info_put_snippet(jb_buf *b, const char *snippet)
{
    std::string text;
    for (const char *p = snippet; *p;) {
        unsigned char lead = (unsigned char)*p;
        // The byte length comes from the lead byte. Highlight bytes 1 and 2 count as one byte.
        // ASCII and stray continuation bytes (below 0xC0) count as 1, 0xC0-0xDF as 2, 0xE0-0xEF as
        // 3, and the rest as 4.
        size_t len = lead == 1 || lead == 2 ? 1 : lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // strnlen shortens a sequence cut off by the NUL, so p never steps past the end of the
        // string.
        size_t have = strnlen(p, len);
        size_t adds = lead == 1 || lead == 2 ? 2 : have;
        // Uses >= so the text stays below 400 bytes. With 398 bytes already kept, a 2-byte
        // character makes 400 and stops the loop, and no partial character is ever kept.
        if (text.size() + adds >= INFO_SNIPPET_MAX) break;
        if (lead == 1 || lead == 2) text += "**";
        else text.append(p, have);
        p += have;
    }
    jb_str(b, text.c_str());
}

// Runs with pool.manual_lock held, so every path must return here and not elsewhere. max is
// already clamped to 1..30, which keeps the calloc size above zero.
int info_manual_search(ai_call *c, const char *q, int max)
{
    if (!shp_dir()) {
        if (*INFO_MAKER_SITE)
            return fail(c, "No manual beside this program (Ferrowvale Studio's installed manual: Help > Documentation in the "
                           "window; online at %s)",
                        INFO_MAKER_SITE);
        return fail(c, "No manual beside this program (Ferrowvale Studio's installed manual: Help > Documentation in the "
                       "window)");
    }
    const char *asked = arg_str(c->args, "lang", nullptr);
    // Without a lang argument, the window's own language tag is tried.
    if (!asked || !*asked) asked = i18n_tag();
    const char *lang = info_manual_language(asked);
    // Falls back when the asked language is not in the manifest or fails to load. English is then
    // the last try, and only if it also fails does the tool fail.
    bool fallback = !lang || !shp_load(lang);
    if (fallback && !shp_load("en")) return fail(c, "The manual beside this program could not be read");
    // The language actually loaded is reported, so the answer shows when English stood in.
    const char *loaded = shp_lang()->lang;
    shp_hit_t *hits = (shp_hit_t *)calloc((size_t)max, sizeof(shp_hit_t));
    if (!hits) return fail(c, "out of memory searching the manual");
    int places = 0, pages = 0;
    // n is at most max. places and pages are counted over the whole manual, which is why the
    // message speaks of the first n of them.
    int n = shp_search(q, hits, max, &places, &pages);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"lang\":");
    jb_str(b, loaded);
    jb_putf(b, ",\"places\":%d,\"pages\":%d,\"hits\":[", places, pages);
    for (int i = 0; i < n; i++) {
        const shp_hit_t *h = &hits[i];
        jb_puts(b, i ? ",{\"chapter\":" : "{\"chapter\":");
        jb_str(b, h->title);
        jb_puts(b, ",\"where\":");
        jb_str(b, h->crumb);
        std::string page = h->page;
        // A section anchor is joined with '#', so the page opens at that section.
        if (h->anchor[0]) page += std::string("#") + h->anchor;
        jb_puts(b, ",\"page\":");
        jb_str(b, page.c_str());
        jb_puts(b, ",\"snippet\":");
        info_put_snippet(b, h->snippet);
        jb_putf(b, ",\"places\":%d}", h->places);
    }
    jb_puts(b, "]}");
    // Released only after every hit's strings have been written into the output.
    free(hits);
    if (!n) say(c, "No section of the manual (%s) has all of \"%s\" - fewer or other words.", loaded, q);
    else
        say(c,
            "%d page(s) of the manual (%s%s%s) have \"%s\" - %d place(s) in all; the first %d here (page: what Help > "
            "Documentation opens; show the user the words in their language as the manual has them).",
            pages, loaded, fallback ? ", " : "", fallback ? "English: the manual has not that language" : "", q, places, n);
    return 1;
}

}   // namespace

int tool_manual_search(ai_call *c)
{
    const char *q = arg_str(c->args, "q", "");
    if (!*q || strlen(q) > INFO_QUERY_MAX)
        return fail(c, "manual_search wants q: the words to find (all of them, any case; at most 200 bytes)");
    double asked = arg_num(c->args, "max", INFO_MANUAL_HITS);
    // Clamps and truncates. For example, 50 becomes 30, 0 becomes 1 and 7.9 becomes 7.
    int max = asked < 1 ? 1 : asked > INFO_MANUAL_MAX ? INFO_MANUAL_MAX : (int)asked;
    // The manual keeps one loaded language for the whole process: one search at a time.
    if (!pool.manual_lock) return fail(c, "the manual cannot be searched in this process");
    plat_mutex_lock(pool.manual_lock);
    // The result is kept and returned after the unlock, so the lock is held only for the search
    // itself.
    int ok = info_manual_search(c, q, max);
    plat_mutex_unlock(pool.manual_lock);
    return ok;
}

int tool_log_query(ai_call *c)
{
    const char *severity = arg_str(c->args, "severity", "");
    // "error" maps to 2, "warn" to 1, and any other text or none to 0.
    int level = !strcmp(severity, "error") ? 2 : !strcmp(severity, "warn") ? 1 : 0;
    double asked = arg_num(c->args, "limit", INFO_LOG_LIMIT);
    int limit = asked < 1 ? 1 : asked > INFO_LOG_MAX ? INFO_LOG_MAX : (int)asked;
    int offset = (int)arg_num(c->args, "offset", 0);
    const char *folder = audit_dir();
    if (!folder) return fail(c, "there is no audit log on this computer (no folder for it)");
    // Starts empty with a null text, so a query that writes nothing gives "[]" below.
    jb_buf records = {};
    int matching = 0;
    audit_query(info_filter(c, "since"), info_filter(c, "until"), info_filter(c, "category"), info_filter(c, "action"),
                info_filter(c, "who"), info_filter(c, "machine"), info_filter(c, "text"), level, offset, limit, &records,
                &matching);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"records\":");
    jb_puts(b, records.text ? records.text : "[]");
    jb_free(&records);
    jb_putf(b, ",\"matching\":%d,\"offset\":%d", matching, offset);
    // next_offset appears only while records remain. With 75 matching and limit 30, offset 0 gives
    // 30, while offset 60 gives none, since 90 is not below 75.
    if (offset + limit < matching) jb_putf(b, ",\"next_offset\":%d", offset + limit);
    jb_puts(b, ",\"folder\":");
    jb_str(b, folder);
    jb_puts(b, ",\"fields\":");
    jb_str(b, INFO_FIELDS);
    jb_puts(b, "}");
    // With 75 matching, offset 60 and limit 30, left is 15, so 15 are returned. An offset past the
    // end makes left negative, which is shown as 0.
    int left = matching - offset, returned = left < limit ? left : limit;
    say(c, "%d record(s) of the audit log match; %d from the newest (offset %d).", matching, returned < 0 ? 0 : returned,
        offset);
    return 1;
}

int tool_report_list(ai_call *c)
{
    const char *state = plat_state_dir();
    if (!state) return fail(c, "no state folder on this computer");
    const char *only = arg_str(c->args, "id", nullptr);
    json_node *support = info_state_file(state, "support.json");
    json_node *threads = info_state_file(state, "support-threads.json");
    // Either file may be missing, and the reports list is then simply empty.
    json_node *tickets = json_get(support, "tickets");
    json_node *conversations = json_get(threads, "threads");
    jb_buf *b = &c->out;
    jb_puts(b, "{\"reports\":[");
    int count = 0, open = 0, unread = 0;
    // The condition is re-checked each turn, so a missing or non-array "tickets" ends the loop at
    // once.
    for (size_t i = 0; tickets && tickets->kind == JSON_ARRAY && i < tickets->count; i++) {
        json_node *t = tickets->items[i];
        const char *id = jstr(t, "id", "");
        // Tickets without an id are skipped. With an id argument, only that ticket is kept.
        if (!*id || (only && strcmp(id, only) != 0)) continue;
        int replies = (int)jnum(t, "unread", 0);
        jb_puts(b, count++ ? ",{\"id\":" : "{\"id\":");
        jb_str(b, id);
        for (const char *key : {"title", "kind", "status", "updated_at"}) info_put_text(b, key, t);
        jb_putf(b, ",\"unread\":%d", replies);
        // The conversation is found by the ticket's id in the threads object and is left out when
        // there is none.
        json_node *messages = conversations && conversations->kind == JSON_OBJECT ? json_get(conversations, id) : nullptr;
        if (messages) {
            jb_puts(b, ",\"messages\":");
            jb_json(b, messages);
        }
        jb_puts(b, "}");
        // Any status other than "solved", including a missing one, counts as not solved.
        open += strcmp(jstr(t, "status", ""), "solved") != 0;
        unread += replies;
    }
    jb_putf(b, "],\"count\":%d}", count);
    json_free(support);
    json_free(threads);
    // An asked id that matched nothing drops what was already written to the output, so only the
    // failure goes back.
    if (only && !count) {
        jb_free(b);
        return fail(c, "No report %s was sent from Studio on this computer (report_list without id lists them)", only);
    }
    if (!count) say(c, "No report has been sent from Studio on this computer (report_draft opens one for the user).");
    else
        say(c,
            "%d report%s sent from Studio here: %d not solved, %d repl%s not read yet (the user reads them in Help > My "
            "reports); the conversations as that window last fetched them.",
            count, count == 1 ? "" : "s", open, unread, unread == 1 ? "y" : "ies");
    return 1;
}

int tool_report_draft(ai_call *c)
{
    const char *text = arg_str(c->args, "text", "");
    const char *kind = arg_str(c->args, "kind", "problem");
    if (!*text) return fail(c, "report_draft wants text: what happened, as the user would tell it");
    // strlen counts bytes, not characters, so 4000 bytes of multibyte text hold fewer letters.
    if (strlen(text) > INFO_DRAFT_MAX) return fail(c, "text: at most 4000 bytes (UTF-8) - the user adds the rest in the window");
    if (strcmp(kind, "problem") != 0 && strcmp(kind, "howto") != 0 && strcmp(kind, "idea") != 0)
        return fail(c, "kind: problem, howto or idea");
    // The sentence is what use_window is given for the case of no usable window. The tool then
    // returns 0 without further output.
    if (!use_window(c, "No Studio window to show the report in: the user reports it in Studio (Help > Report a "
                       "problem…) - only the user sends a report"))
        return 0;
    jb_buf rq_b = {};
    jb_puts(&rq_b, "{\"cmd\":\"report_draft\",\"kind\":");
    jb_str(&rq_b, kind);
    jb_puts(&rq_b, ",\"text\":");
    jb_str(&rq_b, text);
    jb_puts(&rq_b, "}");
    // A null answer means the window refused, with the reason left in c->twin_error.
    json_node *a = rqj(c, &rq_b, 10);
    if (!a) return fail(c, "The window did not take the draft: %s", c->twin_error);
    // Only the answer's arrival matters, so it is freed unread.
    json_free(a);
    jb_puts(&c->out, "{\"shown\":true}");
    say(c, "The report is open in the user's Studio window (Help > Report a problem…, marked as drafted by you): the "
           "user reads it, may change it and decides whether it goes - you cannot send it, nor attach the diagnostics "
           "package or a picture. Its ticket and replies: report_list.");
    return 1;
}
