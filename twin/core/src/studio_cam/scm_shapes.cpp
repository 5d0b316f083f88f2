// The shapes of the job: the library's list as the page shows it.
#include <cstdlib>
#include <cstring>

#include "cam/cam_store.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio_cam/scm_internal.h"

void shapes_read(void) {
    scm_c.shapes_read_at = plat_now();
    jb_buf b = {};
    if (cam_store_list(&b) < 0) {
        jb_free(&b);
        return;
    }
    json_node *list = json_parse(b.text && b.text[0] ? b.text : "[]", nullptr, 0);
    jb_free(&b);
    static scm_shape_t old[SCM_SHAPES];
    int old_n = scm_c.n_shapes;
    memcpy(old, scm_c.shapes, sizeof old);
    memset(scm_c.shapes, 0, sizeof scm_c.shapes);
    int n = 0;
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && n < SCM_SHAPES; i++) {
        json_node *e = list->items[i];
        scm_shape_t *s = &scm_c.shapes[n++];
        copy(s->name, sizeof s->name, json_str(json_get(e, "name"), ""));
        copy(s->author, sizeof s->author, json_str(json_get(e, "author"), ""));
        s->versions = static_cast<int32_t>(json_num(json_get(e, "versions"), 0));
        json_node *size = json_get(e, "size_mm");
        if (size && size->kind == JSON_ARRAY && size->count >= 2) {
            s->w = json_num(size->items[0], 0);
            s->h = json_num(size->items[1], 0);
        }
    }
    json_free(list);
    scm_c.n_shapes = n;
    if (n != old_n || memcmp(old, scm_c.shapes, sizeof old)) job_changed();
}
