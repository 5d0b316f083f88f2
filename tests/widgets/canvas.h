// A white bitmap with a graphics context from the shared renderer: tests draw into two of them
// and compare the pixels.
#pragma once

#include <cstring>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>

#include "widgets/tokens.h"

struct Canvas {
    wxBitmap bitmap;
    wxMemoryDC dc;
    wxGraphicsContext *gc;

    Canvas(int w = 200, int h = 60) : bitmap(w, h, 24)
    {
        dc.SelectObject(bitmap);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        gc = studio_renderer()->CreateContext(dc);
    }
    ~Canvas() { finish(); }

    // Ends drawing; the pixels as an image.
    wxImage image()
    {
        finish();
        return bitmap.ConvertToImage();
    }

private:
    void finish()
    {
        delete gc;
        gc = nullptr;
        if (dc.IsOk()) dc.SelectObject(wxNullBitmap);
    }
};

// Columns that hold any pixel that is not white.
inline int first_inked_column(const wxImage &im)
{
    for (int x = 0; x < im.GetWidth(); x++)
        for (int y = 0; y < im.GetHeight(); y++)
            if (im.GetRed(x, y) != 255 || im.GetGreen(x, y) != 255 || im.GetBlue(x, y) != 255)
                return x;
    return -1;
}

// The same picture, and not an empty one.
inline bool same_pixels(const wxImage &a, const wxImage &b)
{
    return first_inked_column(a) >= 0 && a.GetWidth() == b.GetWidth() &&
           a.GetHeight() == b.GetHeight() &&
           memcmp(a.GetData(), b.GetData(), (size_t)a.GetWidth() * a.GetHeight() * 3) == 0;
}
