// The jobs' journals (actions/server_repair.cpp): the server creates, and
// the server updates and toggles and client creates and deletes in
// progress, with the repairs a start or a pass makes of what they left.
// It keeps no lock of its own: the service holds it under its mutex, and
// each step runs over the core it is given, whose mutex the caller holds.
// Given, not kept: the lock check follows a core passed in to the caller's
// mutex, but not a core held by reference.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "vpn/server/vpn_servers.h"
#include "vpngateway/service/action_core.h"
#include "vpngateway/service/create_journal.h"

namespace vpngateway {

// The journals of the jobs that complete or are undone at the next start.
enum class Journal { kServerUpdate, kServerToggle, kClientCreate, kClientDelete };

class JobJournals {
 public:
  // Every journal's entries under `dir`; "" until the service knows its state directory.
  explicit JobJournals(const std::string& dir)
      : createJournal_(dir),
        updateJournal_(dir, kServerUpdateJob),
        toggleJournal_(dir, kServerToggleJob),
        clientCreateJournal_(dir, kClientCreateJob),
        clientDeleteJournal_(dir, kClientDeleteJob) {}

  // At start-up: a server whose create left its journal entry and never
  // reached runtime.json is removed completely (files, interface, unit and
  // its drop-in), each removal logged; a recorded one only loses the entry.
  // A server the manager holds that is neither recorded nor marked is
  // kept, denied by the firewall, and logged. Failures are joined; a server
  // that could not be removed keeps its entry and stays denied.
  void repairUnfinishedCreates(ActionCore& core, const common::Context& ctx) ZUND_REQUIRES(core.mu());
  // At start-up, after the creates: each server update, client create and
  // client delete cut off in its work is completed or undone, whichever
  // runtime.json records: the manager follows the stored server, a client
  // the state lacks is revoked, a withdrawn client whose override is still
  // recorded is listed again. The state is saved when it changed.
  void repairUnfinishedJobs(ActionCore& core, const common::Context& ctx) ZUND_REQUIRES(core.mu());
  // Runs a job between its journal entry, durable before the job's first
  // change, and the entry's removal; a job whose own undo failed keeps its
  // entry for the next start.
  // A failed client create keeps its entry as well: its undo may not have
  // revoked what it issued; so does a job that sets `undoUnsure` before it
  // fails.
  common::json::Value journaled(Journal kind, const vpn::ServerRef& server, const std::string& client,
                                const std::function<common::json::Value()>& job,
                                const bool* undoUnsure = nullptr);
  // The journal of that kind of job.
  const CreateJournal& journalOf(Journal kind) const;
  // The journal of the server creates.
  const CreateJournal& creates() const { return createJournal_; }
  // Before a pass of the loop or of the reconcile action, where no job runs:
  // what failed jobs left is put right as at start-up; a failure is logged.
  void finishLeftJobs(ActionCore& core, const common::Context& ctx) ZUND_REQUIRES(core.mu());
  // The journal entry of a create, then the manager's create; the entry
  // goes again when the manager refuses.
  void beginServerCreate(ActionCore& core, const common::Context& ctx, const vpn::ServerInput& input)
      ZUND_REQUIRES(core.mu());
  // The entry goes once runtime.json records the server.
  void finishServerCreate(const std::string& name);

  CreateJournal& createJournalForTest() { return createJournal_; }

 private:
  // The servers whose create has not reached runtime.json yet.
  CreateJournal createJournal_;
  // The server updates and toggles and client creates and deletes in
  // progress: a start after one was cut off brings the manager back in line
  // with runtime.json.
  CreateJournal updateJournal_;
  CreateJournal toggleJournal_;
  CreateJournal clientCreateJournal_;
  CreateJournal clientDeleteJournal_;
};

}  // namespace vpngateway
