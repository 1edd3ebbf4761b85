// The report's argument quoting and the masking of URL passwords.
#include <gtest/gtest.h>

#include <string>

#include "cli/report.h"
#include "util/url_mask.h"
#include "util/bprint.h"

namespace {

std::string quoted(const char *arg) {
  AVBPrint buf;
  bprint_init(&buf, 0, BPRINT_SIZE_UNLIMITED);
  report_quote_argument(&buf, arg);
  std::string s = buf.text;
  (void)bprint_finalize(&buf, nullptr);
  return s;
}

std::string masked(const char *text) {
  AVBPrint buf;
  bprint_init(&buf, 0, BPRINT_SIZE_UNLIMITED);
  url_mask_append(&buf, text);
  std::string s = buf.text;
  (void)bprint_finalize(&buf, nullptr);
  return s;
}

TEST(ReportQuoting, Table) {
  struct Case {
    const char *arg;
    const char *written;
  };
  const Case cases[] = {
      {"-c:v", "-c:v"},
      {"out/file_1.mkv", "out/file_1.mkv"},
      {"+,-./0123456789:@AZ_az", "+,-./0123456789:@AZ_az"},
      {"a b", "\"a b\""},
      {"x=y", "\"x=y\""},
      {"a\"b\\c$d`e", "\"a\\\"b\\\\c\\$d\\`e\""},
      {"tab\there", "\"tab\\x09here\""},
      {"\x7f\xc3\xa9", "\"\\x7f\\xc3\\xa9\""},
      {"~{}", "\"~{}\""},
      {"", "\"\""},  // an empty argument stays visible
  };
  for (const Case &c : cases) EXPECT_EQ(quoted(c.arg), c.written) << c.arg;
}

TEST(UrlMask, Table) {
  struct Case {
    const char *text;
    const char *shown;
  };
  const Case cases[] = {
      {"http://user:pass@host/path", "http://user:***@host/path"},
      {"rtsp://u:p:q@h:554/x?y", "rtsp://u:***@h:554/x?y"},
      {"https://host/a:b@c", "https://host/a:b@c"},  // '@' in the path is no userinfo
      {"http://user@host/", "http://user@host/"},    // no password
      {"http://user:@host/", "http://user:@host/"},  // empty password
      {"http://a:b@c@d/", "http://a:***@d/"},          // the last '@' ends the userinfo
      {"Reading option 'tcp://x:y@z' ... and ftp://m:n@o", "Reading option 'tcp://x:***@z' ... and ftp://m:***@o"},
      {"no url here", "no url here"},
      {"://:x@", "://:***@"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(masked(c.text), c.shown) << c.text;
    EXPECT_EQ(url_has_secret(c.text), std::string(c.text) != c.shown) << c.text;
    MaskedText m(c.text);
    EXPECT_STREQ(m.c_str(), c.shown);
  }
}

}  // namespace
