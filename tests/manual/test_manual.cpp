// The manual backend over the fixture manual: finding the folder and its languages, loading a
// language, the search with its hits and snippets, and the page readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "manual/studio_help.h"
#include "test_files.h"

static const char *man_fixture = MANUAL_FIXTURE;

// Every case starts with no folder search made and no manual variable set.
struct Manual : testing::Test {
    // Clearing before and after each case keeps the variables and the loaded manual from passing
    // into the next case.
    void SetUp() override { man_clear(); }
    void TearDown() override { man_clear(); }
    static void man_clear()
    {
        unsetenv("FERROWVALE_MANUAL_DIR");
        unsetenv("KR5TWIN_MANUAL_DIR");
        unsetenv("MANUAL_DIR");
        // shp_free drops the folder and language found so far, so the next call searches again.
        shp_free();
    }
    // Points the backend at dir through FERROWVALE_MANUAL_DIR, overwriting any earlier value.
    static void man_use(const std::string &dir) { setenv("FERROWVALE_MANUAL_DIR", dir.c_str(), 1); }
};

// A copy of the fixture manual that a case may break.
static void man_copy(const TempDir &t)
{
    // Copying "dir/." takes the folder's contents, dot files included; each path is wrapped in
    // single quotes for the shell.
    std::string cmd = std::string("cp -r '") + man_fixture + "/.' '" + t.path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Manual, FolderAndLanguages)
{
    TempDir nine, numbers;
    write_text(nine / "manifest.json",
               R"({"languages":["en","de","fr","es","ja","zh-CN","zh-TW","ko","it"]})");
    write_text(numbers / "manifest.json", R"({"languages":[1,2,3]})");
    struct {
        const char *var;
        std::string dir;
        int count;
        const char *last;
    } cases[] = {
        {"FERROWVALE_MANUAL_DIR", man_fixture, 3, "pt-BR"},
        {"KR5TWIN_MANUAL_DIR", man_fixture, 3, "pt-BR"},
        {"MANUAL_DIR", man_fixture, 0, ""},
        {"FERROWVALE_MANUAL_DIR", nine.path, 8, "ko"},
        {"FERROWVALE_MANUAL_DIR", numbers.path, 0, ""},
    };
    for (auto &c : cases) {
        man_clear();
        setenv(c.var, c.dir.c_str(), 1);
        const char *dir = shp_dir();
        // With no languages, shp_dir may return null or a path, and both must compare as "".
        EXPECT_EQ(dir ? std::string(dir) : "", c.count ? c.dir : "") << c.var << " " << c.dir;
        EXPECT_EQ(shp_languages(), c.count) << c.dir;
        // Index count - 1 is the last language. Any index out of range, -1 included when there are
        // none, gives "".
        EXPECT_STREQ(shp_language(c.count - 1), c.last) << c.dir;
        EXPECT_STREQ(shp_language(c.count), "");
    }
}

TEST_F(Manual, LanguageForATag)
{
    man_use(man_fixture);
    struct {
        const char *tag, *want;
    } cases[] = {{"de", "de"}, {"pt", "pt-BR"}, {"pt-BR", "pt-BR"}, {"de-CH", "en"}, {"ptx", "en"}, {nullptr, "en"}};
    for (auto &c : cases) EXPECT_STREQ(shp_language_for(c.tag), c.want) << (c.tag ? c.tag : "null");
    EXPECT_STREQ(shp_language_name("zh-CN"), "简体中文");
    // A tag without a known name comes back as the tag itself.
    EXPECT_STREQ(shp_language_name("pt-BR"), "pt-BR");
}

TEST_F(Manual, LoadKeepsTheOldLanguageOnFailure)
{
    TempDir t;
    man_copy(t);
    man_use(t.path);
    ASSERT_EQ(shp_load("en"), 1);
    EXPECT_STREQ((const char *)shp_lang(), "en");
    EXPECT_STREQ(shp_title(), "KR-5 manual");
    ASSERT_EQ(shp_books(), 2);
    // pt-BR is listed but has no index; the others are not listed at all.
    for (const char *tag : {"pt-BR", "../..", "fr", "", (const char *)nullptr}) {
        EXPECT_EQ(shp_load(tag), 0) << (tag ? tag : "null");
        EXPECT_STREQ(shp_lang()->lang, "en");
        EXPECT_EQ(shp_books(), 2);
        EXPECT_STREQ(shp_book(1)->chapters[0].file, "other.html");
    }
    // Even after the en folder is deleted, loading en again returns 1 and keeps what was loaded.
    ASSERT_EQ(system(("rm -r '" + t.path + "/en'").c_str()), 0);
    EXPECT_EQ(shp_load("en"), 1);   // nothing left to read: the loaded language answers
    EXPECT_EQ(shp_books(), 2);
}

TEST_F(Manual, ContentsTopicsAndCrumbs)
{
    man_use(man_fixture);
    ASSERT_EQ(shp_load("en"), 1);
    const shp_chapter_t &probing = shp_book(0)->chapters[1];
    EXPECT_TRUE(probing.fallback);
    // The chapter's stale value in the fixture is 1, and only a JSON true sets the flag.
    EXPECT_FALSE(probing.stale);   // 1 is no literal true
    // A missing level defaults to 2, and 2.7 is truncated to 2.
    EXPECT_EQ(probing.sections[0].level, 2);   // no "l"
    EXPECT_EQ(probing.sections[1].level, 2);   // 2.7 truncated
    EXPECT_EQ(shp_book(0)->chapters[0].sections[1].level, 3);
    // A book index past the last returns null.
    EXPECT_EQ(shp_book(2), nullptr);

    // Help keys match case-sensitively, and a number given as a page is kept as an empty page.
    EXPECT_STREQ(shp_help("probe.panel"), "user/probing.html#edge");
    EXPECT_STREQ(shp_help("odd"), "");   // a number kept as an empty page
    EXPECT_EQ(shp_help("Probe.panel"), nullptr);

    int b = -1, c = -1;
    // Only a full page#anchor is found. b * 10 + c = 1 means book 0, chapter 1, and the output
    // pointers may be null.
    EXPECT_EQ(shp_find("user/probing.html#edge", &b, &c), 1);
    EXPECT_EQ(b * 10 + c, 1);
    EXPECT_EQ(shp_find("#edge", &b, &c), 0);
    EXPECT_EQ(shp_find("user/probing", nullptr, nullptr), 0);

    char buf[600];
    struct {
        const char *page, *anchor, *want;
    } crumbs[] = {
        {"user/start.html", "power-detail", "User guide › Getting started › Power details"},
        {"user/start.html", "", "User guide › Getting started"},
        {"user/start.html", "nowhere", "User guide › Getting started"},
        {"other.html#a", nullptr, "Reference › Other page"},
        {"missing.html", "a", ""},
    };
    for (auto &k : crumbs) {
        shp_crumb(k.page, k.anchor, buf, sizeof buf);
        EXPECT_STREQ(buf, k.want) << k.page;
    }
    char path[1400];
    // shp_path drops the anchor and places the page under the language folder. Null gives the
    // folder itself with a trailing slash.
    shp_path("user/start.html#power", path, sizeof path);
    EXPECT_EQ(std::string(path), std::string(man_fixture) + "/en/user/start.html");
    shp_path(nullptr, path, sizeof path);
    EXPECT_EQ(std::string(path), std::string(man_fixture) + "/en/");
}

TEST_F(Manual, BadIndexesAndLongFields)
{
    TempDir t;
    std::string long_title;
    // 150 copies of é are 300 bytes; the title is cut to 198 bytes, 99 whole characters, and stays
    // valid UTF-8.
    for (int i = 0; i < 150; i++) long_title += "é";
    write_text(t / "manifest.json", R"({"languages":["en","de","fr"]})");
    ASSERT_EQ(system(("mkdir '" + t.path + "/en' '" + t.path + "/de' '" + t.path + "/fr'").c_str()), 0);
    // books given as an object and help given as an array each load as empty.
    write_text(t / "en/index.json", R"({"title":")" + long_title +
                                        R"(","books":{"x":1},"help":["a"]})");
    write_text(t / "de/index.json", R"({"title": "broken",)");
    write_text(t / "fr/index.json", R"({"title": 7, "books": [{"title": 3, "chapters": "no"}]})");
    write_text(t / "fr/search.json", R"({"f": "a.html"})");
    man_use(t.path);
    // Without search.json the language still loads, and every search returns nothing.
    ASSERT_EQ(shp_load("en"), 1);   // no search.json: an empty search
    EXPECT_EQ(strlen(shp_title()), 198u);
    EXPECT_TRUE(utf8_valid_text(shp_title()));
    EXPECT_EQ(shp_books(), 0);
    EXPECT_EQ(shp_lang()->topic_count, 0);
    shp_hit_t hit;
    int places = -1, pages = -1;
    EXPECT_EQ(shp_search("é", &hit, 1, &places, &pages), 0);
    EXPECT_EQ(places + pages, 0);
    // Truncated JSON fails to load and leaves en in place.
    EXPECT_EQ(shp_load("de"), 0);
    EXPECT_STREQ(shp_lang()->lang, "en");
    // A numeric title falls back to the default title, a numeric book title becomes "", chapters
    // given as a string give none, and a search.json without entries gives 0 entries.
    ASSERT_EQ(shp_load("fr"), 1);
    EXPECT_STREQ(shp_title(), "Ferrowvale Studio manual");
    ASSERT_EQ(shp_books(), 1);
    EXPECT_STREQ(shp_book(0)->title, "");
    EXPECT_EQ(shp_book(0)->chapter_count, 0);
    EXPECT_EQ(shp_lang()->entry_count, 0);
}

TEST_F(Manual, SearchHitsAndTotals)
{
    man_use(man_fixture);
    ASSERT_EQ(shp_load("en"), 1);
    shp_hit_t hits[8];
    int places = 0, pages = 0;
    // Capitals, tabs and order do not matter; "speeds" holds "speed".
    ASSERT_EQ(shp_search(" \tSPEED  Spindle\r\n", hits, 8, &places, &pages), 3);
    EXPECT_EQ(pages, 3);
    EXPECT_STREQ(hits[0].page, "user/start.html");
    EXPECT_STREQ(hits[0].anchor, "");   // the first matching piece's
    EXPECT_STREQ(hits[0].title, "Getting started");
    EXPECT_STREQ(hits[0].crumb, "User guide");
    EXPECT_EQ(hits[0].places, 4);   // 1 + 2 + 1 of its three pieces
    EXPECT_STREQ(hits[1].crumb, "User guide › Edge finding");
    EXPECT_STREQ(hits[2].page, "other.html");
    EXPECT_EQ(places, 4 + 1 + 1);

    // With room for only one hit, the totals still cover all three pages.
    EXPECT_EQ(shp_search("spindle speed", hits, 1, &places, &pages), 1);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(hits[0].places, 4);
    EXPECT_EQ(shp_search("probe edge", hits, 8, nullptr, &pages), 1);
    EXPECT_EQ(pages, 1);
    EXPECT_STREQ(hits[0].anchor, "edge");

    // An empty query, a blank query, a word that matches nothing and null each return 0 with zero
    // totals.
    for (const char *q : {"", "  \t ", "spindle nothing", (const char *)nullptr}) {
        EXPECT_EQ(shp_search(q, hits, 8, &places, &pages), 0) << (q ? q : "null");
        EXPECT_EQ(places + pages, 0);
    }
    // Nine words: the ninth is not asked for.
    EXPECT_EQ(shp_search("a b c d e f g h zzz", hits, 8, nullptr, nullptr), 1);
}

TEST_F(Manual, Snippets)
{
    man_use(man_fixture);
    ASSERT_EQ(shp_load("en"), 1);
    shp_hit_t hits[3];
    // Snippets wrap the match in the bytes \x01 and \x02 and keep the text's own case.
    ASSERT_EQ(shp_search("spindle", hits, 3, nullptr, nullptr), 3);
    // Within the first 60 bytes and a short text: no ellipsis either side.
    std::string first = hits[0].snippet;
    EXPECT_EQ(first, "Welcome to the KR-5. Switch it on and set the \x01Spindle\x02 speed before cutting.");
    std::string cjk = hits[2].snippet;
    EXPECT_TRUE(utf8_valid_text(cjk)) << cjk;
    // The snippet for the third hit is cut on both sides with a 3-byte ellipsis, holds exactly one
    // marked match, stays within 359 bytes and remains valid UTF-8.
    EXPECT_EQ(cjk.rfind("…", 0), 0u);
    EXPECT_EQ(cjk.substr(cjk.size() - 3), "…");
    EXPECT_NE(cjk.find("\x01spindle\x02 speed"), std::string::npos);
    EXPECT_EQ(std::count(cjk.begin(), cjk.end(), '\x01'), 1);
    EXPECT_EQ(std::count(cjk.begin(), cjk.end(), '\x02'), 1);
    EXPECT_LE(cjk.size(), 359u);
    // The first occurrence only, tabs turned into spaces.
    ASSERT_EQ(shp_search("power", hits, 3, nullptr, nullptr), 1);
    // Only the first occurrence is marked, in the page's own case.
    EXPECT_EQ(std::string(hits[0].snippet), "\x01Power\x02 on: the spindle SPEEDS up slowly; spindle speed shows on the bar.");
}

TEST_F(Manual, PageHtml)
{
    man_use(man_fixture);
    ASSERT_EQ(shp_load("en"), 1);
    const char *names[] = {"note-bg", "code-bg", "note-bg"};
    const char *values[] = {"#111111", "#222222", "#E1F2F6"};
    // Each @name@ token takes the value of the last pair with that name. Query words are
    // highlighted case-insensitively in text but never inside attributes or markup.
    char *html = shp_page_html("user/probing.html#edge", names, values, 3, "spindle STYLE", nullptr);
    ASSERT_NE(html, nullptr);
    std::string h = html;
    free(html);
    EXPECT_NE(h.find("<p style=\"color:#E1F2F6\">"), std::string::npos);   // the last name wins
    EXPECT_NE(h.find("The <font bgcolor=\"#FFE58F\">SPINDLE</font> speed, @unknown@ and a lone @ sign."),
              std::string::npos);
    EXPECT_NE(h.find("alt=\"spindle\""), std::string::npos);   // attributes stay as they are
    EXPECT_NE(h.find("Keep the <font bgcolor=\"#FFE58F\">spindle</font> at zero."), std::string::npos);
    EXPECT_EQ(h.find("bgcolor=\"#FFE58F\">style"), std::string::npos);

    // With no names and no query, tokens stay as written and nothing is highlighted, even though a
    // colour is passed.
    html = shp_page_html("user/probing.html", nullptr, nullptr, 0, nullptr, "#6B5410");
    ASSERT_NE(html, nullptr);
    EXPECT_NE(strstr(html, "color:@note-bg@"), nullptr);   // no tokens, no query: the page itself
    EXPECT_EQ(strstr(html, "<font"), nullptr);
    free(html);

    TempDir t;
    man_copy(t);
    write_text(t / "en/empty.html", "");
    // shp_free runs before switching folders so that the copy is read, not the cached fixture.
    shp_free();
    man_use(t.path);
    ASSERT_EQ(shp_load("en"), 1);
    // An empty page, a missing page and a null page each give null.
    for (const char *page : {"empty.html", "missing.html", (const char *)nullptr})
        EXPECT_EQ(shp_page_html(page, names, values, 3, "a", nullptr), nullptr);
}

TEST(ManualText, PlainTextOfHtml)
{
    struct {
        // Tags are stripped and block ends become newlines, with cells joined by a space and head
        // content dropped. Five entities are decoded while &copy; stays, whitespace runs collapse,
        // <br> breaks the line, and an unclosed tag is dropped along with the space before it.
        const char *html, *want;
    } cases[] = {
        {"<h1>A</h1><p>b &amp; c</p>", "A\nb & c\n"},
        {"<table><tr><td>7</td><td>8</td></tr></table>", "7 8\n"},
        {"<head><title>Gone</title></head><body>x</body>", "x"},
        {"&lt;a&gt; &quot;q&quot; &#x27;s&#39; &copy;", "<a> \"q\" 's' &copy;"},
        {"one  \n\t two<br>three", "one two\nthree"},
        {"<p>\n  lead</p>", "lead\n"},
        {"before <b>bold</b> after <unclosed", "before bold after"},
        {"<PRE>x</PRE><param>y", "x\ny"},
        {"", ""},
    };
    for (auto &c : cases) {
        char *text = shp_page_text(c.html);
        EXPECT_STREQ(text, c.want) << c.html;
        free(text);
    }
    // Null input still returns an allocated empty string that must be freed.
    char *none = shp_page_text(nullptr);
    EXPECT_STREQ(none, "");
    free(none);
}

TEST(ManualText, TextsOfTheWindow)
{
    // shp_text returns the window's texts by index; 11 and -1 fall outside and give "".
    EXPECT_STREQ(shp_text(6), "“%s”: %d places, %d pages");
    EXPECT_STREQ(shp_text(10), "Help on this (the manual)");
    EXPECT_STREQ(shp_text(11), "");
    EXPECT_STREQ(shp_text(-1), "");
}
