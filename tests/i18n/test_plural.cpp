// Plural-form rules: compiling, limits and evaluation.
#include <gtest/gtest.h>

#include <string>

#include "foundation/i18n_plural.h"

namespace {

const char *kRussian = "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
                       "(n%100<10 || n%100>=20) ? 1 : 2);";

bool compiles(const std::string &rule)
{
    plural_prog p;
    return plural_compile(&p, rule.c_str());
}

std::string nested(int parens)
{
    return "nplurals=1; plural=" + std::string(parens, '(') + "0" + std::string(parens, ')') + ";";
}

}  // namespace

TEST(Plural, RulesGiveTheirForms)
{
    struct { const char *rule; int forms; uint64_t n[6]; uint64_t form[6]; } cases[] = {
        {kRussian, 3, {1, 3, 5, 11, 21, 104}, {0, 1, 2, 2, 0, 1}},
        {"nplurals=2; plural=(n != 1);", 2, {0, 1, 2, 5, 1001, 1ull << 40}, {1, 0, 1, 1, 1, 1}},
        {"nplurals=1; plural=0;", 1, {0, 1, 2, 11, 999, 123456}, {0, 0, 0, 0, 0, 0}},
        {"nplurals=2; plural=(n > 1); Words after the rule are ignored", 2, {0, 1, 2, 3, 10, 100},
         {0, 0, 1, 1, 1, 1}},
        {"nplurals = 2; plural=!(n==1);", 2, {0, 1, 2, 3, 4, 5}, {1, 0, 1, 1, 1, 1}},
        // division and remainder by zero give 0; arithmetic wraps like unsigned 64-bit
        {"nplurals=2; plural=n/0 + n%0 + (n-1 > 1000);", 2, {0, 1, 2, 500, 1001, 7},
         {1, 0, 0, 0, 0, 0}},
        {"nplurals=3;\tplural=n==0 ? 0 : n==1 ? 1 : 2;", 3, {0, 1, 2, 3, 100, 1}, {0, 1, 2, 2, 2, 1}},
    };
    for (auto &c : cases) {
        plural_prog p;
        ASSERT_TRUE(plural_compile(&p, c.rule)) << c.rule;
        EXPECT_EQ(p.form_count, c.forms) << c.rule;
        for (int i = 0; i < 6; i++) EXPECT_EQ(p_eval(&p, p.root, c.n[i]), c.form[i]) << c.rule << " n=" << c.n[i];
    }
}

TEST(Plural, KeepsTheExpressionText)
{
    plural_prog p;
    ASSERT_TRUE(plural_compile(&p, "nplurals=2; plural=(n != 1);"));
    EXPECT_STREQ(p.expression, "(n != 1)");
}

TEST(Plural, InvalidRulesHaveNoForms)
{
    const char *rules[] = {
        "nplurals=2; plural=n+;",        // parse error
        "nplurals=2; plural=n;",         // n = 2 gives 2
        "nplurals=7; plural=0;",         // more than 6 forms
        "nplurals=0; plural=0;",
        "plural=(n != 1);",              // no nplurals
        "nplurals=2; plural =(n != 1);", // no "plural="
        "nplurals=2; plural=(n != 1;",   // missing ")"
        "nplurals=2; plural=n ? 1;",     // missing ":"
        "nplurals=2; plural=n>1 | 0;",   // a single "|" ends the expression
        "nplurals=2; plural=n>1 & 1;",
        "nplurals=2; plural=!=1;",       // "!=" is no negation
        "nplurals=2; plural=x;",
        "nplurals=2; plural=n\x01;",     // a control character ends the expression
        "",
    };
    for (const char *r : rules) {
        plural_prog p;
        p.form_count = 99;
        EXPECT_FALSE(plural_compile(&p, r)) << r;
        EXPECT_EQ(p.form_count, 0) << r;
    }
}

TEST(Plural, NodeAndDepthLimits)
{
    // 0*n*...*n with k factors n is 2k+1 nodes; a program holds 128.
    std::string f63 = "nplurals=1; plural=0", f64;
    for (int i = 0; i < 63; i++) f63 += "*n";
    f64 = f63 + "*n";
    EXPECT_TRUE(compiles(f63 + ";"));
    EXPECT_FALSE(compiles(f64 + ";"));

    // Each parenthesis costs two levels of the depth guard, which stops above 60.
    EXPECT_TRUE(compiles(nested(29)));
    EXPECT_FALSE(compiles(nested(30)));
    EXPECT_FALSE(compiles(nested(90)));
}
