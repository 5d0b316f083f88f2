// XML reader: any bytes parse to a tree whose links and counts hold together, or give one of the
// reader's sentences; the tree frees without leaks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_xml.h"

static bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Checks the subtree's links without recursion; returns the number of elements.
static long check_tree(const cam_xml_t *root)
{
    long count = 0;
    const cam_xml_t *stack[300];
    int depth = 0;
    stack[depth++] = root;
    while (depth > 0) {
        const cam_xml_t *e = stack[--depth];
        count++;
        if (!e->name || !e->name[0] || e->line < 1 || e->nkids > e->capkids) abort();
        for (int i = 0; i < e->nattr; i++)
            if (!e->attr[i][0][0] || cam_xml_attr(e, e->attr[i][0]) == nullptr) abort();
        for (int i = 0; i < e->nkids; i++) {
            if (e->kids[i]->parent != e || e->kids[i]->line < e->line) abort();
            if (depth == 300) abort();
            stack[depth++] = e->kids[i];
        }
    }
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    char err[300] = "";
    cam_xml_t *root = cam_xml_parse(text.c_str(), err, sizeof err);
    if (root) {
        if (root->parent || check_tree(root) > 1000000) abort();
        cam_xml_free(root);
    } else if (!starts(err, "the SVG is not well-formed XML: ") && !starts(err, "the text has no XML element")) {
        abort();
    }
    return 0;
}
