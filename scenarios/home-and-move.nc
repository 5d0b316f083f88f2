; Home the machine, then rapid and feed moves in millimetres, absolute.
; Run after kr5-settings.nc. Homing puts the machine origin at the home position
; (top right, Z up): X, Y and Z then move in negative machine coordinates.
$H
G21 G90
G0 Z-5
G0 X-150 Y-100
G1 X-120 Y-80 F1200
G1 Z-20 F300
G1 X-60 F1500
G0 Z-5
%wait_idle
%measure done
