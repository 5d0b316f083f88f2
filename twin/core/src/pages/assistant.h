// The assistant window: a floating chat frame over the chat model (studio/studio_chat.h) with the
// provider fields, the conversation as rich text with its result pictures, the message field and
// the cloud-agreement sheet that holds a message back until the user agrees to a cloud service.
// It draws only what the model returns. assistant_open and the other module functions are in
// pages/pages.h, where the main window finds them.
#pragma once

#include <cstdint>
#include <map>

#include <wx/frame.h>

class StudioFrame;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxKeyEvent;
class wxMouseEvent;
class wxPanel;
class wxRichTextCtrl;
class wxStaticText;
class wxTextCtrl;

class AssistantWindow : public wxFrame {
public:
    explicit AssistantWindow(StudioFrame *main);
    ~AssistantWindow() override;

    StudioFrame *main;
    wxPanel *panel = nullptr;
    wxStaticText *provider_label = nullptr, *base_label = nullptr, *model_label = nullptr, *key_label = nullptr;
    wxStaticText *status = nullptr;
    wxChoice *provider = nullptr;
    wxTextCtrl *base = nullptr;
    wxTextCtrl *key = nullptr;
    wxTextCtrl *message = nullptr;
    wxComboBox *model = nullptr;
    wxButton *list_models = nullptr, *save_key = nullptr, *new_conversation = nullptr;
    wxButton *send = nullptr, *stop = nullptr;
    wxCheckBox *attach = nullptr;
    wxRichTextCtrl *view = nullptr;
    // the cloud-agreement sheet
    wxPanel *sheet = nullptr;
    wxStaticText *sheet_title = nullptr, *sheet_list = nullptr, *sheet_note = nullptr, *sheet_footnote = nullptr;
    wxButton *sheet_local = nullptr, *sheet_send = nullptr;
    std::map<int64_t, int32_t> pictures;   // text position of a picture -> its number in the model
    int32_t last_rev = -1, last_conversation = -1, last_models_rev = -1, last_key_rev = -1;
    int32_t items_shown = 0;

    void Words();
    void Sync(bool force);
    void Item(int number);
    void Send();
    void ShowSheet(const char *name);
    void HideSheet();
    bool TestCloud(const char *text);

private:
    void BuildSheet();
    void OnMessageKey(wxKeyEvent &e);
    void OnViewDoubleClick(wxMouseEvent &e);
};

AssistantWindow *assistant_window(void);        // null until the first open
bool assistant_test_cloud_sheet(const char *text);   // the sheet's self-test; false without a window
