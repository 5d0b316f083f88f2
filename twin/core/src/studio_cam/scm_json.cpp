// The job of the CAM page written as job JSON: fixed member order and fixed number forms, so that
// equal jobs give equal texts byte for byte and jobs can be compared by their texts.
#include <cstdio>
#include <cstring>

#include "foundation/json.h"
#include "studio_cam/scm_internal.h"

// Global switch read by scm_json_op and scm_json_kept: when true, an operation with no positive
// tool number is written with an explicit "tool":0 instead of leaving the member out.
bool scm_send_t0 = false;

// Indexed by scm_op_t::kind 0..8. The order must match scm_read_ops in scm_read.cpp, because
// reading turns the "op" name back into the same index.
static const char *const scm_json_ops[] = {"pocket", "contour", "engrave", "face", "slot",
                                           "drill",  "bore",    "chamfer", "thread"};

// Every number goes through the fixed "%.4f" form, so an equal value always gives equal text. The
// member starts with a comma, so the object must already be open and hold a member. For example,
// key "x0" with 3 gives ,"x0":3.0000.
static void scm_json_num(jb_buf *b, const char *key, double v) { jb_putf(b, ",\"%s\":%.4f", key, v); }


// Writes a ";"-separated points text as a "points" array of [x,y] pairs, each read by scm_point.
// Returns false on the first unreadable piece, or when no piece holds a point. By then the buffer
// holds partial output, which callers discard through scm_json_done.
bool points_json(jb_buf *b, const char *points) {
    char text[600];
    copy(text, sizeof text, points);
    jb_puts(b, ",\"points\":[");
    int n = 0;
    for (char *piece = text; piece;) {
        char *semi = strchr(piece, ';');
        // Cuts the piece off in place; text is a local copy, so the caller's string is left alone.
        if (semi) *semi = 0;
        const char *p = piece;
        while (*p == ' ' || *p == '\t') p++;
        // Blank pieces, such as the one after a trailing ";", are skipped rather than refused.
        if (*p) {
            double x, y;
            if (!scm_point(piece, &x, &y)) return false;
            jb_putf(b, "%s[%.4f,%.4f]", n ? "," : "", x, y);
            n++;
        }
        // Steps past the semicolon; a null piece ends the loop after the last segment.
        piece = semi ? semi + 1 : nullptr;
    }
    jb_puts(b, "]");
    return n > 0;
}

// Shape 1, 2 and 3 write a rect, circle or polygon followed by the fit. Any other shape value
// writes the raw "geometry" string and returns without a fit.
static bool scm_json_outline(jb_buf *b, const scm_op_t *o) {
    switch (o->shape) {
    case 1:
        jb_puts(b, ",\"shape\":\"rect\"");
        scm_json_num(b, "x0", o->x0), scm_json_num(b, "y0", o->y0);
        scm_json_num(b, "x1", o->x1), scm_json_num(b, "y1", o->y1);
        // A zero radius is left out; the reader's json_num default of 0 restores it, so the text
        // round-trips.
        if (o->r > 0) scm_json_num(b, "r", o->r);
        break;
    case 2:
        jb_puts(b, ",\"shape\":\"circle\"");
        scm_json_num(b, "cx", o->cx), scm_json_num(b, "cy", o->cy), scm_json_num(b, "d", o->d);
        break;
    case 3:
        jb_puts(b, ",\"shape\":\"polygon\"");
        if (!points_json(b, o->points)) return false;
        break;
    default:
        jb_puts(b, ",\"geometry\":");
        jb_str(b, o->geometry);
        return true;
    }
    fit_json(b, o->fit);
    return true;
}

// Writes an operation that was kept whole as its stored text. Text that is missing, shorter than
// "{}" or not ending in "}" is refused. Only when scm_send_t0 is set and the object had no "tool"
// member at all is the closing brace dropped and "tool":0 appended. The comma depends on whether
// members precede it: "{}" (length 2) becomes {"tool":0}.
static bool scm_json_kept(jb_buf *b, const scm_op_t *o) {
    const char *t = kept_text(o->kept);
    size_t len = t ? strlen(t) : 0;
    if (len < 2 || t[len - 1] != '}') return false;
    if (!scm_send_t0 || o->tool > 0 || o->has_tool) {
        jb_puts(b, t);
        return true;
    }
    jb_put(b, t, len - 1);
    jb_puts(b, len > 2 ? ",\"tool\":0}" : "\"tool\":0}");
    return true;
}

// Member order is fixed: op, outline or kind-specific members, tool, depth, then the kept side
// members. This order is what makes equal jobs give equal bytes. Kind 9 is a kept-whole operation.
// Any other kind outside 0..8 is refused before the table lookup.
static bool scm_json_op(jb_buf *b, const scm_op_t *o) {
    if (o->kind == 9) return scm_json_kept(b, o);
    if (o->kind < 0 || o->kind > 8) return false;
    jb_puts(b, "{\"op\":");
    jb_str(b, scm_json_ops[o->kind]);
    switch (o->kind) {
    // Pocket, contour and chamfer share the outline members.
    case 0: case 1: case 7:
        if (!scm_json_outline(b, o)) return false;
        // A zero offset is omitted; the reader restores 0.
        if (o->offset != 0) scm_json_num(b, "offset", o->offset);
        if (o->kind == 0) {
            if (o->floor > 0) scm_json_num(b, "floor", o->floor);
            // Strategy 0 is the reader's default ("rings") and is never written; only 1 and 2 get
            // a member.
            if (o->strategy == 1 || o->strategy == 2)
                jb_puts(b, o->strategy == 1 ? ",\"strategy\":\"adaptive\"" : ",\"strategy\":\"zigzag\"");
            if (o->strategy == 1 && o->ae > 0) scm_json_num(b, "ae", o->ae);
            if (o->rest) jb_puts(b, ",\"rest\":true");
        } else if (o->kind == 1) {
            static const char *const sides[] = {"outside", "inside", "on"};
            // An out-of-range side falls back to index 0, "outside", so the table is never read
            // out of bounds.
            jb_putf(b, ",\"side\":\"%s\"", sides[o->side >= 0 && o->side <= 2 ? o->side : 0]);
        } else {
            // Only kind 7 reaches this branch; it always writes its width.
            scm_json_num(b, "width", o->width);
        }
        break;
    case 2: {
        static const char *const fonts[] = {"simplex", "duplex", "script"};
        jb_puts(b, ",\"text\":");
        jb_str(b, o->text);
        // The font is clamped the same way as the side; align 0 ("left" in the reader) is not
        // written.
        jb_putf(b, ",\"font\":\"%s\"", fonts[o->font >= 0 && o->font <= 2 ? o->font : 0]);
        if (o->align == 1 || o->align == 2) jb_puts(b, o->align == 1 ? ",\"align\":\"center\"" : ",\"align\":\"right\"");
        scm_json_num(b, "x", o->x), scm_json_num(b, "y", o->y), scm_json_num(b, "height", o->height);
        break;
    }
    // Face and slot; only a slot with a positive width writes that width and its fit.
    case 3: case 4:
        scm_json_num(b, "x0", o->x0), scm_json_num(b, "y0", o->y0);
        scm_json_num(b, "x1", o->x1), scm_json_num(b, "y1", o->y1);
        if (o->kind == 4 && o->width > 0) {
            scm_json_num(b, "width", o->width);
            fit_json(b, o->fit);
        }
        break;
    case 5:
        if (!points_json(b, o->points)) return false;
        if (o->peck > 0) scm_json_num(b, "peck", o->peck);
        break;
    case 6:
        if (!points_json(b, o->points)) return false;
        scm_json_num(b, "d", o->d);
        fit_json(b, o->fit);
        break;
    // Given the range check above, only kind 8 (thread) reaches the default branch.
    default:
        if (!points_json(b, o->points)) return false;
        jb_puts(b, ",\"thread\":");
        jb_str(b, o->thread);
        break;
    }
    if (o->tool > 0 || scm_send_t0) jb_putf(b, ",\"tool\":%d", o->tool > 0 ? o->tool : 0);
    // Chamfer (kind 7) carries no depth member.
    if (o->kind != 7) scm_json_num(b, "depth", o->depth);
    // kept_values names a stored object of side members (cutting, spring, tabs). Its outer braces
    // are stripped and the inside is spliced in. For example, {"tabs":3} (length 10) adds
    // ,"tabs":3. "{}" has length 2 and adds nothing.
    const char *kv = o->kept_values ? kept_text(o->kept_values) : nullptr;
    size_t kl = kv ? strlen(kv) : 0;
    if (kl > 2) {
        jb_puts(b, ",");
        jb_put(b, kv + 1, kl - 2);
    }
    jb_puts(b, "}");
    return true;
}

// Writes ops as a JSON array and stops at the first operation that cannot be written.
static bool scm_json_features(jb_buf *b, const scm_op_t *ops, int n) {
    jb_puts(b, "[");
    for (int i = 0; i < n; i++) {
        if (i) jb_puts(b, ",");
        if (!scm_json_op(b, &ops[i])) return false;
    }
    jb_puts(b, "]");
    return true;
}

// On failure, or when nothing was ever written, the buffer is freed and null returned. Otherwise
// the caller takes ownership of the text.
static char *scm_json_done(jb_buf *b, bool ok) {
    if (!ok || !b->text) {
        jb_free(b);
        return nullptr;
    }
    return jb_take(b);
}

char *features_json_of(const scm_op_t *ops, int n) {
    jb_buf b = {};
    return scm_json_done(&b, scm_json_features(&b, ops, n));
}

static bool scm_json_setups(jb_buf *b, const scm_op_t *ops, int n, const scm_setup_t *setups, int count) {
    static const char *const turns[] = {"u", "v", "none"};
    static const char *const fixtures[] = {"", "vise", "clamps", "tape", "vblock", "none", "fixed"};
    jb_puts(b, "[");
    int at = 0;
    for (int i = 0; i < count; i++) {
        const scm_setup_t *s = &setups[i];
        // The first setup writes no turn, zero or fixture. The reader forces the first setup's
        // turn to "none", so nothing is lost.
        jb_puts(b, i ? ",{" : "{");
        bool first = true;
        if (s->name[0]) {
            jb_puts(b, "\"name\":");
            jb_str(b, s->name);
            first = false;
        }
        if (i > 0) {
            // An out-of-range turn is written as "none"; zero 1 is "center-top", every other value
            // "front-left-top".
            jb_putf(b, "%s\"turn\":\"%s\",\"zero\":\"%s\"", first ? "" : ",", turns[s->turn >= 0 && s->turn <= 2 ? s->turn : 2],
                    s->zero == 1 ? "center-top" : "front-left-top");
            // Fixture 0 is the empty entry and is left out, as are values above 6.
            if (s->fixture > 0 && s->fixture <= 6) jb_putf(b, ",\"fixture\":\"%s\"", fixtures[s->fixture]);
            first = false;
        }
        int from = at;
        while (at < n && ops[at].setup == i) at++;
        // first is still true only when neither a name nor the turn members were written, so no
        // leading comma is needed.
        jb_puts(b, first ? "\"features\":" : ",\"features\":");
        if (!scm_json_features(b, ops + from, at - from)) return false;
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
    return true;
}

char *setups_json_of(const scm_op_t *ops, int n, const scm_setup_t *setups, int count) {
    jb_buf b = {};
    return scm_json_done(&b, scm_json_setups(&b, ops, n, setups, count));
}

// Negative depth, gap, margin, tabs and in_holes mean unset; the reader's -1 defaults match, so
// these members are omitted. Plate and nest numbers use "%.6g", not the four-decimal form of
// features.
static bool scm_json_nest(jb_buf *b, const scm_op_t *ops, int n, const scm_nest_t *nest) {
    jb_puts(b, "{");
    const char *sep = "";
    if (nest->own_plate) {
        jb_putf(b, "\"plate\":[%.6g,%.6g,%.6g,%.6g]", nest->plate[0], nest->plate[1], nest->plate[2], nest->plate[3]);
        sep = ",";
    }
    if (nest->depth > 0) jb_putf(b, "%s\"depth\":%.6g", sep, nest->depth), sep = ",";
    if (nest->gap >= 0) jb_putf(b, "%s\"gap\":%.6g", sep, nest->gap), sep = ",";
    if (nest->margin >= 0) jb_putf(b, "%s\"margin\":%.6g", sep, nest->margin), sep = ",";
    if (nest->tabs >= 0) jb_putf(b, "%s\"tabs\":%d", sep, nest->tabs), sep = ",";
    if (nest->in_holes >= 0) jb_putf(b, "%s\"in_holes\":%s", sep, nest->in_holes ? "true" : "false"), sep = ",";
    jb_putf(b, "%s\"parts\":[", sep);
    int at = 0;
    for (int j = 0; j < nest->n_parts; j++) {
        const scm_part_t *p = &nest->parts[j];
        jb_puts(b, j ? ",{\"geometry\":" : "{\"geometry\":");
        jb_str(b, p->shape);
        if (p->name[0]) {
            jb_puts(b, ",\"name\":");
            jb_str(b, p->name);
        }
        jb_putf(b, ",\"count\":%d", p->count);
        // turns is a bit mask where bit k allows k×90 degrees. All four bits (15) is the reader's
        // default and is omitted. For example, 5 (bits 0 and 2) gives [0,180].
        if ((p->turns & 15) != 15) {
            jb_puts(b, ",\"turns\":[");
            for (int k = 0, w = 0; k < 4; k++)
                if (p->turns & (1 << k)) jb_putf(b, "%s%d", w++ ? "," : "", k * 90);
            jb_puts(b, "]");
        }
        int from = at;
        while (at < n && ops[at].part == j) at++;
        jb_puts(b, ",\"features\":");
        if (!scm_json_features(b, ops + from, at - from)) return false;
        jb_puts(b, "}");
    }
    jb_puts(b, "]}");
    return true;
}

char *nest_json_of(const scm_op_t *ops, int n, const scm_nest_t *nest) {
    jb_buf b = {};
    return scm_json_done(&b, scm_json_nest(&b, ops, n, nest));
}

// Nest takes precedence over setups, and setups over plain features, the same order job_read uses.
// The closing brace is written even on failure; scm_json_done then discards the text.
char *job_json_of(const scm_op_t *ops, int n, const scm_setup_t *setups, int count, const scm_nest_t *nest) {
    jb_buf b = {};
    bool ok;
    if (nest && nest->on) {
        jb_puts(&b, "{\"nest\":");
        ok = scm_json_nest(&b, ops, n, nest);
    } else if (count > 0) {
        jb_puts(&b, "{\"setups\":");
        ok = scm_json_setups(&b, ops, n, setups, count);
    } else {
        jb_puts(&b, "{\"features\":");
        ok = scm_json_features(&b, ops, n);
    }
    jb_puts(&b, "}");
    return scm_json_done(&b, ok);
}

// Both wrappers serialise the page's live model in scm_c.
char *scm_features_json(void) { return features_json_of(scm_c.ops, scm_c.n_ops); }

char *scm_job_json(void) {
    return job_json_of(scm_c.ops, scm_c.n_ops, scm_c.setups, scm_c.n_setups, &scm_c.nest);
}
