// JSON reader, tree getters and the text builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "test_util.h"

namespace {

// Parses text on construction and frees the tree at end of scope; err holds the parser's message
// when root comes back null.
struct Tree {
    json_node *root;
    char err[200];
    explicit Tree(const std::string &text) { root = json_parse(text.c_str(), err, sizeof err); }
    ~Tree() { json_free(root); }
};

// Owns a builder buffer that starts zeroed, as every jb_ call here expects, and frees it at end of
// scope.
struct Built {
    jb_buf b = {};
    ~Built() { jb_free(&b); }
    // text stays null until something is appended and again after jb_take, so null reads as the
    // empty string.
    std::string str() const { return b.text ? b.text : ""; }
};

std::string number_text(double x)
{
    Built o;
    jb_num(&o.b, x);
    return o.str();
}

std::string escaped(const std::string &bytes)
{
    Built o;
    // jb_strn takes an explicit length, so embedded NUL bytes reach the escaper.
    jb_strn(&o.b, bytes.data(), bytes.size());
    return o.str();
}

std::string nested(int depth, const char *inner)
{
    // Example: nested(2, "1") is "[[1]]".
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string compact(const json_node *n)
{
    Built o;
    // jb_json writes the tree back without white space, so tests can compare whole documents as
    // one string.
    jb_json(&o.b, n);
    return o.str();
}

// Number texts of every shape: signs, leading zeros, up to 25 digits, points, exponents (some
// without digits), around the limits of exact doubles.
std::string random_number(std::mt19937_64 &rng)
{
    auto pick = [&](int n) { return (int)(rng() % (uint64_t)n); };
    // Style 0 gives all nines and style 1 a random digit then zeros (i is 0 only for the first),
    // shapes that sit on rounding and power-of-ten edges; styles 2 and 3 give random digits.
    auto digits = [&](int n) {
        std::string d;
        int style = pick(4);
        for (int i = 0; i < n; i++)
            d += style == 0 ? '9' : style == 1 && i ? '0' : (char)('0' + pick(10));
        return d;
    };
    // Minus about one time in three; otherwise plus one time in eight, a sign strtod takes.
    std::string t = pick(3) == 0 ? "-" : pick(8) == 0 ? "+" : "";
    if (pick(6) == 0) t += std::string((size_t)pick(4), '0');
    // 0 to 19 digits, so the integer part can be empty and texts such as ".5" or a bare "-" occur.
    t += digits(pick(20));
    if (pick(2)) t += "." + digits(pick(20));
    if (pick(2)) {
        t += pick(2) ? "e" : "E";
        t += pick(3) == 0 ? "-" : pick(3) == 0 ? "+" : "";
        // Zero to three exponent digits; with none, strtod stops before the 'e' and the rest
        // counts as trailing text.
        t += digits(pick(4));
    }
    return t;
}

}  // namespace

TEST(JsonParse, ErrorsNameTheFaultAndQuoteTheRest)
{
    // Each message names what was expected and quotes at most 20 characters from where reading
    // stopped, after skipped white space; an empty quote means the text ran out.
    struct { const char *text, *err; } cases[] = {
        {"1 x", "trailing characters near 'x'"},
        {"", "unexpected token near ''"},
        {"  ", "unexpected token near ''"},
        {"[1,]", "unexpected token near ']'"},
        {"{\"a\":1,}", "expected member name near '}'"},
        {"{1:2}", "expected member name near '1:2}'"},
        {"{\"a\" 1}", "expected ':' near '1}'"},
        {"[1 2]", "expected ',' or ']' near '2]'"},
        {"[1", "expected ',' or ']' near ''"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' near '\"b\":2}'"},
        {"{\"a\":1", "expected ',' or '}' near ''"},
        {"\"abc", "unterminated string near '\"abc'"},
        {"\"ab\\\"", "unterminated string near '\"ab\\\"'"},
        {"[\"\\u12x\"]", "bad \\u escape near '\\u12x\"]'"},
        {"nul", "unexpected token near 'nul'"},
        {"nan", "unexpected token near 'nan'"},
        {"[tru]", "unexpected token near 'tru]'"},
        {"[trueX]", "expected ',' or ']' near 'X]'"},
        {"{\"k\":[1,2,3,4,5,6,7,8,9,10,11,12,]}", "unexpected token near ']}'"},
        {"[1 abcdefghijklmnopqrstuvwxyz]", "expected ',' or ']' near 'abcdefghijklmnopqrst'"},
    };
    for (auto &c : cases) {
        Tree t(c.text);
        // Every error gives a null root.
        EXPECT_EQ(t.root, nullptr) << c.text;
        EXPECT_STREQ(t.err, c.err) << c.text;
    }
}

TEST(JsonParse, ErrorIsCutToTheCallersBuffer)
{
    char err[8] = "xxxxxxx";
    EXPECT_EQ(json_parse("1 x", err, sizeof err), nullptr);
    // An 8-byte buffer keeps 7 characters of the message plus its terminator.
    EXPECT_STREQ(err, "trailin");
    // A null buffer of size 0 is accepted and the parse still just returns null.
    EXPECT_EQ(json_parse("[", nullptr, 0), nullptr);
}

TEST(JsonParse, NestingIsLimited)
{
    // As asserted here, 65 empty arrays nest fine, but a value inside the 65th array, or a 66th
    // array, is one level too many.
    Tree ok(nested(65, ""));
    EXPECT_NE(ok.root, nullptr) << ok.err;
    for (const std::string &text : {nested(65, "1"), nested(66, "")}) {
        Tree t(text);
        EXPECT_EQ(t.root, nullptr);
        // rfind(prefix, 0) == 0 tests that err starts with the prefix.
        EXPECT_EQ(std::string(t.err).rfind("nesting too deep near '", 0), 0u) << t.err;
    }
}

TEST(JsonParse, NumbersAreWhatStrtodTakes)
{
    // The reader takes what strtod takes, beyond JSON's grammar: a plus sign, a bare point,
    // leading zeros, hex, Infinity, and all six C white space characters around the value.
    struct { const char *text; double value; } cases[] = {
        {"+1", 1}, {".5", 0.5}, {"5.", 5}, {"007", 7}, {"0x10", 16}, {"-2.5e3", -2500},
        {"Infinity", INFINITY}, {" \t\n\v\f\r42 \r\n", 42},
    };
    for (auto &c : cases) {
        Tree t(c.text);
        ASSERT_NE(t.root, nullptr) << c.text << ": " << t.err;
        EXPECT_EQ(t.root->kind, JSON_NUMBER);
        EXPECT_EQ(t.root->number, c.value) << c.text;
    }
    Tree n("NaN");
    ASSERT_NE(n.root, nullptr);
    // NaN never equals itself, so it is checked with isnan.
    EXPECT_TRUE(std::isnan(n.root->number));
}

// The quick path for numbers must give strtod's double bit for bit and stop where it stops.
TEST(JsonParse, NumbersReadExactlyAsStrtodReadsThem)
{
    // Hand-picked edges: 2^53 and the first integer past it, 19- and 20-digit integers, the
    // smallest subnormal, the smallest normal and the largest double, overflowing and underflowing
    // exponents, and texts strtod reads only in part or not at all.
    std::vector<std::string> texts = {
        "0", "-0", "+0", "-0.0e5", "0e99999999999", "1e22", "1e23", "-1e-22", "1e-23",
        "9007199254740992", "9007199254740993", "-9007199254740993.0", "1234567890123456789",
        "12345678901234567890", "0.1", "0.3333333333", "123.456e-20", "12345678.9", "1.e5", ".5e1",
        "5.", "1e", "1E+", "1e-x", "0x1p3", "00x1", "-.5", "1e0005", "1e99999999999999999999",
        "0.0000000000000000000001", "0000000000000000000000001", "4.9e-324",
        "2.2250738585072014e-308", "1.7976931348623157e308", "123456781234567812345678", "1_0",
        "-", "+", ".", "-e5",
    };
    std::mt19937_64 rng(1);
    for (int i = 0; i < 100000; i++) texts.push_back(random_number(rng));
    // Random bit patterns printed with 17 significant digits, which give back the same double, or
    // 15, which need rounding on the way back; non-finite patterns print 0.5 instead.
    for (int i = 0; i < 20000; i++) {
        double x;
        uint64_t bits = rng();
        memcpy(&x, &bits, sizeof x);
        char buf[40];
        snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.15g", std::isfinite(x) ? x : 0.5);
        texts.push_back(buf);
    }
    for (const std::string &text : texts) {
        char *end;
        // strtod is the reference: end shows how much of the text it takes.
        double want = strtod(text.c_str(), &end);
        Tree t(text);
        // Nothing taken: the parser must report an unexpected token, quoting up to 20 characters
        // of the text.
        if (end == text.c_str()) {
            EXPECT_STREQ(t.err, ("unexpected token near '" + text.substr(0, 20) + "'").c_str());
        } else if (*end) {
            std::string rest = std::string(end).substr(0, 20);
            EXPECT_STREQ(t.err, ("trailing characters near '" + rest + "'").c_str());
        } else {
            ASSERT_NE(t.root, nullptr) << text << ": " << t.err;
            ASSERT_EQ(t.root->kind, JSON_NUMBER) << text;
            // Bitwise comparison, so -0 against 0 and last-bit rounding differences both count.
            EXPECT_EQ(memcmp(&t.root->number, &want, sizeof want), 0)
                << text << " gave " << t.root->number << ", strtod " << want;
        }
        // With room after it the number is read a word at a time: the same outcome.
        Tree padded(text + "         ");
        // Both texts must succeed or fail together.
        ASSERT_EQ(padded.root != nullptr, t.root != nullptr) << text;
        if (t.root) {
            EXPECT_EQ(memcmp(&padded.root->number, &t.root->number, sizeof want), 0) << text;
        }
    }
}

TEST(JsonParse, StringEscapes)
{
    struct { const char *text, *bytes; } cases[] = {
        {"\"\"", ""},
        {"\"\\b\\f\\n\\r\\t\\/\\\\\\\"\\q\"", "\b\f\n\r\t/\\\"q"},
        {"\"\\u00e9\\u00E9\\u20ac\"", "\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\ud83d\"", "\xED\xA0\xBD"},
        {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
        {"\"\\ude00x\"", "\xED\xB8\x80x"},
        {"\"a\\u0000b\"", "a"},
        {"\"raw\x01\xFF\"", "raw\x01\xFF"},
    };
    for (auto &c : cases) {
        Tree t(c.text);
        ASSERT_NE(t.root, nullptr) << c.text << ": " << t.err;
        ASSERT_EQ(t.root->kind, JSON_STRING);
        EXPECT_STREQ(t.root->text, c.bytes) << c.text;
    }
}

// Strings are scanned and copied 16 bytes at a time: escapes and quote marks at every offset,
// in a key and a value, near the end of the text and far from it.
TEST(JsonParse, StringsOfEveryLengthAndEscapeOffset)
{
    // The empty escape is the plain case; the others change length when decoded, which shifts
    // every later byte.
    struct { const char *in, *out; } escapes[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"},
                                                {"\\u00e9", "\xC3\xA9"}, {"", ""}};
    for (auto &e : escapes) {
        // Lengths 0 to 40 put the escape before, on and after the 16- and 32-byte chunk edges.
        for (size_t len = 0; len <= 40; len++) {
            for (size_t at = 0; at <= len; at++) {
                std::string in, out;
                for (size_t i = 0; i < len; i++) {
                    // The escape goes just before letter at, or after the last letter when at ==
                    // len.
                    if (i == at) in += e.in, out += e.out;
                    in += (char)('a' + i % 26);
                    out += (char)('a' + i % 26);
                }
                if (at == len) in += e.in, out += e.out;
                std::string q = "\"" + in + "\"";
                Tree alone(q);
                ASSERT_NE(alone.root, nullptr) << q << ": " << alone.err;
                EXPECT_EQ(std::string(alone.root->text), out) << q;
                // The same string as key and value, with a 40-byte member after it so the string
                // lies far from the end of the text.
                Tree member("{" + q + ":" + q + ",\"pad\":\"" + std::string(40, 'x') + "\"}");
                ASSERT_NE(member.root, nullptr) << q << ": " << member.err;
                EXPECT_EQ(std::string(member.root->keys[0]), out) << q;
                EXPECT_EQ(std::string(member.root->items[0]->text), out) << q;
                // An unterminated string; with no escape a lone backslash is added, so the text
                // ends inside an escape.
                std::string open = "[\"" + in + (e.in[0] ? "" : "\\");
                Tree cut(open);
                // The quote starts at the string's opening quote and holds up to 20 characters.
                std::string want = "unterminated string near '" + open.substr(1, 20) + "'";
                EXPECT_STREQ(cut.err, want.c_str()) << open;
            }
        }
    }
}

// White space of every kind and run length between the tokens reads as none at all.
TEST(JsonParse, WhiteSpaceRunsOfEveryLength)
{
    const char *tokens[] = {"{", "\"a\"", ":", "[", "1", ",", "true", ",", "\"s\"", "]", ",", "\"b\"",
                            ":", "null", "}"};
    const char kinds[] = " \t\n\v\f\r";
    for (size_t run = 0; run <= 40; run++) {
        std::string text, space;
        // The six kinds cycle, starting at a different kind for each run length; run 0 checks that
        // no white space is needed.
        for (size_t i = 0; i < run; i++) space += kinds[(i + run) % 6];
        for (const char *tok : tokens) text += space + tok;
        text += space;
        Tree t(text);
        ASSERT_NE(t.root, nullptr) << "run " << run << ": " << t.err;
        EXPECT_EQ(compact(t.root), "{\"a\":[1,true,\"s\"],\"b\":null}") << "run " << run;
    }
}

// Documents far bigger than one block of nodes or one batch of members keep every member.
TEST(JsonTree, LargeDocumentsKeepEveryMember)
{
    std::string text = "{";
    // 3000 members, then rows of 60 by 300 numbers and 5000 strings: the root ends with 3002
    // members.
    for (int i = 0; i < 3000; i++)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += ",\"rows\":[";
    for (int r = 0; r < 60; r++) {
        text += r ? ",[" : "[";
        for (int c = 0; c < 300; c++) text += (c ? "," : "") + std::to_string(r * 1000 + c);
        text += "]";
    }
    text += "],\"text\":[";
    for (int i = 0; i < 5000; i++) text += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    text += "]}";
    Tree t(text);
    ASSERT_NE(t.root, nullptr) << t.err;
    ASSERT_EQ(t.root->count, 3002u);
    EXPECT_STREQ(t.root->keys[2999], "k2999");
    EXPECT_EQ(json_num(json_get(t.root, "k1234"), -1), 1234);
    EXPECT_EQ(json_num(json_path(t.root, "rows.59.299"), -1), 59299);
    EXPECT_STREQ(json_str(json_path(t.root, "text.4999"), nullptr), "t4999");
    // The input is already compact and its numbers are whole, so writing it back must give the
    // same text byte for byte.
    EXPECT_EQ(compact(t.root), text);
}

// Trees grow in blocks that double up to a cap: an array of 1.5 million numbers (more nodes than
// the largest block holds) and its 12 MB item array keep every value in order, beside a deep
// branch and a text.
TEST(JsonTree, ArraysLargerThanABlockKeepEveryValue)
{
    const int n = 1500000;
    std::string text = "{\"deep\":" + nested(60, "\"in\"") + ",\"big\":[";
    // Every seventh value is negated (0 stays 0), so signs are checked across the whole array.
    for (int i = 0; i < n; i++) text += (i ? "," : "") + std::to_string(i % 7 ? i : -i);
    text += "],\"after\":\"end\"}";
    Tree t(text);
    ASSERT_NE(t.root, nullptr) << t.err;
    json_node *big = json_get(t.root, "big");
    ASSERT_EQ(big->count, (size_t)n);
    int wrong = 0;
    // Counts mismatches rather than asserting each item, keeping 1.5 million checks to one line of
    // output.
    for (int i = 0; i < n; i++) wrong += big->items[i]->kind != JSON_NUMBER || big->items[i]->number != (i % 7 ? i : -i);
    EXPECT_EQ(wrong, 0);
    EXPECT_STREQ(json_str(json_get(t.root, "after"), nullptr), "end");
    json_node *d = json_get(t.root, "deep");
    // Walks 60 levels down through the first item of each array; the d check stops at a null.
    for (int i = 0; i < 60 && d; i++) d = json_at(d, 0);
    EXPECT_STREQ(json_str(d, nullptr), "in");
}

// Blocks of released trees are kept for later ones, smaller before larger within a total: trees
// of several sizes made and released in turn, some alive while others are made, each keep all
// their values.
TEST(JsonTree, TreesMadeFromReleasedBlocksKeepEveryValue)
{
    auto numbers = [](int n, int from) {
        std::string text = "[";
        // Text of n consecutive integers starting at from.
        for (int i = 0; i < n; i++) text += (i ? "," : "") + std::to_string(from + i);
        return text + "]";
    };
    auto wrong = [](const Tree &t, int n, int from) {
        // -1 when the parse failed or the count is off, else the number of wrong values.
        if (!t.root || t.root->count != (size_t)n) return -1;
        int bad = 0;
        for (int i = 0; i < n; i++) bad += t.root->items[i]->number != from + i;
        return bad;
    };
    // The big trees need far more nodes than the medium ones, so blocks of several sizes are
    // released and reused.
    const int big = 1600000, medium = 90000;
    std::string big_a = numbers(big, 0), big_b = numbers(big, 7), mid_a = numbers(medium, 3),
                mid_b = numbers(medium, 5);
    auto a = std::make_unique<Tree>(big_a);
    Tree b(mid_a);
    a.reset();   // more than the spares hold: the larger of its blocks go
    // c and d are built after a is gone, while b is still alive.
    Tree c(mid_b), d(big_b);
    EXPECT_EQ(wrong(b, medium, 3), 0);
    EXPECT_EQ(wrong(c, medium, 5), 0);
    EXPECT_EQ(wrong(d, big, 7), 0);
}

// A block that cannot be had midway through a large document ends the parse with the error and
// releases what was read (the sanitizer build checks that nothing leaks).
TEST(JsonParse, RunningOutOfMemoryInALargeArrayIsAnError)
{
    std::string text = "[\"first\"";
    // Over two million nodes, enough to need many blocks under the cap.
    for (int i = 0; i < 1000000; i++) text += ",\"s\",1.5";
    text += "]";
    char err[100] = "";
    json_node *root;
    {
        // The cap is set inside this block, after the text has been built.
        AddressCap cap((size_t)24 << 20);
        // When the cap cannot be set the test is skipped rather than failed.
        if (!cap.set) GTEST_SKIP() << "cannot cap the address space";
        root = json_parse(text.c_str(), err, sizeof err);
    }
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(std::string(err).rfind("out of memory near '", 0), 0u) << err;
    // root is null here; json_free is called anyway, as the Tree destructor also does for failed
    // parses.
    json_free(root);
}

// Texts live in the tree's memory; json_set_text gives a node a copy of its own, also a null node
// it turns into a string, and the tree frees it (twice replaced leaks nothing under LeakSanitizer).
// Freeing any node but the root leaves the tree whole.
TEST(JsonTree, TextsCanBeReplacedAndOnlyTheRootFreesTheTree)
{
    Tree t("{\"s\":\"old\",\"z\":null,\"list\":[\"a\",\"b\"]}");
    ASSERT_NE(t.root, nullptr) << t.err;
    json_node *s = json_get(t.root, "s"), *z = json_get(t.root, "z");
    ASSERT_TRUE(json_set_text(s, "newer"));
    ASSERT_TRUE(json_set_text(s, "new"));
    ASSERT_TRUE(json_set_text(z, "was null"));
    // Freeing non-root nodes, a container and a replaced string, leaves the tree whole, as the
    // compact text after shows.
    json_free(json_get(t.root, "list"));
    json_free(s);
    EXPECT_EQ(compact(t.root), "{\"s\":\"new\",\"z\":\"was null\",\"list\":[\"a\",\"b\"]}");
    Tree alone("\"root text\"");
    ASSERT_NE(alone.root, nullptr);
    // The root itself can also take a replaced text.
    ASSERT_TRUE(json_set_text(alone.root, "replaced"));
    EXPECT_STREQ(json_str(alone.root), "replaced");
}


// Trees without replaced texts are released without a look at their nodes; one with them, freed
// between others that have none or have theirs, still frees every copy (LeakSanitizer checks).
TEST(JsonTree, ReplacedTextsAreFreedWhateverTheOrderTreesGo)
{
    auto *a = new Tree("[\"a\"]"), *plain = new Tree("[\"p\",1]"), *c = new Tree("{\"c\":0}");
    ASSERT_TRUE(a->root && plain->root && c->root);
    // a gets two replacements, plain gets none, and c gets one only after plain is gone.
    ASSERT_TRUE(json_set_text(json_at(a->root, 0), "a1"));
    ASSERT_TRUE(json_set_text(json_at(a->root, 0), "a2"));
    delete plain;
    ASSERT_TRUE(json_set_text(json_get(c->root, "c"), "c1"));
    EXPECT_EQ(compact(a->root), "[\"a2\"]");
    delete a;
    EXPECT_EQ(compact(c->root), "{\"c\":\"c1\"}");
    delete c;
    Tree after("[\"x\"]");
    // A fresh tree after the others are freed still takes a replaced text, released by its
    // destructor.
    ASSERT_TRUE(json_set_text(json_at(after.root, 0), "y"));
}
TEST(JsonTree, MembersKeepOrderAndDuplicates)
{
    // Both "k" members are kept in order, and json_get returns the first.
    Tree t("{\"k\":1,\"arr\":[true,false,null],\"k\":2}");
    ASSERT_NE(t.root, nullptr) << t.err;
    ASSERT_EQ(t.root->count, 3u);
    EXPECT_STREQ(t.root->keys[2], "k");
    EXPECT_EQ(json_num(json_get(t.root, "k"), 0), 1);
    json_node *arr = json_get(t.root, "arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->items[0]->flag, true);
    EXPECT_EQ(arr->items[1]->kind, JSON_BOOL);
    EXPECT_EQ(arr->items[2]->kind, JSON_NULL);
    // Arrays have no keys; json_at past the end, json_at on an object, json_get on an array and
    // json_get on null all give null.
    EXPECT_EQ(arr->keys, nullptr);
    EXPECT_EQ(json_at(arr, 3), nullptr);
    EXPECT_EQ(json_get(arr, "k"), nullptr);
    EXPECT_EQ(json_at(t.root, 0), nullptr);
    EXPECT_EQ(json_get(nullptr, "k"), nullptr);
}

TEST(JsonTree, GettersMarkOnlyTheLeavesTheyRead)
{
    Tree t("{\"a\":{\"n\":5,\"s\":\"x\",\"z\":null},\"b\":[1,2]}");
    ASSERT_NE(t.root, nullptr) << t.err;
    json_node *a = json_get(t.root, "a");
    json_node *b = json_get(t.root, "b");
    // json_get on a container does not mark it.
    EXPECT_FALSE(a->was_read);
    // json_at marks the leaf it returns, but not its siblings or its parent.
    EXPECT_TRUE(json_at(b, 1)->was_read);
    EXPECT_FALSE(b->items[0]->was_read);
    EXPECT_FALSE(b->was_read);
    EXPECT_EQ(json_num(a->items[0], -1), 5);
    EXPECT_TRUE(a->items[0]->was_read);
    EXPECT_STREQ(json_str(a->items[1], nullptr), "x");
    EXPECT_TRUE(a->items[1]->was_read);
    // The null member is never read through a getter, so it stays unmarked.
    EXPECT_FALSE(a->items[2]->was_read);
}

TEST(JsonTree, GettersGiveTheDefaultForOtherKinds)
{
    Tree t("{\"n\":5,\"s\":\"x\"}");
    ASSERT_NE(t.root, nullptr) << t.err;
    // A string read as a number, a missing member and a number read as a string each give the
    // default; a null node with a null default gives null.
    EXPECT_EQ(json_num(json_get(t.root, "s"), 7), 7);
    EXPECT_EQ(json_num(json_get(t.root, "missing"), 7), 7);
    EXPECT_STREQ(json_str(json_get(t.root, "n"), "d"), "d");
    EXPECT_EQ(json_str(nullptr, nullptr), nullptr);
}

TEST(JsonTree, Paths)
{
    // Paths split at dots; a numeric segment indexes an array, but on an object it is an ordinary
    // key such as "7".
    Tree t("{\"list\":[1,2,3],\"a\":{\"b\":[{\"c\":\"deep\"}],\"\":{\"b\":4}},\"7\":{\"x\":8}}");
    ASSERT_NE(t.root, nullptr) << t.err;
    EXPECT_EQ(json_num(json_path(t.root, "list.2"), 0), 3);
    EXPECT_EQ(json_path(t.root, "list.x"), nullptr);
    EXPECT_EQ(json_path(t.root, "list.3"), nullptr);
    EXPECT_STREQ(json_str(json_path(t.root, "a.b.0.c"), nullptr), "deep");
    // A trailing empty segment leaves the result at "a", while an empty segment inside the path
    // looks up the empty key: "a..b" finds a[""].b = 4.
    EXPECT_EQ(json_path(t.root, "a."), json_get(t.root, "a"));
    EXPECT_EQ(json_num(json_path(t.root, "a..b"), 0), 4);
    EXPECT_EQ(json_num(json_path(t.root, "7.x"), 0), 8);
    EXPECT_EQ(json_path(t.root, ""), t.root);
    EXPECT_EQ(json_path(t.root, "missing.b"), nullptr);
    // A path whose first segment is 64 characters long finds nothing.
    EXPECT_EQ(json_path(t.root, (std::string(64, 'k') + ".x").c_str()), nullptr);
}

TEST(JsonLoad, ReadsAFileOrSaysItCannot)
{
    Scratch s;
    std::string path = s / "doc.json";
    FILE *f = fopen(path.c_str(), "wb");
    fputs("{\"a\": [1, 2]}\n", f);
    fclose(f);
    char err[300];
    json_node *n = json_load(path.c_str(), err, sizeof err);
    ASSERT_NE(n, nullptr) << err;
    EXPECT_EQ(json_num(json_path(n, "a.1"), 0), 2);
    json_free(n);

    std::string missing = s / "missing.json";
    EXPECT_EQ(json_load(missing.c_str(), err, sizeof err), nullptr);
    // The error names the path that could not be opened.
    EXPECT_EQ(err, "cannot open " + missing);
}

TEST(JsonParse, RunningOutOfMemoryIsAnError)
{
    // Decoding a 64 MiB string needs a 128 MiB buffer, which the cap does not leave room for.
    size_t n = (size_t)64 << 20;
    std::string text(n + 2, 'a');
    text.front() = text.back() = '"';
    char err[100];
    json_node *root;
    {
        AddressCap cap((size_t)32 << 20);
        if (!cap.set) GTEST_SKIP() << "cannot cap the address space";
        root = json_parse(text.c_str(), err, sizeof err);
    }
    EXPECT_EQ(root, nullptr);
    // The quote starts at the string's opening quote: it plus 19 letters.
    EXPECT_STREQ(err, "out of memory near '\"aaaaaaaaaaaaaaaaaaa'");
    json_free(root);
}

TEST(JsonBuild, Numbers)
{
    // Whole numbers below 1e15 print without a point, while 1e15 itself switches to %.10g, as does
    // 1/3 with its 10 significant digits; -0 keeps its sign and every non-finite value becomes
    // null.
    struct { double x; const char *text; } cases[] = {
        {3.0, "3"}, {2.5, "2.5"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e15, "1e+15"}, {-1e15, "-1e+15"},
        {123456789012345.0, "123456789012345"}, {-999999999999999.0, "-999999999999999"},
        {1.0 / 3, "0.3333333333"}, {-0.0, "-0"}, {1e-7, "1e-07"}, {NAN, "null"},
        {INFINITY, "null"}, {-INFINITY, "null"},
    };
    for (auto &c : cases) EXPECT_EQ(number_text(c.x), c.text) << c.x;
}

// Whatever the value, the text is printf's "%.0f" for a whole number below 1e15, else "%.10g".
TEST(JsonBuild, NumbersAsPrintfWritesThem)
{
    // A fixed-seed xorshift generator, so any failure repeats.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 50000; i++) {
        uint64_t bits = next();
        double any;
        memcpy(&any, &bits, sizeof any);
        // A random integer in plus or minus 10^9 over a divisor from 1 to 100000: ordinary
        // decimals with short and long expansions.
        double decimal = (double)(int64_t)(next() % 2000000001 - 1000000000) / (double)(1 + next() % 100000);
        // Each round also tries the raw bit pattern, the ratio rounded to thousandths and the
        // ratio scaled by 2^-100 to 2^99.
        for (double x : {any, decimal, std::round(decimal * 1000) / 1000, std::ldexp(decimal, (int)(next() % 200) - 100)}) {
            // Non-finite values print null, which the rule below does not cover.
            if (!std::isfinite(x)) continue;
            char want[64];
            // x == trunc(x) picks whole numbers, so anything from 1e15 up goes to %.10g like a
            // fraction.
            snprintf(want, sizeof want, x == std::trunc(x) && std::fabs(x) < 1e15 ? "%.0f" : "%.10g", x);
            ASSERT_EQ(number_text(x), want) << std::hexfloat << x;
        }
    }
}

TEST(JsonBuild, StringsAreEscapedAndAlwaysValidUtf8)
{
    struct { std::string in, out; } cases[] = {
        {"plain / text \x7f", "\"plain / text \x7f\""},
        {"q\"b\\s", "\"q\\\"b\\\\s\""},
        {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
        {std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
        {"A\xFF" "B", "\"A\xEF\xBF\xBD" "B\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xED\xA0\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
    };
    for (auto &c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;

    // A sequence cut by the given length is not complete, even when the bytes go on.
    Built cut;
    // Only one byte of the two-byte sequence is given, so it is replaced even though the next byte
    // in memory would complete it.
    jb_strn(&cut.b, "\xC3\xA9", 1);
    EXPECT_EQ(cut.str(), "\"\xEF\xBF\xBD\"");
}

TEST(JsonBuild, NullTextsAndEmptyBuffers)
{
    Built o;
    // A null text writes an empty JSON string, whereas json_fput_str below writes null.
    jb_str(&o.b, nullptr);
    EXPECT_EQ(o.str(), "\"\"");

    jb_buf unused = {};
    // Even an untouched buffer hands over an allocated empty text, which the caller frees.
    char *t = jb_take(&unused);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    free(t);

    Scratch s;
    std::string path = s / "out.txt";
    FILE *f = fopen(path.c_str(), "w");
    json_fput_str(f, nullptr);
    fputc(' ', f);
    json_fput_str(f, "a\"b");
    fclose(f);
    char line[64] = {};
    f = fopen(path.c_str(), "r");
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "null \"a\\\"b\"");
}

TEST(JsonBuild, AppendsGrowAndTakeHandsOverTheText)
{
    Built o;
    std::string want;
    // 3000 small appends make the buffer grow many times.
    for (int i = 0; i < 3000; i++) {
        jb_putf(&o.b, "%d,", i);
        want += std::to_string(i) + ",";
    }
    std::string longer(700, 'z');
    // One formatted piece of 702 bytes in a single call.
    jb_putf(&o.b, "[%s]", longer.c_str());
    want += "[" + longer + "]";
    // len counts the text without its terminator.
    EXPECT_EQ(o.b.len, want.size());
    // jb_take passes ownership and resets the buffer to null and 0, so the Built destructor has
    // nothing left to free.
    char *t = jb_take(&o.b);
    EXPECT_EQ(t, want);
    EXPECT_EQ(o.b.text, nullptr);
    EXPECT_EQ(o.b.len, 0u);
    free(t);
}

TEST(JsonBuild, TreesComeOutCompact)
{
    // White space goes, 2.50 becomes 2.5, 0x10 becomes 16 and the escaped letter is written as raw
    // UTF-8 bytes.
    Tree t(" { \"a\" : [ 1 , 2.50 , 0x10, true , false, null , \"x\\u00e9\" ] ,\n \"b\" : { } , \"c\" : [ ] } ");
    ASSERT_NE(t.root, nullptr) << t.err;
    Built o;
    jb_json(&o.b, t.root);
    EXPECT_EQ(o.str(), "{\"a\":[1,2.5,16,true,false,null,\"x\xC3\xA9\"],\"b\":{},\"c\":[]}");
    Built n;
    // A null node writes null.
    jb_json(&n.b, nullptr);
    EXPECT_EQ(n.str(), "null");
}

TEST(JsonBuild, Base64)
{
    // Padding with two, one and no '=' signs; the last case reaches the top of the 64-symbol
    // alphabet.
    struct { const char *in, *out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
    };
    for (auto &c : cases) {
        Built o;
        jb_base64(&o.b, c.in, strlen(c.in));
        EXPECT_EQ(o.str(), c.out) << c.in;
    }
}

// Other programs read what we write: every document below must load in Python's strict JSON
// reader (strict UTF-8, no raw control characters) and give back exactly the expected values.
TEST(JsonBuild, OtherProgramsReadWhatWeWrite)
{
    struct { std::string bytes; const char *python; } strings[] = {
        {"A\xFF" "B", "\"A\\ufffdB\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"t\tn\nr\r\x7f", "\"t\\tn\\nr\\r\\u007f\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\\u00e9\\ud83d\\ude00\""},
        {"\xED\xA0\xBD", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xC0\x80\xE2\x82", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u2028\\ufeff\""},
    };
    // -0.0 is written as "-0", which Python reads as the integer 0; 1e15 is written in exponent
    // form, which Python reads as a float.
    struct { double x; const char *python; } numbers[] = {
        {NAN, "null"}, {-INFINITY, "null"}, {-0.0, "0"}, {1e15, "1000000000000000.0"},
        {123456789012345.0, "123456789012345"}, {1.0 / 3, "0.3333333333"}, {1e-300, "1e-300"},
        {5e-324, "5e-324"}, {1.5e308, "1.5e+308"}, {-2.5, "-2.5"},
        {1e20, "1e+20"},
    };
    Scratch s;
    std::string path = s / "docs.jsonl";
    std::string expected;
    Built doc;
    for (auto &c : strings) {
        jb_strn(&doc.b, c.bytes.data(), c.bytes.size());
        jb_puts(&doc.b, "\n");
        expected += std::string(c.python) + "\n";
    }
    for (auto &c : numbers) {
        jb_num(&doc.b, c.x);
        jb_puts(&doc.b, "\n");
        expected += std::string(c.python) + "\n";
    }
    Tree tree("{\"k\\u0000ey\":[1,\"\\ud800\"],\"\\n\":{\"\":null}}");
    ASSERT_NE(tree.root, nullptr) << tree.err;
    jb_json(&doc.b, tree.root);
    jb_puts(&doc.b, "\n");
    expected += "{\"k\": [1, \"\\ufffd\\ufffd\\ufffd\"], \"\\n\": {\"\": null}}\n";

    FILE *f = fopen(path.c_str(), "wb");
    fwrite(doc.b.text, 1, doc.b.len, f);
    fclose(f);
    // errors="strict" makes any invalid UTF-8 byte fail the read; each line is loaded on its own
    // and dumped back.
    std::string cmd = "python3 -c 'import json, sys\n"
                      "for line in open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"):\n"
                      "    print(json.dumps(json.loads(line)))' " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) got += buf;
    // pclose gives Python's exit status; stderr was merged into got, so any traceback is shown.
    EXPECT_EQ(pclose(p), 0) << got;
    EXPECT_EQ(got, expected);
}
