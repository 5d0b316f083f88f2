// The overlay's glue between Dear ImGui and the graphics kit: the context, its draw lists drawn
// inside the open pass, the font atlas's texture requests (glyphs are rasterised on demand and
// the atlas grows), and pointer events. One glue a process, like the kit.
#pragma once

#include <cstdint>

#include "view/gfx.h"

typedef uint64_t simgui_tex_id;   // Dear ImGui's texture id: a texture view's id

struct simgui_desc_t {
    int max_vertices;        // 0: 65,536 (vertices and three indices each a frame)
    bool no_default_font;
    int sample_count;        // of the pass it draws in; 0: 1
};

struct simgui_frame_desc_t {
    int width, height;       // framebuffer pixels
    double delta_time;       // s, > 0
    float dpi_scale;         // framebuffer pixels a logical pixel; 0 or less: 1
};

// Makes the Dear ImGui context (no settings file); the kit's objects only when the kit is up, so
// frames can also be built without OpenGL (they are then not drawn).
void simgui_setup(const simgui_desc_t *desc);
bool simgui_ready(void);
void simgui_new_frame(const simgui_frame_desc_t *desc);
// Ends the frame and draws it into the current pass; texture requests are served first.
void simgui_render(void);
// Destroys the kit's objects and the atlas textures and ends the context.
void simgui_shutdown(void);
simgui_tex_id simgui_imtextureid(sg_view view);
// Pointer input in logical pixels; button 0 left, 1 right, 2 middle.
void simgui_add_mouse_pos_event(float x, float y);
void simgui_add_mouse_button_event(int button, bool down);
void simgui_add_mouse_wheel_event(float wheel_x, float wheel_y);
