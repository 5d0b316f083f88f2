; A first cut: a 20 x 20 mm pocket, 1 mm deep, in the middle of the top of the block that
; --stock 50,150,25,125,-60,-80 --tool "flat 6 n2" puts on the table. Run after kr5-settings.nc.
; The block's top centre, table X 100 Y 75 Z -60, is machine X-100 Y-75 Z-60 once homed: it
; becomes the work zero of G54.
$H
G21 G90
G10 L2 P1 X-100 Y-75 Z-60
G54
S18000 M3
G4 P2
G0 Z5
G0 X-7 Y-7
G1 Z-1 F300
G1 X7 F900
G1 Y-3.5
G1 X-7
G1 Y0
G1 X7
G1 Y3.5
G1 X-7
G1 Y7
G1 X7
G0 Z5
M5
%wait_idle
%measure done
