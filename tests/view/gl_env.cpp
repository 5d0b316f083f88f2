#include "gl_env.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>

// Read by LeakSanitizer in sanitizer builds (options in LSAN_OPTIONS still apply on top).
extern "C" const char *__lsan_default_options(void)
{
    return "suppressions=" LSAN_SUPP ":print_suppressions=0";
}

static EGLDisplay dpy = EGL_NO_DISPLAY;
static EGLSurface surf = EGL_NO_SURFACE;
static EGLContext ctx = EGL_NO_CONTEXT;

bool gl_env_start(int width, int height)
{
    auto get_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (get_display) dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
        fprintf(stderr, "gl_env: no EGL display (Mesa's EGL is needed: scripts/install-deps.sh)\n");
        return false;
    }
    const EGLint cfg_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLConfig cfg;
    EGLint n = 0;
    if (!eglChooseConfig(dpy, cfg_attrs, &cfg, 1, &n) || n < 1) {
        fprintf(stderr, "gl_env: no pbuffer configuration\n");
        return false;
    }
    const EGLint surf_attrs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surf = eglCreatePbufferSurface(dpy, cfg, surf_attrs);
    eglBindAPI(EGL_OPENGL_API);
    const EGLint ctx_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                                EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, ctx_attrs);
    if (surf == EGL_NO_SURFACE || ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surf, surf, ctx)) {
        fprintf(stderr, "gl_env: no OpenGL 4.1 core context\n");
        return false;
    }
    return true;
}

void gl_env_stop(void)
{
    if (dpy == EGL_NO_DISPLAY) return;
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
    if (surf != EGL_NO_SURFACE) eglDestroySurface(dpy, surf);
    ctx = EGL_NO_CONTEXT;
    surf = EGL_NO_SURFACE;
    // The display stays initialised: terminating it unloads the driver, and the leak checker
    // could no longer tell the driver's own lifetime allocations by their library.
}
