/*
 * Checks the texts that errors produce and what can be found inside them. Errors are built plain,
 * wrapped, joined and from foreign exceptions, then searched by code and by errno, so a factory
 * that drops a cause or an errno fails even when its text is right.
 */
#include "common/error.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Error, PlainErrorIsItsCode) {
  Error e("VPN_SERVER_EXISTS");
  EXPECT_STREQ(e.what(), "VPN_SERVER_EXISTS");
  EXPECT_EQ(e.code(), "VPN_SERVER_EXISTS");
  EXPECT_TRUE(codeIs(e, "VPN_SERVER_EXISTS"));
  // Codes are compared whole; a shared prefix is no match.
  EXPECT_FALSE(codeIs(e, "VPN_SERVER"));
  EXPECT_EQ(e.sysErrno(), 0);
}

TEST(Error, CodesAreFoundThroughWrapAndJoinChains) {
  Error inner = Error::system("open", "/var/lib/x/runtime.json", ENOENT);
  Error wrapped = Error::wrap("SYSTEM_ROUTE_APPLY_FAILED", Error::wrap("ROUTE_READ_FAILED", inner));
  EXPECT_EQ(wrapped.text(),
            "SYSTEM_ROUTE_APPLY_FAILED: ROUTE_READ_FAILED: open /var/lib/x/runtime.json: "
            "No such file or directory");
  EXPECT_EQ(wrapped.code(), "SYSTEM_ROUTE_APPLY_FAILED");
  EXPECT_TRUE(codeIs(wrapped, "SYSTEM_ROUTE_APPLY_FAILED"));
  EXPECT_TRUE(codeIs(wrapped, "ROUTE_READ_FAILED"));
  // This string is the start of the text, but it is the code of neither level.
  EXPECT_FALSE(codeIs(wrapped, "SYSTEM_ROUTE_APPLY_FAILED: ROUTE_READ_FAILED"));
  EXPECT_TRUE(isNotExist(wrapped));
  EXPECT_TRUE(errnoIs(wrapped, ENOENT));

  // The second member is itself a chain, so ROUTE_READ_FAILED lies two levels below the join.
  Error joined = Error::join({Error("FIRST"), wrapped, Error("LAST")});
  EXPECT_EQ(joined.text(), "FIRST\n" + wrapped.text() + "\nLAST");
  for (const char* code : {"FIRST", "LAST", "ROUTE_READ_FAILED"}) {
    EXPECT_TRUE(codeIs(joined, code)) << code;
  }
  EXPECT_FALSE(codeIs(joined, "MISSING"));
  EXPECT_TRUE(isNotExist(joined));

  // A wrapped join keeps every member reachable.
  Error outer = Error::wrap("OUTER", joined);
  EXPECT_TRUE(codeIs(outer, "LAST"));
  EXPECT_TRUE(isNotExist(outer));
}

TEST(Error, JoinOfOneIsThatError) {
  Error one = Error::wrap("A", Error("B"));
  // Were the one error put into a new join, the code would be the whole text, "A: B".
  Error joined = Error::join({one});
  EXPECT_EQ(joined.text(), "A: B");
  EXPECT_EQ(joined.code(), "A");
}

TEST(Error, SystemErrors) {
  Error e = Error::system("rename", "/a /b", EXDEV);
  // The part after the colon is strerror's, in glibc's English wording; another C library or
  // locale may word it differently.
  EXPECT_EQ(e.text(), "rename /a /b: Invalid cross-device link");
  EXPECT_EQ(e.sysErrno(), EXDEV);
  EXPECT_TRUE(errnoIs(e, EXDEV));
  EXPECT_FALSE(isNotExist(e));
  // An empty path also drops the blank before it.
  EXPECT_EQ(Error::system("pipe2", "", EMFILE).text(), "pipe2: Too many open files");

  // Set by hand in place of a failed call, since throwSystem reads errno itself.
  errno = ELOOP;
  try {
    throwSystem("open", "/x");
    FAIL() << "throwSystem returned";
  } catch (const Error& thrown) {
    EXPECT_TRUE(errnoIs(thrown, ELOOP));
    EXPECT_EQ(thrown.text(), "open /x: Too many levels of symbolic links");
  }
}

TEST(Error, ForeignExceptions) {
  std::runtime_error plain("PLAIN_CODE");
  EXPECT_TRUE(codeIs(plain, "PLAIN_CODE"));
  EXPECT_EQ(Error::wrap("OUTER", plain).text(), "OUTER: PLAIN_CODE");
  EXPECT_TRUE(codeIs(Error::wrap("OUTER", plain), "PLAIN_CODE"));
  EXPECT_FALSE(isNotExist(plain));

  // Errors of std::filesystem keep their errno, also when wrapped.
  try {
    // This constructor throws filesystem_error, a std::system_error, from which from() takes the
    // errno.
    std::filesystem::directory_iterator it("/nonexistent/zund-dir");
    FAIL() << "listing a missing directory succeeded";
  } catch (const std::filesystem::filesystem_error& fe) {
    EXPECT_TRUE(isNotExist(fe));
    EXPECT_TRUE(isNotExist(Error::wrap("VPN_STATE_INVALID", fe)));
  }

  EXPECT_EQ(Error::from(std::make_exception_ptr(Error("X"))).text(), "X");
  // An int is no std::exception, so it ends in the catch-all; the null pointer below never reaches
  // the rethrow.
  EXPECT_EQ(Error::from(std::make_exception_ptr(42)).text(), "unknown error");
  EXPECT_EQ(Error::from(std::exception_ptr()).text(), "unknown error");
}

}  // namespace
}  // namespace common
