// Controller texts: explanations of the controller's answers, part names, the browser's texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/i18n.h"
#include "prog/txt.h"

namespace {

// Tests the controller texts. txt_explain appends a readable reason to error and alarm lines and
// gives null for anything else. txt_error and txt_alarm return an empty string for codes without a
// text. txt_part, txt_collision and txt_near turn node names into words, and txt_json writes every
// text as one JSON object. explain returns "(null)" when txt_explain gives nothing, so
// expectations can compare strings. The language selected through i18n decides which texts come
// back.
std::string explain(const char *line)
{
    char buf[400];
    const char *r = txt_explain(line, buf, sizeof buf);
    return r ? r : "(null)";
}

TEST(Txt, ExplainsErrorAndAlarmLines)
{
    i18n_init("en", false);
    EXPECT_EQ(explain("error:22"), "error:22 (No feed rate has been set)");
    // Text after the code is kept, and the explanation goes at the end.
    EXPECT_EQ(explain("error:22 at line 3"), "error:22 at line 3 (No feed rate has been set)");
    EXPECT_EQ(explain("error:253"), "error:253 (User-defined error)");
    EXPECT_EQ(explain("ALARM:2"), "ALARM:2 (Soft limit: the motion target is outside the machine's travel. The "
                                  "position is kept; you may unlock)");
    // Code 0, negative or absent codes, codes without a text, a lower-case "alarm", "ok" and the
    // empty line all give null.
    for (const char *none : {"error:0", "error:-3", "error:", "ALARM:23", "error:59", "ok", "alarm:2", ""})
        EXPECT_EQ(explain(none), "(null)") << none;
}

TEST(Txt, UnknownCodesGiveAnEmptyText)
{
    EXPECT_STREQ(txt_error(59), "");
    EXPECT_STREQ(txt_alarm(0), "");
    EXPECT_STREQ(txt_alarm(23), "");
    // The table has gaps: 59 has no text but 92 does.
    EXPECT_STREQ(txt_error(92), "Cutter radius compensation is not valid for this move");
}

TEST(Txt, ExplanationsFollowTheLanguage)
{
    ASSERT_TRUE(i18n_select("qps-ploc"));
    std::string s = explain("error:22");
    // English is selected again before checking, so later tests are not affected.
    i18n_select("en");
    EXPECT_NE(s.find("error:22 ("), std::string::npos) << s;   // the line itself as it came
    EXPECT_EQ(s.find("No feed rate"), std::string::npos) << s;
    EXPECT_NE(s.find("\xc3"), std::string::npos) << s;   // accented letters
}

TEST(Txt, NamesParts)
{
    struct {
        const char *node, *name;
    } cases[] = {
        {"nut", "collet nut"},        {"stock", "workpiece"},          {"clamp3_heel", "clamp 3 heel block"},
        {"clamp12_strap", "clamp 12 strap"}, {"clamp3_bolt", "clamp3_bolt"}, {"clamp3", "clamp3"},
        {"vblock1_back", "V-block 1, back"}, {"vblock1_front", "V-block 1, front"},
        {"vblock1_side", "V-block 1"}, {"vblock1", "V-block 1"}, {"Nut", "Nut"}, {"gantry", "gantry"},
    };
    // Names are matched case-sensitively, so "Nut" stays as it is. Clamp numbers are named only
    // with _heel or _strap, and a V-block's _side reads the same as the bare name.
    for (auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(txt_part(c.node, buf, sizeof buf), c.name) << c.node;
    }
}

TEST(Txt, NamesCollisionsAndNearMisses)
{
    char buf[128];
    EXPECT_STREQ(txt_collision("tool/setter_body", buf, sizeof buf), "tool hit tool setter body");
    EXPECT_STREQ(txt_collision("nut", buf, sizeof buf), "collet nut");
    // Only the first slash splits the pair, so "a/b" stays whole after "hit". txt_near joins its
    // pair with "to".
    EXPECT_STREQ(txt_collision("nose/a/b", buf, sizeof buf), "spindle nose hit a/b");
    EXPECT_STREQ(txt_near("nut/stock", buf, sizeof buf), "collet nut to workpiece");
    EXPECT_STREQ(txt_near("beam", buf, sizeof buf), "beam");
    // A 9-byte buffer holds 8 characters and the zero, cutting the text to "tool hit".
    EXPECT_STREQ(txt_collision("tool/setter_body", buf, 9), "tool hit");   // cut to the buffer
}

TEST(Txt, JsonListsEveryTextInTableOrder)
{
    // Static so the 32 KB buffer is not placed on the stack.
    static char out[32768];
    int n = txt_json(out, sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ((size_t)n, strlen(out));
    std::string s = out;
    EXPECT_EQ(s.rfind("{\"type\":\"texts\",\"lang\":\"en\",\"errors\":{\"1\":\"A G-code word has no letter", 0), 0u);
    size_t e89 = s.find("\"89\":"), e253 = s.find("\"253\":"), e90 = s.find("\"90\":");
    EXPECT_LT(e89, e253);
    // Entries follow the table's order, not numeric order: 253 comes between 89 and 90.
    EXPECT_LT(e253, e90);
    // The last entry closes both the inner and the outer object.
    EXPECT_NE(s.find("\"22\":\"A buffer overflowed\"}}"), std::string::npos);
    EXPECT_NE(s.find("\"3\":\"Unknown or unsupported '$' command\""), std::string::npos);

    char small[64];
    memcpy(small, "untouched", 10);
    // When the text does not fit, -1 is returned and the buffer is left untouched.
    EXPECT_EQ(txt_json(small, sizeof small), -1);
    EXPECT_STREQ(small, "untouched");
    // n bytes leave no room for the terminating zero; n+1 is the smallest size that succeeds.
    EXPECT_EQ(txt_json(out, (size_t)n), -1);   // no room for the terminating zero
    EXPECT_EQ(txt_json(out, (size_t)n + 1), n);
}

} // namespace
