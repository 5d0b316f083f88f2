// An OpenGL 4.1 core context on an offscreen EGL surface (Mesa's surfaceless platform), made
// current for the renderer tests; no display server needed.
#pragma once

// False with a sentence on stderr when no such context can be made.
bool gl_env_start(int width, int height);
void gl_env_stop(void);
