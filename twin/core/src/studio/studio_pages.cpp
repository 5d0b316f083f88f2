// Stand-ins for the neighbouring pages' models until they are built: they keep nothing, the AI
// switch never retitles the window.
#include "studio/studio_pages.h"

static sai_view_t ai_view = {0, "", 0, "AI off", "", 0, ""};

void sai_on_log(void (*fn)(const char *line)) { (void)fn; }
void sai_update(const bridge_state_t *s) { (void)s; }
void sai_program(const char *name, const char *text) { (void)name, (void)text; }
const sai_view_t *sai_view(void) { return &ai_view; }
const char *sai_tip(void) { return ""; }

void spr_on_log(void (*fn)(const char *line)) { (void)fn; }
void spr_update(const bridge_state_t *s) { (void)s; }
void sin_update(const bridge_state_t *s) { (void)s; }
