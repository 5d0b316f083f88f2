// The GUI self-test's driver: one step of its stage machine per tick of the main frame; a failed
// check sets the window's exit code to 1. The least of it so far: the library check, the text
// scan, the About and notices windows, "My reports" and the assertion count, then the window closes.
#pragma once

#include <string>
#include <vector>

class StudioFrame;

class SelfTest {
public:
    SelfTest(StudioFrame *frame, const char *folder);
    void Run();
    bool finished = false;
    int stage = 0;
    std::vector<std::string> failed;   // the failed checks' names

private:
    StudioFrame *frame;
    void Check(const char *name, bool ok, const char *note);
    void LibraryCheck();
    void AboutCheck();
    void ReportsCheck();
};

void lang_scan(StudioFrame *frame);
void selftest_wire(void);   // fills the window's self-test hook
