#include "platform/server_internal.h"

namespace quarvel::platform::server_detail {

void StartHttp2(ServerCore&, std::unique_ptr<TlsStream> stream, std::string) {
  boost::system::error_code ec;
  stream->lowest_layer().close(ec);
}

}  // namespace quarvel::platform::server_detail
