// A Store over a fresh state directory, with a settable clock and a cheap
// counted key derivation in place of the 600000-iteration one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/encoding.h"
#include "statefile/statefile.h"
#include "support/tempdir.h"
#include "web/store.h"

namespace web::testing {

using namespace std::chrono_literals;

// 2026-12-15T10:00:00Z
inline const common::SysTime kStart = common::SysTime(std::chrono::seconds(1797328800));

// SHA-256 of password and salt: stands in for PBKDF2 and is counted.
struct CountingDerive {
  std::shared_ptr<int> count = std::make_shared<int>(0);
  std::string operator()(std::string_view password, std::string_view salt) const {
    ++*count;
    const auto d = common::sha256(std::string(password) + "|" + std::string(salt));
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }
};

inline Credential fakeCredential(const std::string& name, const std::string& password,
                                 bool mustChange = false) {
  const std::string salt(16, 's');
  Credential c;
  c.must_change = mustChange;
  c.username = name;
  c.salt = common::hexEncode(salt);
  c.hash = common::hexEncode(CountingDerive{}(password, salt));
  return c;
}

inline constexpr const char* kAdminPassword = "Admin-Secret1";

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() {
    std::filesystem::create_directory(state);
    ::chmod(state.c_str(), 0700);
    statefile::Write(state / "admin.json", fakeCredential("admin", kAdminPassword));
  }

  StoreOptions options() {
    StoreOptions o;
    o.now = [this] { return now; };
    // The monotonic clock moves with `now`, except for its steps.
    o.ticks = [this] { return Ticks((now - wallSteps).time_since_epoch()); };
    o.derive = derive;
    return o;
  }
  Store& open() {
    store = Open(state, audit, options());
    return *store;
  }
  std::string adminToken() { return store->Login("admin", kAdminPassword, "192.0.2.1"); }

  // Every audit line, file by file in name order.
  std::vector<std::string> auditLines() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(audit)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
      std::istringstream in(testsupport::readFile(f));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  testsupport::TempDir tmp;
  std::filesystem::path state = tmp.path() / "state";
  std::filesystem::path audit = tmp.path() / "audit";
  common::SysTime now = kStart;
  // The wall clock set forward or back (NTP) while no time passes.
  void stepWallClock(std::chrono::nanoseconds d) {
    now += d;
    wallSteps += d;
  }
  std::chrono::nanoseconds wallSteps{0};
  CountingDerive derive;
  std::unique_ptr<Store> store;
};

// Runs `f` and returns the error text it throws ("" when none).
template <class F> std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace web::testing
