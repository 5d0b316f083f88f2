// The FMI view: the model description (checked with xmllint when it is installed) and the
// refusals of setting variables, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ui/fmi.h"
#include "../foundation/test_util.h"

namespace {

// Writes the model description to path, then reads the file back whole; "" if the file cannot be
// opened for writing.
std::string description_text(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return "";
    fmi_write_model_description(f);
    fclose(f);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// xmllint's answer to an XPath expression over the file; "" when xmllint fails.
std::string xpath(const std::string &file, const std::string &expr)
{
    // stderr is discarded, so an xmllint failure shows up only as empty or wrong output.
    std::string cmd = "xmllint --xpath \"" + expr + "\" '" + file + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[256] = "";
    // At most 255 bytes of the answer are read; trailing newlines are trimmed before the
    // comparison.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    while (n > 0 && buf[n - 1] == '\n') n--;
    buf[n] = 0;
    pclose(p);
    return buf;
}

}  // namespace

TEST(Fmi, TheModelDescriptionIsValidFmi2)
{
    char dir[] = "/tmp/kr5-fmi-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string file = std::string(dir) + "/md.xml";
    std::string text = description_text(file);
    // The description must carry this fixed guid attribute.
    EXPECT_NE(text.find("guid=\"{df79037d-2947-d6ce-0605-769e0912e6d0}\""), std::string::npos);
    // 38 outputs, 8 inputs and 2 parameters add up to the 48 that fmi_var_count reports.
    EXPECT_EQ(count_of(text, "causality=\"output\""), 38u);
    EXPECT_EQ(count_of(text, "causality=\"input\""), 8u);
    EXPECT_EQ(count_of(text, "causality=\"parameter\""), 2u);
    EXPECT_EQ(fmi_var_count(), 48);
    // Quotes in attribute text appear escaped as &quot;.
    EXPECT_NE(text.find("(&quot;flat 6 n2 L15.5&quot;)"), std::string::npos);
    // GTEST_SKIP returns from the test, so the file and directory are removed first.
    if (system("xmllint --version >/dev/null 2>&1") != 0) {
        std::remove(file.c_str());
        rmdir(dir);
        GTEST_SKIP() << "xmllint is not installed (scripts/install-deps.sh)";
    }
    EXPECT_EQ(system(("xmllint --noout '" + file + "'").c_str()), 0);
    const char *checks[][2] = {
        {"count(/fmiModelDescription[@fmiVersion='2.0' and @modelName and @guid])", "1"},
        {"count(/fmiModelDescription/CoSimulation[@modelIdentifier='kr5sim'])", "1"},
        {"count(//ScalarVariable[@name and @valueReference])", "48"},
        {"count(//ScalarVariable[count(Real|Integer|Boolean|String)=1])", "48"},
        {"count(//ScalarVariable[@causality='input' or @causality='parameter'][*[@start]])", "10"},
        {"count(//Outputs/Unknown)", "38"},
        {"string(//ScalarVariable[@valueReference='103']/Boolean/@start)", "true"},
    };
    // The first XPath that differs is named in the failure.
    for (auto &c : checks) EXPECT_EQ(xpath(file, c[0]), c[1]) << c[0];
    std::remove(file.c_str());
    rmdir(dir);
}

TEST(Fmi, SettingRefusesOutputsUnknownsAndBadTexts)
{
    struct {
        uint32_t vr;
        const char *text;
        const char *msg;
    } cases[] = {
        {1, nullptr, "machine.x is an output: it cannot be set"},
        {999, "x", "no variable 999"},
        {110, nullptr, "in.line is a String"},
        {112, "x_min", "in.fault wants wire=mode"},
        {112, "=open", "in.fault wants wire=mode"},
    };
    for (auto &c : cases) {
        char msg[200] = "";
        // Each case must return false and write exactly its message: an output, an unknown
        // reference, a String set with no text, and fault texts missing either side of "=".
        EXPECT_FALSE(fmi_set(c.vr, c.text, msg, sizeof msg, 1)) << c.vr;
        EXPECT_STREQ(msg, c.msg);
    }
    fmi_value_t v;
    // v is not initialised here, so fmi_get must still fill it with 0 and "" for an unknown
    // reference.
    EXPECT_FALSE(fmi_get(999, &v));
    EXPECT_EQ(v.number, 0);
    EXPECT_STREQ(v.text, "");
}
