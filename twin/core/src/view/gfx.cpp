// The graphics kit over OpenGL 4.1 core through libepoxy. Resources live in fixed pools; handle
// ids are slot + 1 so that 0 is never valid.
#include "view/gfx.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Called by sg_make_buffer before the validity check, so it also fires for makes that then fail.
// Called by sg_update_buffer only for a live handle, and before the refusal checks run.
void (*sg_trace)(const char *op, const char *label) = nullptr;

namespace {

// frame holds the frame of the last accepted sg_update_buffer, and append_frame the frame that
// append_pos counts for. Both start at UINT32_MAX, so the first call in frame 0 is not taken for a
// repeat.
struct buf_t { GLuint gl; bool used; sg_buffer_type type; sg_usage usage; size_t size, append_pos; uint32_t frame, append_frame; const char *label; };
// rb true means gl names a renderbuffer, used for multisampled or depth-stencil images; otherwise
// it names a 2D texture. Destroy, attach, views and resolve all branch on it.
struct gfx_img { GLuint gl; bool used, rb; int w, h, samples; sg_pixel_format fmt; };
// A view owns no GL object; it only records an image handle and a kind. Destroying it frees just
// the slot, and it goes stale when its image is destroyed, which lookups catch by checking the
// image again.
struct view_t { bool used; uint32_t image; sg_view_kind kind; };
// attr holds, per attribute slot, the slot index when the desc named an input and -1 otherwise. ub
// holds the locations of the vertex (0) and fragment (1) vec4 arrays, -1 when absent. prog 0 means
// compile or link failed.
struct shd_t { GLuint prog; bool used; GLint attr[SG_MAX_ATTRS]; GLint ub[2]; int vec4s; };

// No GL object is made for a pipeline: the copied desc is turned into GL state on every
// sg_apply_pipeline.
struct pip_t { bool used; sg_pipeline_desc d; };

// vao is bound once in sg_setup and left bound. fbo is reused by every offscreen pass, and
// resolve_fbo is the draw target of the resolve blit. pip is the pipeline applied in the current
// pass, 0 when none. ib_offset comes from the last bindings. ub_used counts uniform bytes in this
// frame.
struct kit_t {
    bool valid;
    sg_desc d;
    std::vector<buf_t> bufs;
    std::vector<gfx_img> imgs;
    std::vector<view_t> views;
    std::vector<shd_t> shds;
    std::vector<pip_t> pips;
    GLuint vao, fbo, resolve_fbo;
    uint32_t frame;
    bool in_pass;
    sg_pass pass;
    uint32_t pip;
    int ib_offset;
    size_t ub_used;
};

// Null before sg_setup and after sg_shutdown; every entry point checks it before touching the
// pools.
kit_t *K = nullptr;

// Silent when there is no kit or no logger. __LINE__ and __FILE__ give this function's location,
// not the caller's.
void klog(uint32_t level, uint32_t item, const char *msg)
{
    if (K && K->d.logger.func) K->d.logger.func("sg", level, item, msg, __LINE__, __FILE__, K->d.logger.user);
}

// Scans for the first free slot, value-initializes it, marks it used and returns slot + 1, or 0
// when the pool is full. Example: with slots 0 and 1 used, the result is 3. Freed slots are
// reused, so an old handle can later name a newer resource.
template <class T> uint32_t take(std::vector<T> &pool)
{
    for (size_t i = 0; i < pool.size(); i++)
        if (!pool[i].used) { pool[i] = T{}; pool[i].used = true; return (uint32_t)i + 1; }
    return 0;
}

// Rejects 0, ids past the pool and unused slots; id 3 reads pool[2].
template <class T> T *get(std::vector<T> &pool, uint32_t id)
{
    if (!K || id == 0 || id > pool.size() || !pool[id - 1].used) return nullptr;
    return &pool[id - 1];
}

// Returns the shader name, or 0 after logging the info log (at most 1023 chars) prefixed with the
// label.
GLuint compile(GLenum kind, const char *src, const char *label)
{
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = "";
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        char msg[1200];
        snprintf(msg, sizeof msg, "shader %s: %s", label ? label : "?", log);
        klog(1, 1, msg);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

// A second call is ignored while a kit exists. When GL is older than 4.1, K stays allocated but
// invalid, every make returns {0}, and sg_shutdown is still needed to free it.
void sg_setup(const sg_desc *d)
{
    if (K) return;
    K = new (std::nothrow) kit_t();
    if (!K) return;
    K->d = *d;
    int n = d->buffer_pool_size > 0 ? d->buffer_pool_size : 128;
    K->bufs.resize((size_t)n);
    K->imgs.resize(128);
    K->views.resize(256);
    K->shds.resize(32);
    K->pips.resize(64);
    // epoxy_gl_version reports the context version times ten, so 4.1 is 41.
    if (!glCreateShader || epoxy_gl_version() < 41) {
        klog(1, 2, "OpenGL 4.1 core is needed");
        return;
    }
    glGenVertexArrays(1, &K->vao);
    glBindVertexArray(K->vao);
    glGenFramebuffers(1, &K->fbo);
    glGenFramebuffers(1, &K->resolve_fbo);
    K->valid = glGetError() == GL_NO_ERROR;
}

bool sg_isvalid(void) { return K && K->valid; }

// GL objects are deleted only when setup succeeded; views and pipelines own none and go with the
// pools.
void sg_shutdown(void)
{
    if (!K) return;
    if (K->valid) {
        for (auto &b : K->bufs) if (b.used) glDeleteBuffers(1, &b.gl);
        for (auto &i : K->imgs) if (i.used) { if (i.rb) glDeleteRenderbuffers(1, &i.gl); else glDeleteTextures(1, &i.gl); }
        for (auto &s : K->shds) if (s.used && s.prog) glDeleteProgram(s.prog);
        glDeleteFramebuffers(1, &K->fbo);
        glDeleteFramebuffers(1, &K->resolve_fbo);
        glDeleteVertexArrays(1, &K->vao);
    }
    delete K;
    K = nullptr;
}

// The slot is taken before compiling, so a failed compile or link still returns a live handle with
// prog 0. That handle reports FAILED, makes pipelines using it refuse to apply, and must still be
// destroyed.
sg_shader sg_make_shader(const sg_shader_desc *d)
{
    if (!sg_isvalid()) return {0};
    uint32_t id = take(K->shds);
    if (!id) { klog(1, 3, "shader pool exhausted"); return {0}; }
    shd_t &s = K->shds[id - 1];
    GLuint vs = compile(GL_VERTEX_SHADER, d->vs_source, d->label);
    GLuint fs = compile(GL_FRAGMENT_SHADER, d->fs_source, d->label);
    if (vs && fs) {
        GLuint p = glCreateProgram();
        glAttachShader(p, vs);
        glAttachShader(p, fs);
        // Names are bound to locations 0, 1, ... before linking, up to the first null;
        // sg_apply_bindings uses the same index for glVertexAttribPointer.
        for (int a = 0; a < SG_MAX_ATTRS && d->attrs[a]; a++) glBindAttribLocation(p, (GLuint)a, d->attrs[a]);
        glLinkProgram(p);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (ok) s.prog = p;
        else {
            char log[1024] = "";
            glGetProgramInfoLog(p, sizeof log, nullptr, log);
            klog(1, 4, log);
            glDeleteProgram(p);
        }
    }
    // Deleting the shaders after linking is allowed in GL; the program keeps working without them.
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    for (int a = 0; a < SG_MAX_ATTRS; a++) s.attr[a] = d->attrs[a] ? a : -1;
    s.vec4s = d->block_vec4;
    s.ub[0] = s.ub[1] = -1;
    if (s.prog) {
        // glGetUniformLocation gives -1 for a missing or optimized-out array. sg_apply_uniforms
        // then skips the upload but still counts its bytes.
        if (d->vs_block) s.ub[0] = glGetUniformLocation(s.prog, d->vs_block);
        if (d->fs_block) s.ub[1] = glGetUniformLocation(s.prog, d->fs_block);
        // The sampler is pointed at unit 0 once here, matching sg_apply_bindings, which always
        // binds to GL_TEXTURE0. The program is unbound again so this does not leak into a pass.
        GLint tex = d->texture ? glGetUniformLocation(s.prog, d->texture) : -1;
        if (tex >= 0) {
            glUseProgram(s.prog);
            glUniform1i(tex, 0);
            glUseProgram(0);
        }
    }
    return {id};
}

// Accepted even when the shader is unknown or failed; that is checked only by queries and
// sg_apply_pipeline.
sg_pipeline sg_make_pipeline(const sg_pipeline_desc *d)
{
    if (!sg_isvalid()) return {0};
    uint32_t id = take(K->pips);
    if (!id) { klog(1, 5, "pipeline pool exhausted"); return {0}; }
    K->pips[id - 1].d = *d;
    return {id};
}

sg_buffer sg_make_buffer(const sg_buffer_desc *d)
{
    if (sg_trace) sg_trace("make", d->label ? d->label : "");
    if (!sg_isvalid()) return {0};
    // A size of 0 takes data.size. Example: size 0 with 48 bytes of data makes a 48-byte buffer;
    // size 256 with 48 bytes allocates 256 and fills the first 48.
    size_t size = d->size ? d->size : d->data.size;
    if (size == 0 || (d->usage == SG_USAGE_IMMUTABLE && !d->data.ptr)) { klog(1, 6, "buffer without size or data"); return {0}; }
    uint32_t id = take(K->bufs);
    if (!id) { klog(1, 7, "buffer pool exhausted"); return {0}; }
    buf_t &b = K->bufs[id - 1];
    b.type = d->type;
    b.usage = d->usage;
    b.size = size;
    b.label = d->label;
    b.frame = UINT32_MAX;
    b.append_frame = UINT32_MAX;
    glGenBuffers(1, &b.gl);
    // Every buffer, index buffers included, is filled through GL_ARRAY_BUFFER; type is only
    // recorded, and sg_apply_bindings binds index buffers to GL_ELEMENT_ARRAY_BUFFER.
    glBindBuffer(GL_ARRAY_BUFFER, b.gl);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)size, nullptr, d->usage == SG_USAGE_DYNAMIC ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    // Copies min(data.size, size) bytes, so data longer than an explicit size is cut off.
    if (d->data.ptr) glBufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)(d->data.size < size ? d->data.size : size), d->data.ptr);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // On a GL error the buffer name and the slot are both released, and the caller gets {0}.
    if (glGetError() != GL_NO_ERROR) {
        klog(1, 8, "buffer could not be made");
        glDeleteBuffers(1, &b.gl);
        b.used = false;
        return {0};
    }
    return {id};
}

sg_image sg_make_image(const sg_image_desc *d)
{
    // Zero or negative sizes are refused without a log.
    if (!sg_isvalid() || d->width < 1 || d->height < 1) return {0};
    uint32_t id = take(K->imgs);
    if (!id) { klog(1, 9, "image pool exhausted"); return {0}; }
    gfx_img &i = K->imgs[id - 1];
    i.w = d->width;
    i.h = d->height;
    i.samples = d->sample_count < 1 ? 1 : d->sample_count;
    i.fmt = d->format;
    GLenum ifmt = d->format == SG_PIXELFORMAT_RGBA8 ? GL_RGBA8 : GL_DEPTH24_STENCIL8;
    // Only a single-sampled colour image becomes a texture, which is what can be sampled or
    // resolved into; everything else is a renderbuffer.
    if (i.samples > 1 || d->format == SG_PIXELFORMAT_DEPTH_STENCIL) {
        i.rb = true;
        glGenRenderbuffers(1, &i.gl);
        glBindRenderbuffer(GL_RENDERBUFFER, i.gl);
        if (i.samples > 1) glRenderbufferStorageMultisample(GL_RENDERBUFFER, i.samples, ifmt, i.w, i.h);
        else glRenderbufferStorage(GL_RENDERBUFFER, ifmt, i.w, i.h);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
    } else {
        glGenTextures(1, &i.gl);
        glBindTexture(GL_TEXTURE_2D, i.gl);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Null data leaves the storage undefined. Only level 0 exists, so the non-mipmap GL_LINEAR
        // min filter below is what keeps the texture complete.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, i.w, i.h, 0, GL_RGBA, GL_UNSIGNED_BYTE, d->data);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // sg_destroy_image frees whichever GL object was made and the slot.
    if (glGetError() != GL_NO_ERROR) {
        klog(1, 10, "image could not be made");
        sg_destroy_image({id});
        return {0};
    }
    return {id};
}

sg_view sg_make_view(const sg_view_desc *d)
{
    gfx_img *i = sg_isvalid() ? get(K->imgs, d->image.id) : nullptr;
    if (!i) return {0};
    // Texture views need a sampleable image; other kinds accept any image. Pool exhaustion below
    // returns {0} without a log.
    if (d->kind == SG_VIEW_TEXTURE && i->rb) { klog(1, 11, "a texture view needs a single-sampled colour image"); return {0}; }
    uint32_t id = take(K->views);
    if (!id) return {0};
    K->views[id - 1].image = d->image.id;
    K->views[id - 1].kind = d->kind;
    return {id};
}

void sg_destroy_buffer(sg_buffer b)
{
    if (!K) return;
    // Unknown or stale ids are ignored, so a second destroy of the same handle does nothing unless
    // the slot was reused.
    buf_t *p = get(K->bufs, b.id);
    if (!p) return;
    glDeleteBuffers(1, &p->gl);
    p->used = false;
}

void sg_destroy_image(sg_image i)
{
    if (!K) return;
    gfx_img *p = get(K->imgs, i.id);
    if (!p) return;
    // Views of this image stay in their pool; their lookups of the image fail from now on.
    if (p->rb) glDeleteRenderbuffers(1, &p->gl);
    else glDeleteTextures(1, &p->gl);
    p->used = false;
}

void sg_destroy_view(sg_view v)
{
    if (!K) return;
    view_t *p = get(K->views, v.id);
    if (p) p->used = false;
}

void sg_destroy_shader(sg_shader s)
{
    shd_t *p = K ? get(K->shds, s.id) : nullptr;
    if (!p) return;
    if (p->prog) glDeleteProgram(p->prog);
    p->used = false;
}

void sg_destroy_pipeline(sg_pipeline p)
{
    pip_t *q = K ? get(K->pips, p.id) : nullptr;
    if (q) q->used = false;
}

void sg_update_buffer(sg_buffer b, const sg_range *data)
{
    if (!K) return;
    buf_t *p = get(K->bufs, b.id);
    if (!p) return;
    if (sg_trace) sg_trace("update", p->label ? p->label : "");
    // Example: in frame 5 the first update sets p->frame to 5, and a second update in frame 5 is
    // refused until sg_commit moves to frame 6. Data shorter than the buffer overwrites only its
    // front.
    if (p->usage != SG_USAGE_DYNAMIC || K->in_pass || p->frame == K->frame || data->size > p->size) {
        klog(1, 12, "buffer update refused (immutable, inside a pass, twice a frame or too large)");
        return;
    }
    p->frame = K->frame;
    glBindBuffer(GL_ARRAY_BUFFER, p->gl);
    glBufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)data->size, data->ptr);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

int sg_append_buffer(sg_buffer b, const sg_range *data)
{
    if (!K) return -1;
    buf_t *p = get(K->bufs, b.id);
    if (!p || p->usage != SG_USAGE_DYNAMIC) return -1;
    // The first append of a new frame restarts at offset 0. This does not touch p->frame, so
    // appends and updates keep separate bookkeeping.
    if (p->append_frame != K->frame) {
        p->append_frame = K->frame;
        p->append_pos = 0;
    }
    // Offsets are rounded up to 4 bytes. Example: appending 6 then 8 bytes places them at 0 and (6
    // + 3) & ~3 = 8, leaving append_pos at 16.
    size_t at = (p->append_pos + 3) & ~(size_t)3;
    // data->size is checked against p->size first, so p->size - data->size cannot wrap. A refused
    // append leaves append_pos unchanged.
    if (data->size > p->size || at > p->size - data->size) return -1;
    glBindBuffer(GL_ARRAY_BUFFER, p->gl);
    glBufferSubData(GL_ARRAY_BUFFER, (GLintptr)at, (GLsizeiptr)data->size, data->ptr);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    p->append_pos = at + data->size;
    return (int)at;
}

void sg_update_image(sg_image i, const void *pixels)
{
    gfx_img *p = K ? get(K->imgs, i.id) : nullptr;
    // Replaces the whole image; renderbuffers, non-RGBA8 images and null pixels are ignored
    // silently.
    if (!p || p->rb || p->fmt != SG_PIXELFORMAT_RGBA8 || !pixels) return;
    glBindTexture(GL_TEXTURE_2D, p->gl);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p->w, p->h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
}

sg_resource_state sg_query_shader_state(sg_shader s)
{
    shd_t *p = K ? get(K->shds, s.id) : nullptr;
    // INVALID for an unknown handle; FAILED for a live slot whose compile or link failed.
    return !p ? SG_RESOURCESTATE_INVALID : p->prog ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_FAILED;
}

sg_resource_state sg_query_pipeline_state(sg_pipeline p)
{
    pip_t *q = K ? get(K->pips, p.id) : nullptr;
    if (!q) return SG_RESOURCESTATE_INVALID;
    // A pipeline follows its shader: destroying the shader turns a live pipeline FAILED.
    return sg_query_shader_state(q->d.shader) == SG_RESOURCESTATE_VALID ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_FAILED;
}

sg_resource_state sg_query_buffer_state(sg_buffer b)
{
    return K && get(K->bufs, b.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

sg_resource_state sg_query_image_state(sg_image i)
{
    return K && get(K->imgs, i.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

sg_resource_state sg_query_view_state(sg_view v)
{
    view_t *p = K ? get(K->views, v.id) : nullptr;
    // VALID as long as the image id resolves; if the image was destroyed and its slot reused, the
    // view resolves to the new image.
    return p && get(K->imgs, p->image) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

uint32_t sg_view_gl_texture(sg_view v)
{
    view_t *p = K ? get(K->views, v.id) : nullptr;
    gfx_img *i = p && p->kind == SG_VIEW_TEXTURE ? get(K->imgs, p->image) : nullptr;
    return i ? i->gl : 0;
}

// An unknown view attaches nothing, so the shared fbo keeps whatever an earlier pass attached at
// that point.
static void attach(GLenum point, sg_view v)
{
    view_t *p = get(K->views, v.id);
    gfx_img *i = p ? get(K->imgs, p->image) : nullptr;
    if (!i) return;
    if (i->rb) glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, i->gl);
    else glFramebufferTexture2D(GL_FRAMEBUFFER, point, GL_TEXTURE_2D, i->gl, 0);
}

void sg_begin_pass(const sg_pass *p)
{
    // A begin while a pass is open is ignored. The pass is copied for the viewport flip and for
    // sg_end_pass.
    if (!sg_isvalid() || K->in_pass) return;
    K->in_pass = true;
    K->pass = *p;
    K->pip = 0;
    if (p->swapchain) glBindFramebuffer(GL_FRAMEBUFFER, 0);
    else {
        glBindFramebuffer(GL_FRAMEBUFFER, K->fbo);
        attach(GL_COLOR_ATTACHMENT0, p->color);
        attach(GL_DEPTH_STENCIL_ATTACHMENT, p->depth);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) klog(1, 13, "offscreen pass incomplete");
    }
    glViewport(0, 0, p->width, p->height);
    // glClear is clipped by scissor and honours the write masks. A prior pipeline with depth_write
    // off, or a scissor left on, would otherwise stop the clear.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xff);
    GLbitfield bits = GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
    // Colour is cleared only on request, while depth and stencil are cleared every time.
    if (p->clear_color) {
        glClearColor(p->clear_rgba[0], p->clear_rgba[1], p->clear_rgba[2], p->clear_rgba[3]);
        bits |= GL_COLOR_BUFFER_BIT;
    }
    glClearDepth(p->clear_depth);
    glClearStencil(0);
    glClear(bits);
}

void sg_apply_viewportf(float x, float y, float w, float h, bool origin_top_left)
{
    if (!K || !K->in_pass) return;
    // Turns a top-left origin into GL's bottom-left one: with pass height 600, y 100 and h 200
    // give gy 300.
    float gy = origin_top_left ? (float)K->pass.height - (y + h) : y;
    glViewport((GLint)x, (GLint)gy, (GLsizei)w, (GLsizei)h);
}

void sg_apply_scissor_rectf(float x, float y, float w, float h, bool origin_top_left)
{
    if (!K || !K->in_pass) return;
    float gy = origin_top_left ? (float)K->pass.height - (y + h) : y;
    glEnable(GL_SCISSOR_TEST);
    // The test stays enabled until sg_end_pass. Negative sizes clip everything.
    glScissor((GLint)x, (GLint)gy, (GLsizei)(w < 0 ? 0 : w), (GLsizei)(h < 0 ? 0 : h));
}

void sg_apply_pipeline(sg_pipeline p)
{
    pip_t *q = K && K->in_pass ? get(K->pips, p.id) : nullptr;
    shd_t *s = q ? get(K->shds, q->d.shader.id) : nullptr;
    // Outside a pass or with a missing or failed shader, pip becomes 0, so bindings, uniforms and
    // draws are no-ops until a good pipeline is applied.
    if (!s || !s->prog) { if (K) K->pip = 0; return; }
    K->pip = p.id;
    const sg_pipeline_desc &d = q->d;
    glUseProgram(s->prog);
    glEnable(GL_DEPTH_TEST);
    // Only two compares exist: ALWAYS, and LEQUAL for every other value.
    glDepthFunc(d.depth_compare == SG_COMPARE_ALWAYS ? GL_ALWAYS : GL_LEQUAL);
    glDepthMask(d.depth_write ? GL_TRUE : GL_FALSE);
    glDisable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
    if (d.bias != 0.0f || d.bias_slope != 0.0f) {
        glEnable(GL_POLYGON_OFFSET_FILL);
        // glPolygonOffset takes (factor, units), so bias_slope scales with depth slope and bias is
        // in depth units. Only filled polygons are offset.
        glPolygonOffset(d.bias_slope, d.bias);
    } else glDisable(GL_POLYGON_OFFSET_FILL);
    if (d.blend) {
        glEnable(GL_BLEND);
        // Colour blends source-alpha over; destination alpha is replaced by source alpha (ONE,
        // ZERO).
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
    } else glDisable(GL_BLEND);
    if (K->pass.sample_count > 1) glEnable(GL_MULTISAMPLE);
}

void sg_apply_bindings(const sg_bindings *b)
{
    // Needs a pipeline applied in this pass; without one nothing is bound.
    pip_t *q = K && K->pip ? get(K->pips, K->pip) : nullptr;
    if (!q) return;
    for (int a = 0; a < SG_MAX_ATTRS; a++) {
        // Unused attributes, and used ones whose buffer handle does not resolve, are disabled so
        // no earlier pointer is read.
        if (!q->d.attrs[a].used) { glDisableVertexAttribArray((GLuint)a); continue; }
        int vb = q->d.attrs[a].buffer;
        buf_t *buf = get(K->bufs, b->vertex_buffers[vb].id);
        if (!buf) { glDisableVertexAttribArray((GLuint)a); continue; }
        glBindBuffer(GL_ARRAY_BUFFER, buf->gl);
        glEnableVertexAttribArray((GLuint)a);
        // The attribute offset and the binding's buffer offset add up: offset 12 in a buffer bound
        // at 256 reads from byte 268.
        const void *at = (const void *)(uintptr_t)(q->d.attrs[a].offset + b->vertex_buffer_offsets[vb]);
        int stride = q->d.buffers[vb].stride;
        switch (q->d.attrs[a].format) {
        case SG_VERTEXFORMAT_FLOAT2: glVertexAttribPointer((GLuint)a, 2, GL_FLOAT, GL_FALSE, stride, at); break;
        case SG_VERTEXFORMAT_UBYTE4N: glVertexAttribPointer((GLuint)a, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, at); break;
        default: glVertexAttribPointer((GLuint)a, 3, GL_FLOAT, GL_FALSE, stride, at); break;
        }
    }
    buf_t *ib = get(K->bufs, b->index_buffer.id);
    // The index buffer binding is held by the shared vao; ib_offset is applied later in sg_draw.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ib ? ib->gl : 0);
    K->ib_offset = b->index_buffer_offset;
    view_t *v = get(K->views, b->texture.id);
    gfx_img *t = v && v->kind == SG_VIEW_TEXTURE ? get(K->imgs, v->image) : nullptr;
    glActiveTexture(GL_TEXTURE0);
    // Unit 0 is cleared when no texture view resolves, so an earlier texture is not sampled by
    // accident.
    glBindTexture(GL_TEXTURE_2D, t && !t->rb ? t->gl : 0);
}

void sg_apply_uniforms(int block, const sg_range *data)
{
    pip_t *q = K && K->pip ? get(K->pips, K->pip) : nullptr;
    shd_t *s = q ? get(K->shds, q->d.shader.id) : nullptr;
    // Only blocks 0 (vertex) and 1 (fragment) exist.
    if (!s || block < 0 || block > 1) return;
    // Every call counts its full size against sg_desc.uniform_buffer_size, even when the location
    // is -1; sg_commit resets the count.
    if (K->ub_used + data->size > (size_t)K->d.uniform_buffer_size) { klog(1, 14, "uniform space of the frame used up"); return; }
    K->ub_used += data->size;
    // Uploads size / 16 vec4s: 40 bytes send 2 vec4s (32 bytes) yet count 40.
    if (s->ub[block] >= 0) glUniform4fv(s->ub[block], (GLsizei)(data->size / 16), (const GLfloat *)data->ptr);
}

void sg_draw(int base, int count, int instances)
{
    pip_t *q = K && K->pip ? get(K->pips, K->pip) : nullptr;
    if (!q || count <= 0 || instances <= 0) return;
    static const GLenum prim[] = {GL_TRIANGLES, GL_LINES, GL_LINE_STRIP};
    // prim follows the order of sg_primitive, so the enum and this table must change together.
    GLenum mode = prim[q->d.primitive];
    // Indexed draws start at ib_offset + base times the index size: UINT16 with offset 64 and base
    // 10 starts at byte 84. Unindexed draws use base as the first vertex.
    if (q->d.index_type == SG_INDEXTYPE_UINT32)
        glDrawElements(mode, count, GL_UNSIGNED_INT, (const void *)(uintptr_t)(K->ib_offset + base * 4));
    else if (q->d.index_type == SG_INDEXTYPE_UINT16)
        glDrawElements(mode, count, GL_UNSIGNED_SHORT, (const void *)(uintptr_t)(K->ib_offset + base * 2));
    else glDrawArrays(mode, base, count);
}

void sg_end_pass(void)
{
    if (!K || !K->in_pass) return;
    K->in_pass = false;
    K->pip = 0;
    glDisable(GL_SCISSOR_TEST);
    const sg_pass &p = K->pass;
    // A multisampled offscreen pass is resolved by blitting the whole pass area from fbo into the
    // resolve view's texture; renderbuffer targets are skipped.
    if (!p.swapchain && p.resolve.id) {
        view_t *v = get(K->views, p.resolve.id);
        gfx_img *i = v ? get(K->imgs, v->image) : nullptr;
        if (i && !i->rb) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, K->resolve_fbo);
            glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, i->gl, 0);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, K->fbo);
            glBlitFramebuffer(0, 0, p.width, p.height, 0, 0, p.width, p.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
    }
    // Leaves the default framebuffer and no program bound, so GL calls between passes start from a
    // known state.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
}

void sg_commit(void)
{
    if (!K) return;
    // A new frame lets each dynamic buffer take one more update and makes appends start over at 0;
    // the uniform budget is reset too.
    K->frame++;
    K->ub_used = 0;
}
