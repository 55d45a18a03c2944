// The measurements endpoint: a daemon's per-minute payload envelope is read,
// one hub task is queued per listed application, and the daemon gets its
// server's cached configuration back (or a default asking it to retry soon).
#pragma once

#include <string>

#include "platform/http.h"
#include "platform/multipart_reader.h"

namespace quarvel {

// Handler of "/api/performance/multipart", every method.
void multipartMeasurementsController(platform::ResponseWriter& w, platform::Request& r);

// The form limits of the route: 512 KiB in memory, plain fields up to
// 512 KiB + 10 MiB, at most 1000 parts.
platform::FormLimits measurementsFormLimits();

// The server name without the single and double quotes around it.
std::string trimServerQuotes(std::string_view server);

}  // namespace quarvel
