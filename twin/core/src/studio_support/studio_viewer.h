// The picture viewer's model: the last 64 pictures opened, the current one read and decoded,
// its zoom and place in the drawing area, and the view record the window draws.
#pragma once

#include <cstddef>
#include <cstdint>

struct siv_entry_t {
    char path[1024];
    char title[320];
};

struct siv_view_t {
    int revision;
    int load_serial;
    bool has_picture;
    uint32_t width, height;
    const uint8_t *pixels;   // RGB, rows top to bottom; null without a picture
    double zoom;             // 1.0 = 100 %
    double origin_x, origin_y;
    bool fit;
    bool smooth;             // drawn with interpolation (zoom below 2)
    char title[320];
    char size_line[120];
};

int siv_open(const char *path, const char *title);   // 1 when it decoded
int siv_show(int index);
int siv_count(void);
const char *siv_path(int index);
const char *siv_title(int index);
int siv_current(void);
const char *siv_why(void);
void siv_on_show(void (*callback)(void));
const siv_view_t *siv_view(void);
void siv_area(double width, double height, double scale);
void siv_fit(void);
void siv_actual(void);
void siv_zoom(double steps, double x, double y);
void siv_pan(double dx, double dy);
int siv_save(const char *path);
const char *siv_label(int index);
void siv_end(void);
