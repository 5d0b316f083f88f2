// A 60 x 40 block 5 high with its left half raised to 6: a 1 mm step along x = 30.
union() {
    cube([30, 40, 6]);
    cube([60, 40, 5]);
}
