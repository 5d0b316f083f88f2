// Stand-in for the AI switch's model until it is built: it keeps the window's program and never
// retitles the window.
#include "studio/studio_pages.h"

#include <cstdio>
#include <string>

static sai_view_t ai_view = {0, "", 0, "AI off", "", 0, ""};

void sai_on_log(void (*fn)(const char *line)) { (void)fn; }
void sai_update(const bridge_state_t *s) { (void)s; }
// The window's program is kept so the pages can name it.
static char ai_program_name[96];
static std::string ai_program;
void sai_program(const char *name, const char *text)
{
    snprintf(ai_program_name, sizeof ai_program_name, "%s", name ? name : "");
    ai_program = text ? text : "";
}
const char *sai_program_text(const char **name)
{
    if (name) *name = ai_program_name;
    return ai_program.c_str();
}
const sai_view_t *sai_view(void) { return &ai_view; }
// No AI access to switch yet: the switch stays off, and the view says so.
void sai_switch(bool on) { (void)on; }
void sai_settings_applied(void) {}
const char *sai_tip(void) { return ""; }

