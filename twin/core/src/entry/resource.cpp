// Resources read at start-up, and the --scene-info mode over them.
#include "entry/resource.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry/cli.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "view/scene.h"

static char *copy_bytes(const char *bytes, size_t n)
{
    char *out = (char *)malloc(n + 1);
    if (!out) return nullptr;
    memcpy(out, bytes, n);
    out[n] = 0;
    return out;
}

char *read_whole(const char *path, size_t *length)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    char *buf = nullptr;
    size_t n = 0, cap = 0;
    for (;;) {
        if (n + 65536 + 1 > cap) {
            cap = cap ? cap * 2 : 131072;
            char *more = (char *)realloc(buf, cap);
            if (!more) {
                free(buf);
                fclose(f);
                return nullptr;
            }
            buf = more;
        }
        size_t got = fread(buf + n, 1, 65536, f);
        n += got;
        if (got < 65536) break;
    }
    bool failed = ferror(f);
    fclose(f);
    if (failed || n == 0) {
        free(buf);
        return nullptr;
    }
    buf[n] = 0;
    *length = n;
    return buf;
}

char *read_resource(const char *table_name, const char *fallback, size_t *length)
{
    *length = 0;
    const builtin_file *f = builtin_find(table_name);
    if (f && f->end > f->begin) {
        char *out = copy_bytes(f->begin, (size_t)(f->end - f->begin));
        if (out) *length = (size_t)(f->end - f->begin);
        return out;
    }
    char *path = plat_beside_exe(fallback);
    char *out = path ? read_whole(path, length) : nullptr;
    free(path);
    return out;
}

int scene_info(void)
{
    size_t glb_len = 0, archive_len = 0;
    char *glb = read_resource("/out/web/kr5.glb", "../../../out/web/kr5.glb", &glb_len);
    char *archive = read_resource("/twin/machine/kr5.machine.json", "../../machine/kr5.machine.json", &archive_len);
    if (!glb || !archive) {
        free(glb);
        free(archive);
        cli_complain("%s", i18n_gettext("cli", "no 3D model or machine archive"));
        return 2;
    }
    static scene_t scene;
    char err[300];
    double t0 = plat_now();
    bool ok = scene_load(&scene, glb, glb_len, archive, err, sizeof err);
    double load_s = plat_now() - t0;
    free(glb);
    free(archive);
    if (!ok) {
        cli_complain("%s", err);
        return 2;
    }
    int fasteners = 0;
    for (int i = 0; i < scene.n_parts; i++) fasteners += scene.parts[i].fastener;
    printf("{ \"meshes\": %d, \"fastener_meshes\": %d, \"triangles\": %ld, \"edges\": %ld, \"tubes\": %d, "
           "\"loop_vertices\": %d, \"chain_links\": [%d, %d], \"load_s\": %.3f }\n",
           scene.n_parts, fasteners, (long)scene.triangles, (long)scene.edges, scene.n_tubes,
           scene.loop[0].n_vertices, scene.chain_x.links, scene.chain_y.links, load_s);
    fflush(stdout);
    scene_free(&scene);
    return 0;
}
