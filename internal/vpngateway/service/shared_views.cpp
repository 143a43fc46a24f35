/*
 * The first caller to join a key becomes its maker, and later ones get the same record and block
 * on its future. The maker's finish, or its destructor when finish never ran, takes the record out
 * of the map and then settles the promise. Callers still waiting keep the record alive through
 * their shared_ptr.
 */
#include "vpngateway/service/shared_views.h"

#include <future>
#include <stdexcept>

#include "common/json.h"

namespace vpngateway {

struct SharedViews::Flight::Shared {
  // ready is initialized from promise, so promise must stay declared before it.
  explicit Shared(std::string k) : key(std::move(k)), ready(promise.get_future().share()) {}

  const std::string key;
  size_t joined = 0;  // under SharedViews::mu_, while open
  std::promise<EncodedReply> promise;
  std::shared_future<EncodedReply> ready;
};

std::string viewSharingKey(const RuntimeEnvelope& envelope) {
  // The actor is a plain name (no newline passes its pattern); an envelope
  // whose actor fails it is refused the same way whoever else shares it.
  return envelope.actor + "\n" + common::json::encode(envelope.access);
}

SharedViews::Flight SharedViews::join(const std::string& key) {
  common::MutexLock lock(mu_);
  auto open = open_.find(key);
  if (open != open_.end()) {
    ++open->second->joined;
    return Flight(open->second, nullptr);
  }
  auto shared = std::make_shared<Flight::Shared>(key);
  open_.emplace(key, shared);
  return Flight(std::move(shared), this);
}

size_t SharedViews::joinedForTest() {
  common::MutexLock lock(mu_);
  size_t joined = 0;
  for (const auto& [key, shared] : open_) joined += shared->joined;
  return joined;
}

void SharedViews::close(const Flight::Shared& shared) {
  common::MutexLock lock(mu_);
  auto open = open_.find(shared.key);
  // Comparing pointers erases this record only, not another under an equal key.
  if (open != open_.end() && open->second.get() == &shared) open_.erase(open);
}

void SharedViews::Flight::finish(EncodedReply reply) {
  if (maker_ == nullptr) throw std::logic_error("only the maker of a view finishes it");
  // Clearing maker_ first keeps the destructor from setting the promise again, which would throw.
  std::exchange(maker_, nullptr)->close(*shared_);
  shared_->promise.set_value(std::move(reply));
}

EncodedReply SharedViews::Flight::reply() const { return shared_->ready.get(); }

SharedViews::Flight::~Flight() {
  // Null for joiners, finished makers and moved-from flights.
  if (maker_ == nullptr) return;
  maker_->close(*shared_);
  shared_->promise.set_exception(std::make_exception_ptr(std::runtime_error("the status view was not made")));
}

}  // namespace vpngateway
