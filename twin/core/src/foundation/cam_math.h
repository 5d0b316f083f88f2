// The CAM's maths: trigonometry and number texts that give the same bits wherever they run.
// It depends on nothing, so every layer may use it.
#pragma once

double cam_cos(double x);
