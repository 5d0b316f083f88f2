// The AI calls list over a private audit folder: today's records go through the audit log's own
// writer; earlier days are day files of records in the writer's format, as earlier runs left them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "foundation/audit.h"
#include "foundation/audit_state.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "pages/aicalls.h"
#include "pages/pages.h"
#include "widgets/fonts.h"
#include "wx_env.h"

namespace {

// The local date `days` calendar days before today, by the calendar alone.
std::string day_before(int days)
{
    // Reads the first ten characters of the ISO stamp as YYYY-MM-DD and steps back from noon of
    // that date; for example, 2026-03-03 with days = 6 gives 2026-02-25.
    char iso[48];
    plat_time_iso(iso, sizeof iso, plat_utc());
    struct tm t = {};
    t.tm_year = atoi(iso) - 1900;
    t.tm_mon = atoi(iso + 5) - 1;
    t.tm_mday = atoi(iso + 8);
    t.tm_hour = 12;
    // timegm and gmtime_r both work in UTC, so whole 86400 s steps always land on noon of the
    // target date, with no zone or daylight saving shift to push it over midnight.
    time_t noon = timegm(&t) - (time_t)days * 86400;
    gmtime_r(&noon, &t);
    char out[16];
    strftime(out, sizeof out, "%Y-%m-%d", &t);
    return out;
}

// Builds an AI record with only the fields the list's cells are checked against: the action
// (call), machine, who with model, and msg with an optional msg_loc (result).
audit_event ai_event(const char *act, const char *machine, const char *msg, const char *msg_loc = nullptr)
{
    audit_event ev = {};
    ev.level = 1;
    ev.category = "ai";
    ev.action = act;
    ev.who_kind = "ai";
    ev.who_name = "Claude";
    ev.who_model = "opus-4";
    ev.machine = machine;
    ev.vt = -1;
    ev.msg = msg;
    ev.msg_loc = msg_loc;
    ev.ok = 1;
    ev.ms = -1;
    return ev;
}

// Each test gets a fresh temporary folder with the audit writer aimed at its logs subfolder, and a
// calls list filling a 1000×240 frame.
struct AiCallsList : testing::Test {
    std::string dir, logs;
    wxFrame *top = nullptr;
    wxPanel *holder = nullptr;
    AiCalls *list = nullptr;

    void SetUp() override
    {
        char t[] = "/tmp/kr5-aicalls-XXXXXX";
        // If mkdtemp fails, a fixed path is used so that the tests still have a folder to write
        // to.
        dir = mkdtemp(t) ? t : "/tmp/kr5-aicalls";
        logs = dir + "/logs";
        // With both variables unset, neither one can change the level the writer records at.
        unsetenv("FERROWVALE_AUDIT_LEVEL");
        unsetenv("KR5TWIN_AUDIT_LEVEL");
        // A writer left open by an earlier test is closed before the folder is changed, so today's
        // records go to this test's folder.
        audit_close();
        audit_set_dir(logs.c_str());
        audit_init("kr5sim");
        top = new wxFrame(nullptr, wxID_ANY, "calls", wxDefaultPosition, wxSize(1000, 240));
        holder = new wxPanel(top);
        wxBoxSizer *s = new wxBoxSizer(wxVERTICAL);
        list = static_cast<AiCalls *>(aicalls_create(holder, nullptr));
        s->Add(list, 1, wxEXPAND);
        holder->SetSizer(s);
        top->Show();
        // Lets the frame lay out and show, so GetCountPerPage and GetTopItem are meaningful in the
        // checks.
        settle();
    }
    void TearDown() override
    {
        // The list is destroyed before the writer closes and its folder is removed.
        top->Destroy();
        settle();
        audit_close();
        audit_set_dir(nullptr);
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    static void emit(const audit_event &ev) { audit_emit(&ev); }
    // Records of an earlier day, in that day's file as the writer would have left it.
    void past(const std::string &day, const std::vector<audit_event> &events, const char *ts = nullptr)
    {
        plat_mkdir(logs.c_str());
        // The default stamp is 10:00 on that day; a caller may pass a short stamp to test how the
        // time cell handles it.
        std::string stamp = ts ? ts : day + "T10:00:00.000+01:00";
        std::string text;
        for (const audit_event &ev : events) {
            jb_buf b{};
            audit_line_text(&b, &ev, stamp.c_str(), 1);
            text += std::string(b.text) + "\n";
            jb_free(&b);
        }
        // The file is opened for appending, so two calls for one day put both records in the same
        // file.
        FILE *f = fopen((logs + "/audit-" + day + ".jsonl").c_str(), "ab");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    void read()
    {
        // Flushing puts today's records in the file before the forced update reads it.
        audit_flush();
        aicalls_update(list, true);
    }
    std::string cell(long row, int column) { return list->GetItemText(row, column).utf8_string(); }
    // Allows one row of slack, so a last row that is only partly visible still counts as shown.
    bool last_visible() { return list->GetTopItem() + list->GetCountPerPage() >= list->GetItemCount() - 1; }
};

TEST_F(AiCallsList, TheNewest200OldestOnTop)
{
    EXPECT_EQ(aicalls_count(list), 0) << "no rows until the first update";
    for (int i = 0; i < 230; i++) {
        std::string msg = "call " + std::to_string(i);
        emit(ai_event("mcp.machine_run", "sandbox", msg.c_str()));
    }
    read();
    // Of the 230 records only the newest 200 (call 30 to call 229) remain, with the oldest in row
    // 0.
    ASSERT_EQ(aicalls_count(list), 200);
    EXPECT_EQ(list->GetItemCount(), 200);
    EXPECT_EQ(cell(0, 4), "call 30");
    EXPECT_EQ(cell(199, 4), "call 229");
    EXPECT_TRUE(last_visible()) << "a first read shows the newest";
    // A null window, or a window that is not a calls list, counts as having no rows.
    EXPECT_EQ(aicalls_count(nullptr), 0);
    EXPECT_EQ(aicalls_count(holder), 0) << "not a calls list";
}

TEST_F(AiCallsList, SixDaysBackAndNoFurther)
{
    // The day seven days back falls outside the range, and the system-category record is left out,
    // so only one row remains.
    past(day_before(7), {ai_event("machine_run", "a", "seven days ago")});
    past(day_before(6), {ai_event("machine_run", "a", "six days ago")});
    audit_event system_rec = ai_event("log.file", nullptr, "not a call");
    system_rec.category = "system";
    past(day_before(6), {system_rec});
    read();
    ASSERT_EQ(aicalls_count(list), 1) << "earlier days show without a file for today";
    EXPECT_EQ(cell(0, 4), "six days ago");
    // The time cell takes the time part of the stamp (10:00:00).
    EXPECT_EQ(cell(0, 0), "10:00:00");
}

TEST_F(AiCallsList, CellsOfARecord)
{
    struct {
        audit_event ev;
        const char *call, *machine, *who, *result;
    } cases[] = {
        {ai_event("mcp.machine_run", "~opt-3", "ran"), "machine_run", "copy ~opt-3", "Claude · opus-4", "ran"},
        {ai_event("window.jog", "window", "jogged"), "window.jog", "window machine", "Claude · opus-4", "jogged"},
        {ai_event("tools.list", nullptr, "listed", "aufgelistet"), "tools.list", "", "Claude · opus-4", "listed"},
        {ai_event("mcp.help", "sandbox-b", "helped", "in English too"), "help", "sandbox-b", "Claude", "in English too"},
    };
    // Without a model, the who cell shows only the name.
    cases[3].ev.who_model = nullptr;
    ASSERT_TRUE(i18n_select("de"));   // the third record was written while the window spoke German
    // This record is written and flushed first, so it becomes row 0. By the expected cells, a
    // record written under German shows its msg, while one written under English shows its
    // msg_loc.
    emit(cases[2].ev);
    audit_flush();
    i18n_select("en");
    for (int i : {0, 1, 3}) emit(cases[i].ev);
    read();
    ASSERT_EQ(aicalls_count(list), 4);
    // The expected cells also show the rules: an "mcp." prefix is dropped from the call, "~opt-3"
    // reads "copy ~opt-3", "window" reads "window machine", and a null machine is empty.
    int order[] = {2, 0, 1, 3};
    for (int r = 0; r < 4; r++) {
        auto &c = cases[order[r]];
        // A full stamp gives an eight-character HH:MM:SS time.
        EXPECT_EQ(cell(r, 0).size(), 8u) << cell(r, 0);
        EXPECT_EQ(cell(r, 1), c.call) << "row " << r;
        EXPECT_EQ(cell(r, 2), c.machine) << "row " << r;
        EXPECT_EQ(cell(r, 3), c.who) << "row " << r;
        EXPECT_EQ(cell(r, 4), c.result) << "row " << r;
    }

    // A time stamp too short to hold a time shows whole.
    std::string day = day_before(1);
    // The stamp is only the 10-character date, and the earlier day sorts into row 0.
    past(day, {ai_event("short.ts", "a", "short stamp")}, day.c_str());
    read();
    ASSERT_EQ(aicalls_count(list), 5);
    EXPECT_EQ(cell(0, 0), day);
}

TEST_F(AiCallsList, NewRecordsMoveTheViewOnlyAtItsEnd)
{
    for (int i = 0; i < 50; i++) emit(ai_event("a.b", "m", "first"));
    read();
    ASSERT_EQ(list->GetItemCount(), 50);
    // The list needs more rows than fit on a page, otherwise the scroll checks below would prove
    // nothing.
    ASSERT_LT(list->GetCountPerPage(), 40) << "the list must be shorter than its rows";
    EXPECT_TRUE(last_visible());

    list->EnsureVisible(0);
    settle();
    ASSERT_EQ(list->GetTopItem(), 0);
    for (int i = 0; i < 5; i++) emit(ai_event("a.b", "m", "second"));
    read();
    EXPECT_EQ(list->GetItemCount(), 55);
    EXPECT_EQ(list->GetTopItem(), 0) << "scrolled up: the view stays";

    list->EnsureVisible(54);
    settle();
    for (int i = 0; i < 5; i++) emit(ai_event("a.b", "m", "third"));
    read();
    EXPECT_EQ(list->GetItemCount(), 60);
    EXPECT_TRUE(last_visible()) << "at the end: the newest row shows";
}

TEST_F(AiCallsList, ReadsOnlyOnScreenEvery2sWhenTheLogChanged)
{
    // With the holder hidden, only a forced update reads.
    holder->Hide();
    for (int i = 0; i < 3; i++) emit(ai_event("a.b", "m", "one"));
    audit_flush();
    aicalls_update(list);
    EXPECT_EQ(aicalls_count(list), 0) << "off screen nothing is read";
    aicalls_update(list, true);
    EXPECT_EQ(aicalls_count(list), 3) << "picking the page reads at once";

    holder->Show();
    settle();
    ASSERT_TRUE(list->IsShownOnScreen());
    // checked holds the time of the last check in seconds; moving it back 2.5 s takes it past the
    // 2 s interval.
    list->checked -= 2.5;   // as if 2.5 s had passed
    // Only an earlier day's file changes; the change check follows today's file, so no read
    // happens.
    past(day_before(2), {ai_event("a.b", "m", "earlier")});
    aicalls_update(list);
    EXPECT_EQ(aicalls_count(list), 3) << "today's file did not change: no read";

    emit(ai_event("a.b", "m", "two"));
    audit_flush();
    aicalls_update(list);
    // Today's file did change, but the check at the previous update was too recent. After the next
    // 2.5 s step, the read picks up "two" and "earlier", giving 5 rows.
    EXPECT_EQ(aicalls_count(list), 3) << "less than 2 s since the last check";
    list->checked -= 2.5;
    aicalls_update(list);
    EXPECT_EQ(aicalls_count(list), 5);
}

TEST_F(AiCallsList, NoAuditFolder)
{
    emit(ai_event("a.b", "m", "one"));
    audit_flush();
    audit_close();
    // The writer's folder cannot exist under /proc, so the stamp comes back empty and no update
    // finds any rows.
    audit_set_dir("/proc/self/no-such-folder/logs");
    char stamp[1400];
    audit_stamp(stamp, sizeof stamp);
    EXPECT_STREQ(stamp, "");
    aicalls_update(list);
    EXPECT_EQ(aicalls_count(list), 0);
    aicalls_update(list, true);
    EXPECT_EQ(aicalls_count(list), 0);
}

TEST_F(AiCallsList, LanguageChangeTranslatesColumnsAndKeepsRows)
{
    emit(ai_event("a.b", "window", "one"));
    read();
    ASSERT_TRUE(i18n_select("de"));
    // Relabels the five headers and the translated cells, keeping the rows and the 560 px result
    // column.
    aicalls_relang(list);
    wxListItem head;
    head.SetMask(wxLIST_MASK_TEXT);
    ASSERT_TRUE(list->GetColumn(4, head));
    EXPECT_EQ(head.GetText(), T("aicalls", "Result"));
    EXPECT_NE(head.GetText(), "Result");
    EXPECT_EQ(list->GetColumnCount(), 5);
    EXPECT_EQ(list->GetColumnWidth(4), 560);
    ASSERT_EQ(aicalls_count(list), 1);
    EXPECT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 2), T("aicalls", "window machine"));
    i18n_select("en");
    aicalls_relang(list);
    EXPECT_EQ(cell(0, 2), "window machine");
}

// The first day shown is today's date less six calendar days, whatever daylight saving does.
TEST(AiCallsSince, CalendarDaysBack)
{
    // The caller's TZ is saved here and restored at the end, so the tests that follow see the zone
    // as it was.
    const char *old = getenv("TZ");
    std::string kept = old ? old : "";
    // Central European time with its daylight saving rules; the first two cases fall just after
    // each change of the clocks.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct {
        int y, mo, d, h, mi;   // UTC
        const char *since;
    } cases[] = {
        {2026, 4, 3, 22, 30, "2026-03-29"},    // 00:30 on 4 April, after the clocks went forward
        {2026, 10, 30, 23, 30, "2026-10-25"},  // 00:30 on 31 October, after the clocks went back
        {2026, 3, 3, 12, 0, "2026-02-25"},
        {2027, 1, 4, 8, 0, "2026-12-29"},
    };
    for (auto &c : cases) {
        struct tm t = {};
        t.tm_year = c.y - 1900;
        t.tm_mon = c.mo - 1;
        t.tm_mday = c.d;
        t.tm_hour = c.h;
        t.tm_min = c.mi;
        char since[16];
        // For example, 22:30 UTC on 3 April is 00:30 on 4 April in summer time, and six calendar
        // days back from that is 29 March.
        aicalls_since((double)timegm(&t), since, sizeof since);
        EXPECT_STREQ(since, c.since) << c.y << "-" << c.mo << "-" << c.d;
    }
    if (old) setenv("TZ", kept.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
