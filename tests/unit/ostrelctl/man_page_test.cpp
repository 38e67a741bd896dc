/*
 * Checks that the man page is built from the program's own command, flag and environment tables,
 * and that manPage fills a template's @NAME@ placeholders and escapes text for roff. shippedPage
 * expands the template named by OSTRELCTL_MAN_TEMPLATE. The tests then search the result for the
 * exact roff each entry must produce, so a change to roff or roffFlag output changes what they
 * look for.
 */
#include "ostrelctl/man_page.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrelctl/cli.hpp"
#include "ostrelctl/complete.hpp"

namespace ostrelctl {
namespace {

using ::testing::HasSubstr;

std::string shippedPage() {
  std::ifstream in(OSTRELCTL_MAN_TEMPLATE);
  std::stringstream text;
  text << in.rdbuf();
  auto page = manPage(text.str());
  // The streamed error is only evaluated when the expectation fails, so error() is read only when
  // there is no page; the empty fallback then makes every later search fail.
  EXPECT_TRUE(page.has_value()) << page.error().text();
  return page.value_or("");
}

std::string roffFlag(const Flag& f) {
  // A one-letter name gets one escaped dash and a longer name two, in bold: tls becomes
  // \fB\-\-tls\fR.
  return (f.name.size() == 1 ? "\\fB\\-" : "\\fB\\-\\-") + roff(f.name) + "\\fR";
}

// The page must follow the program: a command, flag or variable added to the
// code shows up without anyone editing the page.
TEST(ManPage, DescribesEveryCommandFlagAndVariable) {
  std::string page = shippedPage();
  EXPECT_FALSE(std::regex_search(page, std::regex("@[A-Z_]+@")));
  EXPECT_THAT(page, HasSubstr(".TH OSTRELCTL 1 \"\" \"ostrelctl " + roff(versionString())));
  for (const Flag* f : globalFlagSet().sorted())
    EXPECT_THAT(page, HasSubstr(".TP\n" + roffFlag(*f)));
  std::regex variable(R"(\$([A-Z_][A-Z0-9_]*))");
  for (const command& c : commands()) {
    SCOPED_TRACE(std::string(c.name));
    std::string section = ".SS " + roff(c.name) + "\n\\fBostrelctl " + roff(c.name) + "\\fR";
    auto at = page.find(section);
    ASSERT_NE(at, std::string::npos);
    // Searching from at + 1 skips this section's own header; with npos the body runs to the end of
    // the page.
    auto end = page.find(".SS ", at + 1);
    std::string body = page.substr(at, end == std::string::npos ? end : end - at);
    EXPECT_THAT(body, HasSubstr(roff(c.summary())));
    for (const Flag* f : commandFlags(c).sorted()) {
      if (isGlobalFlag(f->name)) continue;
      EXPECT_THAT(body, HasSubstr(".TP\n" + roffFlag(*f))) << f->name;
      // Each $NAME in a flag's usage needs its own .B entry somewhere in the page, not only in
      // this command's section.
      for (std::sregex_iterator it(f->usage.begin(), f->usage.end(), variable), e; it != e; ++it)
        EXPECT_THAT(page, HasSubstr(".B " + (*it)[1].str() + "\n")) << f->name;
    }
  }
  // Indented help lines stay as they are; the rest is filled.
  EXPECT_THAT(page, HasSubstr(".PP\n.nf\n  bash        add this line"));
}

TEST(ManPage, DescribedVariablesAreNotRepeated) {
  auto page = manPage(
      ".SH ENVIRONMENT\n.TP\n.B OSTREL_WEB_LISTEN\nWhere it listens.\n@ENVIRONMENT@\n.SH END\n");
  ASSERT_TRUE(page.has_value());
  // find and rfind agree only when the entry occurs once, so a variable the template already
  // describes is not generated again.
  EXPECT_EQ(page->find(".B OSTREL_WEB_LISTEN\n"), page->rfind(".B OSTREL_WEB_LISTEN\n"));
  EXPECT_THAT(
      *page,
      HasSubstr(".B OSTREL_WEB_TLS\nThe default of \\fB\\-\\-tls\\fR of \\fBostrelctl web\\fR.\n"));
  EXPECT_THAT(*page, HasSubstr(".\n.SH END\n"));  // no empty line where the block stood
}

TEST(ManPage, UnknownPlaceholderFails) {
  auto page = manPage("@VERSION@ @COMMAND@\n");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().text(), "unknown placeholder @COMMAND@");
  // An @ that does not open an upper-case placeholder passes through unchanged.
  auto mail = manPage("write to dev@example.org\n");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(*mail, "write to dev@example.org\n");
}

TEST(ManPage, RoffEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"--key-file", "\\-\\-key\\-file"},
      {"C:\\dir", "C:\\edir"},
      {".hidden and 'quoted'", "\\&.hidden and 'quoted'"},
      {"a\n.b\n'c", "a\n\\&.b\n\\&'c"},
      {"ends with a dot.", "ends with a dot."},
  };
  // Hyphens become \-, a backslash becomes \e, and a . or ' that opens a line gets \& before it;
  // the same characters elsewhere stay as they are.
  for (const auto& c : cases) EXPECT_EQ(roff(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrelctl
