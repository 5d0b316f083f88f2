// PDF writer: PDF 1.4 documents of text, lines, rectangles and PNG pictures in the standard
// Helvetica and Courier faces (WinAnsi) and, for Chinese or Japanese, a standard CJK font through
// a UCS-2 CMap, none embedded. Pages are built in memory and the file is written in one pass;
// the same calls always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/json.h"

struct pdf_image {
    int32_t width, height;
    uint8_t *data;   // the PNG's IDAT chunks joined: a zlib stream of the filtered rows
    size_t len;
    int32_t page;
};

struct pdf_t {
    double width, height;   // points, the same for every page
    jb_buf *pages;
    int32_t count, cap, current;
    bool plain;            // contents written uncompressed
    int32_t cjk;           // 0 none, 1 Chinese, 2 Japanese
    bool cjk_used;
    pdf_image *images;
    int32_t images_count, images_cap;
};

pdf_t *pdf_new(double width, double height);
void pdf_plain(pdf_t *d, bool plain);
void pdf_cjk(pdf_t *d, int mode);
void pdf_page(pdf_t *d);
void pdf_on(pdf_t *d, int page);
int pdf_pages(const pdf_t *d);
// Fill and stroke colour 0xRRGGBB.
void pdf_rgb(pdf_t *d, uint32_t rgb);
// Font 0 Helvetica, 1 Helvetica-Bold, 2 Courier, 3 Courier-Bold; one run of UTF-8 text at (x, y).
void pdf_text(pdf_t *d, int font, const char *text, double x, double y, double size);
void pdf_line(pdf_t *d, double x1, double y1, double x2, double y2, double width);
void pdf_rect(pdf_t *d, bool fill, double x, double y, double w, double h, double line_width);
// An 8-bit RGB, non-interlaced PNG drawn in the box; false when it was refused.
bool pdf_png(pdf_t *d, const uint8_t *png, size_t len, double x, double y, double w, double h);
// Estimated width in points of the text in the font.
double pdf_width(int font, const char *text, double size);
// The character at s (-1 for an invalid byte) and its columns; the bytes it takes.
int pdf_char(const pdf_t *d, const char *s, int32_t *ch, int *cols);
int pdf_cols(const pdf_t *d, const char *text);
// Bytes of the text's longest start that fits in the columns.
size_t pdf_cut(const pdf_t *d, const char *text, int cols);
// The text's Windows-1252 bytes ('?' for what it lacks), at most size - 1 and a terminator.
size_t pdf_winansi(const char *text, char *out, size_t size);
// The whole file in a new buffer (the caller frees it) and its length, or null.
uint8_t *pdf_finish(pdf_t *d, const char *title, const char *date, const char *producer, const char *id,
                    size_t *len);
void pdf_free(pdf_t *d);
