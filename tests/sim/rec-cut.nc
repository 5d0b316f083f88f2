; A short cut for the recording tests: home, the spindle on, a plunge and a slot of 10 mm into
; the block of --stock 50,150,25,125,-60,-80 with --tool "flat 6 n2".
$H
G21 G90
G10 L2 P1 X-100 Y-75 Z-60
G54
S18000 M3
G4 P1
G0 X-5 Y0 Z2
G1 Z-1 F300
G1 X5 F1200
G0 Z5
M5
