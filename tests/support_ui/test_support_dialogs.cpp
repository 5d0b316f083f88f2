// The crash-report and diagnostics dialogs on a private Xvfb over a private state folder, and the
// diagnostics package's ZIP read back by unzip, bsdtar, 7z and Python's zipfile.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "foundation/plat.h"
#include "studio_support/studio_crash.h"
#include "studio_support/studio_support.h"
#include "support_ui/support_dialogs.h"
#include "widgets/fonts.h"
#include "support_ui/support_ui.h"

namespace {

// A temporary folder that is removed with rm -rf when the object is destroyed. The path is empty
// if mkdtemp fails.
struct dlg_test_dir {
    std::string path;
    dlg_test_dir()
    {
        char t[] = "/tmp/kr5-dlg-XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~dlg_test_dir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
};

// One state folder for the process: the crash folder's place is fixed on first use.
const std::string &dlg_test_root(void)
{
    // The function-local static makes the folder once for the process, and the lambda sets the
    // environment once, on the first call.
    static dlg_test_dir dir;
    static bool set = [] {
        setenv("FERROWVALE_STATE_DIR", dir.path.c_str(), 1);
        setenv("FERROWVALE_WORKDIR", (dir.path + "/work").c_str(), 1);
        return true;
    }();
    (void)set;
    return dir.path;
}

// Runs the command through the shell with stderr merged into stdout and collects all of the
// output. Returns the exit status, or -1 when popen fails or the command did not exit normally.
int dlg_test_sh(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns the file's size in bytes, or -1 when stat fails, for example on a missing file.
long long dlg_test_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The name is cut to fit e.name. The data is copied to malloc'd memory with a trailing NUL that
// size does not count, so an empty string gives size 0 with a 1-byte buffer. The caller frees it
// with dlg_test_free.
ssp_entry_t dlg_test_entry(const char *name, const std::string &data)
{
    ssp_entry_t e = {};
    snprintf(e.name, sizeof e.name, "%s", name);
    e.data = (char *)malloc(data.size() + 1);
    memcpy(e.data, data.c_str(), data.size() + 1);
    e.size = data.size();
    return e;
}

// Three entries: a 25-byte text, 300000 bytes under a non-ASCII folder path, and an empty file.
// Together they test deflate on data that hardly shrinks, UTF-8 names and zero-length entries.
std::vector<ssp_entry_t> dlg_test_package(void)
{
    std::string big;   // bytes that hardly compress
    unsigned x = 12345;
    // A linear congruential step. Only its top 8 bits are kept, so the bytes look random and
    // compress poorly.
    for (int k = 0; k < 300000; k++) big += (char)((x = x * 1103515245u + 12345u) >> 24);
    return {dlg_test_entry("README.txt", "What is in this package.\n"), dlg_test_entry("log/\xc3\xbc" "ber-2026.txt", big),
            dlg_test_entry("empty.txt", "")};
}

void dlg_test_free(std::vector<ssp_entry_t> &v)
{
    for (ssp_entry_t &e : v) free(e.data);
}

// Every top-level dialog now shown.
std::vector<wxDialog *> dlg_test_shown(void)
{
    std::vector<wxDialog *> out;
    // Walks every top-level window and keeps only the dialogs that are shown.
    for (wxWindow *w : wxTopLevelWindows)
        if (auto *d = dynamic_cast<wxDialog *>(w); d && d->IsShown()) out.push_back(d);
    return out;
}

// Depth first: the label of every static text in the tree, one per line, in child order.
std::string dlg_test_texts(wxWindow *w)
{
    std::string s;
    for (wxWindow *c : w->GetChildren()) {
        if (dynamic_cast<wxStaticText *>(c)) s += c->GetLabel().utf8_string() + "\n";
        s += dlg_test_texts(c);
    }
    return s;
}

// Every descendant of type T, found depth first, with a parent coming before its own children.
template <class T> std::vector<T *> dlg_test_find(wxWindow *w)
{
    std::vector<T *> out;
    for (wxWindow *c : w->GetChildren()) {
        if (auto *t = dynamic_cast<T *>(c)) out.push_back(t);
        for (T *t : dlg_test_find<T>(c)) out.push_back(t);
    }
    return out;
}

}   // namespace

TEST(DiagZip, PackageOpensInEveryReaderAndIsTheSizeMeasured)
{
    std::string path = dlg_test_root() + "/pack.zip", out;
    auto v = dlg_test_package();
    // The file written and the size worked out beforehand by diag_zip_size must match exactly.
    ASSERT_TRUE(diag_zip(v.data(), (int)v.size(), path.c_str()));
    EXPECT_EQ((long long)diag_zip_size(v.data(), (int)v.size()), dlg_test_size(path));
    // The archive is written under a .part name first, and none may be left behind after a
    // success.
    EXPECT_FALSE(plat_file_exists((path + ".part").c_str()));
    EXPECT_EQ(dlg_test_sh("unzip -t '" + path + "'", &out), 0) << out;
    EXPECT_EQ(dlg_test_sh("bsdtar -tvf '" + path + "'", &out), 0) << out;
    EXPECT_NE(out.find("\xc3\xbc" "ber-2026.txt"), std::string::npos) << out;
    EXPECT_EQ(dlg_test_sh("7z t '" + path + "'", &out), 0) << out;
    // Python's testzip prints None when every entry's CRC checks out. The list that follows gives
    // each name and its uncompressed size.
    EXPECT_EQ(dlg_test_sh("python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\n"
                          "print(z.testzip(), [(i.filename, i.file_size) for i in z.infolist()])\" '" +
                              path + "'", &out), 0) << out;
    EXPECT_EQ(out, "None [('README.txt', 25), ('log/\xc3\xbc" "ber-2026.txt', 300000), ('empty.txt', 0)]\n");
    dlg_test_free(v);
}

TEST(DiagZip, NoEntriesGiveAnEmptyArchive)
{
    std::string path = dlg_test_root() + "/none.zip", out;
    ASSERT_TRUE(diag_zip(nullptr, 0, path.c_str()));
    // 22 bytes is the ZIP end-of-central-directory record on its own, which is all an archive with
    // no entries holds.
    EXPECT_EQ(dlg_test_size(path), 22);
    EXPECT_EQ(diag_zip_size(nullptr, 0), 22u);
    EXPECT_EQ(dlg_test_sh("python3 -c \"import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).namelist())\" '" + path + "'",
                          &out), 0) << out;
    EXPECT_EQ(out, "[]\n");
}

TEST(DiagZip, AFailedWriteLeavesTheOlderFileAndNoPart)
{
    std::string path = dlg_test_root() + "/older.zip";
    ASSERT_TRUE(diag_zip(nullptr, 0, path.c_str()));
    auto v = dlg_test_package();
    {
        // Files of this process stop at 4 KiB, as on a full disk.
        rlimit old{}, cap{};
        getrlimit(RLIMIT_FSIZE, &old);
        void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
        cap = old;
        cap.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &cap);
        EXPECT_FALSE(diag_zip(v.data(), (int)v.size(), path.c_str()));
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, was);
    }
    // The failed write leaves the earlier 22-byte archive in place and no .part file.
    EXPECT_EQ(dlg_test_size(path), 22);
    EXPECT_FALSE(plat_file_exists((path + ".part").c_str()));
    // A target in a folder that does not exist fails without creating anything.
    std::string fresh = dlg_test_root() + "/missing/x.zip";
    EXPECT_FALSE(diag_zip(v.data(), (int)v.size(), fresh.c_str()));
    EXPECT_FALSE(plat_file_exists(fresh.c_str()));
    dlg_test_free(v);
}

TEST(DiagZip, BrowseStartsInTheParentOfAMissingFolder)
{
    std::string root = dlg_test_root();
    // For a missing folder the browse dialog starts in the nearest existing parent; for an
    // existing folder it starts there.
    EXPECT_EQ(diag_browse_folder(U((root + "/gone/pack.zip").c_str())).utf8_string(), root);
    EXPECT_EQ(diag_browse_folder(U((root + "/pack.zip").c_str())).utf8_string(), root);
}

struct SupportDialogs : testing::Test {
    fake_main m;
    void SetUp() override
    {
        dlg_test_root();
        scr_dir();   // the crash folder, made before a report is written into it
    }
    void TearDown() override { m.close(); }
};

TEST_F(SupportDialogs, APendingReportShowsOneDialogWithItsTime)
{
    m.open(false);
    // Writes a report now, so exactly one is pending before the prompt.
    scr_write_now("test");
    char raw[1400], when[40];
    ASSERT_EQ(scr_pending(raw, sizeof raw, when, sizeof when), 1);
    std::vector<std::string> seen;
    // crash_prompt runs a modal loop, and CallAfter runs this lambda inside it. The lambda records
    // each shown dialog's texts and ends the modal ones, so the prompt returns.
    wxTheApp->CallAfter([&seen] {
        for (wxDialog *d : dlg_test_shown()) {
            seen.push_back(dlg_test_texts(d));
            if (d->IsModal()) d->EndModal(wxID_OK);
        }
    });
    crash_prompt(m.frame(), "test display");
    ASSERT_EQ(seen.size(), 1u);
    // The dialog shows the report's time in parentheses.
    EXPECT_NE(seen[0].find(std::string("(") + when + ")"), std::string::npos) << seen[0];
    // After the prompt the report no longer counts as pending, so it is asked about only once.
    EXPECT_EQ(scr_pending(raw, sizeof raw, when, sizeof when), 0) << "composed, so asked about once";
    EXPECT_TRUE(dlg_test_shown().empty());
}

TEST_F(SupportDialogs, TheSelfTestHookShowsTheDialogAndTheSelfTestShowsNothingElse)
{
    // In the self-test both entry points show nothing, and the report is left pending.
    m.open(true);
    scr_write_now("test");
    crash_prompt(m.frame(), "x");
    diag_dialog(m.frame(), "x");
    EXPECT_TRUE(dlg_test_shown().empty());
    char raw[1400], when[40];
    ASSERT_EQ(scr_pending(raw, sizeof raw, when, sizeof when), 1) << "left for a start without the self-test";
    // The test entry point shows the dialog even in the self-test, with the time and path given
    // here.
    wxDialog *d = crash_prompt_test(m.frame(), "2026-12-16 03:00", "/tmp/crash.txt");
    settle();
    EXPECT_TRUE(d->IsShown());
    EXPECT_NE(dlg_test_texts(d).find("(2026-12-16 03:00)"), std::string::npos) << dlg_test_texts(d);
    d->Destroy();
}

TEST_F(SupportDialogs, DiagnosticsDialogTicksTheDefaultsAndShowsTheDefaultPath)
{
    m.open(true);
    char before[1400], after[1400];
    // The default path is read both before and after the dialog is built, because the dialog's own
    // path may fall in either minute.
    ssp_default_path(before, sizeof before);
    wxDialog *d = diag_dialog_test(m.frame(), "x");
    ssp_default_path(after, sizeof after);   // the minute may turn meanwhile
    settle();
    auto boxes = dlg_test_find<wxCheckBox>(d);
    ASSERT_EQ(boxes.size(), 5u);
    std::string ticks;
    for (wxCheckBox *b : boxes) ticks += b->GetValue() ? '1' : '0';
    // The first four parts are ticked and the fifth is not. The fifth box's label is
    // ssp_part_text(5).
    EXPECT_EQ(ticks, "11110");
    EXPECT_EQ(boxes[4]->GetLabel().utf8_string(), ssp_part_text(5));
    auto fields = dlg_test_find<wxTextCtrl>(d);
    ASSERT_EQ(fields.size(), 1u);
    std::string shown = fields[0]->GetValue().utf8_string();
    EXPECT_TRUE(shown == before || shown == after) << shown;
    d->Destroy();
}

TEST_F(SupportDialogs, SaveWritesTheTickedPartsAndHides)
{
    m.open(true);
    wxDialog *d = diag_dialog_test(m.frame(), "x");
    settle();
    // With every part unticked, the saved archive still holds README.txt.
    for (wxCheckBox *b : dlg_test_find<wxCheckBox>(d)) b->SetValue(false);
    std::string path = dlg_test_root() + "/saved.zip";
    dlg_test_find<wxTextCtrl>(d)[0]->SetValue(U(path.c_str()));
    wxWindow *save = d->FindWindow(wxID_OK);
    ASSERT_NE(save, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(save);
    // The Save click is dispatched by hand; the dialog must write the file and hide.
    save->GetEventHandler()->ProcessEvent(click);
    settle();
    EXPECT_FALSE(d->IsShown());
    std::string out;
    EXPECT_EQ(dlg_test_sh("unzip -Z1 '" + path + "'", &out), 0) << out;
    EXPECT_EQ(out, "README.txt\n");
    d->Destroy();
}

TEST_F(SupportDialogs, WriteGivesThePathWhenItFails)
{
    m.open(true);
    std::string path = dlg_test_root() + "/gone/d.zip";
    char err[1400] = "";
    // Asked for part 1 with a missing folder, diag_write fails and puts the target path in err.
    // Asked for part 0, it writes only the README.
    EXPECT_FALSE(diag_write(m.frame(), "x", 1, path.c_str(), err, sizeof err));
    EXPECT_EQ(std::string(err), path);
    path = dlg_test_root() + "/d.zip";
    ASSERT_TRUE(diag_write(m.frame(), "x", 0, path.c_str(), err, sizeof err));
    std::string out;
    EXPECT_EQ(dlg_test_sh("unzip -Z1 '" + path + "'", &out), 0) << out;
    EXPECT_EQ(out, "README.txt\n");
}
