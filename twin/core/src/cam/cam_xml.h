// A small strict XML reader for the SVG import: it keeps element names, attributes and nesting
// with line numbers and skips everything else (character data, comments, CDATA, processing
// instructions, declarations). Its messages are worded for the SVG import, its only user.
#pragma once

#include <cstddef>

struct cam_xml_t {
    char *name;          // as written, a namespace prefix included
    char *(*attr)[2];    // {name, value with entities decoded}, in document order
    int nattr;
    cam_xml_t **kids;    // in document order
    int nkids;
    int capkids;         // 4 at the first child, then doubling
    cam_xml_t *parent;   // null for the root
    int line;            // of the start tag's '<', counted from 1
};

// The root element, or null with one sentence in err. The tree is the caller's (cam_xml_free).
cam_xml_t *cam_xml_parse(const char *text, char *err, size_t errn);
// The value of the first attribute named exactly `name` (prefix included), or null.
const char *cam_xml_attr(const cam_xml_t *e, const char *name);
// True when the element's local name (after its last ':') is `name`; false for null.
bool cam_xml_is(const cam_xml_t *e, const char *name);
// Frees the element and its whole subtree, without recursion.
void cam_xml_free(cam_xml_t *e);
