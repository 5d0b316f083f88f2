// The AI calls list: a virtual report list over rows read back from the audit log. The stamp of
// today's audit file tells whether there is anything new to read; a read replaces all rows.
#include "pages/aicalls.h"

#include <cstring>
#include <ctime>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "widgets/fonts.h"

namespace {

// AICALLS_MAX caps the records one query returns. AICALLS_EVERY_S is the shortest time between
// audit stamp checks.
enum { AICALLS_MAX = 200 };
constexpr double AICALLS_EVERY_S = 2;

const char *aicalls_tip = i18n_mark("aicalls", "The records of one call (the same correlation id) together in the audit log (Ctrl+L)");

std::string aicalls_text(json_node *record, const char *key) { return json_str(json_get(record, key), ""); }

std::string aicalls_copy_of(const std::string &name)
{
    // Measures with a null buffer first, formats into exactly n characters plus the terminator,
    // then trims the terminator. A zero or failed length returns the name unchanged.
    const char *f = i18n_gettext("aicalls", "copy %s");
    int n = tr_snprintf(nullptr, 0, f, name.c_str());
    if (n <= 0) return name;
    std::string out((size_t)n + 1, '\0');
    tr_snprintf(&out[0], out.size(), f, name.c_str());
    out.resize((size_t)n);
    return out;
}

std::array<wxString, 5> aicalls_row(json_node *record)
{
    // A stamp of 19 or more characters shows only its characters 11 to 18; a shorter one is shown
    // whole. "window" and names starting with '~' get the localized machine names. The localized
    // result is used only when its language tag matches the current one.
    std::string ts = aicalls_text(record, "ts");
    std::string call = aicalls_text(record, "act");
    if (!call.compare(0, 4, "mcp.")) call.erase(0, 4);
    std::string machine = aicalls_text(record, "mc");
    if (machine == "window") machine = i18n_gettext("aicalls", "window machine");
    else if (machine[0] == '~') machine = aicalls_copy_of(machine);
    json_node *who = json_get(record, "who");
    std::string by = json_str(json_get(who, "name"), "");
    const char *model = json_str(json_get(who, "model"), "");
    if (model[0]) by += std::string(" · ") + model;
    std::string result = aicalls_text(record, "msg_loc");
    if (result.empty() || aicalls_text(record, "lang") != i18n_tag()) result = aicalls_text(record, "msg");
    return {U((ts.size() >= 19 ? ts.substr(11, 8) : ts).c_str()), U(call.c_str()), U(machine.c_str()), U(by.c_str()),
            U(result.c_str())};
}

}  // namespace

void aicalls_since(double utc, char *out, size_t size)
{
    if (size) out[0] = 0;
    // Leaves an empty string when there is no room or the time is out of range. The range check
    // keeps the cast to time_t finite.
    if (!size || !(utc > -1e15 && utc < 1e15)) return;
    time_t t = (time_t)utc;
    struct tm day;
    if (!localtime_r(&t, &day)) return;
    // Calendar days, not 6 × 86,400 s: a daylight-saving change in between would shift the date.
    day.tm_mday -= 6;
    // Noon keeps the date clear of daylight-saving gaps at midnight. tm_isdst -1 lets mktime
    // choose. mktime also carries a negative day back into the previous month, so the result
    // starts a seven-day span that ends today.
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    if (mktime(&day) == (time_t)-1) return;
    snprintf(out, size, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

// ---- the list --------------------------------------------------------------------------------------

AiCalls::AiCalls(wxWindow *parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_NONE)
{
    Columns();
}

void AiCalls::Columns()
{
    static const char *const head[5] = {i18n_mark("aicalls", "Time"), i18n_mark("aicalls", "Call"), i18n_mark("aicalls", "Machine"),
                                        i18n_mark("aicalls", "Who"), i18n_mark("aicalls", "Result")};
    static const int width[5] = {80, 150, 140, 190, 560};
    for (int c = 0; c < 5; c++) AppendColumn(T("aicalls", head[c]), wxLIST_FORMAT_LEFT, width[c]);
    SetToolTip(T("aicalls", aicalls_tip));
}

void AiCalls::Read()
{
    char since[16];
    aicalls_since(plat_utc(), since, sizeof since);
    std::vector<std::array<wxString, 5>> fresh;
    // With no date the rows are cleared. Otherwise the records are taken in the reverse of the
    // query's order.
    if (since[0]) {
        jb_buf answer{};
        audit_query(since, nullptr, "ai", nullptr, nullptr, nullptr, nullptr, 0, 0, AICALLS_MAX, &answer, nullptr);
        json_node *list = answer.text ? json_parse(answer.text, nullptr, 0) : nullptr;
        jb_free(&answer);
        if (list && list->kind == JSON_ARRAY) {
            fresh.reserve(list->count);
            for (size_t i = list->count; i-- > 0;) fresh.push_back(aicalls_row(json_at(list, i)));
        }
        json_free(list);
    }
    long count = (long)rows.size();
    // "At the end" allows one row of slack. For example, 50 rows with top item 30 and 19 per page
    // gives 49 >= 49. The list then scrolls to the last row only if the row count changed.
    bool at_end = count == 0 || GetTopItem() + GetCountPerPage() >= count - 1;
    bool moved = fresh.size() != rows.size();
    rows.swap(fresh);
    SetItemCount((long)rows.size());
    Refresh();
    if (at_end && moved && !rows.empty()) EnsureVisible((long)rows.size() - 1);
}

wxString AiCalls::OnGetItemText(long item, long column) const
{
    if (item < 0 || item >= (long)rows.size() || column < 0 || column > 4) return wxString();
    return rows[(size_t)item][(size_t)column];
}

// ---- the module's functions ------------------------------------------------------------------------

wxWindow *aicalls_create(wxWindow *parent, StudioFrame *) { return new AiCalls(parent); }

void aicalls_update(wxWindow *window, bool force)
{
    auto *calls = dynamic_cast<AiCalls *>(window);
    if (!calls) return;
    double now = plat_now();
    // An unforced update waits until the list is on screen and 2 s have passed since the last
    // check. It then reads only when the audit stamp has changed.
    if (!force && (!calls->IsShownOnScreen() || now - calls->checked < AICALLS_EVERY_S)) return;
    calls->checked = now;
    char stamp[1400];
    audit_stamp(stamp, sizeof stamp);
    if (!force && calls->stamp == stamp) return;
    calls->stamp = stamp;
    calls->Read();
}

void aicalls_relang(wxWindow *window)
{
    auto *calls = dynamic_cast<AiCalls *>(window);
    if (!calls) return;
    // Rebuilds the headings in the new language. The forced reread re-localizes the machine names
    // and the result texts.
    calls->ClearAll();
    calls->Columns();
    aicalls_update(calls, true);
}

int aicalls_count(wxWindow *window)
{
    auto *calls = dynamic_cast<AiCalls *>(window);
    return calls ? (int)calls->rows.size() : 0;
}
