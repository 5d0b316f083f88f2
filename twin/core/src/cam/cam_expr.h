// Formulas in one variable t, compiled once into a postfix program and evaluated for any t, and
// plane curves x(t), y(t) sampled into a path that keeps to a tolerance.
#pragma once

#include <cstddef>

#include "cam/cam_path.h"

struct cam_expr_op_t {
    unsigned char kind;   // 0 constant, 1 t, 2 negate, 3-6 + - * /, 7 power, 8 and 9 functions
    unsigned char fn;     // function code for kinds 8 and 9
    double value;         // the constant for kind 0
};

struct cam_expr_t {
    cam_expr_op_t *ops;
    int n;
    int depth;   // the largest stack depth the program needs
};

// Null text reads as the empty formula. Null with one sentence in err on failure.
cam_expr_t *cam_expr_parse(const char *text, char *err, size_t errn);
// Not a number outside a function's domain or when the program is broken.
double cam_expr_eval(const cam_expr_t *expr, double t);
void cam_expr_free(cam_expr_t *expr);
// Initialises path; on failure it is left empty and err holds one sentence.
bool cam_expr_curve(const char *x, const char *y, bool closed, cam_path_t *path, char *err,
                    size_t errn, double t0, double t1, double tol);
// x as printf's "%g" writes it, with a decimal point whatever the locale.
int cam_expr_g(char *buf, size_t size, double x);
