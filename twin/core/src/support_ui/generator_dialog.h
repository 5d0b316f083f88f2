// The Generate-program dialog: a features list in JSON, the program's name and the trial run,
// over the dialog's model (studio_support/studio_gen.h), which also starts the generation.
#pragma once

#include <wx/dialog.h>

#include "support_ui/support_ui.h"

class wxButton;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;

class GeneratorDialog : public wxDialog {
public:
    explicit GeneratorDialog(StudioFrame *main_window);
    ~GeneratorDialog() override;
    void Sync();
    void Generate();

    StudioFrame *main = nullptr;
    wxStaticText *info = nullptr;
    wxStaticText *help = nullptr;
    wxStaticText *name_label = nullptr;
    wxStaticText *reason = nullptr;
    wxButton *add = nullptr;
    wxButton *generate = nullptr;
    wxButton *cancel = nullptr;
    wxTextCtrl *features = nullptr;
    wxTextCtrl *name = nullptr;
    wxCheckBox *verify = nullptr;
    int revision = -1;
    int features_revision = -1;
};

void generator_open(StudioFrame *frame);
GeneratorDialog *generator_test_dialog(StudioFrame *frame);   // shown without activating it; null when the model would not open
