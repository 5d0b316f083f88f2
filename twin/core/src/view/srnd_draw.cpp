// One frame of the 3D view: uploads, the close-up picture, the scene in its fixed order, the
// orientation gizmo and the overlay, then the read-back when asked.
#include "view/srnd.h"

#include "foundation/plat.h"
#include "view/scene.h"
#include "view/trail.h"
#include "view/view3d.h"
#include "view/vmesh.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Indices into r->pipes, in the order of the pipeline table; the header's test hook numbers a
// pipeline as this index plus 101, so P_BG is 101.
enum { P_BG, P_PARTS, P_SOLID, P_SEE, P_TOP, P_TOP_SEE, P_EDGES, P_TRAIL, P_FAINT, P_PATH, P_AXES };

// The colour of each path slot when the frame's path_colors entry is 0, as 0xRRGGBB.
const int32_t default_colors[SRND_PATHS] = {0x0d47a1, 0xe53935, 0x0d47a1, 0xad1457, 0x1b2229, 0x087f9e, 0x7c8894};
// Colours of the three axis segments, in the order draw_axes draws them from axes_vb (vertices 2a
// and 2a+1 for axis a).
const int32_t axis_colors[3] = {0xe53935, 0x43a047, 0x1e88e5};
// The background gradient used when the six background values of the frame sum to zero or less.
const float light_centre[3] = {0.969f, 0.976f, 0.984f}, light_edge[3] = {0.851f, 0.878f, 0.910f};
// Row-major identity; it stands in for the scene root when there is no scene.
const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

float lin(float c)
{
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

// Unpacks 0xRRGGBB into linear RGBA with the given alpha. Example: 0xFF8000 gives lin(1) = 1,
// lin(128 / 255) ≈ 0.216 and 0.
void hex_color(int32_t rgb, float a, float out[4])
{
    out[0] = lin((float)((rgb >> 16) & 255) / 255.0f);
    out[1] = lin((float)((rgb >> 8) & 255) / 255.0f);
    out[2] = lin((float)(rgb & 255) / 255.0f);
    out[3] = a;
}

// Row-major 4x4 product, out = a * b. The sum goes into a temporary first, so out may be the same
// array as a or b.
void mul4(const float *a, const float *b, float *out)
{
    float t[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0;
            for (int k = 0; k < 4; k++) s += a[i * 4 + k] * b[k * 4 + j];
            t[i * 4 + j] = s;
        }
    memcpy(out, t, sizeof t);
}

// Normalises in place. A zero vector is left as it is rather than divided by zero.
void srnd_norm3(float v[3])
{
    float l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 0) v[0] /= l, v[1] /= l, v[2] /= l;
}

void cross3(const float a[3], const float b[3], float o[3])
{
    o[0] = a[1] * b[2] - a[2] * b[1];
    o[1] = a[2] * b[0] - a[0] * b[2];
    o[2] = a[0] * b[1] - a[1] * b[0];
}

// Row-major view matrix whose rows are the camera's right, up and back axes, with -row·eye in the
// last column. When the view runs almost along Y (|z.y| > 0.9999), world up becomes -Z, because up
// × z would nearly vanish. ss_axes builds the same axes, so picking lines up with the picture.
void look_at(const float eye[3], const float target[3], float out[16])
{
    float z[3] = {eye[0] - target[0], eye[1] - target[1], eye[2] - target[2]};
    srnd_norm3(z);
    float up[3] = {0, 1, 0};
    if (fabsf(z[1]) > 0.9999f) up[1] = 0, up[2] = -1;
    float x[3], y[3];
    cross3(up, z, x);
    srnd_norm3(x);
    cross3(z, x, y);
    const float *rows[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        out[i * 4 + 0] = rows[i][0];
        out[i * 4 + 1] = rows[i][1];
        out[i * 4 + 2] = rows[i][2];
        out[i * 4 + 3] = -(rows[i][0] * eye[0] + rows[i][1] * eye[1] + rows[i][2] * eye[2]);
    }
    out[12] = out[13] = out[14] = 0;
    out[15] = 1;
}

// Stores P * V in u[0..15] and the eye, with w = 1, in u[16..19]. Each later apply uploads these
// along with its own fields. That is why srnd_draw calls this again to restore the main camera
// after the close-up and after the gizmo.
void set_vp(srnd_t *r, const float p[16], const float v[16], const float eye[3])
{
    mul4(p, v, r->u);
    r->u[16] = eye[0];
    r->u[17] = eye[1];
    r->u[18] = eye[2];
    r->u[19] = 1;
}

// Fills the per-draw part of the 44-float uniform block: world matrix in u[20..35], colour in
// u[36..39], specular strength and exponent in u[40..41]. It then uploads the whole block to
// uniform slots 0 and 1, so it must follow sg_apply_pipeline, as sokol requires.
void apply(srnd_t *r, const float world[16], const float colour[4], float spec, float exponent)
{
    memcpy(r->u + 20, world, 16 * sizeof(float));
    memcpy(r->u + 36, colour, 4 * sizeof(float));
    r->u[40] = spec;
    r->u[41] = exponent;
    r->u[42] = r->u[43] = 0;
    sg_range d = {r->u, sizeof r->u};
    sg_apply_uniforms(0, &d);
    sg_apply_uniforms(1, &d);
}

// A handle with id 0 leaves its slot unbound.
void bind_bufs(sg_buffer vb0, sg_buffer vb1, sg_buffer ib)
{
    sg_bindings b = {};
    b.vertex_buffers[0] = vb0;
    b.vertex_buffers[1] = vb1;
    b.index_buffer = ib;
    sg_apply_bindings(&b);
}

// Draws an uploaded slot in white at the given alpha. triangles is cleared first, so a slot with
// nothing uploaded adds 0 to the stock count. A slot drawn with 300 indices reports 100 triangles.
void draw_vslot(srnd_t *r, srnd_vslot_t *slot, int pipe, const float world[16], float alpha, float spec,
                float exponent)
{
    const float col[4] = {1, 1, 1, alpha};
    slot->triangles = 0;
    if (slot->draw_count == 0) return;
    sg_apply_pipeline(r->pipes[pipe]);
    apply(r, world, col, spec, exponent);
    bind_bufs(slot->vb, {0}, slot->ib);
    sg_draw(0, slot->draw_count, 1);
    slot->triangles = slot->draw_count / 3;
}

// Row-major translation: the offset goes into elements 3, 7 and 11, matching mul4's row
// convention.
void translate(float x, float y, float z, float out[16])
{
    memcpy(out, ident, sizeof ident);
    out[3] = x;
    out[7] = y;
    out[11] = z;
}

// Three non-indexed two-vertex line draws from axes_vb, each with its own colour uploaded through
// apply.
void draw_axes(srnd_t *r, const float world[16])
{
    sg_apply_pipeline(r->pipes[P_AXES]);
    for (int a = 0; a < 3; a++) {
        float c[4];
        hex_color(axis_colors[a], 1, c);
        apply(r, world, c, 0, 0);
        bind_bufs(r->axes_vb, {0}, {0});
        sg_draw(2 * a, 2, 1);
    }
}

// Draws the whole scene into a pass that is already begun. G holds one world matrix per scene
// group: the root times that group's offset. The close-up pass and the main pass both run it. The
// order is background, opaque meshes, lines, then see-through and on-top entries, so later draws
// blend over what the depth buffer already holds.
void draw_scene(srnd_t *r, const srnd_frame_t *f, const float G[6][16])
{
    const scene_t *s = r->scene;
    float c[4];
    // 1. background
    float sum = 0;
    for (float b : f->background) sum += b;
    // A background with any positive component is used as given; otherwise the light default is
    // used.
    const float *centre = sum > 0 ? f->background : light_centre, *edge = sum > 0 ? f->background + 3 : light_edge;
    sg_apply_pipeline(r->pipes[P_BG]);
    {
        // The background's centre colour goes in the colour slot and its edge colour in u[40..42].
        // The draw is three vertices with no buffers bound.
        float bc[4] = {centre[0], centre[1], centre[2], 1};
        memcpy(r->u + 36, bc, sizeof bc);
        r->u[40] = edge[0];
        r->u[41] = edge[1];
        r->u[42] = edge[2];
        r->u[43] = 0;
        sg_range d = {r->u, sizeof r->u};
        sg_apply_uniforms(0, &d);
        sg_apply_uniforms(1, &d);
        bind_bufs({0}, {0}, {0});
        sg_draw(0, 3, 1);
    }
    // 2. machine meshes
    sg_apply_pipeline(r->pipes[P_PARTS]);
    for (int32_t i = 0; i < r->n_parts; i++) {
        const srnd_part_t &p = r->parts[i];
        // Parts of the box group are skipped here, as are empty parts. A group outside
        // 0..SCENE_GROUPS-1 would index past G, so it is skipped too.
        if (p.group == SCENE_BOX || p.group < 0 || p.group >= SCENE_GROUPS || !p.n_indices) continue;
        apply(r, G[p.group], p.color, p.spec, p.shine);
        bind_bufs(p.vb, {0}, p.ib);
        sg_draw(0, p.n_indices, 1);
    }
    // 3. chain links
    if (s && r->box_vb.id && r->box_ib.id) {
        hex_color(0x2c2d30, 1, c);
        const scene_chain_t *chains[2] = {&s->chain_x, &s->chain_y};
        // Where each chain ends: the X chain follows the X position relative to x_centre, and the
        // Y chain runs opposite to Y relative to y_centre; each adds its chain's move.
        // scene_chain_links writes one matrix per link into r->links and returns how many there
        // are. Each link is then drawn as the 36-index box under the root.
        double ends[2] = {f->pos[0] - s->x_centre + s->chain_x.move, s->y_centre - f->pos[1] + s->chain_y.move};
        for (int k = 0; k < 2; k++) {
            int n = scene_chain_links(chains[k], r->links, ends[k]);
            for (int i = 0; i < n; i++) {
                float w[16];
                mul4(s->root, r->links + 16 * i, w);
                apply(r, w, c, 0.05f, 20);
                bind_bufs(r->box_vb, {0}, r->box_ib);
                sg_draw(0, 36, 1);
            }
        }
    }
    // 4. tubes, 5. loop
    hex_color(0x232427, 1, c);
    for (int32_t i = 0; i < r->n_tubes; i++) {
        const srnd_tube_t &t = r->tubes[i];
        if (!t.n_indices || t.group < 0 || t.group >= SCENE_GROUPS) continue;
        apply(r, G[t.group], c, 0, 10);
        bind_bufs(t.vb, {0}, t.ib);
        sg_draw(0, t.n_indices, 1);
    }
    if (r->loop_indices) {
        // The loop always hangs in group 2; its vertices were rewritten for this frame's Z before
        // any pass.
        apply(r, G[2], c, 0, 10);
        bind_bufs(r->loop_vb, {0}, r->loop_ib);
        sg_draw(0, r->loop_indices, 1);
    }
    // 6. workpiece tiles
    float T[16];
    // Tiles sit in group 1, further placed by stock_matrix when the stock is placed.
    if (f->stock_placed) mul4(G[1], f->stock_matrix, T);
    else memcpy(T, G[1], sizeof T);
    // Summed from each tile's triangles. The main pass runs after the close-up, so after srnd_draw
    // the count is the main pass's.
    r->stock_triangles = 0;
    for (int32_t i = 0; i < r->n_tiles; i++) {
        draw_vslot(r, &r->tiles[i], P_SOLID, T, 1, 0.12f, 24);
        r->stock_triangles += r->tiles[i].triangles;
    }
    // 7. tool
    float S[16];
    {
        // Turn about Z through the tool centre (cx, cy), written as a single matrix: its last
        // column is c - Rz·c. A spin of 0 gives the identity. S also places the ghost, so the
        // ghost follows the spindle.
        float cx = s ? s->tool_centre[0] : 0, cy = s ? s->tool_centre[1] : 0, ca = cosf(f->spin), sa = sinf(f->spin);
        float R[16] = {ca, -sa, 0, cx - cx * ca + cy * sa, sa, ca, 0, cy - cx * sa - cy * ca, 0, 0, 1, 0, 0, 0, 0, 1};
        mul4(G[3], R, S);
    }
    draw_vslot(r, &r->tool, P_SOLID, S, 1, 0.55f, 48);
    // 8. opaque overlay entries
    for (int i = 0; i < SRND_OVERLAYS; i++)
        if (f->overlay[i].mesh && f->overlay[i].alpha >= 1 && !f->overlay[i].on_top)
            draw_vslot(r, &r->overlay[i], P_SOLID, G[1], 1, 0.12f, 24);
    // 9. edges
    hex_color(0x1b232c, 0.32f, c);
    // Edge lines of every machine part, drawn in one dark translucent colour (alpha 0.32) over the
    // opaque meshes.
    sg_apply_pipeline(r->pipes[P_EDGES]);
    for (int32_t i = 0; i < r->n_parts; i++) {
        const srnd_part_t &p = r->parts[i];
        if (p.group == SCENE_BOX || p.group < 0 || p.group >= SCENE_GROUPS || !p.n_edge_vertices) continue;
        apply(r, G[p.group], c, 0, 0);
        bind_bufs(p.edges, {0}, {0});
        sg_draw(0, p.n_edge_vertices, 1);
    }
    // 10. trail
    if (f->trail && f->show_trail && f->trail->count > 1 && r->n_chunks > 0) {
        const float white[4] = {1, 1, 1, 1};
        sg_apply_pipeline(r->pipes[P_TRAIL]);
        for (int32_t i = 0; i < r->n_chunks; i++) {
            if (r->chunks[i].count <= 1) continue;
            apply(r, G[1], white, 0, 0);
            bind_bufs(r->chunks[i].vb, r->chunks[i].cb, {0});
            sg_draw(0, r->chunks[i].count, 1);
        }
    }
    // 11. paths: faint through the machine, then depth-tested
    if (f->show_paths)
        for (int i = 0; i < SRND_PATHS; i++) {
            const srnd_path_t &p = r->paths[i];
            if (p.draw_count <= 1) continue;
            int32_t rgb = f->path_colors[i] ? f->path_colors[i] : default_colors[i];
            sg_apply_pipeline(r->pipes[P_FAINT]);
            hex_color(rgb, 0.22f, c);
            apply(r, G[1], c, 0, 0);
            bind_bufs(p.vb, {0}, {0});
            sg_draw(0, p.draw_count, 1);
            sg_apply_pipeline(r->pipes[P_PATH]);
            hex_color(rgb, i == 1 ? 0.8f : 1.0f, c);
            apply(r, G[1], c, 0, 0);
            bind_bufs(p.vb, {0}, {0});
            sg_draw(0, p.draw_count, 1);
        }
    // 12. ghost, 13. see-through entries, 14. on-top entries
    if (r->ghost.draw_count) draw_vslot(r, &r->ghost, P_SEE, S, f->ghost_alpha, 0.45f, 32);
    for (int i = 0; i < SRND_OVERLAYS; i++)
        if (f->overlay[i].mesh && f->overlay[i].alpha < 1 && !f->overlay[i].on_top)
            draw_vslot(r, &r->overlay[i], P_SEE, G[1], f->overlay[i].alpha, 0.12f, 24);
    // On-top entries choose between the opaque and the see-through on-top pipeline by alpha; they
    // are drawn last, after every other entry.
    for (int i = 0; i < SRND_OVERLAYS; i++)
        if (f->overlay[i].mesh && f->overlay[i].on_top)
            draw_vslot(r, &r->overlay[i], f->overlay[i].alpha < 1 ? P_TOP_SEE : P_TOP, G[1], f->overlay[i].alpha,
                       0.12f, 24);
    // 15. tip axes
    if (f->show_tip_axes && s) {
        float p[3], t[16], w[16];
        // The tip is first moved into the table's frame, then drawn through group 1 so the axes
        // move with the table.
        scene_tip_on_table(s, f->tip, p);
        translate(p[0], p[1], p[2], t);
        mul4(G[1], t, w);
        draw_axes(r, w);
    }
}

// Perspective projection in row-major form, with -1 in P[14] so that w = -z. f = 1 / tan(fov / 2):
// a 60° field gives f ≈ 1.732, and a 1600 x 900 window divides it by 1.78 for X.
void main_projection(const srnd_t *r, float fov, float P[16])
{
    float f = 1.0f / tanf((float)M_PI * fov / 360.0f), aspect = (float)r->width / (float)r->height;
    memset(P, 0, 16 * sizeof(float));
    P[0] = f / aspect;
    P[5] = f;
    P[10] = -1.0005002f;
    P[11] = -0.010005002f;
    P[14] = -1;
}

// Destroys the views before the images they refer to. It then zeroes all of pip, including last
// and ready, so a remade target is drawn into at once.
void pip_free(srnd_t *r)
{
    sg_destroy_view(r->pip.color_view);
    sg_destroy_view(r->pip.depth_view);
    sg_destroy_view(r->pip.resolve_view);
    sg_destroy_view(r->pip.texture);
    sg_destroy_image(r->pip.color);
    sg_destroy_image(r->pip.depth);
    sg_destroy_image(r->pip.resolve);
    memset(&r->pip, 0, sizeof r->pip);
}

// Makes the close-up target at r->samples: a colour image and a depth image. With more than one
// sample it adds a single-sample resolve image, and the texture view reads that; otherwise the
// texture reads the colour image directly. Only the colour image and the texture view are checked.
// On failure everything is freed and false is returned, so the caller skips the close-up. Test
// hook value 200 forces that failure.
bool pip_make(srnd_t *r, int w, int h)
{
    pip_free(r);
    sg_image_desc d = {};
    d.width = w;
    d.height = h;
    d.format = SG_PIXELFORMAT_RGBA8;
    d.sample_count = r->samples;
    r->pip.color = sg_make_image(&d);
    d.format = SG_PIXELFORMAT_DEPTH_STENCIL;
    r->pip.depth = sg_make_image(&d);
    sg_view_desc v = {r->pip.color, SG_VIEW_COLOR};
    r->pip.color_view = sg_make_view(&v);
    v = {r->pip.depth, SG_VIEW_DEPTH};
    r->pip.depth_view = sg_make_view(&v);
    if (r->samples > 1) {
        d.format = SG_PIXELFORMAT_RGBA8;
        d.sample_count = 1;
        r->pip.resolve = sg_make_image(&d);
        v = {r->pip.resolve, SG_VIEW_RESOLVE};
        r->pip.resolve_view = sg_make_view(&v);
        v = {r->pip.resolve, SG_VIEW_TEXTURE};
    } else v = {r->pip.color, SG_VIEW_TEXTURE};
    r->pip.texture = srnd_test_break == 200 ? sg_view{0} : sg_make_view(&v);
    if (sg_query_image_state(r->pip.color) != SG_RESOURCESTATE_VALID ||
        sg_query_view_state(r->pip.texture) != SG_RESOURCESTATE_VALID) {
        pip_free(r);
        return false;
    }
    r->pip.w = w;
    r->pip.h = h;
    return true;
}

// Reads the back buffer as RGBA with a pack alignment of 1. GL's rows run bottom-up, so rows are
// flipped while alpha is dropped, leaving top-down RGB in r->pixels. The buffer only grows (800 x
// 600 needs 1,440,000 bytes). If any allocation fails, the previous pixels and size stay.
void read_back(srnd_t *r)
{
    int w = r->pixel_w, h = r->pixel_h;
    uint8_t *tmp = (uint8_t *)malloc((size_t)w * h * 4);
    if (!tmp) return;
    size_t need = (size_t)w * h * 3;
    if (need > r->pixels_cap) {
        uint8_t *p = (uint8_t *)realloc(r->pixels, need);
        if (!p) {
            free(tmp);
            return;
        }
        r->pixels = p;
        r->pixels_cap = need;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, tmp);
    for (int y = 0; y < h; y++) {
        const uint8_t *src = tmp + (size_t)(h - 1 - y) * w * 4;
        uint8_t *dst = r->pixels + (size_t)y * w * 3;
        for (int x = 0; x < w; x++) dst[3 * x] = src[4 * x], dst[3 * x + 1] = src[4 * x + 1], dst[3 * x + 2] = src[4 * x + 2];
    }
    r->pixels_w = w;
    r->pixels_h = h;
    free(tmp);
}

}  // namespace

// Builds the main camera and the group matrices first. All uploads are done before either pass,
// because both passes draw the same buffers and sokol allows one update of a buffer per frame.
double srnd_draw(srnd_t *r, const srnd_frame_t *f)
{
    double start = plat_now();
    const scene_t *s = r->scene;
    float P[16], V[16];
    main_projection(r, f->fov, P);
    look_at(f->eye, f->target, V);
    set_vp(r, P, V, f->eye);
    float G[6][16];
    {
        float off[SCENE_GROUPS * 3] = {};
        if (s) scene_offsets(s, f->pos, off);
        for (int g = 0; g < SCENE_GROUPS; g++) {
            float t[16];
            translate(off[3 * g], off[3 * g + 1], off[3 * g + 2], t);
            mul4(s ? s->root : ident, t, G[g]);
        }
    }
    // uploads, all before the first pass
    if (r->loop_vb.id && s) {
        // The loop is recomputed from the Z height above z_bottom into scratch, and the whole
        // scratch is uploaded.
        scene_loop_vertices(s, r->scratch, f->pos[2] - s->z_bottom);
        sg_range d = {r->scratch, r->scratch_bytes};
        sg_update_buffer(r->loop_vb, &d);
    }
    // New tile slots are zeroed so they start with no buffers. If realloc fails, the old count
    // stays and the extra frame tiles are not drawn this frame.
    if (f->n_tiles > r->n_tiles) {
        srnd_vslot_t *t = (srnd_vslot_t *)realloc(r->tiles, (size_t)f->n_tiles * sizeof(srnd_vslot_t));
        if (t) {
            memset(t + r->n_tiles, 0, (size_t)(f->n_tiles - r->n_tiles) * sizeof(srnd_vslot_t));
            r->tiles = t;
            r->n_tiles = f->n_tiles;
        }
    }
    // Slots beyond the frame's tile count are given a null source.
    for (int32_t i = 0; i < r->n_tiles; i++) srnd_upload_vslot(&r->tiles[i], i < f->n_tiles ? &f->tiles[i] : nullptr);
    srnd_upload_vslot(&r->tool, f->tool);
    for (int i = 0; i < SRND_OVERLAYS; i++) srnd_upload_vslot(&r->overlay[i], f->overlay[i].mesh);
    srnd_upload_vslot(&r->ghost, f->tool && f->ghost_alpha > 0.005f ? f->ghost : nullptr);
    // The const is cast away only because the upload function takes a mutable trail.
    if (f->trail) srnd_upload_trail(r, (trail_t *)f->trail);
    srnd_upload_paths(r, f->paths);

    // close-up
    if (f->pip_on && !r->software && f->pip_w > 8 && f->pip_h > 8 && start - r->pip.last >= 1.0 / 15.0) {
        float k = r->width < 1 ? 1.0f : (float)r->pixel_w / (float)r->width;
        int w = (int)lroundf((float)f->pip_w * k), h = (int)lroundf((float)f->pip_h * k);
        bool ok = (r->pip.texture.id && r->pip.w == w && r->pip.h == h) || pip_make(r, w, h);
        if (ok) {
            float PV[16], PP[16] = {};
            look_at(f->pip_eye, f->pip_target, PV);
            // The close-up's own fixed projection; only the aspect w / h varies with the frame.
            PP[0] = 3.732051f / ((float)w / (float)h);
            PP[5] = 3.732051f;
            PP[10] = -1.0004002f;
            PP[11] = -0.0020008f;
            PP[14] = -1;
            set_vp(r, PP, PV, f->pip_eye);
            sg_pass pass = {};
            pass.width = w;
            pass.height = h;
            pass.sample_count = r->samples;
            pass.color = r->pip.color_view;
            pass.depth = r->pip.depth_view;
            pass.resolve = r->pip.resolve_view;
            pass.clear_depth = 1.0f;
            sg_begin_pass(&pass);
            // The close-up is drawn from a copy with the trail and the paths hidden. The main
            // camera is restored afterwards for the main pass.
            srnd_frame_t copy = *f;
            copy.show_trail = false;
            copy.show_paths = false;
            draw_scene(r, &copy, G);
            sg_end_pass();
            r->pip.ready = true;
            r->pip.last = start;
            set_vp(r, P, V, f->eye);
        }
    }

    // The main pass draws to the swapchain at framebuffer size, with depth cleared to 1.
    sg_pass pass = {};
    pass.swapchain = true;
    pass.width = r->pixel_w;
    pass.height = r->pixel_h;
    pass.sample_count = r->samples;
    pass.clear_depth = 1.0f;
    sg_begin_pass(&pass);
    draw_scene(r, f, G);
    // Orientation gizmo: the camera looks from the unit direction target→eye toward the origin
    // through the fixed projection Pg.
    if (f->show_gizmo) {
        float d[3] = {f->eye[0] - f->target[0], f->eye[1] - f->target[1], f->eye[2] - f->target[2]};
        float len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (len > 1e-6f) {
            float k = r->width < 1 ? 1.0f : (float)r->pixel_w / (float)r->width;
            // The gizmo is 16% of the smaller framebuffer side, clamped to [72k, 132k]. At k = 1,
            // a 1000 x 800 framebuffer gives 128 and a 600 x 400 one gives 72.
            float size = std::min(std::max((float)std::min(r->pixel_w, r->pixel_h) * 0.16f, 72 * k), 132 * k);
            const float Pg[16] = {41.666668f, 0, 0, 0, 0, 41.666668f, 0, 0, 0, 0, -1, -0.5f, 0, 0, 0, 1};
            const float eye[3] = {d[0] / len, d[1] / len, d[2] / len}, origin[3] = {0, 0, 0};
            float Vg[16];
            look_at(eye, origin, Vg);
            set_vp(r, Pg, Vg, eye);
            // With the origin at the top left, this y puts the gizmo 8k from the left and bottom
            // edges. It is drawn three times, one pixel right and one pixel down as well, to
            // thicken the lines.
            float x = 8 * k, y = (float)r->pixel_h - size - 8 * k;
            const float at[3][2] = {{x, y}, {x + 1, y}, {x, y + 1}};
            for (auto &a : at) {
                sg_apply_viewportf(a[0], a[1], size, size, true);
                draw_axes(r, s ? s->root : ident);
            }
            sg_apply_viewportf(0, 0, (float)r->pixel_w, (float)r->pixel_h, true);
            set_vp(r, P, V, f->eye);
        }
    }
    // The overlay callback draws inside the main pass, after the scene and the gizmo.
    if (f->overlay_fn) f->overlay_fn(f->overlay_arg);
    sg_end_pass();
    sg_commit();
    if (f->read_back) read_back(r);
    r->draw_ms = (plat_now() - start) * 1000.0;
    r->other_ms = 0;
    return r->draw_ms;
}
