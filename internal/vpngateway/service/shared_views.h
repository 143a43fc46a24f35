// Status calls of one access that arrive while a view for that access is
// being made wait for it instead of making their own: however many ask at
// once, one view is read and encoded, and its text goes to each of them.
// A view is shared only with the callers that came while it was being made
// and is never kept after, so no caller gets a view read before it asked:
// the view's maker closes it to newcomers while the state it read still
// cannot change (under the service's mu), and a caller after that makes a
// new one. Callers of another access never share it.
//
// Its own lock is taken last, after the service's mu, and nothing is
// taken under it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "vpngateway/service/api.h"

namespace vpngateway {

// An encoded reply: its status and its body, shared by everyone it answers.
struct EncodedReply {
  int status = 200;
  std::shared_ptr<const std::string> body;
};

// Which views may be shared: the actor and the access record, the only
// parts of an envelope that the view depends on besides the state.
std::string viewSharingKey(const RuntimeEnvelope& envelope);

class SharedViews {
 public:
  // One caller's part in the view of its key.
  class Flight {
   public:
    Flight(Flight&& other) noexcept
        : shared_(std::move(other.shared_)), maker_(std::exchange(other.maker_, nullptr)) {}
    Flight& operator=(Flight&&) = delete;
    // A maker that never finished (it threw) fails the callers that wait.
    ~Flight();

    // Whether this caller is to make the view: the first of its key to ask
    // while none was being made, until it finished.
    bool makes() const { return maker_ != nullptr; }
    // The maker's: closes the view to newcomers, then hands the reply to
    // every caller that joined. Call it while the state the reply was read
    // from still cannot change.
    void finish(EncodedReply reply);
    // The reply, once the maker finished; throws when it failed.
    EncodedReply reply() const;

   private:
    friend class SharedViews;
    struct Shared;
    Flight(std::shared_ptr<Shared> shared, SharedViews* maker) : shared_(std::move(shared)), maker_(maker) {}

    std::shared_ptr<Shared> shared_;
    SharedViews* maker_;  // set for the maker until it finished
  };

  // Joins the view being made for `key`, or begins one.
  Flight join(const std::string& key) ZUND_EXCLUDES(mu_);
  // How many callers joined views that are still being made, their makers
  // not counted; for tests, to know a caller waits.
  size_t joinedForTest() ZUND_EXCLUDES(mu_);

 private:
  // Later callers of its key make a view of their own.
  void close(const Flight::Shared& shared) ZUND_EXCLUDES(mu_);

  common::Mutex mu_;
  std::map<std::string, std::shared_ptr<Flight::Shared>> open_ ZUND_GUARDED_BY(mu_);
};

}  // namespace vpngateway
