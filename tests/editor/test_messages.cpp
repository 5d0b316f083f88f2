// The messages dock: groups with headings, red problem groups, the warnings count, the pacing
// of rebuilds and the kept scroll place.
#include "editor_env.h"

#include "editor/messages.h"
#include "foundation/plat.h"
#include "studio/studio_info.h"

struct MessagesTest : EditorTest {
    Messages *m = nullptr;
    sm_info_t keep;
    void SetUp() override
    {
        EditorTest::SetUp();
        // Copies the shared record before blanking it so that TearDown can put back what other
        // tests expect to see.
        keep = *sm_info();
        info() = sm_info_t{};
        // Starts from a known revision. Tests then mark a change by raising rev past the dock's
        // own revision.
        info().rev = 1000;
        m = new Messages(top, nullptr);
    }
    void TearDown() override
    {
        // The record is restored before the dock is deleted, so nothing later reads the blanked
        // record.
        info() = keep;
        delete m;
        EditorTest::TearDown();
    }
    // Casts away the const on sm_info() so tests can write the record that the dock reads.
    static sm_info_t &info(void) { return *const_cast<sm_info_t *>(sm_info()); }
    std::string text() { return std::string(m->text->GetText().utf8_str()); }
    // The style of the first byte of `what` in the text.
    int style_of(const std::string &what)
    {
        size_t at = text().find(what);
        // Gives -1 when the text is absent, so a missing group fails the check instead of reading
        // a style at npos.
        return at == std::string::npos ? -1 : m->text->GetStyleAt((int)at);
    }
};

TEST_F(MessagesTest, GroupsShowWithHeadingsAndRedWhenFlagged)
{
    // Each case fills a fresh record. Power, drives and model all land under one "Drives" heading
    // in that order, and warnings come before the workpiece group, with an empty line between
    // groups.
    const struct {
        void (*set)(sm_info_t &);
        const char *text;
    } cases[] = {
        {[](sm_info_t &) {}, "No messages"},
        {[](sm_info_t &i) { strcpy(i.spindle, "VFD ready"); }, "Spindle drive\nVFD ready\n"},
        {[](sm_info_t &i) { strcpy(i.warnings, "a\nb"), strcpy(i.cut, "note"); }, "Warnings\na\nb\n\nWorkpiece\nnote\n"},
        {[](sm_info_t &i) { strcpy(i.power, "48 V on"), strcpy(i.drives, "Following error"), strcpy(i.model, "Model values in use: x"); },
         "Drives\n48 V on\nFollowing error\nModel values in use: x\n"},
    };
    for (const auto &k : cases) {
        info() = sm_info_t{};
        // One past the dock's revision, so each forced Update sees a changed record.
        info().rev = m->revision + 1;
        k.set(info());
        m->Update(true);
        EXPECT_EQ(text(), k.text);
    }
    // With cut_warn set, the workpiece body takes style 2 like the warnings body, and headings
    // take style 1. Once it is cleared, "note" goes back to style 0.
    info().cut_warn = true;
    info().rev++;
    strcpy(info().warnings, "a\nb");
    strcpy(info().cut, "note");
    m->Update(true);
    EXPECT_EQ(style_of("Warnings"), 1);
    EXPECT_EQ(style_of("a\nb"), 2);
    EXPECT_EQ(style_of("note"), 2);
    info().cut_warn = false;
    info().rev++;
    m->Update(true);
    EXPECT_EQ(style_of("note"), 0);
}

TEST_F(MessagesTest, WarningLinesAreCountedWithoutTheFinalNewline)
{
    const struct {
        const char *warnings;
        int count;
    } cases[] = {{"a\nb\n", 2}, {"a\nb", 2}, {"", 0}, {"one", 1}};
    for (const auto &k : cases) {
        strcpy(info().warnings, k.warnings);
        info().rev++;
        m->Update(true);
        EXPECT_EQ(m->warnings, k.count) << k.warnings;
    }
}

TEST_F(MessagesTest, RebuildsWaitForAChangeAndHalfASecondUnlessForced)
{
    m->Update(false);   // the first update builds whatever the time
    EXPECT_EQ(text(), "No messages");
    strcpy(info().program, "part.nc");
    info().rev++;
    // The revision changed, but less than 0.5 s has passed since the first build, so the text
    // stays.
    m->Update(false);
    EXPECT_EQ(text(), "No messages") << "0.5 s have not passed";
    m->built_at = plat_now() - 0.6;
    m->Update(false);
    EXPECT_EQ(text(), "Program\npart.nc\n");
    strcpy(info().program, "other.nc");
    // Enough time has passed but the revision is unchanged, so the new program name only shows
    // after the forced Update below.
    m->built_at = plat_now() - 0.6;
    m->Update(false);
    EXPECT_EQ(text(), "Program\npart.nc\n") << "the same revision";
    m->Update(true);
    EXPECT_EQ(text(), "Program\nother.nc\n");
}

TEST_F(MessagesTest, ARebuildKeepsTheFirstVisibleLine)
{
    std::string many;
    // 80 lines, so the text control must scroll.
    for (int i = 0; i < 80; i++) many += "warning " + std::to_string(i) + "\n";
    strcpy(info().warnings, many.c_str());
    top->SendSizeEvent();
    settle();
    m->Update(true);
    m->text->SetFirstVisibleLine(20);
    info().rev++;
    m->Update(true);
    EXPECT_EQ(m->text->GetFirstVisibleLine(), 20);
}
