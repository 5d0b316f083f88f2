// Printed programs: page geometry, pagination bounds, the paper copy's number margin, the
// refusals, and a real print to PDF through GTK's print dialog and file backend checked with
// poppler's tools.
#include "editor_env.h"
#include "../foundation/py_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <wx/dcmemory.h>
#include <wx/utils.h>

#include "editor/program_print.h"
#include "foundation/plat.h"

// GTK finds a named printer without its dialog only among real printers, and the file printer
// is virtual, so a print to a file goes through the dialog: the test answers it as a person
// would, choosing "Print to File" with a PDF path and pressing Print.
struct pr_answer {
    std::string uri;
    bool chosen = false, answered = false;
    int polls = 0;
};

static GtkPrintUnixDialog *pr_dialog_shown()
{
    GtkPrintUnixDialog *found = nullptr;
    GList *tops = gtk_window_list_toplevels();
    for (GList *l = tops; l && !found; l = l->next)
        if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_PRINT_UNIX_DIALOG(l->data);
    g_list_free(tops);
    return found;
}

static gboolean pr_answer_dialog(gpointer p)
{
    auto *a = static_cast<pr_answer *>(p);
    if (++a->polls > 600) return G_SOURCE_REMOVE;   // 30 s: the test fails on the missing file
    GtkPrintUnixDialog *dialog = pr_dialog_shown();
    if (!dialog) return G_SOURCE_CONTINUE;
    if (!a->chosen) {
        GtkPrintSettings *s = gtk_print_settings_new();
        gtk_print_settings_set_printer(s, "Print to File");
        gtk_print_settings_set(s, GTK_PRINT_SETTINGS_OUTPUT_URI, a->uri.c_str());
        gtk_print_settings_set(s, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_unix_dialog_set_settings(dialog, s);
        g_object_unref(s);
        a->chosen = true;
        return G_SOURCE_CONTINUE;
    }
    GtkPrinter *printer = gtk_print_unix_dialog_get_selected_printer(dialog);
    if (!printer || strcmp(gtk_printer_get_name(printer), "Print to File") != 0) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    a->answered = true;
    return G_SOURCE_REMOVE;
}

TEST_F(EditorTest, PagesAreLaidOutInScreenPixelsWithFifteenMillimetreMargins)
{
    wxStyledTextCtrl *c = listing(ed_lines(150));
    wxStyledTextCtrl *paper = paper_copy(top, c);
    ProgramPrintout po("part.nc", paper);
    int min, max, from, to;
    po.GetPageInfo(&min, &max, &from, &to);
    EXPECT_EQ((std::vector<int>{min, max, from, to}), (std::vector<int>{1, 1, 1, 1})) << "before layout";
    wxBitmap bm(1240, 1754, 24);
    wxMemoryDC dc(bm);
    po.SetDC(&dc);
    po.SetPageSizePixels(1240, 1754);
    po.SetPPIScreen(150, 150);
    po.SetPPIPrinter(150, 150);
    po.OnPreparePrinting();
    EXPECT_EQ(po.page_rect, wxRect(0, 0, 1240, 1754));
    EXPECT_EQ(po.print_rect, wxRect(88, 88, 1064, 1578));
    EXPECT_EQ(po.header_at, wxPoint(88, 47));
    int pages = (int)po.starts.size();
    ASSERT_GE(pages, 2);
    EXPECT_TRUE(po.HasPage(pages));
    EXPECT_FALSE(po.HasPage(pages + 1));
    EXPECT_FALSE(po.HasPage(0));
    EXPECT_FALSE(po.OnPrintPage(pages + 1));
    EXPECT_TRUE(po.OnPrintPage(pages));
    po.SetDC(nullptr);
    paper->Destroy();
}

TEST_F(EditorTest, ThePaperNumberMarginFitsTheLineCountAndAtLeastThreeDigits)
{
    const struct {
        int lines;
        const char *widest;
    } cases[] = {{20, "_999"}, {12345, "_12345"}};
    for (const auto &k : cases) {
        wxStyledTextCtrl *c = listing(ed_lines(k.lines - 1));
        wxStyledTextCtrl *paper = paper_copy(top, c);
        EXPECT_FALSE(paper->IsShown());
        EXPECT_EQ(paper->GetMarginWidth(0), paper->TextWidth(wxSTC_STYLE_LINENUMBER, k.widest)) << k.lines;
        EXPECT_EQ(paper->GetStyleAt(0), 0) << "the listing's colouring is dropped";
        paper->Destroy();
        c->Destroy();
    }
}

TEST_F(EditorTest, NothingToPrintIsRefusedBeforeAnyDialog)
{
    wxStyledTextCtrl *c = listing("");
    EXPECT_FALSE(program_print(top, c, "empty"));
    EXPECT_FALSE(program_print(top, nullptr, "none"));
    EXPECT_EQ(program_print_pages(nullptr, "none"), 0);
    listing_program(c, "G0 X1\n");
    EXPECT_EQ(program_print_pages(c, "one"), 1);
}

TEST_F(EditorTest, APrintToPdfHasTheLaidOutPagesHeaderAndNumbers)
{
    ASSERT_FALSE(run("command -v pdfinfo pdftotext pdftoppm").empty()) << "poppler-utils is missing";
    wxStyledTextCtrl *c = listing(ed_lines(150));
    char dir[] = "/tmp/kr5-print-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string pdf = std::string(dir) + "/part.pdf";
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);   // no print server asked
    pr_answer answer;
    answer.uri = "file://" + pdf;
    guint poll = g_timeout_add(50, pr_answer_dialog, &answer);
    bool printed = program_print(top, c, "part.nc");
    if (!answer.answered && answer.polls <= 600) g_source_remove(poll);
    ASSERT_TRUE(answer.answered) << "no print dialog with the file printer came up";
    ASSERT_TRUE(printed);
    // The file printer writes from the main loop after the job is handed over.
    std::string info;
    for (int i = 0; i < 200 && info.find("Pages:") == std::string::npos; i++) {
        settle();
        if (access(pdf.c_str(), F_OK) == 0) info = run("pdfinfo '" + pdf + "' 2>/dev/null");
        if (info.find("Pages:") == std::string::npos) wxMilliSleep(25);
    }
    ASSERT_NE(info.find("Pages:"), std::string::npos) << info;
    int pages = atoi(info.c_str() + info.find("Pages:") + 6);
    EXPECT_EQ(pages, program_print_pages(c, "part.nc"));
    std::string text = run("pdftotext -layout '" + pdf + "' -");
    EXPECT_NE(text.find("part.nc · page 1 of " + std::to_string(pages)), std::string::npos) << text.substr(0, 300);
    std::string words = "\n";   // the layout's runs of blanks as one, none at a line's start
    for (char ch : text)
        if (ch != ' ' || (words.back() != ' ' && words.back() != '\n')) words += ch;
    for (const char *numbered : {"\n1 G1 X1\n", "\n59 G1 X59\n", "\n150 G1 X150\n"})
        EXPECT_NE(words.find(numbered), std::string::npos) << "line numbers in place: " << numbered;
    // Black and grey on white only: every pixel of page 1 is a grey.
    run("pdftoppm -r 40 -f 1 -l 1 '" + pdf + "' '" + dir + "/p'");
    std::string ppm = run(std::string("cat '") + dir + "'/p-1.ppm");
    ASSERT_GT(ppm.size(), 20u);
    std::istringstream head(ppm);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    head >> magic >> w >> h >> maxv;
    size_t at = (size_t)head.tellg() + 1;
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(ppm.size(), at + (size_t)w * h * 3);
    int coloured = 0, dark = 0;
    for (size_t i = at; i + 2 < ppm.size(); i += 3) {
        int r = (unsigned char)ppm[i], g = (unsigned char)ppm[i + 1], b = (unsigned char)ppm[i + 2];
        coloured += std::max({r, g, b}) - std::min({r, g, b}) > 16;
        dark += r < 128;
    }
    EXPECT_EQ(coloured, 0);
    EXPECT_GT(dark, 0);
    run(std::string("rm -rf '") + dir + "'");
}
