// The XML reader: what it skips, names with prefixes, entities, line numbers, every refusal with
// its wording and line, the nesting, element and size limits, and running out of memory.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_xml.h"
#include "cam_fail_alloc.h"

namespace {

// Parses the text and reduces the outcome to one string: "(parsed)" when a tree came back, else
// whatever the parser wrote into err. This lets the refusal tests compare whole messages with
// EXPECT_EQ.
std::string xml_error(const std::string &text)
{
    // err starts as an empty string, so a failed parse that writes no message returns "" and never
    // reads uninitialised bytes.
    char err[300] = "";
    cam_xml_t *root = cam_xml_parse(text.c_str(), err, sizeof err);
    cam_xml_free(root);
    return root ? "(parsed)" : err;
}

std::string wrapped(const char *why, int line)
{
    return std::string("the SVG is not well-formed XML: ") + why + " (line " + std::to_string(line) + ")";
}

}  // namespace

// The text contains a BOM, an XML declaration, comments, a DOCTYPE whose internal subset holds a
// quoted '<g>' and a '>', a CDATA section and a processing instruction. It also has text between
// tags. Each of these holds something that looks like a tag, but only svg, g, rect and circle may
// become elements.
TEST(CamXml, SkipsPrologCommentsDataAndInstructions)
{
    const char *text = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
                       "<!-- a <comment> -->\n"
                       "<!DOCTYPE svg [ <!ENTITY e \"<g>\"> <!ATTLIST svg x CDATA \"1\"> ]>\n"
                       "<svg a='1'>text <![CDATA[<rect/>]]><?pi <rect/> ?>\n"
                       "  <g id=\"one\"><rect/></g><!-- <path/> --><circle\n r=\"2\"/>\n"
                       "</svg>\n<!-- after -->  \n";
    char err[200] = "";
    cam_xml_t *root = cam_xml_parse(text, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    EXPECT_STREQ(root->name, "svg");
    EXPECT_EQ(root->line, 4);
    EXPECT_EQ(root->parent, nullptr);
    // Exactly two children: the <rect/> inside CDATA, the one inside the processing instruction
    // and the <path/> in the comment add nothing.
    ASSERT_EQ(root->nkids, 2);
    const cam_xml_t *g = root->kids[0], *circle = root->kids[1];
    EXPECT_STREQ(g->name, "g");
    EXPECT_EQ(g->line, 5);
    EXPECT_EQ(g->parent, root);
    ASSERT_EQ(g->nkids, 1);
    EXPECT_STREQ(g->kids[0]->name, "rect");
    // The circle's start tag is broken by a newline before r="2", and its attribute is still read.
    EXPECT_STREQ(circle->name, "circle");
    EXPECT_STREQ(cam_xml_attr(circle, "r"), "2");
    EXPECT_EQ(circle->nkids, 0);
    EXPECT_STREQ(cam_xml_attr(root, "a"), "1");
    cam_xml_free(root);
}

// Names keep their prefixes, while cam_xml_is compares only the local part after the last colon,
// and only as a whole. "svg:svg" and "my:g:rect" match "svg" and "rect", but a full prefixed name
// or a tail such as "vg" does not.
TEST(CamXml, PrefixesNamesAndRepeatedAttributes)
{
    const char *text = "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"><svg:use xlink:href=\"#a\" x='1' x='2'/>"
                       "<my:g:rect/></svg:svg>";
    char err[200] = "";
    cam_xml_t *root = cam_xml_parse(text, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    EXPECT_STREQ(root->name, "svg:svg");
    EXPECT_TRUE(cam_xml_is(root, "svg"));
    EXPECT_FALSE(cam_xml_is(root, "svg:svg"));
    EXPECT_FALSE(cam_xml_is(root, "vg"));
    EXPECT_FALSE(cam_xml_is(nullptr, "svg"));
    const cam_xml_t *use = root->kids[0];
    EXPECT_TRUE(cam_xml_is(use, "use"));
    EXPECT_STREQ(cam_xml_attr(use, "xlink:href"), "#a");
    // Attribute lookup uses the full written name, prefix included, so "href" finds nothing on
    // xlink:href.
    EXPECT_EQ(cam_xml_attr(use, "href"), nullptr);
    // A repeated attribute is kept rather than refused. Lookup returns the first x ("1"), and
    // nattr counts xlink:href and both x's, giving 3.
    EXPECT_STREQ(cam_xml_attr(use, "x"), "1");
    EXPECT_EQ(use->nattr, 3);
    EXPECT_TRUE(cam_xml_is(root->kids[1], "rect"));
    EXPECT_EQ(cam_xml_attr(nullptr, "x"), nullptr);
    cam_xml_free(root);
}

// Each case holds a value as written and the value expected after reading. The named entities and
// decimal or hex references (x or X) are decoded into UTF-8. For example, &#x4E2D; becomes the
// three bytes E4 B8 AD. Unknown names, code points 0 or above 0x10FFFF, non-digits and references
// without ';' stay as written. The last case crosses each UTF-8 length step: 0x7F/0x80,
// 0x7FF/0x800 and 0xFFFF/0x10000 take 1/2, 2/3 and 3/4 bytes.
TEST(CamXml, DecodesEntitiesInValues)
{
    const struct {
        const char *written, *read;
    } cases[] = {
        {"x&lt;y&#x4E2D;&bar;", "x<y\xE4\xB8\xAD&bar;"},
        {"a&amp;b&#233;&foo;", "a&b\xC3\xA9&foo;"},
        {"&gt;&quot;&apos;&#65;&#X42;", ">\"'AB"},
        {"&#1114111;&#x10FFFF;", "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"&#0;&#x110000;&#12a;&#x;&#;", "&#0;&#x110000;&#12a;&#x;&#;"},   // out of range or not digits
        {"&amp &lt", "&amp &lt"},                                          // no ';'
        {"&#0000000065;&#00000000065;", "A&#00000000065;"},                // ';' within 12 bytes only
        {"&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;&#x10000;", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
    };
    for (const auto &c : cases) {
        std::string text = std::string("<svg v=\"") + c.written + "\"/>";
        char err[200] = "";
        cam_xml_t *root = cam_xml_parse(text.c_str(), err, sizeof err);
        ASSERT_NE(root, nullptr) << err;
        EXPECT_STREQ(cam_xml_attr(root, "v"), c.read) << c.written;
        cam_xml_free(root);
    }
}

// Each refusal names its cause and a line. An unclosed comment reports the line where it began
// (2). An unclosed element reports the last line (4) and names the line where it was opened. An
// unquoted value reports the line where the value sits (3). A close tag with nothing open names
// "(nothing)".
TEST(CamXml, RefusalsSayWhatAndWhere)
{
    const struct {
        const char *text, *why;
        int line;
    } cases[] = {
        {"<svg>\n  <rect>\n</g></svg>", "</g> does not close <rect>", 3},
        {"<svg><path d='M0 0'></svg>", "</svg> does not close <path>", 1},
        {"</svg>", "</svg> does not close <(nothing)>", 1},
        {"<svg>\n<!-- open\n\n", "a comment is not closed", 2},
        {"<svg><![CDATA[ x ]]", "a CDATA section is not closed", 1},
        {"<?xml version='1.0'\n<svg/>", "a processing instruction is not closed", 1},
        {"<!DOCTYPE svg [ <!ENTITY a '>'> \n<svg/>", "a declaration is not closed", 1},
        {"<svg/>\n<svg/>", "an element after the root element", 2},
        {"<svg></svg></svg>", "an element after the root element", 1},
        {"<svg>< rect/></svg>", "a '<' that starts no element", 1},
        {"<svg>\n<rect\nwidth=10/></svg>", "an attribute value of <rect> without quotes", 3},
        {"<svg><rect width/></svg>", "an attribute of <rect> without '=\"value\"'", 1},
        {"<svg><rect ='1'/></svg>", "an attribute of <rect> without '=\"value\"'", 1},
        {"<svg><rect width=\"10/></svg>\n", "an attribute value is not closed", 1},
        {"<svg>\n<g>\n<rect/>\n", "<g> from line 2 is not closed", 4},
    };
    for (const auto &c : cases) EXPECT_EQ(xml_error(c.text), wrapped(c.why, c.line)) << c.text;
    // The cut to 40 characters applies to both names.
    std::string long_name(50, 'n');
    EXPECT_EQ(xml_error("<" + long_name + "></" + long_name + "x>"),
              wrapped(("</" + long_name.substr(0, 40) + "> does not close <" + long_name + ">").c_str(), 1));
    // Text with no element at all, including an empty text or a lone BOM, gets this message
    // without the well-formed prefix and without a line.
    const char *no_element = "the text has no XML element (an SVG starts with <svg ...>)";
    for (const char *text : {"", "\xEF\xBB\xBF", "  just text ", "<!-- only a comment -->"})
        EXPECT_EQ(xml_error(text), no_element) << text;
}

// 256 nested <g> elements parse; one more level gives the depth refusal.
TEST(CamXml, NestingDepthLimit)
{
    for (int depth : {256, 257}) {
        std::string text;
        for (int i = 0; i < depth; i++) text += "<g>";
        for (int i = 0; i < depth; i++) text += "</g>";
        std::string got = xml_error(text);
        if (depth == 256) EXPECT_EQ(got, "(parsed)");
        else EXPECT_EQ(got, wrapped("elements nested more than 256 deep", 1));
    }
}

// The root counts as an element: <svg> plus count-1 <a/> gives count elements. So 1,000,000
// elements parse and 1,000,001 are refused.
TEST(CamXml, ElementCountLimit)
{
    for (int count : {1000000, 1000001}) {
        std::string text = "<svg>";
        for (int i = 1; i < count; i++) text += "<a/>";
        text += "</svg>";
        std::string got = xml_error(text);
        if (count == 1000000) EXPECT_EQ(got, "(parsed)");
        else EXPECT_EQ(got, wrapped("more than a million elements", 1));
    }
}

// The limit is 64 << 20 = 67,108,864 bytes, and the three BOM bytes count towards it. Padding with
// spaces after <svg/> to exactly the limit still parses, and one byte more is refused without the
// well-formed prefix.
TEST(CamXml, SizeLimitCountsTheByteOrderMark)
{
    const size_t limit = 64u << 20;
    std::string text = "\xEF\xBB\xBF<svg/>";
    text.resize(limit, ' ');
    EXPECT_EQ(xml_error(text), "(parsed)");
    text += ' ';
    EXPECT_EQ(xml_error(text), "the SVG is larger than 64 MB");
}

// Runs the parse with the k-th allocation set to fail, for k = 1, 2, …. The loop ends at the first
// k where cam_fail_seen() is below k, and that parse must succeed with all five rects. Every
// earlier k must return null with the out-of-memory message.
TEST(CamXml, OutOfMemoryFreesThePartialTree)
{
    const char *text = "<svg a='1' b='&amp;'><g><rect/><rect/><rect/><rect/><rect x='1'/></g></svg>";
    int k = 1;
    for (; k < 200; k++) {
        char err[200] = "";
        cam_fail_nth(k);
        cam_xml_t *root = cam_xml_parse(text, err, sizeof err);
        // Set back to 0 before the checks, so only the parse runs under the failure setting.
        cam_fail_nth(0);
        if (cam_fail_seen() < k) {
            ASSERT_NE(root, nullptr) << err;
            EXPECT_EQ(root->kids[0]->nkids, 5);
            cam_xml_free(root);
            break;
        }
        EXPECT_EQ(root, nullptr);
        // find(...) == 0 means the message starts with this text. The line is 1 because the whole
        // document is one line.
        EXPECT_EQ(std::string(err).find("the SVG is not well-formed XML: out of memory (line 1)"), 0u) << k;
        cam_xml_free(root);
    }
    // More than 10 allocations must have been failed one by one, and the parse must finish before
    // 200.
    EXPECT_GT(k, 10);
    EXPECT_LT(k, 200);
}
