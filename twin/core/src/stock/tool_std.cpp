// Standard cutters, metric and inch, and the lookup of a spec among them.
#include "stock/tool_std.h"

#include <cstring>

// Each row pairs a title for people with the spec string that tool_std_find matches. Inch rows
// still give every length in mm: 1/4" is written as 6.35. Because the lookup returns the first row
// that matches, the order of the rows decides any tie.
const tool_std_t tool_std[TOOL_STD_COUNT] = {
    {"Flat end mill Ø6, 2 flutes (stick-out 15.5)", "flat 6 n2 L15.5", false},
    {"Flat end mill Ø4, 2 flutes (stick-out 14)", "flat 4 n2 L14", false},
    {"Flat end mill Ø3, 2 flutes (stick-out 12)", "flat 3 n2 L12", false},
    {"Flat end mill Ø2, 2 flutes, shank Ø4 (reach 6, stick-out 10)", "flat 2 n2 s4 l6 L10", false},
    {"Flat end mill Ø1, 2 flutes, shank Ø3 (reach 3, stick-out 8)", "flat 1 n2 s3 l3 L8", false},
    {"Single-flute end mill Ø3 (aluminum, plastics; stick-out 14)", "flat 3 n1 L14", false},
    {"Ball end mill Ø6 (stick-out 18)", "ball 6 n2 L18", false},
    {"Ball end mill Ø3 (stick-out 12)", "ball 3 n2 L12", false},
    {"Bull nose end mill Ø6 R1 (stick-out 16)", "bull 6 1 n2 L16", false},
    {"V-bit 90° Ø6 (stick-out 15)", "v 6 90 n2 L15", false},
    {"Drill Ø3 118° (stick-out 22)", "drill 3 118 n2 L22", false},
    {"Drill Ø5 118° (stick-out 26)", "drill 5 118 n2 L26", false},
    {"T-slot cutter Ø12×3, neck Ø5, shank Ø6 (reach 8, stick-out 20)", "tslot 12 3 d5 n4 s6 l8 L20", false},
    {"Dovetail cutter Ø10 60°, neck Ø4, shank Ø6 (reach 8, stick-out 18)", "dovetail 10 60 5.19615 d4 n4 s6 l8 L18",
     false},
    {"Thread mill Ø6.5 60°, neck Ø4, shank Ø6 (reach 17, stick-out 24)", "thread 6.5 60 d4 n1 s6 l17 L24", false},
    {"Lollipop cutter Ø6 ball, neck Ø3, shank Ø6 (reach 12, stick-out 20)", "lollipop 6 d3 n4 s6 l12 L20", false},
    {"3D probe Ø2 ball (stick-out 30, for edge finding)", "probe 2 L30", false},
    {"Flat end mill Ø1/4\", 2 flutes (stick-out 5/8\")", "flat 6.35 n2 L15.875", true},
    {"Flat end mill Ø3/16\", 2 flutes (stick-out 9/16\")", "flat 4.7625 n2 L14.2875", true},
    {"Flat end mill Ø1/8\", 2 flutes (stick-out 1/2\")", "flat 3.175 n2 L12.7", true},
    {"Flat end mill Ø1/16\", 2 flutes, shank Ø1/8\" (reach 3/16\", stick-out 3/8\")",
     "flat 1.5875 n2 s3.175 l4.7625 L9.525", true},
    {"Flat end mill Ø1/32\", 2 flutes, shank Ø1/8\" (reach 3/32\", stick-out 5/16\")",
     "flat 0.79375 n2 s3.175 l2.38125 L7.9375", true},
    {"Single-flute end mill Ø1/8\" (aluminum, plastics; stick-out 9/16\")", "flat 3.175 n1 L14.2875", true},
    {"Ball end mill Ø1/4\" (stick-out 11/16\")", "ball 6.35 n2 L17.4625", true},
    {"Ball end mill Ø1/8\" (stick-out 1/2\")", "ball 3.175 n2 L12.7", true},
    {"Bull nose end mill Ø1/4\" R1/32\" (stick-out 5/8\")", "bull 6.35 0.79375 n2 L15.875", true},
    {"V-bit 90° Ø1/4\" (stick-out 5/8\")", "v 6.35 90 n2 L15.875", true},
    {"Drill Ø1/8\" 118° (stick-out 7/8\")", "drill 3.175 118 n2 L22.225", true},
    {"Drill Ø3/16\" 118° (stick-out 1\")", "drill 4.7625 118 n2 L25.4", true},
    {"Machine reamer Ø2 H7, 4 flutes (stick-out 24)", "reamer 2 H7 n4 L24", false},
    {"Machine reamer Ø3 H7, 4 flutes (stick-out 28)", "reamer 3 H7 n4 L28", false},
    {"Machine reamer Ø4 H7, 6 flutes (stick-out 30)", "reamer 4 H7 n6 L30", false},
    {"Machine reamer Ø5 H7, 6 flutes (stick-out 32)", "reamer 5 H7 n6 L32", false},
    {"Machine reamer Ø6 H7, 6 flutes (stick-out 32)", "reamer 6 H7 n6 L32", false},
    {"Chucking reamer Ø1/8\", 4 flutes (stick-out 1 1/8\")", "reamer 3.175 n4 L28.575", true},
    {"Chucking reamer Ø3/16\", 6 flutes (stick-out 1 3/16\")", "reamer 4.7625 n6 L30.1625", true},
    {"Chucking reamer Ø1/4\", 6 flutes (stick-out 1 1/4\")", "reamer 6.35 n6 L31.75", true},
};

// The spec before its stick-out word, without trailing blanks; its length.
static size_t std_head(const char *spec)
{
    // Only the first 'L' counts, and the specs here use it only for the stick-out word. A spec
    // with no 'L' keeps its whole length. For example, "flat 6 n2 L15.5" cuts at index 10, and
    // dropping the blank leaves the 9-character head "flat 6 n2".
    const char *l = strchr(spec, 'L');
    size_t n = l ? (size_t)(l - spec) : strlen(spec);
    while (n > 0 && spec[n - 1] == ' ') n--;
    return n;
}

// Tries an exact match first, then a match on the head alone. So "flat 6 n2 L20" finds no exact
// row, but its head "flat 6 n2" equals the head of row 0, which is returned.
int tool_std_find(const char *spec)
{
    if (!spec) return -1;
    for (int i = 0; i < TOOL_STD_COUNT; i++)
        if (!strcmp(tool_std[i].spec, spec)) return i;
    size_t n = std_head(spec);
    // A spec with an empty head, such as "" or "L15", is not looked up against the rows.
    if (n == 0) return -1;
    for (int i = 0; i < TOOL_STD_COUNT; i++)
        if (std_head(tool_std[i].spec) == n && !memcmp(tool_std[i].spec, spec, n)) return i;
    return -1;
}
