// Machine scene loader: any bytes as the design model (beside a small archive with the KR-5's
// axes, tool, chain, a cable and the service loop) load or give a message; bytes that begin
// with "{" are also tried as the archive beside a small model. A loaded scene's indices stay
// within its vertices.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
    static const std::string archive_text =
        R"({"axes": [{"travel": [0, 200]}, {"travel": [0, 150]}, {"travel": [-80, 0]}], "power_on_pos": [100, 75, -40],
            "collision": {"spindle": [{"id": "tool", "r": 3, "h": [0, 15.5]}]},
            "viewer": {"table_top_z": 59, "chains": {"x": {"pitch": 20, "R": 38, "L": 400, "fixed": 150}},
              "routes": {"a": [[0, 0, 0], [10, 0, 0], [10, 10, 5]]}, "route_groups": {"a": "x"},
              "service_loop": {"0.0": [[40, 200, 345], [30, 60, 400]], "40.0": [[40, 200, 345], [30, 60, 440]],
                               "80.0": [[40, 200, 345], [30, 60, 480]]}}})";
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
