/*
 * Runs Url::parse over accepted and rejected texts and compares the parts it yields. An absent
 * part is expected as nullopt, not as an empty text.
 */
#include "browser_bridge/Url.hpp"

#include <gtest/gtest.h>

namespace browser_bridge {
namespace {

struct UrlCase {
  std::string_view text;
  bool parses;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
};

TEST(Url, PartsOfAcceptedAndRejectedTexts) {
  const UrlCase cases[] = {
      {"chrome-extension://abc/", true, "chrome-extension", "abc"},
      {"chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/src/options/options.html#velto-for-mac",
       true, "chrome-extension", "jnfkhagpcedblmoijpkgfhanclebodmh"},
      {"abc", true, std::nullopt, std::nullopt},
      {"", true, std::nullopt, std::nullopt},
      {"velto://sign-in", true, "velto", "sign-in"},
      {"file:///x", true, "file", std::nullopt},
      {"chrome-extension:///", true, "chrome-extension", std::nullopt},
      {"HTTP://Example.COM:80/", true, "HTTP", "Example.COM"},
      {"chrome-extension://a b/", false, {}, {}},
      {"chrome-extension://abc/%zz", false, {}, {}},
      {std::string_view("chrome-extension://abc\0/", 24), false, {}, {}},
      {"chrome-extension://ab\"c/", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
  }
}

// A bare "#" gives an empty fragment, while no "#" at all gives none.
TEST(Url, FragmentWithoutItsHash) {
  EXPECT_EQ(Url::parse("x://h/p#frag")->fragment, "frag");
  EXPECT_EQ(Url::parse("x://h/p#")->fragment, "");
  EXPECT_EQ(Url::parse("x://h/p")->fragment, std::nullopt);
}

}  // namespace
}  // namespace browser_bridge
