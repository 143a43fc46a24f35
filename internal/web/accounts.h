// Management accounts other than the built-in administrator (accounts.json),
// the account listing and changes, and the access presets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimeapi/access.h"
#include "web/credentials.h"

namespace web {

struct Account {
  Credential credential;
  runtimeapi::Access access;  // stored with the implied capabilities added
  bool disabled = false;

  template <class V> void visit(V& v) {
    v("credential", credential);
    v("access", access);
    v("disabled", disabled);
  }
  bool operator==(const Account&) const = default;
};

// accounts.json. A null accounts object decodes to nullopt, which Open refuses.
struct AccountState {
  int64_t schema = 1;
  uint64_t revision = 0;
  std::optional<std::map<std::string, Account>> accounts = std::map<std::string, Account>{};

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("accounts", accounts);
  }
};

// One entry of the account listing.
struct AccountView {
  std::string username;
  runtimeapi::Access access;
  bool disabled = false;
  bool isProtected = false;  // only the built-in administrator

  template <class V> void visit(V& v) {
    v("username", username);
    v("access", access);
    v("disabled", disabled);
    v("protected", isProtected);
  }
  bool operator==(const AccountView&) const = default;
};

// The listing with the accounts.json revision it was read at.
struct AccountList {
  uint64_t revision = 0;
  std::vector<AccountView> accounts;
};

struct AccountChange {
  std::string action;  // "create", "update" or "delete"
  uint64_t revision = 0;
  std::string username;
  std::string password;  // "update": empty keeps the stored credential
  runtimeapi::Access access;
  bool disabled = false;

  template <class V> void visit(V& v) {
    v("action", action);
    v("revision", revision);
    v("username", username);
    v("password", password);
    v("access", access);
    v("disabled", disabled);
  }
};

// Starting points for an account's access, in their fixed order.
struct AccessPreset {
  std::string name;
  std::vector<std::string> capabilities;
};
const std::vector<AccessPreset>& accessPresets();

// ["admin.full"] with scope "all" and an empty server list.
runtimeapi::Access fullAccess();

}  // namespace web
