; Rapid and feed moves in millimetres, absolute, from where the machine was switched on
; (not homed: the controller counts from 0,0,0 there).
; Run after kr5-settings.nc.
G21 G90
G0 X10 Y20 Z-5
G1 X30 Y40 F1200
G1 Z-10 F300
G1 X-20 F1500
%wait_idle
%measure done
