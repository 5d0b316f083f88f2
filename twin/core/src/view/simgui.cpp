// Dear ImGui over the graphics kit: vertices and indices appended to two dynamic buffers each
// frame, one pipeline with a texture, scissor rectangles from the clip rectangles, and the
// atlas textures made, updated and destroyed as Dear ImGui asks (it grows the atlas on demand).
#include "view/simgui.h"

#include <cstring>

#include "imgui.h"

namespace {

// Draws Dear ImGui's output with the graphics kit and serves its texture requests, keeping all kit
// objects in the single glue_t G. simgui_setup makes the context and, if the kit is valid, the two
// dynamic buffers, the shader and the pipeline. The up flag turns most other calls into no-ops
// until setup has run. Each frame, simgui_new_frame sets the display size and time step.
// simgui_render then ends the frame, serves texture requests and appends every draw list to the
// buffers before drawing its commands under scissors. simgui_shutdown releases the textures, the
// context and the kit objects, then clears G so setup can run again.
struct glue_t {
    bool up;
    int max_vertices;
    sg_buffer vbuf, ibuf;
    sg_shader shd;
    sg_pipeline pip;
};

glue_t G;

// Maps logical-pixel positions to clip space, with vs_params[0].xy holding DisplaySize. At
// 800×600, (0,0) gives (-1,1), (400,300) gives (0,0) and (800,600) gives (1,-1), so y is flipped
// to put the origin at the top left.
const char *vs_src = R"(#version 410
uniform vec4 vs_params[1];
in vec2 position;
in vec2 texcoord0;
in vec4 color0;
out vec2 uv;
out vec4 color;
void main() {
    gl_Position = vec4(((position / vs_params[0].xy) - 0.5) * vec2(2.0, -2.0), 0.5, 1.0);
    uv = texcoord0;
    color = color0;
}
)";

const char *fs_src = R"(#version 410
uniform sampler2D tex;
in vec2 uv;
in vec4 color;
out vec4 frag_color;
void main() { frag_color = texture(tex, uv) * color; }
)";

// Sizes both buffers for one frame's budget: max_vertices vertices and three indices for each, so
// the default of 65,536 leaves room for 196,608 indices. The pipeline never tests or writes depth,
// so the overlay lands over whatever is already in the pass. It blends, and sample_count must
// match the pass it draws into.
void make_objects(int sample_count)
{
    sg_buffer_desc vb = {};
    vb.size = (size_t)G.max_vertices * sizeof(ImDrawVert);
    vb.type = SG_BUFFERTYPE_VERTEX;
    vb.usage = SG_USAGE_DYNAMIC;
    vb.label = "imgui-vertices";
    G.vbuf = sg_make_buffer(&vb);
    sg_buffer_desc ib = {};
    ib.size = (size_t)G.max_vertices * 3 * sizeof(ImDrawIdx);
    ib.type = SG_BUFFERTYPE_INDEX;
    ib.usage = SG_USAGE_DYNAMIC;
    ib.label = "imgui-indices";
    G.ibuf = sg_make_buffer(&ib);
    sg_shader_desc sd = {};
    sd.vs_source = vs_src;
    sd.fs_source = fs_src;
    sd.attrs[0] = "position";
    sd.attrs[1] = "texcoord0";
    sd.attrs[2] = "color0";
    sd.vs_block = "vs_params";
    sd.block_vec4 = 1;
    sd.texture = "tex";
    sd.label = "imgui";
    G.shd = sg_make_shader(&sd);
    sg_pipeline_desc pd = {};
    pd.shader = G.shd;
    pd.buffers[0].stride = (int)sizeof(ImDrawVert);
    pd.attrs[0] = {0, (int)offsetof(ImDrawVert, pos), true, SG_VERTEXFORMAT_FLOAT2};
    pd.attrs[1] = {0, (int)offsetof(ImDrawVert, uv), true, SG_VERTEXFORMAT_FLOAT2};
    pd.attrs[2] = {0, (int)offsetof(ImDrawVert, col), true, SG_VERTEXFORMAT_UBYTE4N};
    pd.primitive = SG_PRIMITIVE_TRIANGLES;
    pd.index_type = sizeof(ImDrawIdx) == 2 ? SG_INDEXTYPE_UINT16 : SG_INDEXTYPE_UINT32;
    pd.depth_compare = SG_COMPARE_ALWAYS;
    pd.depth_write = false;
    pd.blend = true;
    pd.sample_count = sample_count;
    pd.label = "imgui";
    G.pip = sg_make_pipeline(&pd);
}

// The texture's kit image is kept in its backend slot; its id is the texture view's.
void texture_destroy(ImTextureData *t)
{
    // The view goes before the image it was made from. Clearing the backend slot and the id and
    // marking the texture Destroyed tells Dear ImGui that nothing is left to release.
    sg_destroy_view({(uint32_t)t->TexID});
    sg_destroy_image({(uint32_t)(uintptr_t)t->BackendUserData});
    t->BackendUserData = nullptr;
    t->SetTexID(ImTextureID_Invalid);
    t->SetStatus(ImTextureStatus_Destroyed);
}

void texture_serve(ImTextureData *t)
{
    if (t->Status == ImTextureStatus_WantCreate) {
        sg_image_desc d = {};
        d.width = t->Width;
        d.height = t->Height;
        d.format = SG_PIXELFORMAT_RGBA8;
        d.label = "imgui-atlas";
        // Pixels are passed only in RGBA32, the format setup asks for; in any other format the
        // image is made without contents.
        d.data = t->Format == ImTextureFormat_RGBA32 ? t->GetPixels() : nullptr;
        sg_image img = sg_make_image(&d);
        sg_view_desc vd = {img, SG_VIEW_TEXTURE};
        // If either the image or the view fails, the status stays WantCreate and nothing pointing
        // at the failed image is stored.
        sg_view view = img.id ? sg_make_view(&vd) : sg_view{0};
        if (!view.id) {
            sg_destroy_image(img);
            return;   // asked again next frame
        }
        // The image id goes into BackendUserData and the view id becomes the TexID, which is what
        // draw commands later bind.
        t->BackendUserData = (void *)(uintptr_t)img.id;
        t->SetTexID((ImTextureID)view.id);
        t->SetStatus(ImTextureStatus_OK);
    } else if (t->Status == ImTextureStatus_WantUpdates) {
        // The whole pixel array is sent, not only the changed rectangles, and the status becomes
        // OK even when nothing was sent.
        if (t->Format == ImTextureFormat_RGBA32) sg_update_image({(uint32_t)(uintptr_t)t->BackendUserData}, t->GetPixels());
        t->SetStatus(ImTextureStatus_OK);
    } else if (t->Status == ImTextureStatus_WantDestroy && t->UnusedFrames > 0) {
        // Destruction waits until Dear ImGui reports at least one frame in which the texture went
        // unused.
        texture_destroy(t);
    }
}

void apply_state(const ImDrawData *dd)
{
    // Binds the pipeline first and then its uniform, DisplaySize in logical pixels, which the
    // vertex shader divides by.
    sg_apply_pipeline(G.pip);
    float params[4] = {dd->DisplaySize.x, dd->DisplaySize.y, 0, 0};
    sg_range r = {params, sizeof params};
    sg_apply_uniforms(0, &r);
}

}  // namespace

void simgui_setup(const simgui_desc_t *desc)
{
    // A second setup while the glue is up is ignored and keeps the existing context.
    if (G.up) return;
    G = glue_t{};
    // A null desc or a budget of zero or less takes 65,536 vertices.
    G.max_vertices = desc && desc->max_vertices > 0 ? desc->max_vertices : 65536;
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.BackendRendererName = "kr5-gfx";
    // VtxOffset support lets a draw list go past what its index type can address, and HasTextures
    // routes atlas create, update and destroy requests to texture_serve.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset | ImGuiBackendFlags_RendererHasTextures;
    io.Fonts->TexDesiredFormat = ImTextureFormat_RGBA32;
    if (!desc || !desc->no_default_font) io.Fonts->AddFontDefault();
    // Without a valid kit, frames are still built but never drawn, because simgui_render stops
    // while G.pip.id is 0.
    if (sg_isvalid()) make_objects(desc && desc->sample_count > 0 ? desc->sample_count : 1);
    G.up = true;
}

bool simgui_ready(void) { return G.up; }

void simgui_new_frame(const simgui_frame_desc_t *desc)
{
    if (!G.up) return;
    ImGuiIO &io = ImGui::GetIO();
    // desc must not be null. At 1920×1080 with dpi 2, DisplaySize becomes 960×540 and
    // FramebufferScale becomes 2, so layout and input are in logical pixels.
    float dpi = desc->dpi_scale > 0 ? desc->dpi_scale : 1.0f;
    io.DisplaySize = ImVec2((float)desc->width / dpi, (float)desc->height / dpi);
    io.DisplayFramebufferScale = ImVec2(dpi, dpi);
    io.DeltaTime = desc->delta_time > 0 ? (float)desc->delta_time : 1.0f / 60.0f;
    ImGui::NewFrame();
}

void simgui_render(void)
{
    // A frame count of 0 means NewFrame has never run, so there is no frame for Render to end.
    if (!G.up || !ImGui::GetCurrentContext() || ImGui::GetFrameCount() == 0) return;
    ImGui::Render();
    ImDrawData *dd = ImGui::GetDrawData();
    if (!dd || !sg_isvalid() || !G.pip.id) return;
    // Textures are served before any command is drawn, so a new atlas already has its view id when
    // commands bind it.
    if (dd->Textures)
        for (ImTextureData *t : *dd->Textures)
            if (t->Status != ImTextureStatus_OK) texture_serve(t);
    if (dd->CmdListsCount == 0) return;
    float fx = dd->FramebufferScale.x, fy = dd->FramebufferScale.y;
    sg_apply_viewportf(0, 0, dd->DisplaySize.x * fx, dd->DisplaySize.y * fy, true);
    apply_state(dd);
    for (const ImDrawList *cl : dd->CmdLists) {
        sg_range vr = {cl->VtxBuffer.Data, (size_t)cl->VtxBuffer.Size * sizeof(ImDrawVert)};
        sg_range ir = {cl->IdxBuffer.Data, (size_t)cl->IdxBuffer.Size * sizeof(ImDrawIdx)};
        if (vr.size == 0 || ir.size == 0) continue;
        // Each list goes after the previous ones, and the returned byte offsets locate it; the
        // indices are not appended once the vertices fail to fit.
        int vb_off = sg_append_buffer(G.vbuf, &vr);
        int ib_off = vb_off < 0 ? -1 : sg_append_buffer(G.ibuf, &ir);
        if (vb_off < 0 || ib_off < 0) break;   // past the frame's vertex budget: the rest is left out
        for (const ImDrawCmd &cmd : cl->CmdBuffer) {
            if (cmd.UserCallback) {
                // ResetRenderState reapplies the pipeline and the uniform; any other callback runs
                // with the list and the command and may change the kit's state.
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) apply_state(dd);
                else cmd.UserCallback(cl, &cmd);
                continue;
            }
            // Clip rectangles are shifted by DisplayPos and scaled to framebuffer pixels: ClipRect
            // (10,20,110,70) at scale 2 gives a 200×100 scissor at (20,40).
            float x0 = (cmd.ClipRect.x - dd->DisplayPos.x) * fx, y0 = (cmd.ClipRect.y - dd->DisplayPos.y) * fy;
            float x1 = (cmd.ClipRect.z - dd->DisplayPos.x) * fx, y1 = (cmd.ClipRect.w - dd->DisplayPos.y) * fy;
            if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) continue;
            sg_apply_scissor_rectf(x0, y0, x1 - x0, y1 - y0, true);
            sg_bindings b = {};
            b.vertex_buffers[0] = G.vbuf;
            // VtxOffset counts vertices, so it is turned into bytes past the list's offset, and
            // the command's indices count from there.
            b.vertex_buffer_offsets[0] = vb_off + (int)(cmd.VtxOffset * sizeof(ImDrawVert));
            b.index_buffer = G.ibuf;
            b.index_buffer_offset = ib_off;
            b.texture = {(uint32_t)cmd.GetTexID()};
            sg_apply_bindings(&b);
            sg_draw((int)cmd.IdxOffset, (int)cmd.ElemCount, 1);
        }
    }
    // Resets the scissor to the whole framebuffer, so later drawing in the same pass is not
    // clipped by the last command.
    sg_apply_scissor_rectf(0, 0, dd->DisplaySize.x * fx, dd->DisplaySize.y * fy, true);
}

void simgui_shutdown(void)
{
    if (!G.up) return;
    if (ImGui::GetCurrentContext()) {
        // Textures that still hold a view are destroyed before the context that owns their records
        // ends.
        for (ImTextureData *t : ImGui::GetPlatformIO().Textures)
            if (t->Status == ImTextureStatus_OK || t->Status == ImTextureStatus_WantUpdates ||
                t->Status == ImTextureStatus_WantDestroy)
                if (t->TexID != ImTextureID_Invalid) texture_destroy(t);
        ImGui::DestroyContext();
    }
    sg_destroy_buffer(G.vbuf);
    sg_destroy_buffer(G.ibuf);
    sg_destroy_pipeline(G.pip);
    sg_destroy_shader(G.shd);
    G = glue_t{};
}

// Returns a view's id in the same form that simgui_render casts back to bind, so images are handed
// to Dear ImGui as views.
simgui_tex_id simgui_imtextureid(sg_view view) { return (simgui_tex_id)view.id; }

void simgui_add_mouse_pos_event(float x, float y)
{
    if (!G.up) return;
    ImGuiIO &io = ImGui::GetIO();
    // Each event is tagged as coming from a mouse before its position, button or wheel is queued.
    io.AddMouseSourceEvent(ImGuiMouseSource_Mouse);
    io.AddMousePosEvent(x, y);
}

void simgui_add_mouse_button_event(int button, bool down)
{
    if (!G.up || button < 0 || button >= ImGuiMouseButton_COUNT) return;
    ImGuiIO &io = ImGui::GetIO();
    io.AddMouseSourceEvent(ImGuiMouseSource_Mouse);
    io.AddMouseButtonEvent(button, down);
}

void simgui_add_mouse_wheel_event(float wheel_x, float wheel_y)
{
    if (!G.up) return;
    ImGuiIO &io = ImGui::GetIO();
    io.AddMouseSourceEvent(ImGuiMouseSource_Mouse);
    io.AddMouseWheelEvent(wheel_x, wheel_y);
}
