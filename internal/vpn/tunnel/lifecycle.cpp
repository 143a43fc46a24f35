// Create, update and delete of client tunnels.
#include "vpn/tunnel/lifecycle.h"

#include "vpn/codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/transports.h"
#include "vpn/trust.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/inventory.h"
#include "vpn/tunnel/tunnel_probe.h"

namespace vpn {

namespace {

// Being noreturn, it lets callers use a pointer or a result right after the check without an else
// branch.
[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// Something, even a dangling link, is at the path.
bool present(const std::string& path) {
  // lstat does not follow links, so a dangling link also counts as taken. Errors other than ENOENT
  // are thrown, because treating them as absent could lead to overwriting a file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) common::throwSystem("lstat", path);
  return false;
}

// A file's bytes kept for writing it back, or nothing when it is absent.
std::optional<std::string> keepFile(const std::string& path) {
  try {
    // A file that is there but fails the trust check throws here, which stops a delete before it
    // has removed a file.
    return trustedConfig(path);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) return std::nullopt;
    throw;
  }
}

// Writes a kept file back; nothing to do when it was absent.
void writeBack(const std::string& path, const std::optional<std::string>& kept) {
  // An existing empty file is kept as an empty string, not as nothing, so it does get written
  // back.
  if (kept) statefile::Bytes(path, *kept, 0600);
}

// Like writeBack, but a file still in place (its removal failed) is left as it is.
void writeBackIfGone(const std::string& path, const std::optional<std::string>& kept) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return;
  writeBack(path, kept);
}

std::string providerPath(const Source& row, const std::string& name) {
  return common::joinPath({row.dir, name + ".conf"});
}

}  // namespace

void removeFileAndSync(const std::string& path) {
  // The directory is flushed so that the removal survives a crash. When that flush fails, the
  // function throws although the file is already gone, so a caller that wants to undo must be
  // ready to write the file again.
  if (::unlink(path.c_str()) != 0) common::throwSystem("remove", path);
  const std::string dir = common::dirName(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) common::throwSystem("open", dir);
  int rc = ::fsync(fd);
  // Saved at once, since close may overwrite errno before the error is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw common::Error::system("sync", dir, err);
}

bool equivalentRouting(const Record& stored, const Record& next) {
  ImportPreview a, b;
  // A configuration that does not parse counts as different, which makes the caller take the
  // longer way and plan the routes anew.
  try {
    a = ParseInput(recordInput(stored, false)).preview;
    b = ParseInput(recordInput(next, false)).preview;
  } catch (const std::exception&) {
    return false;
  }
  const std::vector<std::string> none;
  // An absent list equals an empty one, but order matters: the same ranges in another sequence
  // count as a change.
  return a.endpoint == b.endpoint && a.allowedIps.value_or(none) == b.allowedIps.value_or(none) &&
         stored.route_all_traffic == next.route_all_traffic;
}

// Refuses first and writes later: input, preflight and name clashes are checked before the record
// is stored. The new tunnel is left switched off, and its unit is asked to confirm that.
MutationResult ClientTunnels::Create(const ManagerGuard&, const common::Context& ctx, const Input& in) {
  ImportResult parsed = ParseInput(in);
  const ImportPreview& p = parsed.preview;
  if (!p.missing.empty()) fail(kRequiredInputMissing);
  if (settings_.stateRoot.empty()) fail(kStateUnavailable);
  host_.Init();
  const Source* row = sourceFor(p.transport);
  if (row != nullptr) preflight(ctx, p.name, parsed.config, *row, in.manual);

  const std::string path = recordPath(p.transport, p.name);
  if (present(path)) fail(kTunnelExists);
  // Without a source row there is neither a profile nor a unit, so the tunnel exists as a record
  // alone. With one, a foreign profile or a running unit of that name also blocks the create.
  if (row != nullptr) {
    if (present(providerPath(*row, p.name))) fail(kTunnelExists);
    if (host_.state(ctx, "is-active", tunnelUnit(row->unit, p.name)) == "active") fail(kTunnelExists);
  }

  Record rec;
  rec.schema = 1;
  rec.name = p.name;
  rec.transport = p.transport;
  rec.method = p.method;
  rec.config = parsed.config;
  rec.enabled = false;
  rec.created_at = rec.updated_at = common::formatRFC3339Nano(settings_.now());
  rec.route_all_traffic = in.route_all_traffic;
  // The username is trimmed but the password is kept as typed, because blanks can belong to it.
  rec.auth_username = std::string(common::trimSpace(in.manual.username));
  rec.auth_password = in.manual.password;
  statefile::Write(path, rec);

  // Registered before they are written: a failed create never leaves a
  // password or a configuration of ours behind. Removal errors are ignored.
  std::vector<std::string> written{path};
  if (rec.transport == kTransportOpenVPN && !rec.auth_username.empty()) written.push_back(authPath(rec));
  if (row != nullptr) written.push_back(providerPath(*row, rec.name));
  // Declared after the list of paths, so it is destroyed before it and its undo can still read
  // that list when an exception unwinds the function.
  common::UndoStack cleanup;
  cleanup.push([&] {
    for (const auto& p : written) ::unlink(p.c_str());
  });
  writeProvider(rec);

  if (row != nullptr) {
    // The result is ignored on purpose: the state query below decides, and it must find the unit
    // neither active nor enabled.
    settings_.runner->Run(ctx, "systemctl", {"disable", "--now", tunnelUnit(row->unit, rec.name)});
    if (runtime(ctx, rec) != std::make_pair(false, false)) fail(kDisableFailed);
  }
  cleanup.commit();
  return {"created", rec.name, rec.transport, false, false};
}

MutationResult ClientTunnels::Update(const ManagerGuard&, const common::Context& ctx,
                                     const std::string& transport, const std::string& name,
                                     const Input& request) {
  const Record stored = loadRecord(transport, name);
  Input in = request;
  if (std::string(common::trimSpace(in.name)) != stored.name ||
      common::toLowerASCII(common::trimSpace(in.transport)) != stored.transport) {
    fail(kIdentityImmutable);
  }
  // Credentials are kept when both fields are empty. As soon as one is filled, both are taken from
  // the request, so a new username with an empty password clears the stored password.
  if (in.manual.username.empty() && in.manual.password.empty()) {
    in.manual.username = stored.auth_username;
    in.manual.password = stored.auth_password;
  }
  // Compared exactly, as is "text" below: another spelling goes to the parser as it is, and masked
  // secrets are not restored for it.
  const bool current = request.method == "current";
  if (current) {
    in.method = "text";
    in.config_text = stored.config;
  } else if (request.method == "text") {
    in.config_text = restoreMaskedSecrets(stored.transport, in.config_text, stored.config);
  }
  ImportResult parsed = ParseInput(in);
  if (!parsed.preview.missing.empty()) fail(kRequiredInputMissing);

  // Starting from the stored record carries over enabled, the creation time and route_all_traffic;
  // the route-all flag in the request is not applied by an update.
  Record next = stored;
  next.method = current ? stored.method : parsed.preview.method;
  next.config = parsed.config;
  next.auth_username = std::string(common::trimSpace(in.manual.username));
  next.auth_password = in.manual.password;
  next.last_error.clear();
  next.last_error_at.clear();
  next.updated_at = common::formatRFC3339Nano(settings_.now());

  const Source* row = sourceFor(stored.transport);
  if (row != nullptr) {
    Manual form;
    form.username = next.auth_username;
    form.password = next.auth_password;
    preflight(ctx, stored.name, next.config, *row, form);
  }
  const std::string path = recordPath(stored.transport, stored.name);

  if (!stored.enabled) {
    // The profile is written before the record. If the record then cannot be stored, the old
    // profile is put back, so the two still describe the same tunnel.
    writeProvider(next);
    common::UndoStack providerBack;
    providerBack.push([&] { writeProvider(stored); });
    providerBack.run([&] { statefile::Write(path, next); }, kStateWriteFailed);
    providerBack.commit();
    return {"updated", stored.name, stored.transport, false, false};
  }

  if (row == nullptr) fail(kAdapterUnavailable);
  // An enabled tunnel must really be active and enabled at boot, because the rollback promises to
  // return to that state.
  if (runtime(ctx, stored) != std::make_pair(true, true)) fail(kLifecycleFailed);
  const bool equivalent = equivalentRouting(stored, next);
  // A change of keys alone leaves the routes in place and needs just the restart.
  if (!equivalent) removeDefaultRoute(ctx, stored);

  common::UndoStack rollback(kUpdateRollbackTimeout, kRollbackFailed);
  rollback.push([&](const common::Context& undoCtx) { rollbackUpdate(undoCtx, stored, next); });
  // The profile goes first because the restarted unit reads it, and the record goes last, so the
  // store never names a configuration that did not come up. Addressed transports get a wait when
  // the first look finds them not ready; others must be up at once.
  rollback.run([&] {
    writeProvider(next);
    if (!equivalent) prepareDefaultRoute(ctx, next);
    if (!settings_.runner->Run(ctx, "systemctl", {"restart", tunnelUnit(row->unit, stored.name)}).ok()) {
      fail(kLifecycleFailed);
    }
    auto up = runtime(ctx, next);
    if (up != std::make_pair(true, true) && addressedTransport(next.transport)) {
      up = waitTunnelRuntime(ctx, next);
    }
    if (up != std::make_pair(true, true)) fail(kTunnelNotReady);
    activateDefaultRoute(ctx, next);
    try {
      statefile::Write(path, next);
    } catch (const std::exception&) {
      fail(kStateWriteFailed);
    }
  });
  rollback.commit();
  return {"updated", stored.name, stored.transport, true, true};
}

// Takes the same path as the update with the old record. A failure in here surfaces as
// VPN_ROLLBACK_FAILED instead of the error that started the rollback.
void ClientTunnels::rollbackUpdate(const common::Context& ctx, const Record& stored, const Record& next) {
  removeDefaultRoute(ctx, next);
  writeProvider(stored);
  if (!stored.enabled) return;
  prepareDefaultRoute(ctx, stored);
  const Source* row = sourceFor(stored.transport);
  if (row == nullptr) fail(kAdapterUnavailable);
  settings_.runner->Run(ctx, "systemctl", {"restart", tunnelUnit(row->unit, stored.name)}).check();
  auto up = runtime(ctx, stored);
  if (up != std::make_pair(true, true) && addressedTransport(stored.transport)) {
    up = waitTunnelRuntime(ctx, stored);
  }
  if (up != std::make_pair(true, true)) fail(kTunnelNotReady);
  activateDefaultRoute(ctx, stored);
}

MutationResult ClientTunnels::Delete(const ManagerGuard&, const common::Context& ctx,
                                     const std::string& transport, const std::string& name) {
  const Record rec = loadRecord(transport, name);
  auto [active, enabled] = runtime(ctx, rec);
  // Three signs block a delete: the record says enabled, the unit runs, or the unit would start at
  // boot.
  if (rec.enabled || active || enabled) fail(kTunnelActive);
  removeDefaultRoute(ctx, rec);

  std::string providerFile;
  std::optional<std::string> provider;
  const Source* row = sourceFor(rec.transport);
  if (row != nullptr) {
    providerFile = providerPath(*row, rec.name);
    provider = keepFile(providerFile);
  }
  // Read before the profile goes: a read failing after it would leave the
  // tunnel without its profile.
  const std::string authFile = authPath(rec);
  std::optional<std::string> auth;
  if (rec.transport == kTransportOpenVPN) auth = keepFile(authFile);

  // A removal that fails puts back what went, its own file included (each
  // undo is pushed before its step), and ends in VPN_DELETE_FAILED, or in
  // VPN_ROLLBACK_FAILED when a file could not come back.
  common::UndoStack putBack(kRollbackFailed);
  if (provider) {
    putBack.push([&] { writeBack(providerFile, provider); });
    putBack.run([&] { settings_.removeFile(providerFile); }, kDeleteFailed);
  }
  if (auth) {
    putBack.push([&] { writeBackIfGone(authFile, auth); });
    putBack.run([&] { settings_.removeFile(authFile); }, kDeleteFailed);
  }
  // Both are gone now: after the record they come back in the order they went.
  putBack.commit();
  // Undos run from the last pushed to the first, so the push order credentials, profile, record
  // gives back the record, then the profile, then the credentials.
  if (auth) putBack.push([&] { writeBack(authFile, auth); });
  if (provider) putBack.push([&] { writeBack(providerFile, provider); });
  const std::string path = recordPath(rec.transport, rec.name);
  putBack.push([&] { statefile::Write(path, rec); });
  putBack.run([&] { settings_.removeFile(path); }, kDeleteFailed);
  putBack.commit();
  return {"deleted", rec.name, rec.transport, false, false};
}

}  // namespace vpn
