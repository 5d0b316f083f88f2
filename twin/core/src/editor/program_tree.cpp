// The program library tree: the stored programs with their versions, newest first, and the
// example parts. Activating an entry puts that version into the editor or loads the example.
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/stc/stc.h>
#include <wx/treectrl.h>
#include <wx/generic/treectlg.h>

#include "editor/program_page.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "studio/studio.h"
#include "studio_cam/scm.h"
#include "studio_edit/studio_edit.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"

enum { TREE_PROGRAMS_MAX = 200, TREE_EXAMPLES_MAX = 60 };

class LibItem : public wxTreeItemData {
public:
    explicit LibItem(const std::string &k) : key(k) {}
    std::string key;
};

// The JSON text a store call writes, parsed; null when it does not parse.
static json_node *tree_parse(jb_buf *b)
{
    char *text = jb_take(b);
    char err[200];
    json_node *root = json_parse(text && *text ? text : "[]", err, sizeof err);
    free(text);
    return root;
}

static void tree_versions(wxGenericTreeCtrl *tree, wxTreeItemId entry, const char *name)
{
    jb_buf b = {};
    progstore_list(name, &b);
    json_node *list = tree_parse(&b);
    for (size_t i = list && list->kind == JSON_ARRAY ? list->count : 0; i-- > 0;) {
        json_node *r = list->items[i];
        int version = (int)json_num(json_get(r, "version"), 0);
        char when[64], who[120];
        scm_when_who(json_str(json_get(r, "time"), ""), json_str(json_get(r, "author"), ""), when, sizeof when, who,
                     sizeof who);
        std::string text = "v" + std::to_string(version) + " · " + when + " · " + who;
        const char *reason = json_str(json_get(r, "reason"), "");
        if (*reason) text += std::string(" · ") + i18n_gettext("version", reason);
        tree->AppendItem(entry, U(text.c_str()), -1, -1, new LibItem("v:" + std::to_string(version) + ":" + name));
    }
    json_free(list);
}

void ProgramPage::FillLibrary()
{
    tree->DeleteAllItems();
    wxTreeItemId root = tree->AddRoot("");
    wxTreeItemId programs = tree->AppendItem(root, T("program", "Programs"));
    jb_buf b = {};
    progstore_programs(&b);
    json_node *list = tree_parse(&b);
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && i < TREE_PROGRAMS_MAX; i++) {
        const char *name = json_str(json_get(list->items[i], "name"), "");
        if (!*name) continue;
        wxTreeItemId entry = tree->AppendItem(programs, U(name), -1, -1, new LibItem(std::string("p:") + name));
        tree_versions(tree, entry, name);
    }
    json_free(list);

    wxTreeItemId examples = tree->AppendItem(root, T("card", "Example parts"));
    static char ids[TREE_EXAMPLES_MAX][32], labels[TREE_EXAMPLES_MAX][200];
    int n = sm_examples(TREE_EXAMPLES_MAX, ids, labels);
    for (int i = 0; i < n && i < TREE_EXAMPLES_MAX; i++)
        tree->AppendItem(examples, U(labels[i]), -1, -1, new LibItem(std::string("ex:") + ids[i]));
    tree->Expand(programs);
    tree->Expand(examples);
}

// Opens a stored version; the name goes to the store as it is, which applies its own name rule.
static void tree_open(ProgramPage *p, const std::string &key)
{
    std::string rest = key.substr(2), name = rest;
    int version = 0;
    if (key[0] == 'v') {
        size_t colon = rest.find(':');
        version = atoi(rest.substr(0, colon).c_str());
        name = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    if (version == 0) version = progstore_last(name.c_str());
    char err[300] = "";
    char *text = progstore_load(name.c_str(), version, err, sizeof err);
    if (!text) {
        studio_log((std::string("» ") + err).c_str());
        return;
    }
    sed_take_version(name.c_str(), text, version);
    free(text);
    p->editor->SetFocus();
}

void ProgramPage::Activated(wxTreeEvent &e)
{
    auto *data = static_cast<LibItem *>(tree->GetItemData(e.GetItem()));
    if (!data) return;
    const std::string &key = data->key;
    if (key.rfind("ex:", 0) == 0) sm_example_load(key.c_str() + 3);
    else if (key.rfind("v:", 0) == 0 || key.rfind("p:", 0) == 0) tree_open(this, key);
    studio_tick(frame);
}
