// The example parts that come with the twin, as the assistant lists them. The window's settings
// and machine-library tools come later.
#include "ai/ai_settings.h"

#include <cstdlib>
#include <cstring>

#include "ai/ai_setup.h"
#include "foundation/json.h"
#include "ui/example.h"

namespace {

json_node *settings_index(void)
{
    size_t len = 0;
    char *text = example_asset("/twin/examples/index.json", &len);
    json_node *root = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    return root;
}

}   // namespace

void put_examples(jb_buf *b)
{
    json_node *root = settings_index();
    json_node *list = json_get(root, "examples");
    jb_puts(b, "{\"examples\":[");
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
        json_node *e = json_at(list, i);
        const char *material = json_str(json_get(e, "material"));
        jb_puts(b, i ? ",{\"id\":" : "{\"id\":");
        jb_str(b, json_str(json_get(e, "id")));
        jb_puts(b, ",\"title\":");
        jb_str(b, json_str(json_get(e, "title")));
        jb_puts(b, ",\"material\":");
        jb_str(b, material);
        jb_puts(b, ",\"material_name\":");
        jb_str(b, material_name(material));
        jb_puts(b, ",\"blank_mm\":");
        json_node *blank = json_get(e, "blank_mm");
        if (blank) jb_json(b, blank);
        else jb_puts(b, "null");
        jb_puts(b, ",\"summary\":");
        jb_str(b, json_str(json_get(e, "summary")));
        jb_puts(b, "}");
    }
    jb_puts(b, "]}");
    json_free(root);
}

bool example_known(const char *id)
{
    json_node *root = settings_index();
    json_node *list = json_get(root, "examples");
    bool found = false;
    for (size_t i = 0; id && list && list->kind == JSON_ARRAY && i < list->count && !found; i++)
        found = !strcmp(json_str(json_get(json_at(list, i), "id")), id);
    json_free(root);
    return found;
}
