// What the twin tells its users and what they may ask of it: the controller's output split into
// lines for its consumers, notes (":: " lines) to every user channel, the program zero and the
// watch of Z references, the 30 Hz job tick, workpiece exports (also as a browser download)
// and the guarded operator actions. All on the simulation thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

void ui_output_byte(uint8_t byte);
void ui_flush_output(void);           // the pending lines to the browsers now
// A note to the window's console, the API's data stream and every browser; on standard error
// when no window is attached. ":: " is put in front when the text lacks it.
void ui_note(const char *text);
void ui_notef(const char *format, ...) __attribute__((format(printf, 1, 2)));   // through tr_vsnprintf
// Where the program's X0 Y0 Z0 lies in the plant's machine coordinates; false while the
// controller has no power.
bool ui_program_zero(double zero[3]);
void ui_tool_changing(void);          // before the stock changes the tool
void ui_job_tick(void);               // after each slice

// The Z-reference watch: whether the system's Z offset changed since the watch began, with the
// plant's tool offset and the controller's tool length offset at that change.
void zref_watch(void);
void zref_clear(void);
bool zref_changed(int wcs, double *plant_off, double *tlo);

// The export cell: res when positive (never below the workpiece's cell), else the finest of
// 0.02 .. 0.2 mm not below the workpiece's cell that keeps the blank within a million cells,
// else 0.5 mm.
double export_cell(double res, double stock_res, double width, double depth);
// The workpiece as "png" or STL in the frame "program" (also for null or ""), "blank" or any
// other text for machine coordinates; true with the description in msg, else the reason.
bool export_workpiece(const char *path, const char *format, const char *frame, char *msg, size_t size, double res);
// The server's export hook: "/export/workpiece.png" and "/export/workpiece.stl".
bool ui_http_export(const char *path, const char *query, char **body, size_t *len, const char **type, char *name,
                    size_t name_size);

// Guarded operator actions; every refusal is a note.
void ui_input_setup(const char *text);
void ui_input_tool(const char *spec);
void ui_part_load(const char *path);  // "" removes the comparison part
void tool_macro(const char *name);
void ui_stop(void);
bool example_blocks(void);            // true, with a note, while an example load forbids program actions

// For tests: forgets the partial line, the pending output and the watch.
// A document the command line asks for: "-" is standard output, else the file, written through
// "%s.tmp" so a failed write leaves any earlier file whole. The exit status, 0 or 2.
int ui_write_doc(const char *path, void (*write)(FILE *f));
void ui_output_forget(void);
