// Studio model, command table: every command's row, its live label and tooltip, whether the user
// level shows it, whether it can run now and whether it shows checked; the user level, appearance
// and shop settings the model owns; the application title and two small texts.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "session/machines.h"
#include "studio/sm_private.h"

// Hooks the model calls out through. Only inspect_rows is used in this file: sm_cmd_shown asks it
// whether command 144 shows, and when it is null the row stays hidden.
sm_hooks_t sm_hook;
// Settings owned by the model and read through sm_level, sm_look, sm_shop and sm_settings_rev.
// sm_init and sm_settings_reload replace level, look and shop from the preferences, and
// sm_settings_save writes them back unless selftest is set.
sm_settings_state_t sm_set = {3, 1, false, 1, false, "KR-5"};

// Each row's position is its sm_cmd_t value, and the trailing number on each row is that value.
// The code below names rows by number and by numeric ranges (35–39, 74–82, 126–131 and others), so
// inserting or removing a row shifts every check after it. The id is what sm_cmd_find matches. The
// kind is the translation context of the label, and an empty kind means a literal label. The fifth
// column matches a menu_titles key. Rows that share a nonzero last letter belong to one choice
// group.
static const sm_cmd_info_t cmds[SM_CMD_COUNT] = {
    {"machine.mains", "menu", i18n_mark("menu", "Main switch (QF1)"), "", "machine", 0},  // 0
    {"machine.power", "key", i18n_mark("key", "Power on"), "F2", "machine", 0},  // 1
    {"machine.estop", "key", i18n_mark("key", "E-stop"), "F1", "machine", 0},  // 2
    {"machine.reset", "key", i18n_mark("key", "Reset"), "F12", "machine", 0},  // 3
    {"machine.home", "key", i18n_mark("key", "Home"), "F3", "machine", 0},  // 4
    {"machine.unlock", "key", i18n_mark("key", "Unlock"), "F4", "machine", 0},  // 5
    {"machine.next_step", "menu", i18n_mark("menu", "Do the next step"), "", "machine", 0},  // 6
    {"machine.guard", "button", i18n_mark("button", "Guard"), "", "", 0},  // 7
    {"machine.guard_release", "button", i18n_mark("button", "Release"), "", "", 0},  // 8
    {"machine.guard_resume", "button", i18n_mark("button", "Release and resume"), "", "", 0},  // 9
    {"machine.coolant", "key", i18n_mark("key", "Coolant"), "F8", "machine.spindle", 0},  // 10
    {"machine.spindle_cw", "key", i18n_mark("key", "Spindle CW"), "F9", "machine.spindle", 0},  // 11
    {"machine.spindle_ccw", "key", i18n_mark("key", "Spindle CCW"), "F10", "machine.spindle", 0},  // 12
    {"machine.spindle_stop", "key", i18n_mark("key", "Spindle stop"), "F11", "machine.spindle", 0},  // 13
    {"machine.rpm_down", "menu", i18n_mark("menu", "Spindle speed −1000 rpm"), "", "machine.spindle", 0},  // 14
    {"machine.rpm_up", "menu", i18n_mark("menu", "Spindle speed +1000 rpm"), "", "machine.spindle", 0},  // 15
    {"machine.zero_x", "key", i18n_mark("key", "Zero X"), "", "machine.zero", 0},  // 16
    {"machine.zero_y", "key", i18n_mark("key", "Zero Y"), "", "machine.zero", 0},  // 17
    {"machine.zero_z", "key", i18n_mark("key", "Zero Z"), "", "machine.zero", 0},  // 18
    {"machine.zero_all", "key", i18n_mark("key", "Zero all"), "", "machine.zero", 0},  // 19
    {"machine.go_zero", "key", i18n_mark("key", "Go to zero"), "", "machine.zero", 0},  // 20
    {"machine.tool_ref", "key", i18n_mark("key", "Measure reference tool"), "", "machine.tools", 0},  // 21
    {"machine.tool_measure", "key", i18n_mark("key", "Set tool offset"), "", "machine.tools", 0},  // 22
    {"machine.probe_xp", "key", i18n_mark("key", "Probe X+"), "", "machine.tools", 0},  // 23
    {"machine.probe_xm", "key", i18n_mark("key", "Probe X−"), "", "machine.tools", 0},  // 24
    {"machine.probe_yp", "key", i18n_mark("key", "Probe Y+"), "", "machine.tools", 0},  // 25
    {"machine.probe_ym", "key", i18n_mark("key", "Probe Y−"), "", "machine.tools", 0},  // 26
    {"machine.probe_z", "key", i18n_mark("key", "Probe Z"), "", "machine.tools", 0},  // 27
    {"manual.jog_x-", "", "X−", "←", "machine.jog", 0},  // 28
    {"manual.jog_x+", "", "X+", "→", "machine.jog", 0},  // 29
    {"manual.jog_y-", "", "Y−", "↓", "machine.jog", 0},  // 30
    {"manual.jog_y+", "", "Y+", "↑", "machine.jog", 0},  // 31
    {"manual.jog_z-", "", "Z−", "PgDn", "machine.jog", 0},  // 32
    {"manual.jog_z+", "", "Z+", "PgUp", "machine.jog", 0},  // 33
    {"manual.jog_stop", "key", i18n_mark("key", "Stop jogging"), "Esc", "machine.jog", 0},  // 34
    {"manual.step_0", "", "", "1", "machine.jog", 's'},  // 35
    {"manual.step_1", "", "", "2", "machine.jog", 's'},  // 36
    {"manual.step_2", "", "", "3", "machine.jog", 's'},  // 37
    {"manual.step_3", "", "", "4", "machine.jog", 's'},  // 38
    {"manual.step_4", "", "", "5", "machine.jog", 's'},  // 39
    {"manual.step_hold", "jog", i18n_mark("jog", "Hold to jog"), "6", "machine.jog", 's'},  // 40
    {"manual.jog_feed_0", "", "", "Ctrl+1", "machine.jog", 'f'},  // 41
    {"manual.jog_feed_1", "", "", "Ctrl+2", "machine.jog", 'f'},  // 42
    {"manual.jog_feed_2", "", "", "Ctrl+3", "machine.jog", 'f'},  // 43
    {"manual.jog_feed_3", "", "", "Ctrl+4", "machine.jog", 'f'},  // 44
    {"manual.mpg_off", "handwheel", i18n_mark("handwheel", "Off"), "", "machine.handwheel", 'a'},  // 45
    {"manual.mpg_x", "", "X", "X", "machine.handwheel", 'a'},  // 46
    {"manual.mpg_y", "", "Y", "Y", "machine.handwheel", 'a'},  // 47
    {"manual.mpg_z", "", "Z", "Z", "machine.handwheel", 'a'},  // 48
    {"manual.mpg_x1", "", "×1", "", "machine.handwheel", 'i'},  // 49
    {"manual.mpg_x10", "", "×10", "", "machine.handwheel", 'i'},  // 50
    {"manual.mpg_x100", "", "×100", "", "machine.handwheel", 'i'},  // 51
    {"manual.mpg_down", "handwheel", i18n_mark("handwheel", "A detent down"), ",", "machine.handwheel", 0},  // 52
    {"manual.mpg_up", "handwheel", i18n_mark("handwheel", "A detent up"), ".", "machine.handwheel", 0},  // 53
    {"override.feed_down", "", i18n_mark("", "feed −10%"), "Ctrl+↓", "machine.overrides", 0},  // 54
    {"override.feed_100", "", i18n_mark("", "feed 100%"), "", "machine.overrides", 0},  // 55
    {"override.feed_up", "", i18n_mark("", "feed +10%"), "Ctrl+↑", "machine.overrides", 0},  // 56
    {"override.spindle_down", "", i18n_mark("", "spindle −10%"), "Ctrl+←", "machine.overrides", 0},  // 57
    {"override.spindle_100", "", i18n_mark("", "spindle 100%"), "", "machine.overrides", 0},  // 58
    {"override.spindle_up", "", i18n_mark("", "spindle +10%"), "Ctrl+→", "machine.overrides", 0},  // 59
    {"override.rapid_25", "", i18n_mark("", "rapid 25%"), "", "machine.overrides", 'r'},  // 60
    {"override.rapid_50", "", i18n_mark("", "rapid 50%"), "", "machine.overrides", 'r'},  // 61
    {"override.rapid_100", "", i18n_mark("", "rapid 100%"), "", "machine.overrides", 'r'},  // 62
    {"override.reset", "menu", i18n_mark("menu", "Feed and spindle back to 100 %"), "Ctrl+0", "machine.overrides", 0},  // 63
    {"program.open", "menu", i18n_mark("menu", "Open program…"), "Ctrl+O", "file", 0},  // 64
    {"program.examples", "menu", i18n_mark("menu", "Example parts…"), "", "file", 0},  // 65
    {"program.load_demo", "menu", i18n_mark("menu", "Demo program"), "", "program", 0},  // 66
    {"program.check", "menu", i18n_mark("menu", "Check program"), "", "program", 0},  // 67
    {"program.cycle_start", "key", i18n_mark("key", "Cycle start"), "F5", "program", 0},  // 68
    {"program.feed_hold", "key", i18n_mark("key", "Feed hold"), "F6", "program", 0},  // 69
    {"program.stop", "key", i18n_mark("key", "Stop"), "F7", "program", 0},  // 70
    {"program.single_block", "key", i18n_mark("key", "Single block"), "", "program", 0},  // 71
    {"program.next_block", "key", i18n_mark("key", "Next block"), "", "program", 0},  // 72
    {"sim.pause", "menu", i18n_mark("menu", "Pause the simulation"), "", "sim", 0},  // 73
    {"sim.factor_0.5", "", "", "", "sim.speed", 'x'},  // 74
    {"sim.factor_1", "", "", "", "sim.speed", 'x'},  // 75
    {"sim.factor_2", "", "", "", "sim.speed", 'x'},  // 76
    {"sim.factor_5", "", "", "", "sim.speed", 'x'},  // 77
    {"sim.factor_10", "", "", "", "sim.speed", 'x'},  // 78
    {"sim.factor_20", "", "", "", "sim.speed", 'x'},  // 79
    {"sim.factor_50", "", "", "", "sim.speed", 'x'},  // 80
    {"sim.factor_100", "", "", "", "sim.speed", 'x'},  // 81
    {"sim.factor_200", "", "", "", "sim.speed", 'x'},  // 82
    {"sim.fastest", "menu", i18n_mark("menu", "Fastest"), "", "sim.speed", 'x'},  // 83
    {"sim.to_end", "menu", i18n_mark("menu", "Compute to the end (no playback)"), "", "sim.speed", 0},  // 84
    {"replay.play", "player", i18n_mark("player", "Play"), "", "", 0},  // 85
    {"replay.branch", "button", i18n_mark("button", "Branch from here"), "", "", 0},  // 86
    {"replay.speed_0.25", "", "0.25×", "", "", 'p'},  // 87
    {"replay.speed_0.5", "", "0.5×", "", "", 'p'},  // 88
    {"replay.speed_1", "", "1×", "", "", 'p'},  // 89
    {"replay.speed_2", "", "2×", "", "", 'p'},  // 90
    {"replay.speed_5", "", "5×", "", "", 'p'},  // 91
    {"replay.speed_10", "", "10×", "", "", 'p'},  // 92
    {"sim.lobes", "analysis", i18n_mark("analysis", "Work out the stability lobes"), "", "", 0},  // 93
    {"view.iso", "menu", i18n_mark("menu", "Isometric view"), "", "view.camera", 0},  // 94
    {"view.front", "menu", i18n_mark("menu", "Front view"), "", "view.camera", 0},  // 95
    {"view.right", "menu", i18n_mark("menu", "Right view"), "", "view.camera", 0},  // 96
    {"view.top", "menu", i18n_mark("menu", "Top view"), "", "view.camera", 0},  // 97
    {"view.trail", "menu", i18n_mark("menu", "Tool-tip trail"), "", "view.camera", 0},  // 98
    {"view.path", "menu", i18n_mark("menu", "Program path"), "", "view.camera", 0},  // 99
    {"view.close_up", "menu", i18n_mark("menu", "Tool close-up"), "", "view.camera", 0},  // 100
    {"view.trail_clear", "menu", i18n_mark("menu", "Clear the trail"), "", "view.camera", 0},  // 101
    {"view.trail_plain", "trail", i18n_mark("trail", "Trail: plain"), "", "view.colour", 't'},  // 102
    {"view.trail_feed", "trail", i18n_mark("trail", "Trail: feed rate"), "", "view.colour", 't'},  // 103
    {"view.trail_force", "trail", i18n_mark("trail", "Trail: cutting force"), "", "view.colour", 't'},  // 104
    {"view.trail_chip", "trail", i18n_mark("trail", "Trail: chip thickness"), "", "view.colour", 't'},  // 105
    {"view.trail_margin", "trail", i18n_mark("trail", "Trail: chatter margin"), "", "view.colour", 't'},  // 106
    {"view.trail_line", "trail", i18n_mark("trail", "Trail: program line"), "", "view.colour", 't'},  // 107
    {"view.stock_material", "stock", i18n_mark("stock", "Workpiece: material and depth"), "", "view.colour", 'k'},  // 108
    {"view.stock_deviation", "stock", i18n_mark("stock", "Workpiece: deviation from the part"), "", "view.colour", 'k'},  // 109
    {"view.stock_line", "stock", i18n_mark("stock", "Workpiece: program line"), "", "view.colour", 'k'},  // 110
    {"view.arrange", "button", i18n_mark("button", "Arrange workpiece"), "", "view.camera", 0},  // 111
    {"file.export_workpiece", "button", i18n_mark("button", "Export workpiece…"), "", "file", 0},  // 112
    {"file.part_library", "menu", i18n_mark("menu", "Part library…"), "", "file", 0},  // 113
    {"parts.save", "parts", i18n_mark("parts", "Save to the part library…"), "", "", 0},  // 114
    {"parts.load", "parts", i18n_mark("parts", "Make another one as it was…"), "", "", 0},  // 115
    {"file.export_curves", "button", i18n_mark("button", "Export curves (CSV)…"), "", "file", 0},  // 116
    {"file.print", "menu", i18n_mark("menu", "Print program…"), "Ctrl+P", "file", 0},  // 117
    {"file.factory_reset", "settings", i18n_mark("settings", "Factory reset…"), "", "file", 0},  // 118
    {"file.machines", "menu", i18n_mark("menu", "Switch machine…"), "Ctrl+Shift+M", "file", 0},  // 119
    {"file.machine_library", "menu", i18n_mark("menu", "Machine library…"), "", "file", 0},  // 120
    {"tools.settings", "menu", i18n_mark("menu", "Settings…"), "Ctrl+,", "tools", 0},  // 121
    {"tools.audit_log", "menu", i18n_mark("menu", "Audit log…"), "Ctrl+L", "tools", 0},  // 122
    {"tools.ai_assistant", "menu", i18n_mark("menu", "AI assistant…"), "", "ai", 0},  // 123
    {"tools.ai_activity", "menu", i18n_mark("menu", "AI activity…"), "", "ai", 0},  // 124
    {"tools.ai_connect", "menu", i18n_mark("menu", "Connect AI clients…"), "", "ai", 0},  // 125
    {"workspace.setup", "workspace", i18n_mark("workspace", "Setup"), "Alt+1", "view", 'w'},  // 126
    {"workspace.cam", "workspace", i18n_mark("workspace", "CAM"), "Alt+2", "view", 'w'},  // 127
    {"workspace.program", "workspace", i18n_mark("workspace", "Program"), "Alt+3", "view", 'w'},  // 128
    {"workspace.run", "workspace", i18n_mark("workspace", "Run"), "Alt+4", "view", 'w'},  // 129
    {"workspace.analysis", "workspace", i18n_mark("workspace", "Analysis"), "Alt+5", "view", 'w'},  // 130
    {"workspace.diagnostics", "workspace", i18n_mark("workspace", "Diagnostics"), "Alt+6", "view", 'w'},  // 131
    {"workspace.next", "menu", i18n_mark("menu", "Next workspace"), "Ctrl+Tab", "view", 0},  // 132
    {"workspace.prev", "menu", i18n_mark("menu", "Previous workspace"), "Ctrl+Shift+Tab", "view", 0},  // 133
    {"view.dock", "menu", i18n_mark("menu", "Dock"), "Ctrl+J", "view.dock", 0},  // 134
    {"view.dock_program", "dock", i18n_mark("dock", "Program"), "", "view.dock", 'd'},  // 135
    {"view.dock_curves", "dock", i18n_mark("dock", "Curves"), "", "view.dock", 'd'},  // 136
    {"view.dock_console", "dock", i18n_mark("dock", "Console"), "", "view.dock", 'd'},  // 137
    {"view.dock_messages", "dock", i18n_mark("dock", "Messages"), "", "view.dock", 'd'},  // 138
    {"view.dock_tools", "dock", i18n_mark("dock", "Tool table"), "", "view.dock", 'd'},  // 139
    {"view.dock_ai", "dock", i18n_mark("dock", "AI activity"), "", "view.dock", 'd'},  // 140
    {"view.dock_checks", "dock", i18n_mark("dock", "Check results"), "", "", 0},  // 141
    {"view.dock_versions", "dock", i18n_mark("dock", "Versions"), "", "", 0},  // 142
    {"view.dock_preview", "dock", i18n_mark("dock", "Program preview"), "", "", 0},  // 143
    {"view.dock_inspect", "dock", i18n_mark("dock", "Inspection results"), "", "", 0},  // 144
    {"view.look_system", "look", i18n_mark("look", "As the system"), "", "view.look", 'l'},  // 145
    {"view.look_light", "look", i18n_mark("look", "Light"), "", "view.look", 'l'},  // 146
    {"view.look_dark", "look", i18n_mark("look", "Dark"), "", "view.look", 'l'},  // 147
    {"view.shop", "look", i18n_mark("look", "Shop mode (large)"), "", "view.look", 0},  // 148
    {"view.layout_reset", "menu", i18n_mark("menu", "Reset the layout"), "", "view", 0},  // 149
    {"ui.level_demo", "level-menu", i18n_mark("level-menu", "Demo"), "", "tools.level", 'v'},  // 150
    {"ui.level_operator", "level-menu", i18n_mark("level-menu", "Operator"), "", "tools.level", 'v'},  // 151
    {"ui.level_technician", "level-menu", i18n_mark("level-menu", "Technician"), "", "tools.level", 'v'},  // 152
    {"ui.level_engineer", "level-menu", i18n_mark("level-menu", "Engineer"), "", "tools.level", 'v'},  // 153
    {"ui.level_researcher", "level-menu", i18n_mark("level-menu", "Researcher"), "", "tools.level", 'v'},  // 154
    {"help.manual", "menu", i18n_mark("menu", "Documentation"), "", "help", 0},  // 155
    {"help.keys", "menu", i18n_mark("menu", "Keyboard shortcuts"), "?", "help", 0},  // 156
    {"", "", "", "", "", 0},  // 157, reserved: menu and hit ids count it
    {"help.report", "menu", i18n_mark("menu", "Report a problem…"), "", "help", 0},  // 158
    {"help.my_reports", "menu", i18n_mark("menu", "My reports"), "", "help", 0},  // 159
    {"help.diagnostics", "menu", i18n_mark("menu", "Collect diagnostics information…"), "", "help", 0},  // 160
    {"help.about", "menu", i18n_mark("menu", "About"), "", "help", 0},  // 161
    {"app.quit", "menu", i18n_mark("menu", "Quit"), "Ctrl+Q", "file", 0},  // 162
};

// Tooltips of commands, translated without context.
static const struct {
    // Index into cmds. sm_cmd_tip scans for it linearly, and the first match wins.
    sm_cmd_t cmd;
    // Untranslated message id. It is looked up with no context.
    const char *tip;
} cmd_tips[] = {
    {116, i18n_mark("", "Saves the curves' data (about the last 160 s) as a CSV file")},
    {93, i18n_mark("", "The chatter stability lobes of the last cut: the stable depth of cut against the spindle speed, where the cut is, its most stable speed")},
    {68, i18n_mark("", "Cycle start (F5): starts the loaded program when none runs; goes on after a feed hold, a tool change wait or a single block stop (the controller's ~)")},
    {69, i18n_mark("", "Feed hold (F6 or Space): slows down along the path and stops, the spindle keeps turning (the controller's !); \"Cycle start\" goes on")},
    {70, i18n_mark("", "Stop the program (F7): a feed hold first, a reset once standing; while waiting for a tool change a reset at once. Press again to reset now")},
    {3, i18n_mark("", "Reset (F12 or Ctrl+X): stops at once and resets the controller; while the machine moves its position is lost (ALARM:3) and it must home again")},
    {4, i18n_mark("", "Home (F3, $H): the three axes find their home switches one after the other and set up the machine coordinates")},
    {5, i18n_mark("", "Unlock (F4, $X): clears the alarm lock; when the position cannot be trusted, home instead of unlocking")},
    {71, i18n_mark("", "Single block: stops after each block (line); \"Cycle start\" runs the next one")},
    {1, i18n_mark("", "Power on (F2): KM1 closes and holds, the drives get 48 V (the lamp lights); press it again after releasing the E-stop")},
    {2, i18n_mark("", "E-stop (F1): cuts the drives' power (KM1 opens), the controller alarms; click again to release")},
    {0, i18n_mark("", "Main switch QF1: off, the controller, the drives and the VFD all lose their power")},
    {73, i18n_mark("", "Pause the simulation: virtual time stands still, the machine's state stays as it is (unlike \"Feed hold\")")},
    {6, i18n_mark("", "Do the suggested next step")},
};

// Tooltips of parts of the window, translated without context.
static const struct {
    // The window part's key, which sm_tip compares exactly, and its untranslated tooltip.
    const char *part, *tip;
} part_tips[] = {
    {"knob.feed", i18n_mark("", "Feed override 10–200 % (Ctrl+↑ / ↓): drag up and down or use the wheel, 10 % a detent, 1 % with Ctrl; double-click for 100 %")},
    {"knob.spindle", i18n_mark("", "Spindle override 10–200 % (Ctrl+→ / ←): drag up and down or use the wheel, 10 % a detent, 1 % with Ctrl; double-click for 100 %")},
    {"handwheel", i18n_mark("", "Handwheel: choose the axis (keys X Y Z) and the increment, then drag it round or scroll over it (keys < >, Shift: ten detents); 100 detents a turn")},
    {"gauge.0", i18n_mark("", "Spindle speed: the arc is the actual speed, the thin tick the commanded one; green at speed, orange while speeding up or down")},
    {"gauge.1", i18n_mark("", "Spindle load: 0–80 % green, 80–100 % yellow, over 100 % red (the VFD's output current)")},
    {"gauge.2", i18n_mark("", "Feed: the actual path feed rate; the thin tick is the programmed feed F × override")},
    {"bar.0", i18n_mark("", "Cutting force: the resultant force on the tool")},
    {"bar.1", i18n_mark("", "Cutting power: the spindle is rated 800 W, yellow from 640 W")},
    {"bar.2", i18n_mark("", "Chatter margin: depth of cut / the stable depth at this speed; over 1 it chatters")},
    {"bar.3", i18n_mark("", "Chip thickness per tooth (feed per tooth)")},
    {"bar.4", i18n_mark("", "Spindle load (VFD)")},
    {"bar.5", i18n_mark("", "Following error: the largest of the three axes (drive model L1)")},
    {"level", i18n_mark("", "UI level: demo, operator, technician, engineer, researcher - each shows more")},
};

// Menu titles, translated in context "menu-bar".
static const struct {
    // The key matches the fifth column of cmds rows. The title's "&" marks the menu accelerator
    // character.
    const char *key, *title;
} menu_titles[] = {
    {"file", i18n_mark("menu-bar", "&File")},
    {"edit", i18n_mark("menu-bar", "&Edit")},
    {"view", i18n_mark("menu-bar", "&View")},
    {"machine", i18n_mark("menu-bar", "&Machine")},
    {"program", i18n_mark("menu-bar", "&Program")},
    {"sim", i18n_mark("menu-bar", "&Simulation")},
    {"ai", i18n_mark("menu-bar", "&AI")},
    {"tools", i18n_mark("menu-bar", "&Tools")},
    {"help", i18n_mark("menu-bar", "&Help")},
    {"machine.spindle", i18n_mark("menu-bar", "Spindle and coolant")},
    {"machine.zero", i18n_mark("menu-bar", "Work zero")},
    {"machine.tools", i18n_mark("menu-bar", "Tool setter and probe")},
    {"machine.jog", i18n_mark("menu-bar", "Jog")},
    {"machine.handwheel", i18n_mark("menu-bar", "Handwheel")},
    {"machine.overrides", i18n_mark("menu-bar", "Overrides")},
    {"sim.speed", i18n_mark("menu-bar", "Speed")},
    {"view.camera", i18n_mark("menu-bar", "3D view")},
    {"view.colour", i18n_mark("menu-bar", "Colouring")},
    {"view.dock", i18n_mark("menu-bar", "Dock")},
    {"view.look", i18n_mark("menu-bar", "Appearance")},
    {"tools.level", i18n_mark("menu-bar", "UI level")},
};

// User levels, in context "level".
static const char *const level_names[5] = {
    i18n_mark("level", "UI: Demo"),       i18n_mark("level", "UI: Operator"),
    i18n_mark("level", "UI: Technician"), i18n_mark("level", "UI: Engineer"),
    i18n_mark("level", "UI: Researcher"),
};

// Labels of rows 35–39 in millimetres, indexed by cmd − 35. For example, row 38 shows 10.
static const double jog_steps_mm[5] = {0.01, 0.1, 1, 10, 50};
// Inch counterparts of jog_steps_mm, index for index. One of the two tables is chosen by
// q_imperial at each call to sm_cmd_label.
static const double jog_steps_in[5] = {0.0005, 0.005, 0.05, 0.5, 2};
// Labels of rows 41–44 in millimetre feed units, indexed by cmd − 41.
static const double jog_feeds_mm[4] = {100, 300, 1500, 3000};
// Inch feed labels for rows 41–44, index for index with jog_feeds_mm.
static const double jog_feeds_in[4] = {4, 12, 60, 120};
// Factors of rows 74–83, indexed by cmd − 74. The last entry, 0, belongs to row 83: sm_cmd_label
// never formats it, but sm_cmd_checked ticks row 83 when the snapshot's factor is 0.
static const double sim_factors[10] = {0.5, 1, 2, 5, 10, 20, 50, 100, 200, 0};
// Speeds of replay rows 87–92, indexed by cmd − 87. They are used only to decide which row shows
// checked.
static const double replay_speeds[6] = {0.25, 0.5, 1, 2, 5, 10};

// Indexed by sm_set.look (0 system, 1 light, 2 dark). These are the words stored under
// "ui.appearance", and sm_cmds_look_of maps a word back to its index.
static const char *const look_words[3] = {"system", "light", "dark"};

// ---- table access and texts ------------------------------------------------------------------------

const sm_cmd_info_t *sm_cmd_info(sm_cmd_t cmd)
{
    // Out-of-range values get null rather than a row, so callers must check before dereferencing.
    return cmd < SM_CMD_COUNT ? &cmds[cmd] : nullptr;
}

sm_cmd_t sm_cmd_find(const char *id)
{
    // SM_CMD_COUNT doubles as "not found". Rejecting an empty id here also keeps it from matching
    // the reserved row 157, whose id is empty.
    if (!id || !*id) return SM_CMD_COUNT;
    for (sm_cmd_t i = 0; i < SM_CMD_COUNT; i++)
        if (!strcmp(cmds[i].id, id)) return i;
    return SM_CMD_COUNT;
}

const char *sm_menu_title(const char *key)
{
    // Null yields an empty title instead of crashing strcmp.
    if (!key) return "";
    for (const auto &m : menu_titles)
        if (!strcmp(m.key, key)) return i18n_gettext("menu-bar", m.title);
    // A key with no entry comes back unchanged and untranslated.
    return key;
}

const char *sm_text(const char *context, const char *text)
{
    if (!text) return "";
    // An empty context is passed on as null, so it is looked up the same way as a null context.
    return i18n_gettext(context && *context ? context : nullptr, text);
}

// A ring of four label buffers, so that a few labels can be used together.
static char *sm_cmds_label_buf(void)
{
    // Four labels of 96 bytes each. The pointer from one call stays valid only until four more
    // calls have been made.
    static char ring[4][96];
    static int next;
    // The index advances before use, so the first call returns ring[1]. The sequence is 1, 2, 3,
    // 0, and then repeats.
    next = (next + 1) % 4;
    return ring[next];
}

static const char *sm_cmds_number_label(double value, const char *unit)
{
    char *out = sm_cmds_label_buf();
    char num[32];
    // %g drops trailing zeros, so 0.0005 prints as "0.0005" and 3000 as "3000". For 0.0005 the
    // exponent is −4, which %g still prints in plain notation.
    snprintf(num, sizeof num, "%g", value);
    // The unit symbol follows after one space, with the whole label capped at 96 bytes.
    sm_fmt(out, 96, "%s %s", num, unit);
    return out;
}

// Labels that depend on state or units are worked out first. Every other row falls through to its
// table label.
const char *sm_cmd_label(sm_cmd_t cmd)
{
    if (cmd >= SM_CMD_COUNT) return "";
    // Reads the latest bridge snapshot. The cases below that depend on state apply only when
    // sm_snap.have is set; otherwise the static labels are used.
    const bridge_state_t &s = sm_snap.snap;
    bool have = sm_snap.have;
    bool inch = q_imperial();
    // While the E-stop button is down, its key reads "Pressed" instead of "E-stop".
    if (cmd == 2 && have && s.estop_button) return i18n_gettext("key", "Pressed");
    // The play button shows Pause while playing, and Replay once a replay's time has reached its
    // end. In every other case, including when there is no snapshot, it shows Play.
    if (cmd == 85) {
        if (have && s.play.playing) return i18n_gettext("player", "Pause");
        if (have && s.play.replay && s.t >= s.play.end_t) return i18n_gettext("player", "Replay");
        return i18n_gettext("player", "Play");
    }
    if (cmd == 73 && have && s.paused) return i18n_gettext("menu", "Resume the simulation");
    // The label names the action a click would take. With mains on it offers "Main switch off".
    // Without a snapshot it keeps the row's own label.
    if (cmd == 0 && have) return s.mains ? i18n_gettext(nullptr, "Main switch off") : i18n_gettext(nullptr, "Main switch on");
    // For example, in inch mode row 38 gives jog_steps_in[3] = 0.5, which becomes "0.5 " plus the
    // length symbol. Row 40 falls outside this range and keeps its own label.
    if (cmd >= 35 && cmd <= 39)
        return sm_cmds_number_label(inch ? jog_steps_in[cmd - 35] : jog_steps_mm[cmd - 35], q_sym(Q_LEN));
    // For example, in mm mode row 43 gives jog_feeds_mm[2] = 1500, labelled with the feed unit.
    if (cmd >= 41 && cmd <= 44)
        return sm_cmds_number_label(inch ? jog_feeds_in[cmd - 41] : jog_feeds_mm[cmd - 41], q_sym(Q_FEED));
    // For example, row 76 gives sim_factors[2] = 2, which formats as "×2 real time" through the
    // translated format. Row 83 is excluded and uses its "Fastest" label.
    if (cmd >= 74 && cmd <= 82) {
        char *out = sm_cmds_label_buf();
        return sm_fmt(out, 96, i18n_gettext("menu", "×%g real time"), sim_factors[cmd - 74]);
    }
    const sm_cmd_info_t &row = cmds[cmd];
    // Override rows have an empty kind but a translated label, so they are looked up without
    // context. Without this line the test below would return them untranslated.
    if (cmd >= 54 && cmd <= 62) return i18n_gettext(nullptr, row.label);
    // Rows whose label is a literal axis or factor text, such as "X−" or "×10", skip translation.
    if (!row.kind[0]) return row.label;
    return i18n_gettext(row.kind, row.label);
}

const char *sm_cmd_tip(sm_cmd_t cmd)
{
    // Commands with no entry in cmd_tips get an empty tooltip.
    for (const auto &t : cmd_tips)
        if (t.cmd == cmd) return i18n_gettext(nullptr, t.tip);
    return "";
}

const char *sm_tip(const char *part)
{
    if (!part) return "";
    // Exact match on the part key. An unknown part gives an empty tooltip.
    for (const auto &t : part_tips)
        if (!strcmp(t.part, part)) return i18n_gettext(nullptr, t.tip);
    return "";
}

const char *sm_workspace_name(int ws)
{
    // Workspaces 0–5 are rows 126–131. The label is translated in the "workspace" context,
    // matching those rows' kind.
    if (ws < 0 || ws > 5) return "";
    return i18n_gettext("workspace", cmds[126 + ws].label);
}

const char *sm_level_name(int level)
{
    // Accepts levels 0–4 only. These match the order of rows 150–154 and of level_names.
    if (level < 0 || level > 4) return "";
    return i18n_gettext("level", level_names[level]);
}

int sm_level(void) { return sm_set.level; }
int sm_look(void) { return sm_set.look; }
bool sm_shop(void) { return sm_set.shop; }
// Bumped by sm_settings_reload whenever level, look or shop changes. Callers can compare it with a
// stored value to know when to redraw.
int sm_settings_rev(void) { return sm_set.rev; }

const char *sm_app_title(void)
{
    return i18n_gettext(nullptr, "Ferrowvale Studio");
}

bool sm_kernel(void)
{
    return twin_engine == 1;
}

const char *sm_settings_imported_text(const char *folder)
{
    // A single static buffer, overwritten on every call. The text is capped at 1600 bytes.
    static char text[1600];
    return sm_fmt(text, sizeof text,
                  i18n_gettext(nullptr, "Your machine's settings came over from the earlier version: its controller "
                                        "settings, work offsets and startup lines are set on Ferrowvale's own firmware "
                                        "kernel now. settings-import.txt in the machine's folder (%s) lists what came "
                                        "over and anything that could not."),
                  folder ? folder : "");
}

// ---- who sees what -------------------------------------------------------------------------------------

bool sm_workspace_shown(int ws)
{
    // The minimum user level for each workspace 0–5. At level 0 only workspace 3 shows. Level 1
    // adds 0 and 2, level 2 adds 5, and level 3 adds 1 and 4, so from level 3 on all six show.
    static const int from_level[6] = {1, 3, 1, 0, 3, 2};
    if (ws < 0 || ws > 5) return false;
    return sm_set.level >= from_level[ws];
}

bool sm_is_view_cmd(sm_cmd_t cmd)
{
    // These commands are treated as not driving the machine. sm_cmd_enabled lets most of them run
    // without a snapshot; only 64 and 65 are then limited by the job, an example or a replay.
    return cmd == 64 || cmd == 65 || (cmd >= 94 && cmd <= 149) || cmd == 155 || cmd == 156 || (cmd >= 158 && cmd <= 162);
}

static bool sm_cmds_in(sm_cmd_t cmd, sm_cmd_t lo, sm_cmd_t hi)
{
    // Both bounds are inclusive.
    return cmd >= lo && cmd <= hi;
}

// The order of checks matters. Rows gated by level come first, then level 1 and above shows
// everything else, and level 0 falls through to a fixed list.
bool sm_cmd_shown(sm_cmd_t cmd)
{
    int level = sm_set.level;
    // The reserved row 157 is never shown.
    if (cmd >= SM_CMD_COUNT || cmd == 157) return false;
    // For example, at level 2 row 116 is hidden, and at level 3 it shows.
    if (sm_cmds_in(cmd, 102, 110) || cmd == 116 || cmd == 136) return level >= 3;
    if (cmd == 111 || cmd == 118) return level >= 2;
    if (cmd == 112 || cmd == 113 || sm_cmds_in(cmd, 119, 125) || cmd == 139 || cmd == 140) return level >= 1;
    // Workspace rows follow sm_workspace_shown, so the menu matches the workspaces that are
    // visible.
    if (sm_cmds_in(cmd, 126, 131)) return sm_workspace_shown((int)cmd - 126);
    // The inspection dock needs level 1 or more and at least one row reported by the hook.
    if (cmd == 144) return level >= 1 && sm_hook.inspect_rows && sm_hook.inspect_rows() > 0;
    if (level >= 1) return true;
    // At level 0 the console dock stays hidden, even though the cmd >= 73 test below would
    // otherwise let it through.
    if (cmd == 137) return false;
    // The level 0 list: the machine rows 0–9, the example and demo loaders, cycle start, feed
    // hold, stop, and everything from 73 up. For example, row 50 is hidden at level 0 and row 100
    // shows.
    return cmd <= 9 || cmd == 65 || cmd == 66 || cmd == 68 || cmd == 69 || cmd == 70 || cmd >= 73;
}

// ---- enabled and checked ----------------------------------------------------------------------------------

static bool sm_cmds_state(const char *text)
{
    // Exact comparison with the snapshot's state text.
    return !strcmp(sm_snap.snap.state, text);
}

// "Hold" with or without a suffix, exactly "Tool" or exactly "Door".
static bool sm_cmds_held(void)
{
    const char *st = sm_snap.snap.state;
    // "Hold" is matched by prefix, so "Hold" followed by any suffix counts. "Tool" and "Door" must
    // match exactly.
    return !strncmp(st, "Hold", 4) || !strcmp(st, "Tool") || !strcmp(st, "Door");
}

// Reached only from sm_cmd_enabled, after it has checked that a snapshot exists and no replay is
// on. Rows not listed here and outside the override and speed ranges are disabled.
static bool sm_cmds_machine_enabled(sm_cmd_t cmd)
{
    const bridge_state_t &s = sm_snap.snap;
    bool on = s.mcu, running = s.job.running, example = s.example.busy;
    // homed requires all three bits of the mask 7, so a machine with only X and Y homed does not
    // count.
    bool idle = sm_cmds_state("Idle"), homed = (s.homed & 7) == 7;
    // free means the controller is on and nothing else is driving the machine: no job, no macro,
    // no example and no pending fits request.
    bool free = on && !running && !s.job.macro.running && !example && !sm_fits.waiting;
    bool shadow = s.shadow.on;
    bool loaded = s.job.lines > 0;
    bool alarm_or_estop = sm_cmds_state("Alarm") || sm_cmds_state("E-stop");
    // Home and unlock below are held back while sm_next_action returns 1 to 5. Row 6 is enabled
    // whenever it returns nonzero.
    int next = sm_next_action();
    switch (cmd) {
    // The main switch and the E-stop stay enabled whatever the state.
    case 0: case 2: return true;
    // Power on needs mains on and the E-stop button released.
    case 1: return s.mains && !s.estop_button;
    case 3: case 34: case 71: return on;
    // Unlike "free", this test does not check the macro state.
    case 4: case 5: return on && !running && !example && !sm_fits.waiting && (next == 0 || next >= 6);
    case 6: return next != 0;
    case 7: return shadow;
    case 8: case 9: return shadow && s.guard.held;
    // Coolant and spindle stop need the controller on and a state other than Alarm, E-stop or Off.
    case 10: case 13: return on && !alarm_or_estop && !sm_cmds_state("Off");
    // Spindle starts and zeroing need the Idle state and a free machine. Homing is not required.
    case 11: case 12: case 16: case 17: case 18: case 19: return idle && free;
    case 20: case 21: return idle && free && homed;
    case 22: return idle && free && homed && s.job.macro.ref;
    // Probing also needs the loaded tool's spec to begin with "probe".
    case 23: case 24: case 25: case 26: case 27: return idle && free && homed && !strncmp(s.tool_spec, "probe", 5);
    // Jogging is also allowed while already in Jog, so a new jog can follow one in progress.
    case 28: case 29: case 30: case 31: case 32: case 33: return free && (idle || sm_cmds_state("Jog"));
    // The handwheel detent rows follow the manual state's mpg_live flag alone.
    case 52: case 53: return sm_manual()->mpg_live;
    case 66: return !running && !example;
    case 67: return on && !running && loaded && !s.job.macro.running && !example;
    case 68:
        // Cycle start needs no alarm or E-stop and no example. It is enabled in four cases:
        // resuming a pause, resuming a hold, tool or door state, stepping a single block that has
        // a next line, or starting a loaded program when none runs.
        return on && !alarm_or_estop && !example &&
               (s.paused || sm_cmds_held() || (running && s.job.sb.on && s.job.sb.next > 0) || (!running && loaded));
    case 69: return on && (running || sm_cmds_state("Run") || sm_cmds_state("Jog"));
    // Stop also cancels an example or a pending fits request, so it does not require the
    // controller to be on.
    case 70: return running || example || sm_fits.waiting;
    // Next block needs single block on, a next line, and run_to at 0.
    case 72: return running && s.job.sb.on && s.job.sb.next > 0 && s.job.sb.run_to == 0;
    case 73: return !shadow;
    // "Compute to the end" is enabled while already on, so it can be switched off. Otherwise it
    // needs a loaded program, no example and no check run.
    case 84: return !shadow && (s.to_end || (on && loaded && !example && !s.job.checkrun));
    default: break;
    }
    // The override rows, including reset, only need the controller on.
    if (sm_cmds_in(cmd, 54, 63)) return on;
    // Under shadow only row 75, the ×1 factor, stays selectable.
    if (sm_cmds_in(cmd, 74, 83)) return !shadow || cmd == 75;
    return false;
}

// Rows that need no snapshot are settled before the snapshot test. The remaining rows go on to the
// machine rules.
bool sm_cmd_enabled(sm_cmd_t cmd)
{
    const bridge_state_t &s = sm_snap.snap;
    bool have = sm_snap.have, replay = have && s.play.replay;
    if (cmd >= SM_CMD_COUNT || cmd == 157) return false;
    // Manual choice rows are always enabled. They only change local state through
    // sm_manual_choose.
    if (sm_cmds_in(cmd, 35, 51)) return true;
    // Rows 112, 114 and 115 fall inside the view range, so they must be tested before
    // sm_is_view_cmd. Otherwise they would always be enabled.
    if (cmd == 112) return have && s.cut.active && !replay;
    if (cmd == 114) return have && s.cut.active && !replay && !s.job.running;
    if (cmd == 115) return have && !replay && !s.job.running && !s.example.busy;
    if (sm_is_view_cmd(cmd)) {
        // Opening a program or an example is blocked while a job, an example or a replay is
        // running. It is allowed when there is no snapshot yet.
        if (cmd != 64 && cmd != 65) return true;
        if (!have) return true;
        return !s.job.running && !s.example.busy && !replay;
    }
    // User levels and the typed speed steps are always enabled, whatever the machine state.
    if (sm_cmds_in(cmd, 150, 154) || cmd == 14 || cmd == 15) return true;
    // Replay rows work only during a replay.
    if (sm_cmds_in(cmd, 85, 92)) return have && replay;
    if (cmd == 93) return have;
    // Every remaining row needs a live snapshot and is disabled during a replay.
    if (!have || replay) return false;
    return sm_cmds_machine_enabled(cmd);
}

// Choices held locally, such as manual, look, shop and level, are answered without a snapshot.
// Machine rows need one.
bool sm_cmd_checked(sm_cmd_t cmd)
{
    const bridge_state_t &s = sm_snap.snap;
    bool have = sm_snap.have;
    const sm_manual_t *m = sm_manual();
    if (cmd >= SM_CMD_COUNT) return false;
    // Rows 35–40 map to step 0–5. The hold row 40 is checked when step is 5.
    if (sm_cmds_in(cmd, 35, 40)) return m->step == (int)cmd - 35;
    if (sm_cmds_in(cmd, 41, 44)) return m->feed == (int)cmd - 41;
    if (sm_cmds_in(cmd, 45, 48)) return m->mpg_axis == (int)cmd - 45;
    if (sm_cmds_in(cmd, 49, 51)) return m->mpg_factor == (int)cmd - 49;
    if (sm_cmds_in(cmd, 145, 147)) return sm_set.look == (int)cmd - 145;
    if (cmd == 148) return sm_set.shop;
    if (sm_cmds_in(cmd, 150, 154)) return sm_set.level == (int)cmd - 150;
    // Without a snapshot only "rapid 100%" shows checked, so the rapid group still has one choice
    // marked.
    if (!have) return cmd == 62;
    switch (cmd) {
    case 0: return s.mains;
    case 2: return s.estop_button;
    case 7: return s.guard.on;
    case 10: return s.ctl.flood;
    // Element 1 of s.ctl.ov is compared with the row's percentage. All three rapid rows also need
    // the controller on.
    case 60: return s.mcu && s.ctl.ov[1] == 25;
    case 61: return s.mcu && s.ctl.ov[1] == 50;
    case 62: return s.mcu && s.ctl.ov[1] == 100;
    case 71: return s.job.sb.on;
    case 73: return s.paused;
    case 84: return s.to_end;
    default: break;
    }
    // Compared with a tolerance rather than exact equality. Row 83 matches a factor of 0.
    if (sm_cmds_in(cmd, 74, 83)) return std::fabs(s.factor - sim_factors[cmd - 74]) < 1e-6;
    // Replay speed rows are checked only during a replay, and only the one matching the current
    // speed.
    if (sm_cmds_in(cmd, 87, 92)) return s.play.replay && std::fabs(s.play.speed - replay_speeds[cmd - 87]) < 1e-6;
    return false;
}

// ---- start and settings ----------------------------------------------------------------------------------

static int sm_cmds_look_of(const char *word)
{
    // An unknown word falls back to 1 (light), just as "light" itself does.
    if (!strcmp(word, "dark")) return 2;
    if (!strcmp(word, "system")) return 0;
    return 1;
}

// A non-empty model name replaces the current one, otherwise the stored default is kept. The name
// is handed to mach_init. In selftest the preferences are neither read here nor written by
// sm_settings_save, so the built-in defaults stay.
void sm_init(const char *model_name, bool selftest)
{
    if (model_name && *model_name) sm_copy(sm_set.model, model_name);
    mach_init(sm_set.model);
    sm_set.selftest = selftest;
    if (!selftest) {
        double level = prefs_num("ui.level", 3);
        // Only a whole number from 0 to 4 is accepted. Any other value becomes 3: for example 2.5
        // or 7 both give 3.
        sm_set.level = level >= 0 && level <= 4 && level == std::floor(level) ? (int)level : 3;
        char word[16];
        // The word is read into 16 bytes, with "light" as the default.
        sm_set.look = sm_cmds_look_of(prefs_str("ui.appearance", "light", word, sizeof word));
        sm_set.shop = prefs_bool("ui.shop", false);
    }
    // Called last, after level, look and shop are settled.
    sm_top_bar_names();
}

void sm_settings_reload(void)
{
    // The current values serve as defaults, so a missing preference leaves its setting unchanged.
    double level = prefs_num("ui.level", sm_set.level);
    // An invalid stored level keeps the current one instead of falling back to 3 as sm_init does.
    int new_level = level >= 0 && level <= 4 && level == std::floor(level) ? (int)level : sm_set.level;
    bool shop = prefs_bool("ui.shop", sm_set.shop);
    char word[16];
    int look = sm_cmds_look_of(prefs_str("ui.appearance", look_words[sm_set.look], word, sizeof word));
    // Nothing changed, so rev stays as it is and the top bar is not rebuilt.
    if (new_level == sm_set.level && look == sm_set.look && shop == sm_set.shop) return;
    sm_set.level = new_level;
    sm_set.look = look;
    sm_set.shop = shop;
    // Tells readers of sm_settings_rev that something changed.
    sm_set.rev++;
    sm_top_bar_names();
}

void sm_settings_save(void)
{
    // In selftest nothing is written, so a test run leaves the stored preferences untouched.
    if (sm_set.selftest) return;
    prefs_set_num("ui.level", sm_set.level);
    // Stored as a word from look_words, which sm_cmds_look_of reads back on the next start.
    prefs_set_str("ui.appearance", look_words[sm_set.look]);
    prefs_set_bool("ui.shop", sm_set.shop);
    prefs_save("operator");
}
