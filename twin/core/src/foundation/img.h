// A small RGB canvas for pictures written without a graphics device: anti-aliased primitives,
// an optional depth buffer, a 5x7 bitmap font, colour helpers and a labelled colour bar; and
// the PNG writer with its zlib-format compressor (img_png.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Colours are 0xRRGGBB; this value means "no colour" where a colour is optional.
constexpr int32_t IMG_NONE = (int32_t)0xFF000000u;

struct img_t {
    int32_t w;          // 1 to 4096
    int32_t h;          // 1 to 4096
    uint8_t *px;        // w * h * 3 bytes, rows top to bottom, R G B
    float *z;           // null, or w * h depths (+infinity when cleared; smaller is nearer)
    int32_t aa_steps;   // above 0: line coverage rounded to multiples of 1/aa_steps
};

struct img_pt {
    double x, y;
};

struct img_pt3 {
    double x, y, z;
};

img_t *img_new(int w, int h, int32_t colour);
void img_free(img_t *im);
void img_zbuffer(img_t *im);
img_t *img_half(const img_t *im);
void img_paste(img_t *dst, const img_t *src, int x, int y);

void img_blend(img_t *im, int x, int y, int32_t colour, double coverage);
void img_rect(img_t *im, int32_t colour, double x0, double y0, double x1, double y1);
void img_frame(img_t *im, int32_t colour, double x0, double y0, double x1, double y1, double width);
void img_line(img_t *im, int32_t colour, double x0, double y0, double x1, double y1, double width);
void img_line_a(img_t *im, int32_t colour, double x0, double y0, double x1, double y1, double width,
                double opacity);
void img_line_z(img_t *im, int32_t colour, double x0, double y0, double z0, double x1, double y1,
                double z1, double width, double bias);
void img_dashed(img_t *im, int32_t colour, double *phase, double x0, double y0, double x1, double y1,
                double width, double dash, double gap);
void img_disc(img_t *im, int32_t fill, int32_t ring, double cx, double cy, double radius,
              double ring_width);
void img_polygon(img_t *im, const img_pt *pts, int count, int32_t colour, double opacity);
void img_tri(img_t *im, const img_pt3 pts[3], int32_t colour);

// Text in the 5x7 font; alignment 0 left, 1 centre, 2 right; y is the top of the glyph cell.
int img_text_w(int scale, const char *text);
void img_text(img_t *im, int scale, int32_t colour, int align, const char *text, double x, double y);
void img_label(img_t *im, int scale, int32_t colour, int32_t background, int align, const char *text,
               double x, double y);

int32_t img_mix(int32_t a, int32_t b, double t);
int32_t img_ramp(double t);
int32_t img_shade(int32_t colour, double factor);
double img_nice_step(int ticks, double *first, double a, double b);
void img_number(char *buf, size_t size, double value, double step);
void img_colorbar(img_t *im, const char *title, int32_t (*colour_of)(double), double x0, double y0,
                  double x1, double y1, double vmin, double vmax);

// Adler-32 of the bytes, as a zlib stream ends with it.
uint32_t img_adler32(const uint8_t *p, size_t n);
// zlib stream (RFC 1950) of the input; the buffer is the caller's, freed with free().
int img_zlib(const uint8_t *in, size_t len, uint8_t **out, size_t *out_len);
// Whole PNG file of the canvas (8-bit RGB); the buffer is the caller's, freed with free().
int img_png(const img_t *im, uint8_t **out, size_t *out_len);
