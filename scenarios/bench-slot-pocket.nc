; Benchmark: flat 6 n2, a full-width slot along the pocket's edge at 2 mm depth, then a
; zigzag pocket of 40 x 40 mm at 3 mm stepover, F1200. Run after kr5-settings.nc with
; --stock 50,150,25,125,-60,-80,0.1 --tool "flat 6 n2".
$H
G21 G90
G10 L2 P1 X-100 Y-75 Z-60
G54
S18000 M3
G4 P2
G0 Z5
G0 X-20.000 Y-20.000
G1 Z-2.000 F300
G1 X20.000 F1200
G1 Y-17.000
G1 X-20.000
G1 Y-14.000
G1 X20.000
G1 Y-11.000
G1 X-20.000
G1 Y-8.000
G1 X20.000
G1 Y-5.000
G1 X-20.000
G1 Y-2.000
G1 X20.000
G1 Y1.000
G1 X-20.000
G1 Y4.000
G1 X20.000
G1 Y7.000
G1 X-20.000
G1 Y10.000
G1 X20.000
G1 Y13.000
G1 X-20.000
G1 Y16.000
G1 X20.000
G1 Y19.000
G1 X-20.000
G1 Y20.000
G1 X20.000
G0 Z5
M5
%wait_idle
%measure done
