// Routes that hand a daemon's request on to the backend: the config relay
// and the crash and partner-claim relays. Each runs under its own guard name.
#pragma once

#include <cstddef>

#include "platform/http.h"

namespace quarvel {

// Crash reports and claims larger than this are not relayed (nothing bigger
// is expected from a daemon, and the body is held in memory whole).
inline constexpr size_t kMaxRelayedBodyBytes = size_t{64} << 20;

// "/api/config": GET of the backend's "/api/config" through the sender's
// client; the daemon gets the backend's status and body. When the backend
// cannot be reached or its reply cannot be read, 502 with the JSON error.
void configController(platform::ResponseWriter& w, platform::Request& r);
// "/api/crash": answers 200 {} at once, then posts the body to the backend.
void crashController(platform::ResponseWriter& w, platform::Request& r);
// "/api/daemon-partner-claims": the same for partner claims.
void claimPartnerController(platform::ResponseWriter& w, platform::Request& r);

}  // namespace quarvel
