// Bounds on the daemon relay: the workers a relay may hold, in all and per
// session, and one daemon call for concurrent reads of the same view.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/context.h"

namespace web {

// The web server's handler threads; relays may hold half of them, so
// sign-ins, sessions and the page's files always find one.
inline constexpr size_t kServerWorkers = 64;
inline constexpr size_t kRelaysAtOnce = kServerWorkers / 2;
// A page reads the status, the routes and one change at a time.
inline constexpr size_t kRelaysPerSession = 4;
// The answer, at once, to a relay past either bound.
inline constexpr const char* kRuntimeBusy = "RUNTIME_BUSY";

class RelayGate {
 public:
  explicit RelayGate(size_t atOnce = kRelaysAtOnce, size_t perSession = kRelaysPerSession)
      : atOnce_(atOnce), perSession_(perSession) {}

  // A relay's place, given back when it goes.
  class Place {
   public:
    Place(RelayGate& gate, std::string session) : gate_(&gate), session_(std::move(session)) {}
    Place(Place&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), session_(std::move(other.session_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_ != nullptr) gate_->leave(session_);
    }

   private:
    RelayGate* gate_;
    std::string session_;
  };

  // A place for one relay of the session (its key, never its token); none
  // past either bound.
  std::optional<Place> enter(const std::string& session);

 private:
  void leave(const std::string& session);

  const size_t atOnce_;
  const size_t perSession_;
  std::mutex mu_;
  size_t used_ = 0;
  std::map<std::string, size_t> bySession_;
};

// A shared read's answer as each of its readers sends it: the bytes and
// their entity tag, made once for all of them.
struct SharedAnswer {
  std::shared_ptr<const std::string> body;
  std::string tag;
};

// Concurrent reads under one key share one call and its answer: the first
// reader makes it, the others wait for what it gets. A call that ends
// because its own reader went away is made again by one that is still there.
class SharedReads {
 public:
  // The call's answer, or its error as an Error of the same text.
  SharedAnswer read(const std::string& key, const common::Context& ctx,
                    const std::function<std::string(const common::Context&)>& call);
  // Readers waiting for another reader's call.
  size_t waiting();

 private:
  struct Flight {
    bool done = false;
    bool abandoned = false;
    std::optional<SharedAnswer> answer;
    std::string error;
  };
  // Makes the call as the key's first reader and hands its end to the others.
  SharedAnswer lead(const std::string& key, const std::shared_ptr<Flight>& flight, const common::Context& ctx,
                    const std::function<std::string(const common::Context&)>& call);

  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  size_t waiting_ = 0;
};

}  // namespace web
