// Stand-in for CAM jobs and the program generator: no job is kept and nothing is generated yet.
#include "cam/cam_gen.h"

#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"

json_node *cam_job_load(const char *, int, cam_job_meta_t *meta, char *err, size_t size)
{
    if (meta) *meta = cam_job_meta_t{};
    if (err && size) snprintf(err, size, "%s", i18n_gettext(nullptr, "no CAM job is kept beside this program"));
    return nullptr;
}

void gen_defaults(gen_params_t *p)
{
    if (!p) return;
    *p = gen_params_t{};
    snprintf(p->material, sizeof p->material, "6061-T6");
    snprintf(p->tool, sizeof p->tool, "flat 6 n3 L20");
    p->rpm = 12000;
    p->feed = 800;
    p->ap = 1;
}

char *gen_program(const json_node *, const gen_params_t *, gen_info_t *info, char *err, size_t size)
{
    if (info) *info = gen_info_t{};
    if (err && size) snprintf(err, size, "%s", i18n_gettext(nullptr, "the program generator is not built yet"));
    return nullptr;
}

void gen_info_free(gen_info_t *info)
{
    if (info) *info = gen_info_t{};
}
