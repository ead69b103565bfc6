// The capability's address checks, on their own.

#include "platform/capability.h"

#include <gtest/gtest.h>

using namespace qm;

TEST(Capability, ShellOpenAddressPattern) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://huggingface.co/models", true}, {"http://a.b", true},  {"mailto:someone@example.org", true},
      {"tel:12345", true},                    {"https://ab", true},   {"https://a", false},
      {"https://", false},                    {"https://-a", false},  {"https:///a", false},
      {"mailto:", false},                     {"file:///etc", false}, {"ftp://host/x", false},
      {"HTTPS://host/x", false},              {" https://x.y", false}, {"https://a\n", false},
      {"https://ab\n", true},                 {"https://été.fr", true}, {"javascript:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.address), c.allowed) << c.address;
}

TEST(Capability, OpenerScopeAndTheDecision) {
  // This check is looser than shell_open_allowed, which refuses the bare "mailto:" accepted here.
  EXPECT_TRUE(opener_url_allowed("https://x"));
  EXPECT_TRUE(opener_url_allowed("mailto:"));
  EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_allowed("data:text/html,x"));

  EXPECT_EQ(acl_refusal("plugin:window|inner_size", {}), std::nullopt);
  // The same command passed with the default context above, so the window name alone causes this
  // refusal.
  EXPECT_EQ(acl_refusal("plugin:window|inner_size", {.window = "other"}),
            "Command plugin:window|inner_size not allowed by ACL");
  EXPECT_EQ(acl_refusal("plugin:dialog|open", {.local_origin = false}), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(acl_refusal("plugin:window|set_title", {}), "Command plugin:window|set_title not allowed by ACL");
}
