// The listings' records, shared by listing.cpp and listing_bars.cpp only.
#pragma once

#include <cstdint>
#include <vector>

class wxStyledTextCtrl;

struct Lst {
    std::vector<int8_t> bars;   // time-bar level per line, 0 none
    std::vector<bool> numbered; // the line's number is set in the margin
    int line = 0;               // the current line, 1-based, 0 none
    bool stopped = false;
    bool big = false;
};

Lst &lst_of(wxStyledTextCtrl *ctrl);   // made with its defaults when missing
extern int bars_source;
void bar_images(wxStyledTextCtrl *ctrl);   // markers 9 to 23 for the record's size mode
