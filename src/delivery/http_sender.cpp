/*
 * Builds and runs the HTTP sender. The factory reads CA certificates and the proxy URL into
 * transport options, creates a pooled curl client, and then either wraps it in a retrying client,
 * uses it bare, or pairs it with a request queue and a ticker thread for the managed buffer. Send
 * has three paths: it fails at once in dry-run mode, makes one attempt through doSend, or, with
 * the managed buffer, makes one attempt and parks a request that got no reply, then blocks until a
 * retry cycle settles it. Every attempt goes through doSend, which fills headers, calls the client
 * and updates the shared failure counters, so direct sends and retry cycles are counted alike.
 */
#include "delivery/http_sender.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/logger.h"

namespace quarvel {

using platform::ErrorKind;
using platform::Fail;
using platform::logMsg;

namespace {

// Without any failure in a row the backend counts as up; a few in a row mean
// it is down. Nothing in the proxy asks yet.
constexpr uint32_t kBackendDownAfterFails = 3;

// Letters, digits and the listed symbols make up an HTTP token; any other character makes
// CanonicalHeaderKey leave the name alone.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// "content-type" -> "Content-Type"; names with other characters stay as given.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A name with any non-token character, such as a space, is returned unchanged before any case is
  // touched.
  for (unsigned char c : out)
    if (!IsTokenChar(c)) return out;
  // The first character and each one after a hyphen is upper-cased, and the rest are lower-cased,
  // so "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Keys are canonicalised before comparing, so "user-agent" and "User-Agent" name one header.
// Setting an existing key replaces its value in place and keeps its first position; a new name is
// appended.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
               std::string value) {
  std::string key = CanonicalHeaderKey(name);
  for (auto& [k, v] : headers)
    if (k == key) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(key), std::move(value));
}

struct ParsedProxy {
  std::string url;  // scheme://host:port, without credentials
  std::string user, password;
  bool hasCredentials = false;
};

// Parses with libcurl's URL API, accepting schemes it does not support. The URL is rebuilt from
// scheme, host and port only, so credentials travel separately, percent-decoded, in user and
// password.
platform::Result<ParsedProxy> ParseProxyUrl(const std::string& proxy) {
  auto invalid = [&] { return Fail("Invalid proxy url given: " + proxy); };
  CURLU* u = curl_url();
  if (u == nullptr) return invalid();
  ParsedProxy out;
  bool ok = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  auto part = [&](CURLUPart which, std::string& dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, flags) != CURLUE_OK) return false;
    dst = v;
    curl_free(v);
    return true;
  };
  std::string scheme, host, port;
  // Scheme and host are required; a URL missing either is rejected as invalid.
  if (ok) ok = part(CURLUPART_SCHEME, scheme, 0) && part(CURLUPART_HOST, host, 0);
  if (ok) {
    out.hasCredentials = part(CURLUPART_USER, out.user, CURLU_URLDECODE);
    part(CURLUPART_PASSWORD, out.password, CURLU_URLDECODE);
    part(CURLUPART_PORT, port, 0);
    out.url = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  }
  // The handle is freed on both the success and the failure path before the result is returned.
  curl_url_cleanup(u);
  if (!ok) return invalid();
  return out;
}

// Host and port as written in the URL, without credentials.
std::string_view UrlHostPart(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

// The port is the text after the last colon, unless that colon lies before a closing bracket:
// "[::1]" has no port, while "[::1]:80" gives "80". A host without any colon gives an empty view.
std::string_view UrlPort(std::string_view hostPart) {
  size_t bracket = hostPart.rfind(']');
  size_t colon = hostPart.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return {};
  return hostPart.substr(colon + 1);
}

// Matches either the first phrase alone, or both "subject name" and "target host name" in one
// message; it only decides whether to log the documentation hint.
bool IsCertificateNameError(const std::string& message) {
  return message.find("x509: certificate is not valid for any names") != std::string::npos ||
         (message.find("subject name") != std::string::npos &&
          message.find("target host name") != std::string::npos);
}

}  // namespace

// A host not starting with INGEST_HOST_PREFIX counts as a proxy setup, including the empty host of
// a URL without "://". A host with that prefix counts only when its port text is exactly "8137";
// no port or any other port gives false.
bool isQuarvelProxySetup(std::string_view baseUrl) {
  std::string_view host = UrlHostPart(baseUrl);
  if (!host.starts_with(INGEST_HOST_PREFIX)) return true;
  return UrlPort(host) == "8137";
}

// Stops the ticker first so no new cycle can start, then waits until the detached cycle threads
// bring activeCycles_ to zero. Those threads use this object, so it must not be freed before they
// finish.
HttpSender::~HttpSender() {
  {
    std::unique_lock lock(tickMu_);
    // stopping_ is set under tickMu_ so the ticker's wait predicate cannot miss it between its
    // check and its sleep.
    stopping_ = true;
    tickCv_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
  // Cycles still sending finish within the transport's time-outs.
  std::unique_lock lock(tickMu_);
  tickCv_.wait(lock, [&] { return activeCycles_ == 0; });
}

// With kBackendDownAfterFails at 3, the third failure in a row marks the backend down. Any reply
// below 400 resets backendFails in doSend.
bool HttpSender::BackendDown() { return backendFails.load() >= kBackendDownAfterFails; }

// True when any of the four recent counters has moved since the last ResetRecentErrors.
bool HttpSender::HasRecentBackendErrors() {
  return recentBackendErrors.Timeouts.load() + recentBackendErrors.ConnectionErrors.load() +
             recentBackendErrors.ServerErrors.load() + recentBackendErrors.ClientErrors.load() >
         0;
}

void HttpSender::ResetRecentErrors() { recentBackendErrors.Reset(); }

void HttpSender::Encode(std::string& out, std::string_view data) { quarvel::Encode(out, data); }

MultipartBody HttpSender::GenerateMultipartBody(std::string_view metadata,
                                                const MultipartParts& parts, bool encode) {
  return quarvel::GenerateMultipartBody(metadata, parts, encode, *logger);
}

platform::Result<std::string> HttpSender::Send(std::string_view payload, std::string_view path,
                                               const SendHeaders& headers) {
  // Dry-run returns a kDryRun error without touching the network, printing the payload only in
  // debug mode.
  if (dryRun) {
    if (debug) logger->Print(payload);
    return Fail("Running in dry mode", ErrorKind::kDryRun);
  }
  // Only the managed buffer takes the parking path. Other mechanisms make a single doSend, and any
  // retries are left to the client chosen at construction.
  if (retryMechanism == HTTP_RETRY_MANAGED_BUFFER)
    return trySendOrQueueForRetry(payload, path, headers);
  // No result slot is given, because this request is never queued.
  auto request = NewRequestData(payload, path, headers, nullptr);
  return doSend(*request);
}

// Header order is User-Agent first, then the caller's headers, which may override it, then the
// delay header, which replaces any caller value of the same name.
platform::Result<std::string> HttpSender::doSend(RequestData& requestData) {
  HttpRequest request;
  request.Method = "POST";
  request.Url = baseAddr + requestData.Path;
  request.Body = requestData.Payload;
  SetHeader(request.Headers, "User-Agent", userAgent);
  if (requestData.Headers != nullptr)
    for (const auto& [name, value] : *requestData.Headers) SetHeader(request.Headers, name, value);
  // The delay is whole seconds since NewRequestData, truncated: a request retried from the buffer
  // 75.9 s after creation sends "75".
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() -
                                                                requestData.CreatedAt);
  SetHeader(request.Headers, "Quarvel-Request-Delay", std::to_string(delay.count()));
  // An empty User-Agent, whether from construction or from the caller, is removed here, because
  // the client would otherwise send it as an empty header.
  std::erase_if(request.Headers,
                [](const auto& h) { return h.first == "User-Agent" && h.second.empty(); });

  auto reply = client->Do(request);
  if (!reply) {
    platform::Error err = std::move(reply.error());
    // A request the client cannot build is not counted as a backend failure.
    if (err.kind == ErrorKind::kGeneric) return Fail(std::move(err));  // could not be built
    if (err.kind == ErrorKind::kTimeout) {
      backendErrors.Timeouts.fetch_add(1);
      recentBackendErrors.Timeouts.fetch_add(1);
    } else {
      backendErrors.ConnectionErrors.fetch_add(1);
      recentBackendErrors.ConnectionErrors.fetch_add(1);
    }
    backendFails.fetch_add(1);
    logMsg(0, "HTTP-Error: {}", err.message);
    if (IsCertificateNameError(err.message))
      logMsg(0, "See {}/documentation/reference/proxy/tls-troubleshooting.html",
             DOCUMENTATION_HOST);
    err.path = requestData.Path;
    return Fail(std::move(err));  // a RequestError: kind kNetwork or kTimeout
  }

  HttpResponse& r = *reply;
  // A 5xx or 4xx status counts in both counter sets. Every status from 400 up also extends the
  // consecutive-failure streak further down.
  if (r.StatusCode >= 500) {
    backendErrors.ServerErrors.fetch_add(1);
    recentBackendErrors.ServerErrors.fetch_add(1);
  } else if (r.StatusCode >= 400) {
    backendErrors.ClientErrors.fetch_add(1);
    recentBackendErrors.ClientErrors.fetch_add(1);
  }
  // Any status below 400, including 1xx and 3xx, counts as success and resets the streak, even
  // when the body arrived incomplete.
  if (r.StatusCode < 400) {
    backendFails.store(0);
    if (r.BodyError) {
      platform::Error err = std::move(*r.BodyError);
      err.kind = ErrorKind::kGeneric;  // a reply came: never parked for retry
      return Fail(std::move(err));
    }
    return std::move(r.Body);
  }
  backendFails.fetch_add(1);
  std::string rest = std::move(r.Body);
  // The Content-Type must equal "application/json" exactly; a value with parameters keeps the body
  // in the error log line. A printed body is cleared so that line does not repeat it.
  if (debug || r.Header.Value("Content-Type") == "application/json") {
    platform::ProcessLogger().Print(rest);
    rest.clear();
  }
  logMsg(0, "HTTP-Error [{}] calling '{}': {}", r.StatusCode, requestData.Path, rest);
  return Fail(platform::Error{
      ErrorKind::kHttp,
      fmt::format("HTTP Error Status Code {} at path {}", r.StatusCode, requestData.Path),
      r.StatusCode, requestData.Path});
}

platform::Result<std::string> HttpSender::trySendOrQueueForRetry(std::string_view payload,
                                                                 std::string_view path,
                                                                 const SendHeaders& headers) {
  auto slot = std::make_shared<ResultSlot>();
  auto request = NewRequestData(payload, path, headers, slot);
  auto first = doSend(*request);
  // Successes and errors that IsRequestError does not accept return from the first attempt
  // unchanged; only the rest are parked.
  if (first) return first;
  if (!IsRequestError(first.error())) return first;
  // Tries starts at 1 to account for the first attempt, which has already failed.
  request->Tries = 1;
  // When parking fails, for example for a request heavier than the whole buffer, that error
  // becomes the caller's result.
  if (auto st = requestQueue->EnqueueRequest(request); !st) {
    platform::debugLogMsg("[HTTP retry] Failed to store request in buffer for later retries: {}",
                          st.error().message);
    return Fail(st.error());
  }
  request.reset();  // the queue or a cycle holds it now
  // Blocks until a retry cycle, an expiry or a drop from a full buffer settles the slot. The
  // request's Payload and Headers point into this caller's storage, which stays valid while this
  // call waits.
  SendResult result = slot->Wait();
  if (result.err) return Fail(std::move(*result.err));
  return std::move(result.responseBody);
}

// Each cycle takes up to RetryCyclePayloadLimitBytes of payload from the head of the queue and
// sends the requests in queue order through doSend, so their failures are counted like first
// attempts.
void HttpSender::retryPreviousRequests() {
  const int64_t previousBufferSize = requestQueue->SizeBytes();
  auto requests =
      requestQueue->DequeueUpToBytes(retryConfig.RetryCyclePayloadLimitBytes, retryConfig.RequestTtl);
  if (!requests.empty()) {
    // Another thread may enqueue between the two size reads, so the difference is clamped at zero
    // before it is formatted.
    const int64_t level = requestQueue->SizeBytes();
    platform::debugLogMsg(
        "[HTTP retry] Dequeued {} requests ({}) for retry - new buffer level at {}/{}",
        requests.size(), FormatBytes(static_cast<uint64_t>(std::max<int64_t>(0, previousBufferSize - level))),
        FormatBytes(static_cast<uint64_t>(level)),
        FormatBytes(static_cast<uint64_t>(requestQueue->CapacityBytes())));
  }
  for (auto& request : requests) {
    auto result = doSend(*request);
    if (result) {
      request->ResultOut->Give(SendResult{std::move(*result), std::nullopt});
    } else if (!IsRequestError(result.error())) {
      request->ResultOut->Give(SendResult{{}, std::move(result.error())});
    } else if (request->Tries < retryConfig.MaxRetries) {
      request->Tries += 1;
      platform::debugLogMsg("[HTTP retry] Retry failed on try {} - requeueing request",
                            request->Tries + 1);
      auto slot = request->ResultOut;
      if (auto st = requestQueue->EnqueueRequest(request); !st) {
        platform::debugLogMsg(
            "[HTTP retry] Failed to store request in buffer for later retries: {}",
            st.error().message);
        // A request that cannot be requeued gets the enqueue error as its final outcome, so its
        // caller still wakes.
        slot->Give(SendResult{{}, st.error()});
      }
    } else {
      platform::debugLogMsg("[HTTP retry] Dropping request after failing max amount of retries.");
      request->ResultOut->Give(SendResult{
          {}, platform::Error{ErrorKind::kGeneric,
                              "[HTTP retry] Failed to send message after max amount of retries", 0,
                              request->Path}});
    }
  }
}

void HttpSender::startRetryTask() {
  // The ticker waits on tickCv_ under tickMu_, so the destructor's notify wakes it at once. Each
  // deadline is the previous one plus RetryInterval, so a late wake does not shift later ticks.
  ticker_ = std::thread([this] {
    std::unique_lock lock(tickMu_);
    auto next = Clock::now() + retryConfig.RetryInterval;
    while (!stopping_) {
      // wait_until returns the predicate, so true means stopping_ was set and no further cycle
      // starts.
      if (tickCv_.wait_until(lock, next, [&] { return stopping_; })) break;
      next += retryConfig.RetryInterval;
      // Each tick gets its own cycle, whether or not earlier ones are done.
      ++activeCycles_;
      std::thread([this] {
        retryPreviousRequests();
        std::lock_guard done(tickMu_);
        --activeCycles_;
        tickCv_.notify_all();
      }).detach();
    }
  });
}

// Fails before any thread starts if the CA file cannot be read, the proxy URL cannot be parsed,
// or, for the managed buffer only, the base address cannot be parsed.
platform::Result<std::shared_ptr<HttpSender>> NewHttpSenderWithOptions(
    std::string baseAddr, std::string userAgent, std::string proxy, std::string serverCertFile,
    bool dryRun, bool debug, bool insecure, platform::Logger* logger,
    HttpRetryMechanism retryMechanism, SenderOptions options) {
  InitCurlOnce();
  std::shared_ptr<HttpSender> s(new HttpSender());
  s->baseAddr = std::move(baseAddr);
  s->userAgent = std::move(userAgent);
  s->dryRun = dryRun;
  s->debug = debug;
  s->logger = logger != nullptr ? logger : &platform::ProcessLogger();
  s->retryMechanism = retryMechanism;
  s->retriesLastSend.store(0);

  TransportOptions transport;
  transport.Insecure = insecure;
  if (!serverCertFile.empty()) {
    auto pems = ReadPemCertificates(serverCertFile);
    if (!pems) return Fail(pems.error());
    transport.ExtraCaPem = std::move(*pems);
  }
  transport.ConnectTimeout = options.ConnectTimeout;
  transport.StallTimeout = options.StallTimeout;

  if (!proxy.empty()) {
    auto parsed = ParseProxyUrl(proxy);
    if (!parsed) return Fail(parsed.error());
    transport.ProxyUrl = parsed->url;
    transport.ProxyUser = parsed->user;
    transport.ProxyPassword = parsed->password;
    transport.ProxyHasCredentials = parsed->hasCredentials;
    // The proxy URL is logged through RedactUrl, which shows any password as "xxxxx".
    s->logger->Printf("Using HTTP Proxy: {}", RedactUrl(proxy));
  }
  s->transport = std::make_shared<CurlClient>(std::move(transport));

  switch (retryMechanism) {
    case HTTP_RETRY_SIMPLE:
      // Simple retries allow three retries, with waits starting at RetryWaitBase and capped at 30
      // s; with the default 1 s base, the waits are 1, 2 and 4 s.
      s->client = std::make_shared<RetryingClient>(
          s->transport, RetryOptions{3, options.RetryWaitBase, std::chrono::seconds(30)},
          s->logger, &s->retriesLastSend);
      break;
    case HTTP_RETRY_MANAGED_BUFFER: {
      // The managed buffer sends straight through the pool, because the queue does the retrying
      // instead of the client.
      s->client = s->transport;
      CURLU* u = curl_url();
      bool ok = u != nullptr && curl_url_set(u, CURLUPART_URL, s->baseAddr.c_str(),
                                             CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
      curl_url_cleanup(u);
      if (!ok) return Fail("Invalid profiler url given: " + s->baseAddr);
      const bool proxySetup = isQuarvelProxySetup(s->baseAddr);
      if (proxySetup) platform::debugLogMsg("Proxy mode detected");
      // An explicit RetryConfig in options takes precedence. Otherwise the defaults depend on
      // whether the base URL looks like a proxy setup.
      s->retryConfig = options.RetryConfig.value_or(BuildHttpRetryConfig(proxySetup));
      platform::debugLogMsg("HTTP retry config: {}", FormatRetryConfig(s->retryConfig));
      s->requestQueue = std::make_unique<RequestQueue>(s->retryConfig.BufferCapacityMB);
      // The ticker starts only after requestQueue and retryConfig are set, because cycles read
      // both.
      s->startRetryTask();
      break;
    }
    default:
      // Any other mechanism uses the bare pool with no retries.
      s->client = s->transport;
  }
  return s;
}

// Same as NewHttpSenderWithOptions with default SenderOptions, returned through the Sender
// interface.
platform::Result<std::shared_ptr<Sender>> NewHttpSender(
    std::string baseAddr, std::string userAgent, std::string proxy, std::string serverCertFile,
    bool dryRun, bool debug, bool insecure, platform::Logger* logger,
    HttpRetryMechanism retryMechanism) {
  auto s = NewHttpSenderWithOptions(std::move(baseAddr), std::move(userAgent), std::move(proxy),
                                    std::move(serverCertFile), dryRun, debug, insecure, logger,
                                    retryMechanism, SenderOptions{});
  if (!s) return Fail(s.error());
  return std::shared_ptr<Sender>(std::move(*s));
}

}  // namespace quarvel
