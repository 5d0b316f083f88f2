; A short cut for the recording tests, without homing: the work zero 20 mm below where the machine
; was switched on is the top of the block of --stock 50,150,25,125,-60,-80 with --tool "flat 6 n2";
; the spindle on, a plunge and a slot of 10 mm.
$X
G21 G90
G10 L20 P1 X0 Y0 Z20
G54
S18000 M3
G4 P1
G0 X-5 Y0 Z2
G1 Z-1 F300
G1 X5 F1200
G0 Z5
M5
