// The "status" view and its replies on the socket, over what the service
// lets its readers reach (ServiceReads), and the views being made, each
// shared by the callers of its access that came meanwhile. It changes
// nothing: the service mutex held shared is enough for all of it.
#pragma once

#include <string>

#include "common/context.h"
#include "common/http.h"
#include "common/thread_annotations.h"
#include "vpn/server/vpn_servers.h"
#include "vpngateway/service/api.h"
#include "vpngateway/service/service_reads.h"
#include "vpngateway/service/shared_views.h"

namespace vpngateway {

class StatusViews {
 public:
  // ---- service/view.cpp ----

  // The dispatcher's way to the status view: the simple-mode filter, the
  // actor and its access, then the view. The caller holds mu, shared or alone.
  RuntimeView status(ServiceReads& core, const common::Context& ctx, const RuntimeEnvelope& received) const
      ZUND_REQUIRES_SHARED(core.mu());
  RuntimeView view(ServiceReads& core, const common::Context& ctx, const RuntimeEnvelope& envelope) const
      ZUND_REQUIRES_SHARED(core.mu());

  // ---- http.cpp ----

  // The status view as the socket sends it, encoded once: 200 and the
  // view, or 400 and its error's code.
  EncodedReply encodedStatus(ServiceReads& core, const common::Context& ctx,
                             const RuntimeEnvelope& received) const ZUND_REQUIRES_SHARED(core.mu());
  // The status reply of a caller: the view being made for its access when
  // one is, else one it makes itself.
  common::HttpResponse sharedStatus(ServiceReads& core, const RuntimeEnvelope& received)
      ZUND_EXCLUDES(core.mu());

  // The status callers that wait for a view another caller makes.
  size_t joinedForTest() { return views_.joinedForTest(); }

 private:
  // The view's host part, for those who manage uplinks or create servers.
  void hostView(ServiceReads& core, const common::Context& ctx, RuntimeView& out) const
      ZUND_REQUIRES_SHARED(core.mu());
  // Whether the status view shows this unreadable record to the actor.
  bool seesBrokenRecord(ServiceReads& core, const vpn::BrokenServerRecord& broken,
                        const RuntimeEnvelope& envelope) const ZUND_REQUIRES_SHARED(core.mu());

  // The status views being made, each shared by the callers of its access
  // that came meanwhile.
  SharedViews views_;
};

}  // namespace vpngateway
