// How names are quoted in messages: as the GNU tools' shell-escape style shows them.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "core/quote.h"

namespace {

// Switches the process's LC_CTYPE for the length of a scope and puts the former one back, so that
// one test's locale does not reach the next.
class Locale {
 public:
  // The string setlocale returns may be overwritten by the next call, so it is copied into before_
  // ahead of the switch.
  explicit Locale(const char* name) : before_(std::setlocale(LC_CTYPE, nullptr)) {
    available_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~Locale() { std::setlocale(LC_CTYPE, before_.c_str()); }
  bool Available() const { return available_; }

 private:
  std::string before_;
  bool available_ = false;
};

struct QuoteCase {
  std::string name;
  std::string shown;
};

TEST(QuoteName, ShowsNamesAsTheShellWouldReadThem) {
  const Locale utf8("C.UTF-8");
  if (!utf8.Available()) GTEST_SKIP() << "no C.UTF-8 locale here";
  // A name whose one special character is a single quote goes in double quotes; with a $ as well
  // it takes single quotes, and the quote itself is written as '\''.
  const QuoteCase cases[] = {
      {"photo.png", "photo.png"},
      {"out/a-b_c+d,e:f%g@h.ras", "out/a-b_c+d,e:f%g@h.ras"},
      {"café.png", "café.png"},
      {"", "''"},
      {"a b.png", "'a b.png'"},
      {"a*.png", "'a*.png'"},
      {"a\\b", "'a\\b'"},
      {"$HOME", "'$HOME'"},
      {"#x", "'#x'"},
      {"x#", "x#"},
      {"~x", "'~x'"},
      {"{", "'{'"},
      {"{a}", "{a}"},
      {"don't.png", "\"don't.png\""},
      {"it's $5", "'it'\\''s $5'"},
      {"a\nb.png", "'a'$'\\n''b.png'"},
      {"\nb", "''$'\\n''b'"},
      {"a\n", "'a'$'\\n'"},
      {"tab\there", "'tab'$'\\t''here'"},
      {"e\x1b[31m.png", "'e'$'\\033''[31m.png'"},
      {"bad\xff.png", "'bad'$'\\377''.png'"},
      {"two\r\n", "'two'$'\\r\\n'"},
      {"del\x7f", "'del'$'\\177'"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(QuoteName(c.name), c.shown) << c.shown;
}

TEST(QuoteValue, QuotesPlainValuesAndEscapesTheRest) {
  const Locale c("C");
  EXPECT_EQ(QuoteValue("lots"), "'lots'");
  EXPECT_EQ(QuoteValue(""), "''");
  EXPECT_EQ(QuoteValue("a b"), "'a b'");
  EXPECT_EQ(QuoteValue("e\x1b[2J"), "'e'$'\\033''[2J'");
}

TEST(QuoteName, InTheCLocaleBytesPastAsciiAreEscaped) {
  const Locale c("C");
  // In UTF-8 é is the bytes C3 A9, octal 303 and 251, which this locale does not count as
  // printable.
  EXPECT_EQ(QuoteName("café.png"), "'caf'$'\\303\\251''.png'");
  EXPECT_EQ(QuoteName("plain.png"), "plain.png");
}

}  // namespace
