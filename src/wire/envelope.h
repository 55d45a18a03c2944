// The payload envelope: a multipart/form-data body whose first field,
// "metadata", is plain JSON and whose other fields, named by API key, hold
// base64 text of one gzip member of JSON. Writers (the backend sender exposes
// them) and the readers of one application field (decodePayload, which
// needs the aggregate records, is in wire/envelope_decode.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/logger.h"
#include "platform/result.h"

namespace quarvel {

// Application fields of an envelope, keyed by API key.
using MultipartParts = std::map<std::string, std::string>;

struct MultipartBody {
  std::string Body;
  std::string ContentType;  // "multipart/form-data; boundary=<60 hex digits>"
};

// Decoded application fields larger than this are refused: the sender
// controls the compressed bytes, and a small member can inflate ~1000-fold.
inline constexpr size_t kMaxDecodedFieldBytes = size_t{256} << 20;

// "metadata" first, then one field per part in map order; each part's bytes
// are written encoded (base64 of gzip) when `encode` is set, else unchanged.
// A field that cannot be created is logged through `logger` and skipped.
MultipartBody GenerateMultipartBody(std::string_view metadata, const MultipartParts& parts,
                                    bool encode, platform::Logger& logger);

// Appends base64 (standard, padded, no line breaks) of one gzip member of
// `data`: level 6, mtime 0, OS byte 255, sync-flushed before the final block.
void Encode(std::string& out, std::string_view data);

// base64 decoding and gunzip of a field, with kParserPadding spare bytes of
// capacity after the text (shared by both readers).
inline constexpr size_t kParserPadding = 64;
platform::Result<std::string> UnpackField(std::string_view text);

// The decompressed JSON bytes of a field (gzip trailer checked).
platform::Result<std::string> decodeDaemonPayloadPart(std::string_view text);

}  // namespace quarvel
