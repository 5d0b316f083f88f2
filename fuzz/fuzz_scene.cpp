// Machine scene loader: any bytes as the design model (with the built-in archive) load or give
// a message; bytes that begin with "{" are also tried as the archive beside a small model. A
// loaded scene's indices stay within its vertices.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/builtin.h"
#include "view/scene.h"

static void check(bool ok, const scene_t &s, const char *err)
{
    if (!ok) {
        if (!memchr(err, 0, 300) || !err[0]) abort();
        if (s.parts || s.n_parts || s.tubes) abort();
        return;
    }
    for (int i = 0; i < s.n_parts; i++)
        for (int k = 0; k < s.parts[i].n_indices; k++)
            if (s.parts[i].indices[k] >= (uint32_t)s.parts[i].n_vertices) abort();
    int n = s.loop[0].n_vertices;
    float *v = (float *)malloc((size_t)n * 6 * sizeof(float) + 1);
    scene_loop_vertices(&s, v, 55);
    free(v);
    float m[16 * 64];
    scene_chain_t c = s.chain_x;
    if (c.links > 64) c.links = 64;
    scene_chain_links(&c, m, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const builtin_file *archive = builtin_find("/twin/machine/kr5.machine.json");
    static const std::string archive_text(archive->begin, archive->end);
    char err[300];
    scene_t s;
    bool ok = scene_load(&s, data, size, archive_text.c_str(), err, sizeof err);
    check(ok, s, err);
    scene_free(&s);
    if (size && data[0] == '{') {
        // A root without children: the archive decides.
        static const char json[] = "{\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{}]}";
        std::string glb(28 + 40, '\0');
        uint32_t head[5] = {0x46546C67u, 2, (uint32_t)glb.size(), 40, 0x4E4F534Au};
        memcpy(&glb[0], head, sizeof head);
        memcpy(&glb[20], json, sizeof json - 1);
        memset(&glb[20 + sizeof json - 1], ' ', 40 - (sizeof json - 1));
        std::string text((const char *)data, size);
        ok = scene_load(&s, glb.data(), glb.size(), text.c_str(), err, sizeof err);
        check(ok, s, err);
        scene_free(&s);
    }
    return 0;
}
