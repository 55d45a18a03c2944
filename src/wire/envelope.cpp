/*
 * Builds and reads the fields of the payload envelope. GenerateMultipartBody writes the metadata
 * field, then each part. When asked, it passes each part's bytes through Encode, which gzips them
 * and appends base64 straight into the writer's buffer. UnpackField reverses this with a size cap,
 * and decodeDaemonPayloadPart trims surplus capacity from its result.
 */
#include "wire/envelope.h"

#include "platform/base64.h"
#include "platform/gzip.h"
#include "platform/multipart_writer.h"

namespace quarvel {

platform::Result<std::string> UnpackField(std::string_view text) {
  auto compressed = platform::Base64Decode(text);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return platform::Gunzip(*compressed, kMaxDecodedFieldBytes, kParserPadding);
}

MultipartBody GenerateMultipartBody(std::string_view metadata, const MultipartParts& parts,
                                    bool encode, platform::Logger& logger) {
  MultipartBody result;
  size_t estimate = metadata.size() + 256;
  for (const auto& [key, bytes] : parts) {
    // This is a rough reserve estimate. For example, an encoded 3000-byte part under a 40-byte key
    // counts 40+128+1000+64 = 1232 bytes. A low estimate only costs a reallocation.
    estimate += key.size() + 128 + (encode ? bytes.size() / 3 + 64 : bytes.size());
  }
  result.Body.reserve(estimate);
  platform::MultipartWriter writer(result.Body);
  if (auto st = writer.CreateFormField("metadata"); st) {
    writer.Write(metadata);
  } else {
    logger.Printf("Could not create field in multipart request: {}", st.error().message);
  }
  for (const auto& [key, bytes] : parts) {
    if (auto st = writer.CreateFormField(key); !st) {
      logger.Printf("Could not create field in multipart request: {}", st.error().message);
      continue;
    }
    if (encode) {
      // Encoding appends into the writer's own buffer, so the encoded text is never held in a
      // separate string.
      Encode(writer.Buffer(), bytes);
    } else {
      writer.Write(bytes);
    }
  }
  (void)writer.Close();
  result.ContentType = writer.FormDataContentType();
  return result;
}

void Encode(std::string& out, std::string_view data) {
  std::string member;
  platform::GzipCompressAppend(member, data);
  platform::Base64EncodeAppend(out, member);
}

platform::Result<std::string> decodeDaemonPayloadPart(std::string_view text) {
  auto json = UnpackField(text);
  if (!json) return json;
  // The result shrinks only when spare capacity exceeds a quarter of the size plus 4096 bytes. For
  // example, 10000 bytes of JSON keep up to 16596 bytes of capacity, so small slack and the
  // kParserPadding room survive.
  if (json->capacity() > json->size() + json->size() / 4 + 4096) json->shrink_to_fit();
  return json;
}

}  // namespace quarvel
