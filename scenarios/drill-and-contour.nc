; Home, drill a row of three holes, then cut a square outline with the tool inside it
; (cutter compensation left, 6 mm diameter) and leave it. Run after kr5-settings.nc.
$H
G21 G90 G17
G0 Z-5
G0 X-150 Y-100
G98 G81 X-150 Y-100 Z-20 R-10 F300
X-140
X-130
G80
G0 X-120 Y-80
G1 Z-15 F600
G41.1 D6 G1 X-100 Y-80 F1200
X-100 Y-60
X-120 Y-60
X-120 Y-80
X-100 Y-80
G40 G1 X-90 Y-70
G0 Z-5
G0 X-60 Y-50
%wait_idle
%measure done
