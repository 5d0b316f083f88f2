// A stand-in for the main window: a plain frame that the windows under test float over, with the
// fields they read of the real one (its top-level window and the self-test flag), reached through
// the widget kit's studio port as in the program; and the display helpers these tests share.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include <wx/frame.h>
#include <wx/image.h>
#include <wx/utils.h>

#include "foundation/plat.h"
#include "widgets/studio_port.h"
#include "wx_env.h"

struct fake_main {
    wxFrame *top = nullptr;
    studio_vars vars;

    StudioFrame *frame() { return reinterpret_cast<StudioFrame *>(this); }

    void open(bool self_test, wxPoint at = wxPoint(60, 50))
    {
        vars = studio_vars();
        vars.self_test = self_test;
        studio_hook = {};
        studio_hook.top = [](StudioFrame *f) { return (wxTopLevelWindow *)reinterpret_cast<fake_main *>(f)->top; };
        studio_hook.vars = [](StudioFrame *f) { return &reinterpret_cast<fake_main *>(f)->vars; };
        top = new wxFrame(nullptr, wxID_ANY, "main window", at, wxSize(900, 700));
        top->Show();
        settle();
    }
    // The windows made over it go with it, as they go with the program's main window.
    void close()
    {
        if (top) top->Destroy();
        top = nullptr;
        wxTheApp->ProcessIdle();
        settle();
        studio_hook = {};
    }
};

inline unsigned long xid_of(wxWindow *w)
{
    GdkWindow *g = gtk_widget_get_window(w->GetHandle());
    return g ? (unsigned long)GDK_WINDOW_XID(g) : 0;
}

// What the screen shows of the window's client area, read back from the X server.
inline wxImage grab(wxWindow *w)
{
    w->Refresh(false);
    w->Update();
    settle();
    wxSize s = w->GetClientSize();
    wxImage im(s.x, s.y);
    GdkWindow *g = gtk_widget_get_window(w->GetHandle());
    GdkPixbuf *pb = g ? gdk_pixbuf_get_from_window(g, 0, 0, s.x, s.y) : nullptr;
    if (!pb) return im;
    int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar *px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < s.y && y < gdk_pixbuf_get_height(pb); y++)
        for (int x = 0; x < s.x && x < gdk_pixbuf_get_width(pb); x++) {
            const guchar *p = px + y * stride + x * n;
            im.SetRGB(x, y, p[0], p[1], p[2]);
        }
    g_object_unref(pb);
    return im;
}
