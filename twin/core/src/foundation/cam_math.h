// The CAM's maths: trigonometry and number texts that give the same bits wherever they run.
// It depends on nothing, so every layer may use it.
#pragma once

double cam_cos(double x);
// Not a number for an infinite or not-a-number argument.
double cam_tan(double x);
// Not a number when either argument is not a number.
double cam_pow(double x, double y);
