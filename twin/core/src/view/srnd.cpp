// The renderer's setup and resources: programs, pipelines, the scene's static buffers, and the
// mirrors of the meshes, trail and paths that change while the program runs.
#include "view/srnd.h"

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "view/scene.h"
#include "view/trail.h"
#include "view/view3d.h"
#include "view/vmesh.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Sets up the one graphics-kit context a renderer owns and fills it with what drawing needs.
// srnd_create records the renderer in live, sets up the kit, makes five programs and the pipelines
// in pipe_table, then copies the scene's parts, tubes and fixed shapes into immutable buffers.
// Every failure after setup goes through srnd_destroy, which shuts the kit down. The upload
// functions keep dynamic buffers in step with meshes, the trail and paths. They compare source
// pointers and generation or version counters to choose between remaking a buffer and refilling
// it.
bool srnd_trail_whole = false;
// When set, this string replaces GL_RENDERER in both the description and the software check.
const char *srnd_test_renderer = nullptr;
// A value of 1 gives the mesh program a fragment source that does not compile, and 101 + i gives
// pipeline i a null shader, so each failure path in srnd_create can be reached.
int srnd_test_break = 0;

namespace {

// The renderer that owns the kit: srnd_create refuses a second one, and srnd_destroy shuts the kit
// down only for this one.
srnd_t *live = nullptr;

#define GLSL_HEAD "#version 410\n"
// Each output component is the dot product of the vertex with one of the four vectors. So
// vs_u[0..3] and vs_u[5..8] hold the view-projection and world matrices row by row, and vs_u[4] is
// not read here.
#define GLSL_MATS                                                                   \
    "mat4 vp() { return mat4(vs_u[0], vs_u[1], vs_u[2], vs_u[3]); }\n"           \
    "mat4 wm() { return mat4(vs_u[5], vs_u[6], vs_u[7], vs_u[8]); }\n"
// Lights surfaces with two fixed directional lights and an ambient term that brightens as normals
// point up. fs_u[4] is the eye position; fs_u[10].x is the specular strength and .y its exponent.
// Back faces flip the normal so both sides shade alike. The sum passes through a rational curve
// clamped to 0..1 and then a 1/2.2 power, so the output is gamma-encoded.
#define GLSL_SHADE                                                                               \
    "vec3 shade(vec3 base, vec3 w, vec3 nn) {\n"                                                 \
    "  vec3 n = normalize(nn); if (!gl_FrontFacing) n = -n;\n"                                  \
    "  vec3 v = normalize(fs_u[4].xyz - w);\n"                                                   \
    "  vec3 l1 = normalize(vec3(1.2, 2.0, 1.6)); vec3 l2 = normalize(vec3(-1.5, 1.0, -1.2));\n"  \
    "  vec3 amb = mix(vec3(0.254, 0.29, 0.33), vec3(1.0), 0.5 * n.y + 0.5) * 0.55 + 0.42;\n"   \
    "  vec3 dif = vec3(clamp(dot(n, l1), 0.0, 1.0) * 1.35)\n"                                    \
    "           + clamp(dot(n, l2), 0.0, 1.0) * 0.45 * vec3(0.74, 0.8, 1.0);\n"                  \
    "  float sp = pow(clamp(dot(n, normalize(l1 + v)), 0.0, 1.0), fs_u[10].y) * fs_u[10].x;\n"  \
    "  vec3 x = (base * (amb + dif) + vec3(sp)) * 1.05;\n"                                       \
    "  vec3 c = clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);\n"     \
    "  return pow(c, vec3(1.0 / 2.2));\n"                                                         \
    "}\n"

const char *mesh_vs = GLSL_HEAD "uniform vec4 vs_u[11];\nin vec3 pos;\nin vec3 nrm;\nout vec3 v_w;\nout vec3 v_n;\n" GLSL_MATS
    "void main() { vec4 w = vec4(pos, 1.0) * wm(); v_w = w.xyz; v_n = nrm * mat3(wm()); gl_Position = w * vp(); }\n";
const char *mesh_fs = GLSL_HEAD "uniform vec4 fs_u[11];\nin vec3 v_w;\nin vec3 v_n;\nout vec4 frag;\n" GLSL_SHADE
    "void main() { frag = vec4(shade(fs_u[9].rgb, v_w, v_n), fs_u[9].a); }\n";
// Per-vertex colour replaces fs_u[9].rgb, but alpha still comes from fs_u[9].a, so the see-through
// pipelines reuse these programs.
const char *vcol_vs = GLSL_HEAD "uniform vec4 vs_u[11];\nin vec3 pos;\nin vec3 nrm;\nin vec3 col;\n"
    "out vec3 v_w;\nout vec3 v_n;\nout vec3 v_c;\n" GLSL_MATS
    "void main() { vec4 w = vec4(pos, 1.0) * wm(); v_w = w.xyz; v_n = nrm * mat3(wm()); v_c = col;\n"
    "  gl_Position = w * vp(); }\n";
const char *vcol_fs = GLSL_HEAD "uniform vec4 fs_u[11];\nin vec3 v_w;\nin vec3 v_n;\nin vec3 v_c;\nout vec4 frag;\n" GLSL_SHADE
    "void main() { frag = vec4(shade(v_c, v_w, v_n), fs_u[9].a); }\n";
// Lines are not lit, so their colour is only gamma-encoded, to match shaded surfaces.
const char *line_vs = GLSL_HEAD "uniform vec4 vs_u[11];\nin vec3 pos;\n" GLSL_MATS
    "void main() { gl_Position = (vec4(pos, 1.0) * wm()) * vp(); }\n";
const char *line_fs = GLSL_HEAD "uniform vec4 fs_u[11];\nout vec4 frag;\n"
    "void main() { frag = vec4(pow(fs_u[9].rgb, vec3(1.0 / 2.2)), fs_u[9].a); }\n";
const char *cline_vs = GLSL_HEAD "uniform vec4 vs_u[11];\nin vec3 pos;\nin vec3 col;\nout vec3 v_c;\n" GLSL_MATS
    "void main() { v_c = col; gl_Position = (vec4(pos, 1.0) * wm()) * vp(); }\n";
const char *cline_fs = GLSL_HEAD "uniform vec4 fs_u[11];\nin vec3 v_c;\nout vec4 frag;\n"
    "void main() { frag = vec4(pow(v_c, vec3(1.0 / 2.2)), 1.0); }\n";
// Takes no vertex input: ids 0, 1 and 2 give p = (0,0), (2,0) and (0,2). That is one triangle
// through (-1,1), (3,1) and (-1,-3) covering the screen, with uv running 0..1 across it from the
// top left.
const char *bg_vs = GLSL_HEAD "uniform vec4 vs_u[11];\nout vec2 uv;\n"
    "void main() { int k = gl_VertexID; vec2 p = vec2(float((k * 2) & 2), float(k & 2)); uv = p;\n"
    "  gl_Position = vec4(2.0 * p.x - 1.0, 1.0 - 2.0 * p.y, 0.0, 1.0); }\n";
// Blends radially from fs_u[9] at uv (0.5, 0.3) to fs_u[10]; t reaches 1 where the scaled distance
// is 1/1.1, about 0.91.
const char *bg_fs = GLSL_HEAD "uniform vec4 fs_u[11];\nin vec2 uv;\nout vec4 frag;\n"
    "void main() { vec2 d = (uv - vec2(0.5, 0.3)) * vec2(0.85, 1.1); float t = clamp(1.1 * length(d), 0.0, 1.0);\n"
    "  frag = vec4(mix(fs_u[9].rgb, fs_u[10].rgb, t), 1.0); }\n";
#undef GLSL_HEAD
#undef GLSL_MATS
#undef GLSL_SHADE

// A unit cube centred on the origin, four vertices a face with the face's normal.
const float box_vertices[24 * 6] = {
    -0.5f, -0.5f, 0.5f,  0, 0, 1,  0.5f, -0.5f, 0.5f,  0, 0, 1,  0.5f, 0.5f, 0.5f,  0, 0, 1,  -0.5f, 0.5f, 0.5f,  0, 0, 1,
    0.5f, -0.5f, -0.5f,  0, 0, -1, -0.5f, -0.5f, -0.5f, 0, 0, -1, -0.5f, 0.5f, -0.5f, 0, 0, -1, 0.5f, 0.5f, -0.5f,  0, 0, -1,
    0.5f, -0.5f, 0.5f,   1, 0, 0,  0.5f, -0.5f, -0.5f,  1, 0, 0,  0.5f, 0.5f, -0.5f,  1, 0, 0,  0.5f, 0.5f, 0.5f,   1, 0, 0,
    -0.5f, -0.5f, -0.5f, -1, 0, 0, -0.5f, -0.5f, 0.5f,  -1, 0, 0, -0.5f, 0.5f, 0.5f,  -1, 0, 0, -0.5f, 0.5f, -0.5f, -1, 0, 0,
    -0.5f, 0.5f, 0.5f,   0, 1, 0,  0.5f, 0.5f, 0.5f,    0, 1, 0,  0.5f, 0.5f, -0.5f,  0, 1, 0,  -0.5f, 0.5f, -0.5f,  0, 1, 0,
    -0.5f, -0.5f, -0.5f, 0, -1, 0, 0.5f, -0.5f, -0.5f,  0, -1, 0, 0.5f, -0.5f, 0.5f,  0, -1, 0, -0.5f, -0.5f, 0.5f,  0, -1, 0,
};
// Two triangles a face, (0,1,2) and (0,2,3), over each face's four vertices.
const uint32_t box_idx[36] = {0,  1,  2,  0,  2,  3,  4,  5,  6,  4,  6,  7,  8,  9,  10, 8,  10, 11,
                              12, 13, 14, 12, 14, 15, 16, 17, 18, 16, 18, 19, 20, 21, 22, 20, 22, 23};
// Three segments from the origin, 0.02 along x, y and z, as six three-float positions.
const float axis_lines[18] = {0, 0, 0, 0.02f, 0, 0, 0, 0, 0, 0, 0.02f, 0, 0, 0, 0, 0, 0, 0.02f};

void fail(char *err, size_t n, const char *msg)
{
    if (err && n) snprintf(err, n, "%s", msg);
}

// A zero size returns id 0 without calling the kit, and so does a buffer the kit reports as not
// valid, so callers need only test .id. Null data gives an empty buffer for later updates.
sg_buffer make_buf(const void *data, size_t size, sg_buffer_type type, sg_usage usage, const char *label)
{
    if (size == 0) return {0};
    sg_buffer_desc d = {};
    d.size = size;
    d.type = type;
    d.usage = usage;
    d.data = {data, data ? size : 0};
    d.label = label;
    sg_buffer b = sg_make_buffer(&d);
    return sg_query_buffer_state(b) == SG_RESOURCESTATE_VALID ? b : sg_buffer{0};
}

// A name is used only when every earlier one is given, so the attribute slots stay contiguous.
// Both stages get eleven vec4s, matching vs_u[11] and fs_u[11].
sg_shader make_shader(const char *vs, const char *fs, const char *a0, const char *a1, const char *a2,
                      const char *label)
{
    sg_shader_desc d = {};
    d.vs_source = vs;
    d.fs_source = fs;
    d.attrs[0] = a0;
    d.attrs[1] = a0 ? a1 : nullptr;
    d.attrs[2] = a0 && a1 ? a2 : nullptr;
    d.vs_block = "vs_u";
    d.fs_block = "fs_u";
    d.block_vec4 = 11;
    d.label = label;
    return sg_make_shader(&d);
}

// always passes every fragment's depth test, write enables depth writes, bias applies a constant
// depth bias of 60 with slope 1.2, and blend enables blending.
struct pipe_row {
    int prog;               // 0 mesh, 1 vcol, 2 line, 3 cline, 4 bg
    int stride;             // 0: no vertex input
    sg_primitive prim;
    bool indexed, always, write, bias, blend;
};

// Row i is pipeline i. Strides are bytes: 24 for a position and a normal, 36 with a colour added,
// and 12 for a position alone.
const pipe_row pipe_table[SRND_PIPES] = {
    {4, 0, SG_PRIMITIVE_TRIANGLES, false, true, false, false, false},   // background
    {0, 24, SG_PRIMITIVE_TRIANGLES, true, false, true, true, false},    // parts
    {1, 36, SG_PRIMITIVE_TRIANGLES, true, false, true, true, false},    // solid
    {1, 36, SG_PRIMITIVE_TRIANGLES, true, false, false, true, true},    // see-through
    {1, 36, SG_PRIMITIVE_TRIANGLES, true, true, false, true, false},    // on-top
    {1, 36, SG_PRIMITIVE_TRIANGLES, true, true, false, true, true},     // on-top see-through
    {2, 12, SG_PRIMITIVE_LINES, false, false, false, false, true},      // edges
    {3, 12, SG_PRIMITIVE_LINE_STRIP, false, false, true, false, false}, // trail
    {2, 12, SG_PRIMITIVE_LINES, false, true, false, false, true},       // path faint
    {2, 12, SG_PRIMITIVE_LINES, false, false, false, false, true},      // path
    {2, 12, SG_PRIMITIVE_LINES, false, true, false, false, false},      // axes-top
};

// Attributes sit at 12-byte steps in buffer 0, so vcol reads the position at 0, the normal at 12
// and the colour at 24 of a 36-byte vertex. The cline program instead reads positions from buffer
// 0 and colours from buffer 1, matching a trail chunk's two buffers.
sg_pipeline make_pipe(srnd_t *r, int i)
{
    const pipe_row &t = pipe_table[i];
    const sg_shader progs[5] = {r->prog_mesh, r->prog_vcol, r->prog_line, r->prog_cline, r->prog_bg};
    sg_pipeline_desc d = {};
    d.shader = srnd_test_break == 101 + i ? sg_shader{0} : progs[t.prog];
    int n_attrs = t.prog == 0 ? 2 : t.prog == 1 ? 3 : t.prog == 2 ? 1 : t.prog == 3 ? 2 : 0;
    if (t.prog == 3) {   // positions and colours in two buffers
        d.buffers[0].stride = d.buffers[1].stride = 12;
        d.attrs[0] = {0, 0, true};
        d.attrs[1] = {1, 0, true};
    } else {
        d.buffers[0].stride = t.stride;
        for (int a = 0; a < n_attrs; a++) d.attrs[a] = {0, 12 * a, true};
    }
    d.primitive = t.prim;
    // Indexed pipelines read 32-bit indices, the 4-byte form in which the scene's indices are
    // uploaded.
    d.index_type = t.indexed ? SG_INDEXTYPE_UINT32 : SG_INDEXTYPE_NONE;
    d.depth_compare = t.always ? SG_COMPARE_ALWAYS : SG_COMPARE_LESS_EQUAL;
    d.depth_write = t.write;
    d.bias = t.bias ? 60.0f : 0.0f;
    d.bias_slope = t.bias ? 1.2f : 0.0f;
    d.blend = t.blend;
    d.sample_count = r->samples;
    d.label = "pipe";
    return sg_make_pipeline(&d);
}

// Allocates at least one element, so a count of zero never yields a null pointer that would read
// as a failed allocation; the zeroed memory leaves every buffer id at 0.
template <class T> T *alloc_zeroed(int64_t n)
{
    return (T *)calloc((size_t)std::max<int64_t>(n, 1), sizeof(T));
}

// Returns false only when an allocation fails. A buffer the kit refuses keeps id 0, and the
// matching draw count is set to 0 so that item is skipped.
bool make_resources(srnd_t *r)
{
    const scene_t *s = r->scene;
    int32_t np = s ? s->n_parts : 0, nt = s ? s->n_tubes : 0;
    r->parts = alloc_zeroed<srnd_part_t>(np);
    r->tubes = alloc_zeroed<srnd_tube_t>(nt);
    // Sixteen floats for each link of both chains, plus two more.
    int32_t links = s ? s->chain_x.links + s->chain_y.links + 2 : 2;
    r->links = alloc_zeroed<float>((int64_t)links * 16);
    int32_t loop_v = s ? s->loop[0].n_vertices : 0;
    // Each loop vertex takes 24 bytes, six floats; the scratch array and the dynamic loop buffer
    // share this size.
    r->scratch_bytes = (size_t)loop_v * 24;
    r->scratch = alloc_zeroed<float>((int64_t)loop_v * 6);
    if (!r->parts || !r->tubes || !r->links || !r->scratch) return false;
    for (int32_t i = 0; i < np; i++) {
        const scene_part_t &p = s->parts[i];
        srnd_part_t &d = r->parts[i];
        if (p.n_vertices > 0 && p.n_indices > 0) {
            d.vb = make_buf(p.vertices, (size_t)p.n_vertices * 24, SG_BUFFERTYPE_VERTEX, SG_USAGE_IMMUTABLE, "mesh");
            d.ib = make_buf(p.indices, (size_t)p.n_indices * 4, SG_BUFFERTYPE_INDEX, SG_USAGE_IMMUTABLE, "mesh-idx");
        }
        if (p.n_edge_vertices > 0)
            d.edges = make_buf(p.edges, (size_t)p.n_edge_vertices * 12, SG_BUFFERTYPE_VERTEX, SG_USAGE_IMMUTABLE, "edges");
        // A part's triangles are drawn only if both buffers exist, while its edges depend only on
        // their own buffer.
        d.n_indices = d.vb.id && d.ib.id ? p.n_indices : 0;
        d.n_edge_vertices = d.edges.id ? p.n_edge_vertices : 0;
        d.group = p.group;
        d.color[0] = p.color[0];
        d.color[1] = p.color[1];
        d.color[2] = p.color[2];
        d.color[3] = 1.0f;
        // Metalness 0.5 gives a specular strength of 0.65. Shine runs from 100 at roughness 0 to
        // 10 at roughness 1, and is 55 at 0.5.
        d.spec = 1.3f * p.metalness;
        d.shine = 10.0f + 90.0f * (1.0f - p.roughness);
    }
    r->n_parts = np;
    for (int32_t i = 0; i < nt; i++) {
        const scene_tube_t &t = s->tubes[i];
        srnd_tube_t &d = r->tubes[i];
        // Tubes need no empty check: a zero size makes make_buf return id 0, which sets n_indices
        // to 0.
        d.vb = make_buf(t.vertices, (size_t)t.n_vertices * 24, SG_BUFFERTYPE_VERTEX, SG_USAGE_IMMUTABLE, "tube");
        d.ib = make_buf(t.indices, (size_t)t.n_indices * 4, SG_BUFFERTYPE_INDEX, SG_USAGE_IMMUTABLE, "tube-idx");
        d.n_indices = d.vb.id && d.ib.id ? t.n_indices : 0;
        d.group = t.group;
    }
    r->n_tubes = nt;
    // Uploads only the loop's indices here; its vertex buffer is dynamic, starts empty and is
    // sized like scratch.
    if (loop_v > 0 && s->loop[0].n_indices > 0) {
        r->loop_vb = make_buf(nullptr, r->scratch_bytes, SG_BUFFERTYPE_VERTEX, SG_USAGE_DYNAMIC, "loop");
        r->loop_ib = make_buf(s->loop[0].indices, (size_t)s->loop[0].n_indices * 4, SG_BUFFERTYPE_INDEX,
                              SG_USAGE_IMMUTABLE, "loop-idx");
        r->loop_indices = r->loop_vb.id && r->loop_ib.id ? s->loop[0].n_indices : 0;
    }
    r->box_vb = make_buf(box_vertices, sizeof box_vertices, SG_BUFFERTYPE_VERTEX, SG_USAGE_IMMUTABLE, "box");
    r->box_ib = make_buf(box_idx, sizeof box_idx, SG_BUFFERTYPE_INDEX, SG_USAGE_IMMUTABLE, "box-idx");
    r->axes_vb = make_buf(axis_lines, sizeof axis_lines, SG_BUFFERTYPE_VERTEX, SG_USAGE_IMMUTABLE, "axes");
    return true;
}

}  // namespace

// A null renderer string counts as hardware; any of the three substrings counts as software.
bool srnd_is_software(const char *renderer)
{
    return renderer && (strstr(renderer, "llvmpipe") || strstr(renderer, "softpipe") || strstr(renderer, "Software"));
}

// Only levels 0 to 2 are printed, which keeps the index into names in range.
void slog(const char *tag, uint32_t level, uint32_t item, const char *message, uint32_t line, const char *file,
          void *user)
{
    (void)tag;
    (void)file;
    (void)user;
    static const char *names[] = {"panic", "error", "warning"};
    if (level > 2) return;
    fprintf(stderr, "sokol_gfx %s %u (line %u): %s\n", names[level], item, line, message ? message : "");
}

srnd_t *srnd_create(const srnd_options_t *opt, const scene_t *scene, int width, int height, char *err,
                    size_t err_size)
{
    // The kit serves the whole process, so a second renderer is refused while one is live.
    if (live) {
        fail(err, err_size, i18n_gettext("srnd", "one 3D view at a time"));
        return nullptr;
    }
    srnd_t *r = (srnd_t *)calloc(1, sizeof(srnd_t));
    if (!r) {
        fail(err, err_size, i18n_gettext("srnd", "out of memory"));
        return nullptr;
    }
    r->scene = scene;
    r->samples = opt && opt->samples > 1 ? opt->samples : 1;
    // Sizes below 16 pixels are raised to 16; the logical and pixel sizes start equal, with scale
    // 1.
    r->width = r->pixel_w = std::max(16, width);
    r->height = r->pixel_h = std::max(16, height);
    r->scale = 1.0f;
    r->swap_interval = 1;
    // Needs the GL context to be current; a null string shows as "?".
    const char *version = (const char *)glGetString(GL_VERSION);
    const char *renderer = srnd_test_renderer ? srnd_test_renderer : (const char *)glGetString(GL_RENDERER);
    snprintf(r->description, sizeof r->description, "OpenGL %s: %s", version ? version : "?", renderer ? renderer : "?");
    r->software = srnd_is_software(renderer);

    sg_desc d = {};
    // Reserves 4096 buffer slots and a uniform buffer of 0x800000 bytes, 8 MiB.
    d.buffer_pool_size = 4096;
    d.uniform_buffer_size = 0x800000;
    d.logger.func = slog;
    d.color_format = SG_PIXELFORMAT_RGBA8;
    d.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
    d.sample_count = r->samples;
    sg_setup(&d);
    // live is not yet set here, so the kit is shut down and the renderer freed directly.
    if (!sg_isvalid()) {
        sg_shutdown();
        free(r);
        fail(err, err_size, i18n_gettext("srnd", "sokol_gfx: setup failed"));
        return nullptr;
    }
    // Setting live before anything else can fail lets srnd_destroy shut the kit down on each later
    // failure path.
    live = r;
    r->prog_mesh = make_shader(mesh_vs, srnd_test_break == 1 ? "broken" : mesh_fs, "pos", "nrm", nullptr, "mesh");
    r->prog_vcol = make_shader(vcol_vs, vcol_fs, "pos", "nrm", "col", "vcol");
    r->prog_line = make_shader(line_vs, line_fs, "pos", nullptr, nullptr, "line");
    r->prog_cline = make_shader(cline_vs, cline_fs, "pos", "col", nullptr, "cline");
    r->prog_bg = make_shader(bg_vs, bg_fs, nullptr, nullptr, nullptr, "bg");
    const sg_shader progs[5] = {r->prog_mesh, r->prog_vcol, r->prog_line, r->prog_cline, r->prog_bg};
    // All five programs are made before any check, and the first invalid one fails the whole
    // creation.
    for (sg_shader s : progs)
        if (sg_query_shader_state(s) != SG_RESOURCESTATE_VALID) {
            fail(err, err_size, i18n_gettext("srnd", "sokol_gfx: the shaders were not accepted (see the log)"));
            srnd_destroy(r);
            return nullptr;
        }
    for (int i = 0; i < SRND_PIPES; i++) {
        r->pipes[i] = make_pipe(r, i);
        if (sg_query_pipeline_state(r->pipes[i]) != SG_RESOURCESTATE_VALID) {
            // The message carries i, the failing row of pipe_table.
            if (err && err_size) snprintf(err, err_size, i18n_gettext("srnd", "sokol_gfx: pipeline %d was not accepted (see the log)"), i);
            srnd_destroy(r);
            return nullptr;
        }
    }
    if (!make_resources(r)) {
        fail(err, err_size, i18n_gettext("srnd", "out of memory"));
        srnd_destroy(r);
        return nullptr;
    }
    return r;
}

void srnd_destroy(srnd_t *r)
{
    if (!r) return;
    if (live == r) {
        sg_shutdown();
        live = nullptr;
    }
    // Arrays that were never allocated are still null from calloc, and freeing null does nothing.
    free(r->parts);
    free(r->tubes);
    free(r->scratch);
    free(r->links);
    free(r->chunks);
    free(r->tiles);
    free(r->pixels);
    free(r);
}

void srnd_resize(srnd_t *r, int width, int height, float scale)
{
    if (!r) return;
    // Pixel size is the logical size times scale, truncated and at least 16, so 1000×700 at 1.5
    // gives 1500×1050. The fields change only when some value differs.
    int pw = std::max(16, (int)((float)width * scale)), ph = std::max(16, (int)((float)height * scale));
    if (pw != r->pixel_w || ph != r->pixel_h || width != r->width || height != r->height) {
        r->scale = scale;
        r->width = width;
        r->height = height;
        r->pixel_w = pw;
        r->pixel_h = ph;
    }
}

const char *srnd_describe(const srnd_t *r)
{
    // Each call rewrites the same static buffer, so the text stays valid only until the next call;
    // a null renderer gives an empty string.
    static char buf[240];
    snprintf(buf, sizeof buf, "%s", r ? r->description : "");
    return buf;
}

bool srnd_software(const srnd_t *r) { return r && r->software; }
bool srnd_occluded(const srnd_t *r) { return r && r->occluded; }

void srnd_swap_interval(srnd_t *r, int n)
{
    // Zero or a negative value gives 1, and values above 4 give 4, so 7 becomes 4.
    if (r) r->swap_interval = n <= 0 ? 1 : std::min(n, 4);
}

void srnd_timing(const srnd_t *r, double *draw_ms, double *other)
{
    if (draw_ms) *draw_ms = r ? r->draw_ms : 0;
    // The second figure is always 0.
    if (other) *other = 0;
}

int32_t srnd_stock_triangles(const srnd_t *r) { return r ? r->stock_triangles : 0; }

const uint8_t *srnd_pixels(const srnd_t *r, int *w, int *h)
{
    if (w) *w = r ? r->pixels_w : 0;
    if (h) *h = r ? r->pixels_h : 0;
    return r ? r->pixels : nullptr;
}

uint32_t srnd_pip_texture(const srnd_t *r)
{
    // Returns 0 until pip is ready.
    return r && r->pip.ready ? r->pip.texture.id : 0;
}

// A null or empty source only zeroes draw_count and keeps the buffers. The same source and
// generation within capacity resend only the vertices, and only when version changed, so indices
// are kept for a whole generation. Any other case remakes both buffers at exactly the source's
// size and fills them, with 36-byte vertices in the vcol layout.
void srnd_upload_vslot(srnd_vslot_t *slot, const vmesh_t *src)
{
    if (!src || src->n_vertices <= 0 || src->n_indices <= 0) {
        slot->draw_count = 0;
        return;
    }
    if (slot->src == src && slot->generation == (int32_t)src->generation && slot->vcap >= src->n_vertices &&
        slot->icap >= src->n_indices && slot->vb.id) {
        if (slot->version != (int32_t)src->version) {
            sg_range data = {src->vertices, (size_t)src->n_vertices * 36};
            sg_update_buffer(slot->vb, &data);
            slot->version = (int32_t)src->version;
        }
    } else {
        sg_destroy_buffer(slot->vb);
        sg_destroy_buffer(slot->ib);
        slot->vcap = src->n_vertices;
        slot->icap = src->n_indices;
        slot->vb = make_buf(nullptr, (size_t)src->n_vertices * 36, SG_BUFFERTYPE_VERTEX, SG_USAGE_DYNAMIC, "vmesh");
        slot->ib = make_buf(nullptr, (size_t)src->n_indices * 4, SG_BUFFERTYPE_INDEX, SG_USAGE_DYNAMIC, "vmesh-idx");
        sg_range v = {src->vertices, (size_t)src->n_vertices * 36}, i = {src->indices, (size_t)src->n_indices * 4};
        if (slot->vb.id) sg_update_buffer(slot->vb, &v);
        if (slot->ib.id) sg_update_buffer(slot->ib, &i);
        slot->src = src;
        slot->generation = (int32_t)src->generation;
        slot->version = (int32_t)src->version;
    }
    // The count is 0 if either buffer failed.
    slot->draw_count = slot->vb.id && slot->ib.id ? src->n_indices : 0;
}

// Keeps the trail in chunks of at most SRND_CHUNK + 1 points, chunk i starting at point SRND_CHUNK
// × i, so neighbouring chunks share one point and their line strips join up.
void srnd_upload_trail(srnd_t *r, trail_t *tr)
{
    // Colours are recomputed first, so the copy below sends current ones.
    if (tr->recolor) trail_recolor(tr);
    // Fewer than 2 points need no chunk, 2 to 32,769 points need one, and 32,770 points need two.
    int32_t need = tr->count < 2 ? 0 : ((tr->count - 2) >> 15) + 1;
    if (need > r->chunk_cap) {
        // If growth fails, the old array and capacity remain, and n keeps to the chunks that
        // exist.
        srnd_chunk_t *c = (srnd_chunk_t *)realloc(r->chunks, (size_t)need * sizeof(srnd_chunk_t));
        if (c) {
            // New entries are zeroed, so their ids are 0 and the loop creates them.
            memset(c + r->chunk_cap, 0, (size_t)(need - r->chunk_cap) * sizeof(srnd_chunk_t));
            r->chunks = c;
            r->chunk_cap = need;
        }
    }
    int32_t n = std::min(need, r->chunk_cap);
    // lo 1 and hi 0 form an empty range, so only chunks that lack buffers are written.
    int32_t lo = 1, hi = 0;   // chunks to rewrite
    if (tr->dirty_last >= tr->dirty_first) {
        if (srnd_trail_whole) {
            lo = 0;
            hi = n - 1;
        } else {
            lo = tr->dirty_first / SRND_CHUNK;
            // A dirty first point on a chunk boundary is also the previous chunk's last point, so
            // that chunk is rewritten too: with dirty_first equal to SRND_CHUNK, lo drops from 1
            // to 0.
            if (tr->dirty_first > 0 && tr->dirty_first % SRND_CHUNK == 0) lo--;
            hi = tr->dirty_last / SRND_CHUNK;
        }
    }
    // Every chunk's buffers are made at full size, so a growing last chunk is refilled, never
    // remade.
    const size_t bytes = (size_t)(SRND_CHUNK + 1) * 12;
    for (int32_t i = 0; i < n; i++) {
        srnd_chunk_t &c = r->chunks[i];
        bool rewrite = i >= lo && i <= hi;
        // A chunk missing either buffer gets both remade and is written regardless of the dirty
        // range.
        if (!c.vb.id || !c.cb.id) {
            sg_destroy_buffer(c.vb);
            sg_destroy_buffer(c.cb);
            c.vb = make_buf(nullptr, bytes, SG_BUFFERTYPE_VERTEX, SG_USAGE_DYNAMIC, "trail");
            c.cb = make_buf(nullptr, bytes, SG_BUFFERTYPE_VERTEX, SG_USAGE_DYNAMIC, "trail-col");
            rewrite = true;
        }
        if (!rewrite) continue;
        // The last chunk holds only the points left after SRND_CHUNK × i.
        int32_t pts = std::min(tr->count - SRND_CHUNK * i, SRND_CHUNK + 1);
        if (c.vb.id && c.cb.id) {
            sg_range p = {tr->pos + (size_t)SRND_CHUNK * i * 3, (size_t)pts * 12};
            sg_range q = {tr->col + (size_t)SRND_CHUNK * i * 3, (size_t)pts * 12};
            sg_update_buffer(c.vb, &p);
            sg_update_buffer(c.cb, &q);
            c.count = pts;
        } else c.count = 0;
    }
    r->n_chunks = n;
    // Marks the dirty range empty, last below first, once the upload is done.
    tr->dirty_first = 0;
    tr->dirty_last = -1;
}

// A missing path or one with fewer than 2 points only zeroes draw_count. A new source, growth past
// capacity or a missing buffer remakes the buffer; otherwise the points are resent only when
// version changed.
void srnd_upload_paths(srnd_t *r, const path_lines_t *const paths[SRND_PATHS])
{
    for (int i = 0; i < SRND_PATHS; i++) {
        srnd_path_t &s = r->paths[i];
        const path_lines_t *p = paths[i];
        if (!p || p->count < 2) {
            s.draw_count = 0;
            continue;
        }
        if (s.src != p || p->count > s.cap || !s.vb.id) {
            sg_destroy_buffer(s.vb);
            // Capacity follows the path's own capacity when that is larger, so growth within it
            // refills the buffer instead of remaking it.
            s.cap = std::max(p->count, p->cap);
            s.vb = make_buf(nullptr, (size_t)s.cap * 12, SG_BUFFERTYPE_VERTEX, SG_USAGE_DYNAMIC, "path");
            sg_range d = {p->pts, (size_t)p->count * 12};
            if (s.vb.id) sg_update_buffer(s.vb, &d);
            s.src = p;
            s.version = p->version;
        } else if (s.version != p->version) {
            sg_range d = {p->pts, (size_t)p->count * 12};
            sg_update_buffer(s.vb, &d);
            s.version = p->version;
        }
        s.draw_count = s.vb.id ? p->count : 0;
    }
}
