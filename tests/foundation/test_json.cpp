// JSON reader, tree getters and the text builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/json.h"
#include "test_util.h"

namespace {

struct Tree {
    json_node *root;
    char err[200];
    explicit Tree(const std::string &text) { root = json_parse(text.c_str(), err, sizeof err); }
    ~Tree() { json_free(root); }
};

struct Built {
    jb_buf b = {};
    ~Built() { jb_free(&b); }
    std::string str() const { return b.text ? b.text : ""; }
};

std::string num(double x)
{
    Built o;
    jb_num(&o.b, x);
    return o.str();
}

std::string escaped(const std::string &bytes)
{
    Built o;
    jb_strn(&o.b, bytes.data(), bytes.size());
    return o.str();
}

std::string nested(int depth, const char *inner)
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(JsonParse, ErrorsNameTheFaultAndQuoteTheRest)
{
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
        EXPECT_EQ(t.root, nullptr) << c.text;
        EXPECT_STREQ(t.err, c.err) << c.text;
    }
}

TEST(JsonParse, ErrorIsCutToTheCallersBuffer)
{
    char err[8] = "xxxxxxx";
    EXPECT_EQ(json_parse("1 x", err, sizeof err), nullptr);
    EXPECT_STREQ(err, "trailin");
    EXPECT_EQ(json_parse("[", nullptr, 0), nullptr);
}

TEST(JsonParse, NestingIsLimited)
{
    Tree ok(nested(65, ""));
    EXPECT_NE(ok.root, nullptr) << ok.err;
    for (const std::string &text : {nested(65, "1"), nested(66, "")}) {
        Tree t(text);
        EXPECT_EQ(t.root, nullptr);
        EXPECT_EQ(std::string(t.err).rfind("nesting too deep near '", 0), 0u) << t.err;
    }
}

TEST(JsonParse, NumbersAreWhatStrtodTakes)
{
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
    EXPECT_TRUE(std::isnan(n.root->number));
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

TEST(JsonTree, MembersKeepOrderAndDuplicates)
{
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
    EXPECT_FALSE(a->was_read);
    EXPECT_TRUE(json_at(b, 1)->was_read);
    EXPECT_FALSE(b->items[0]->was_read);
    EXPECT_FALSE(b->was_read);
    EXPECT_EQ(json_num(a->items[0], -1), 5);
    EXPECT_TRUE(a->items[0]->was_read);
    EXPECT_STREQ(json_str(a->items[1], nullptr), "x");
    EXPECT_TRUE(a->items[1]->was_read);
    EXPECT_FALSE(a->items[2]->was_read);
}

TEST(JsonTree, GettersGiveTheDefaultForOtherKinds)
{
    Tree t("{\"n\":5,\"s\":\"x\"}");
    ASSERT_NE(t.root, nullptr) << t.err;
    EXPECT_EQ(json_num(json_get(t.root, "s"), 7), 7);
    EXPECT_EQ(json_num(json_get(t.root, "missing"), 7), 7);
    EXPECT_STREQ(json_str(json_get(t.root, "n"), "d"), "d");
    EXPECT_EQ(json_str(nullptr, nullptr), nullptr);
}

TEST(JsonTree, Paths)
{
    Tree t("{\"list\":[1,2,3],\"a\":{\"b\":[{\"c\":\"deep\"}],\"\":{\"b\":4}},\"7\":{\"x\":8}}");
    ASSERT_NE(t.root, nullptr) << t.err;
    EXPECT_EQ(json_num(json_path(t.root, "list.2"), 0), 3);
    EXPECT_EQ(json_path(t.root, "list.x"), nullptr);
    EXPECT_EQ(json_path(t.root, "list.3"), nullptr);
    EXPECT_STREQ(json_str(json_path(t.root, "a.b.0.c"), nullptr), "deep");
    EXPECT_EQ(json_path(t.root, "a."), json_get(t.root, "a"));
    EXPECT_EQ(json_num(json_path(t.root, "a..b"), 0), 4);
    EXPECT_EQ(json_num(json_path(t.root, "7.x"), 0), 8);
    EXPECT_EQ(json_path(t.root, ""), t.root);
    EXPECT_EQ(json_path(t.root, "missing.b"), nullptr);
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
    EXPECT_STREQ(err, "out of memory near '\"aaaaaaaaaaaaaaaaaaa'");
    json_free(root);
}

TEST(JsonBuild, Numbers)
{
    struct { double x; const char *text; } cases[] = {
        {3.0, "3"}, {2.5, "2.5"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e15, "1e+15"}, {-1e15, "-1e+15"},
        {123456789012345.0, "123456789012345"}, {-999999999999999.0, "-999999999999999"},
        {1.0 / 3, "0.3333333333"}, {-0.0, "-0"}, {1e-7, "1e-07"}, {NAN, "null"},
        {INFINITY, "null"}, {-INFINITY, "null"},
    };
    for (auto &c : cases) EXPECT_EQ(num(c.x), c.text) << c.x;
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
    jb_strn(&cut.b, "\xC3\xA9", 1);
    EXPECT_EQ(cut.str(), "\"\xEF\xBF\xBD\"");
}

TEST(JsonBuild, NullTextsAndEmptyBuffers)
{
    Built o;
    jb_str(&o.b, nullptr);
    EXPECT_EQ(o.str(), "\"\"");

    jb_buf unused = {};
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
    for (int i = 0; i < 3000; i++) {
        jb_putf(&o.b, "%d,", i);
        want += std::to_string(i) + ",";
    }
    std::string longer(700, 'z');
    jb_putf(&o.b, "[%s]", longer.c_str());
    want += "[" + longer + "]";
    EXPECT_EQ(o.b.len, want.size());
    char *t = jb_take(&o.b);
    EXPECT_EQ(t, want);
    EXPECT_EQ(o.b.text, nullptr);
    EXPECT_EQ(o.b.len, 0u);
    free(t);
}

TEST(JsonBuild, TreesComeOutCompact)
{
    Tree t(" { \"a\" : [ 1 , 2.50 , 0x10, true , false, null , \"x\\u00e9\" ] ,\n \"b\" : { } , \"c\" : [ ] } ");
    ASSERT_NE(t.root, nullptr) << t.err;
    Built o;
    jb_json(&o.b, t.root);
    EXPECT_EQ(o.str(), "{\"a\":[1,2.5,16,true,false,null,\"x\xC3\xA9\"],\"b\":{},\"c\":[]}");
    Built n;
    jb_json(&n.b, nullptr);
    EXPECT_EQ(n.str(), "null");
}

TEST(JsonBuild, Base64)
{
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
    std::string cmd = "python3 -c 'import json, sys\n"
                      "for line in open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"):\n"
                      "    print(json.dumps(json.loads(line)))' " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) got += buf;
    EXPECT_EQ(pclose(p), 0) << got;
    EXPECT_EQ(got, expected);
}
