/*
 * Pins down safeName with a table of accepted and refused names, and nameFits with names built
 * exactly at and just past its two limits.
 */
#include "zundbackup/names.h"

#include <gtest/gtest.h>

#include "zundbackup/backup.h"

namespace zundbackup {
namespace {

TEST(SafeName, AcceptsOnlyCleanNamesUnderTheTwoTrees) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"manifest.json", true},
      {"web/admin.json", true},
      {"runtime/vpn/servers/wireguard--office.json", true},
      {"web/a.json", true},
      {"web/.hidden", true},
      {"web/..x", true},
      {"runtime/a b", true},
      {"web/", false},
      {"web", false},
      {"runtime", false},
      {"web//a", false},
      {"web/./a", false},
      {"web/a/../b", false},
      {"web/../x", false},
      {"web/..", false},
      {"web/a/", false},
      {"/web/a", false},
      {"etc/x", false},
      {"x", false},
      {"", false},
      {".", false},
      {"./web/a", false},
      {"web\\a", false},
      {"webx/a", false},
      {"Web/a", false},
      {"runtimes/a", false},
      {"manifest.json/", false},
      {"web/manifest.json", true},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the printed name
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(safeName(c.name), c.safe) << c.name;
}

TEST(NameFits, ElementAndWholeNameLengths) {
  EXPECT_TRUE(nameFits("web/" + std::string(kMaxElementBytes, 'a')));
  EXPECT_FALSE(nameFits("web/" + std::string(kMaxElementBytes + 1, 'a')));
  // An overlong element must also be caught when another one follows it.
  EXPECT_FALSE(nameFits("web/" + std::string(kMaxElementBytes + 1, 'a') + "/b"));
  std::string deep = "web";
  while (deep.size() + 2 <= kMaxNameBytes) deep += "/a";
  // Each "/a" adds two bytes to the three of "web", so the loop stops one byte short of the limit;
  // "b" then fills it exactly and "bc" exceeds it by one.
  EXPECT_EQ(deep.size(), kMaxNameBytes - 1);
  EXPECT_TRUE(nameFits(deep + "b"));
  EXPECT_FALSE(nameFits(deep + "bc"));
}

}  // namespace
}  // namespace zundbackup
