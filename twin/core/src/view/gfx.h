// The graphics kit the renderer stands on: buffers, images, views, programs, pipelines and passes
// over OpenGL 4.1 core, with one global state (one renderer a process). Only what the renderer and
// the overlay's glue use.
#pragma once

#include <cstddef>
#include <cstdint>

struct sg_buffer { uint32_t id; };
struct sg_image { uint32_t id; };
struct sg_view { uint32_t id; };
struct sg_shader { uint32_t id; };
struct sg_pipeline { uint32_t id; };

enum sg_resource_state { SG_RESOURCESTATE_INVALID = 0, SG_RESOURCESTATE_VALID, SG_RESOURCESTATE_FAILED };
enum sg_usage { SG_USAGE_IMMUTABLE = 0, SG_USAGE_DYNAMIC };
enum sg_buffer_type { SG_BUFFERTYPE_VERTEX = 0, SG_BUFFERTYPE_INDEX };
enum sg_primitive { SG_PRIMITIVE_TRIANGLES = 0, SG_PRIMITIVE_LINES, SG_PRIMITIVE_LINE_STRIP };
enum sg_index_type { SG_INDEXTYPE_NONE = 0, SG_INDEXTYPE_UINT32, SG_INDEXTYPE_UINT16 };
enum sg_vertex_format { SG_VERTEXFORMAT_FLOAT3 = 0, SG_VERTEXFORMAT_FLOAT2, SG_VERTEXFORMAT_UBYTE4N };
enum sg_compare { SG_COMPARE_LESS_EQUAL = 0, SG_COMPARE_ALWAYS };
enum sg_pixel_format { SG_PIXELFORMAT_RGBA8 = 0, SG_PIXELFORMAT_DEPTH_STENCIL };
enum sg_view_kind { SG_VIEW_COLOR = 0, SG_VIEW_DEPTH, SG_VIEW_RESOLVE, SG_VIEW_TEXTURE };

struct sg_logger {
    void (*func)(const char *tag, uint32_t level, uint32_t item, const char *message, uint32_t line,
                 const char *file, void *user);
    void *user;
};

struct sg_desc {
    int buffer_pool_size;
    int uniform_buffer_size;      // bytes of uniforms a frame
    sg_logger logger;
    sg_pixel_format color_format, depth_format;
    int sample_count;
};

struct sg_range { const void *ptr; size_t size; };

struct sg_buffer_desc {
    size_t size;                  // taken from data when 0
    sg_buffer_type type;
    sg_usage usage;
    sg_range data;                // immutable buffers need it
    const char *label;
};

enum { SG_MAX_ATTRS = 4, SG_MAX_VBUFS = 2 };

struct sg_shader_desc {
    const char *vs_source, *fs_source;   // GLSL 410
    const char *attrs[SG_MAX_ATTRS];     // input names, in attribute order; null ends
    const char *vs_block, *fs_block;     // uniform vec4 arrays: block 0 vertex, block 1 fragment
    int block_vec4;                      // vec4s in each block
    const char *texture;                 // sampler of texture unit 0, or null
    const char *label;
};

struct sg_pipeline_desc {
    sg_shader shader;
    struct { int stride; } buffers[SG_MAX_VBUFS];
    struct { int buffer; int offset; bool used; sg_vertex_format format = SG_VERTEXFORMAT_FLOAT3; } attrs[SG_MAX_ATTRS];
    sg_primitive primitive;
    sg_index_type index_type;
    sg_compare depth_compare;
    bool depth_write;
    float bias, bias_slope;              // bias 0: none
    bool blend;                          // src-alpha over
    int sample_count;
    const char *label;
};

struct sg_image_desc {
    int width, height;
    sg_pixel_format format;
    int sample_count;
    const char *label;
    const void *data;             // RGBA8 pixels of the single level, rows top down; null: none
};

struct sg_view_desc { sg_image image; sg_view_kind kind; };

struct sg_pass {
    bool swapchain;                       // the window's framebuffer, else the attachments
    int width, height, sample_count;
    sg_view color, depth, resolve;        // offscreen only; resolve when multisampled
    bool clear_color;                     // else neither loaded nor cleared
    float clear_rgba[4];
    float clear_depth;                    // depth and stencil always cleared
};

struct sg_bindings {
    sg_buffer vertex_buffers[SG_MAX_VBUFS];
    sg_buffer index_buffer;
    int vertex_buffer_offsets[SG_MAX_VBUFS];   // bytes
    int index_buffer_offset;                   // bytes
    sg_view texture;                           // a texture view on unit 0, or none
};

void sg_setup(const sg_desc *d);
bool sg_isvalid(void);
void sg_shutdown(void);
sg_shader sg_make_shader(const sg_shader_desc *d);
sg_pipeline sg_make_pipeline(const sg_pipeline_desc *d);
sg_buffer sg_make_buffer(const sg_buffer_desc *d);
sg_image sg_make_image(const sg_image_desc *d);
sg_view sg_make_view(const sg_view_desc *d);
void sg_destroy_buffer(sg_buffer b);
void sg_destroy_image(sg_image i);
void sg_destroy_view(sg_view v);
void sg_destroy_shader(sg_shader s);
void sg_destroy_pipeline(sg_pipeline p);
void sg_update_buffer(sg_buffer b, const sg_range *data);   // once a frame, before any pass
// Appends to a dynamic buffer, also inside a pass; the byte offset of the data, -1 when it does
// not fit (the frame's appends start over at 0 after sg_commit). Not mixed with updates.
int sg_append_buffer(sg_buffer b, const sg_range *data);
// Replaces the pixels of a single-sampled RGBA8 image (rows top down).
void sg_update_image(sg_image i, const void *pixels);
sg_resource_state sg_query_shader_state(sg_shader s);
sg_resource_state sg_query_pipeline_state(sg_pipeline p);
sg_resource_state sg_query_buffer_state(sg_buffer b);
sg_resource_state sg_query_image_state(sg_image i);
sg_resource_state sg_query_view_state(sg_view v);
void sg_begin_pass(const sg_pass *p);
void sg_apply_viewportf(float x, float y, float w, float h, bool origin_top_left);
void sg_apply_scissor_rectf(float x, float y, float w, float h, bool origin_top_left);
void sg_apply_pipeline(sg_pipeline p);
void sg_apply_bindings(const sg_bindings *b);
void sg_apply_uniforms(int block, const sg_range *data);
void sg_draw(int base, int count, int instances);
void sg_end_pass(void);
void sg_commit(void);
// The GL texture name of a texture view (for image widgets); 0 when not a valid texture view.
uint32_t sg_view_gl_texture(sg_view v);

// Watches make and update calls (label, "make" or "update"); null stops. For counting uploads.
extern void (*sg_trace)(const char *op, const char *label);
