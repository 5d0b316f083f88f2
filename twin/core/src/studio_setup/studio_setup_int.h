// The set-up model's record, shared by its three source files (the draft and the page, the
// material names, arranging in the 3D view). Nothing outside this folder includes it.
#pragma once

#include "foundation/bridge.h"
#include "stock/setup_build.h"
#include "studio_setup/studio_setup.h"
#include "view/vmesh.h"

struct ss_model_t {
    bool synced, have_confirmed;
    setup_spec_t confirmed;
    int32_t seen_version;
    bool pose_valid;
    double pose[4];          // place X, Y (mm), angle (rad), base Z (mm)
    setup_spec_t draft;
    setup_geom_t build;
    bool changed, dirty;
    // arranging
    bool arranging;
    int32_t drag;            // 0 none, 1 body, 2 turn, 3 length, 4 width, 5 height
    double grab[2];
    double start_at[2], start_angle, start_size[3];
    double plane_z;
    int32_t hover;
    bool live;
};

struct ss_fmm_t {
    double mm;
    char text[32];
    bool valid;
};

extern ss_model_t su;
extern ss_panel_t ss_pan;
extern bool ss_pan_force;
extern ss_fmm_t ss_fmm[SS_FIELDS];
extern char ss_typed_code[24], ss_typed_name[48];
extern char ss_file_err[300];
extern bridge_state_t ss_st;
extern bool ss_have;
extern const scene_t *ss_sc;
extern vmesh_t ss_gh_mesh, ss_hd_mesh;   // the ghost of the draft, the handles

// A copy that keeps at most size - 1 bytes and never splits a UTF-8 character.
void ss_copy(char *dst, size_t size, const char *src);
void ss_log(const char *fmt, ...);
void ss_refresh(void);
void ss_draft_changed(bool edit);
void ss_panel_done(void);
void ss_fill_panel(void);
bool ss_may_set_up(void);
void ss_setup_send(const char *op);
void ss_ghost_rebuild(void);
void ss_handles_rebuild(void);
// The draft's "place" text without the typed material name.
int ss_place_text(const setup_spec_t *spec, char *buf, size_t size);
