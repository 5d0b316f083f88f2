// A 60 x 40 plate 1 high with a wall 5 thick and 25 high along its left edge (x 0 to 5).
union() {
    cube([60, 40, 1]);
    cube([5, 40, 25]);
}
