// The trace endpoints. "/api/profile/create/multipart" either relays the
// daemon's envelope at once under a new boundary (forward mode) or hands each
// application's field to the hub for batching (keep mode, -resample-traces);
// "/api/profile/create" always relays a single raw trace.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/http.h"
#include "platform/multipart_reader.h"
#include "platform/result.h"
#include "wire/trace.h"

namespace quarvel {

// One multipart trace request rebuilt for relaying.
struct ProfileRequestData {
  std::string Buffer;       // the rebuilt multipart body
  std::string ContentType;  // "multipart/form-data; boundary=<new boundary>"
  TraceMetadata Metadata;   // as read from the request's metadata field

  // Anonymised keys of Metadata.Applications in list order, joined by ",".
  std::string JoinApplicationKeys() const;
  int64_t TotalTraces() const;
  // Metadata.Server, or Metadata.MachineId when that is empty.
  std::string Server() const;
};

void multipartProfileController(platform::ResponseWriter& w, platform::Request& r);
void profileController(platform::ResponseWriter& w, platform::Request& r);

// Copies every part into a fresh body under a new boundary, each field with
// its name and its content byte for byte, in request order. `sizeHint` (the
// declared body length, or -1) lets the output be allocated once.
platform::Result<ProfileRequestData> copyMultipartBody(platform::MultipartReader& reader,
                                                       int64_t sizeHint = -1);

// Keep mode: queues one traces task per listed application that has a field
// and answers {"ok":true}, or 400 "Request data is malformed.".
void storeReceivedTraces(platform::ResponseWriter& w, platform::MultipartReader& reader);

// The metadata record and every other field by name (a later field of the
// same name replaces the earlier one).
platform::Result<std::pair<TraceMetadata, std::map<std::string, std::string>>>
unpackMultipartTracesBody(platform::MultipartReader& reader);

}  // namespace quarvel
