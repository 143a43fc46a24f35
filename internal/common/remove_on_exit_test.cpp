/*
 * Runs guards in an inner scope over real files in a temporary directory, then looks at what is
 * left once that scope has ended.
 */
#include "common/remove_on_exit.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace common {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(RemoveOnExit, RemovesAtTheEndOfTheScopeUnlessKept) {
  testsupport::TempDir dir;
  const fs::path dropped = dir.path() / "dropped";
  const fs::path kept = dir.path() / "kept";
  touch(dropped);
  touch(kept);
  {
    RemoveOnExit a{dropped.string()};
    RemoveOnExit b{kept.string()};
    b.keep();
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(RemoveOnExit, AGivenRemoverRunsInPlaceOfUnlinkAndItsFailureIsDropped) {
  testsupport::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  touch(tree / "sub" / "file");
  // Declared outside the inner scope because the remover writes to it while that scope is being
  // left.
  std::string removedBy;
  {
    RemoveOnExit removeTree{tree.string(), [&](const std::string& p) {
                              removedBy = p;
                              fs::remove_all(p);
                            }};
    // Destroyed first, being declared last: its exception must neither escape nor keep removeTree
    // from running.
    RemoveOnExit failing{"unused", [](const std::string&) { throw std::runtime_error("no"); }};
  }
  EXPECT_EQ(removedBy, tree.string());
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace common
