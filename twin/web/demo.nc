(KR-5 demo: a square pocket outline and a circle, 6 mm flat end mill)
(Set the work zero at the blank's top centre first)
G21 G90 G17 G94
M3 S12000
G0 Z5
G0 X-15 Y-10
G1 Z-0.5 F300
G1 X15 F800
G1 Y10
G1 X-15
G1 Y-10
G0 Z5
G0 X8 Y0
G1 Z-0.5 F300
G2 X8 Y0 I-8 J0 F800
G0 Z5
M5
G53 G0 Z-2
M30
