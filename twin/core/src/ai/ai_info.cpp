// The read-mostly tools on what the system keeps besides machines: the audit log, the problem
// reports sent from this computer with their replies as the window last fetched them, and a
// drafted report opened in the user's window, which only the user may send.
#include "ai/ai_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_tools.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

constexpr int INFO_LOG_LIMIT = 30, INFO_LOG_MAX = 200;
constexpr size_t INFO_DRAFT_MAX = 4000;

const char *const INFO_FIELDS =
    "ts local time; lvl the detail level it is kept from (1 essential .. 4 debug); sev; cat "
    "machine|operator|program|setup|ai|system; act what; who {kind user|ai|system, name}; via; mc the machine; vt "
    "its virtual time; msg one line in English; msg_loc the same line in the language the window was using, where "
    "that reads otherwise, with lang its tag (e.g. zh-CN); data; ok; ms; corr ties the records of one AI call";

// A filter argument: null when absent or empty.
const char *info_filter(const ai_call *c, const char *key)
{
    const char *v = arg_str(c->args, key, nullptr);
    return v && *v ? v : nullptr;
}

// A file of the state folder parsed; null when missing or unreadable.
json_node *info_state_file(const char *state, const char *name)
{
    std::string path = std::string(state) + "/" + name;
    return plat_file_exists(path.c_str()) ? json_load(path.c_str(), nullptr, 0) : nullptr;
}

void info_put_text(jb_buf *b, const char *key, const json_node *ticket)
{
    jb_putf(b, ",\"%s\":", key);
    jb_str(b, jstr(ticket, key, ""));
}

}   // namespace

int tool_log_query(ai_call *c)
{
    const char *severity = arg_str(c->args, "severity", "");
    int level = !strcmp(severity, "error") ? 2 : !strcmp(severity, "warn") ? 1 : 0;
    double asked = arg_num(c->args, "limit", INFO_LOG_LIMIT);
    int limit = asked < 1 ? 1 : asked > INFO_LOG_MAX ? INFO_LOG_MAX : (int)asked;
    int offset = (int)arg_num(c->args, "offset", 0);
    const char *folder = audit_dir();
    if (!folder) return fail(c, "there is no audit log on this computer (no folder for it)");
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
    if (offset + limit < matching) jb_putf(b, ",\"next_offset\":%d", offset + limit);
    jb_puts(b, ",\"folder\":");
    jb_str(b, folder);
    jb_puts(b, ",\"fields\":");
    jb_str(b, INFO_FIELDS);
    jb_puts(b, "}");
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
    json_node *tickets = json_get(support, "tickets");
    json_node *conversations = json_get(threads, "threads");
    jb_buf *b = &c->out;
    jb_puts(b, "{\"reports\":[");
    int count = 0, open = 0, unread = 0;
    for (size_t i = 0; tickets && tickets->kind == JSON_ARRAY && i < tickets->count; i++) {
        json_node *t = tickets->items[i];
        const char *id = jstr(t, "id", "");
        if (!*id || (only && strcmp(id, only) != 0)) continue;
        int replies = (int)jnum(t, "unread", 0);
        jb_puts(b, count++ ? ",{\"id\":" : "{\"id\":");
        jb_str(b, id);
        for (const char *key : {"title", "kind", "status", "updated_at"}) info_put_text(b, key, t);
        jb_putf(b, ",\"unread\":%d", replies);
        json_node *messages = conversations && conversations->kind == JSON_OBJECT ? json_get(conversations, id) : nullptr;
        if (messages) {
            jb_puts(b, ",\"messages\":");
            jb_json(b, messages);
        }
        jb_puts(b, "}");
        open += strcmp(jstr(t, "status", ""), "solved") != 0;
        unread += replies;
    }
    jb_putf(b, "],\"count\":%d}", count);
    json_free(support);
    json_free(threads);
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
    if (strlen(text) > INFO_DRAFT_MAX) return fail(c, "text: at most 4000 bytes (UTF-8) - the user adds the rest in the window");
    if (strcmp(kind, "problem") != 0 && strcmp(kind, "howto") != 0 && strcmp(kind, "idea") != 0)
        return fail(c, "kind: problem, howto or idea");
    if (!use_window(c, "No Studio window to show the report in: the user reports it in Studio (Help > Report a "
                       "problem…) - only the user sends a report"))
        return 0;
    jb_buf rq_b = {};
    jb_puts(&rq_b, "{\"cmd\":\"report_draft\",\"kind\":");
    jb_str(&rq_b, kind);
    jb_puts(&rq_b, ",\"text\":");
    jb_str(&rq_b, text);
    jb_puts(&rq_b, "}");
    json_node *a = rqj(c, &rq_b, 10);
    if (!a) return fail(c, "The window did not take the draft: %s", c->twin_error);
    json_free(a);
    jb_puts(&c->out, "{\"shown\":true}");
    say(c, "The report is open in the user's Studio window (Help > Report a problem…, marked as drafted by you): the "
           "user reads it, may change it and decides whether it goes - you cannot send it, nor attach the diagnostics "
           "package or a picture. Its ticket and replies: report_list.");
    return 1;
}
