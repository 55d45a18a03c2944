/*
 * Performs HTTP requests with libcurl. CurlClient keeps a mutex-guarded pool of easy handles. Do
 * takes a handle, resets and configures it for the request, and collects the body and the last
 * response's headers through two callbacks. It returns the handle to the pool only after a
 * successful transfer. RetryingClient wraps a CurlClient and retries failed requests with capped
 * exponential waits, except those marked generic. RedactUrl masks passwords in URLs put into error
 * texts, and ReadPemCertificates splits a PEM file into single certificates that OnSslContext adds
 * to each TLS context.
 */
#include "delivery/curl_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quarvel {
namespace {

using platform::ErrorKind;
using platform::Fail;

// Go-style method word for error texts ("Post", "Get").
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

struct Transfer {
  HttpResponse response;
  bool in_headers = false;  // between a status line and its blank line
};

// Returning the full count tells libcurl every byte was taken; a smaller count would abort the
// transfer.
size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.Body.append(data, size * nmemb);
  return size * nmemb;
}

// Keeps the headers of the last status line seen: a proxy's CONNECT reply and
// interim replies come first and are replaced by the final one.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * nmemb);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.Header = platform::Headers();
    t->in_headers = true;
  } else if (line.empty()) {
    t->in_headers = false;
  } else if (t->in_headers) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->response.Header.Add(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return size * nmemb;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* pems = static_cast<const std::vector<std::string>*>(user);
  // Certificates go into the context's existing store, so they add to the verification roots
  // rather than replace them. A PEM that does not parse is skipped, and the callback still
  // succeeds.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const std::string& pem : *pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is harmless
      X509_free(cert);
    }
    BIO_free(bio);
  }
  return CURLE_OK;
}

bool HasHeader(const HttpRequest& r, std::string_view name) {
  return std::any_of(r.Headers.begin(), r.Headers.end(),
                     [&](const auto& h) { return platform::EqualFoldAscii(h.first, name); });
}

}  // namespace

void InitCurlOnce() {
  // curl_global_init is not thread-safe; call_once makes concurrent client constructions run it
  // exactly once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

platform::Result<std::vector<std::string>> ReadPemCertificates(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: no such file or unreadable", file));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> out;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  // Collects each BEGIN…END block with a newline appended. Text between blocks is ignored, and a
  // block without an END line is dropped, so a file with no certificates gives an empty list
  // rather than an error.
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    size_t end = text.find(kEnd, pos);
    if (end == std::string::npos) break;
    end += kEnd.size();
    out.push_back(text.substr(pos, end - pos) + "\n");
    pos = end;
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(start, authority_end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

CurlClient::CurlClient(TransportOptions options) : options_(std::move(options)) { InitCurlOnce(); }

CurlClient::~CurlClient() { CloseIdleConnections(); }

CURL* CurlClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    // Reuses the newest idle handle; a new one is created outside the lock.
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlClient::Release(CURL* handle) {
  {
    std::lock_guard lock(mu_);
    // At most MaxIdleHandles are kept, and extras are cleaned up after the lock is released.
    if (idle_.size() < options_.MaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void CurlClient::CloseIdleConnections() {
  std::vector<CURL*> drop;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out under the lock and its handles cleaned up outside it, so other
    // threads are not held during cleanup.
    drop.swap(idle_);
  }
  for (CURL* h : drop) curl_easy_cleanup(h);
}

size_t CurlClient::IdleHandles() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

platform::Result<HttpResponse> CurlClient::Do(const HttpRequest& request) {
  CURL* h = Acquire();
  if (h == nullptr) return Fail("cannot create an HTTP handle", ErrorKind::kNetwork);
  // Reset keeps the handle's live connection for reuse but clears options.
  curl_easy_reset(h);

  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // errbuf lives on this stack, and it is unhooked after the transfer so a pooled handle keeps no
  // pointer to it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // No signals, as libcurl requires when handles run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // base + route exactly, "//" included
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
  // Aborts once fewer than 1 byte per second flows for StallTimeout's count of seconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.StallTimeout.count()));
  // Only http and https, also after a (never followed) redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  // A null POSTFIELDS would make libcurl read the body from stdin.
  const char* body = request.Body.data() != nullptr ? request.Body.data() : "";
  // POSTFIELDS does not copy, so the body must stay alive until curl_easy_perform returns; the
  // request is held for this whole call.
  if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else if (request.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (!request.Body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    }
  }

  // libcurl's own additions are switched off: only the caller's headers go out.
  curl_slist* headers = nullptr;
  // A header given with no value removes libcurl's default: Accept and Expect always, and
  // Content-Type unless the caller sets one.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (!HasHeader(request, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  for (const auto& [name, value] : request.Headers) {
    // "name;" is libcurl's form for sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // "" also keeps libcurl from reading proxy variables of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, options_.ProxyUrl.c_str());
  if (!options_.ProxyUrl.empty() && options_.ProxyHasCredentials) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, options_.ProxyUser.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, options_.ProxyPassword.c_str());
  }
  // Insecure turns off peer and host checks for both the server and the proxy; extra CAs apply
  // only when verification stays on.
  if (options_.Insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  } else if (!options_.ExtraCaPem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options_.ExtraCaPem);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // A failed transfer may leave the connection in any state: do not reuse it.
    curl_easy_cleanup(h);
    std::string message = fmt::format("{} \"{}\": {}", MethodWord(request.Method),
                                      RedactUrl(request.Url), detail);
    // Example: a time-out after the status line is returned as success, with the status and a
    // kTimeout BodyError, so callers see a reply whose body is incomplete.
    if (status > 0) {
      // The status line arrived; the body did not come whole.
      transfer.response.StatusCode = static_cast<int>(status);
      transfer.response.BodyError =
          platform::Error{rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork,
                          message, 0, {}};
      return std::move(transfer.response);
    }
    // A malformed URL is marked generic, which RetryingClient does not retry.
    if (rc == CURLE_URL_MALFORMAT) return Fail(message, ErrorKind::kGeneric);
    return Fail(message,
                rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork);
  }
  // Only a handle whose transfer succeeded goes back to the pool.
  Release(h);
  transfer.response.StatusCode = static_cast<int>(status);
  return std::move(transfer.response);
}

RetryingClient::RetryingClient(std::shared_ptr<CurlClient> inner, RetryOptions options,
                               platform::Logger* logger, std::atomic<uint32_t>* retriesLastSend)
    : inner_(std::move(inner)),
      options_(options),
      logger_(logger),
      retriesLastSend_(retriesLastSend) {}

platform::Result<HttpResponse> RetryingClient::Do(const HttpRequest& request) {
  platform::Error last;
  const int attempts = options_.MaxRetries + 1;
  for (int n = 0; n < attempts; ++n) {
    if (n > 0) {
      // Waits double from WaitBase and stop growing at WaitCap, and the exponent is capped at 30
      // so the shift cannot overflow. Example: a 100 ms base with a 1 s cap gives 100, 200, 400,
      // 800, then 1000 ms.
      auto wait = options_.WaitBase * (1LL << std::min(n - 1, 30));
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, options_.WaitCap));
    }
    // Holds the current attempt's index, so after the call it tells how many retries the last send
    // needed.
    if (retriesLastSend_ != nullptr) retriesLastSend_->store(static_cast<uint32_t>(n));
    if (n > 0 && logger_ != nullptr)
      logger_->Printf("[retry {}] requesting {} method {}", n, request.Url, request.Method);
    auto result = inner_->Do(request);
    // A request that cannot be built will not get better by retrying.
    if (result || result.error().kind == ErrorKind::kGeneric) return result;
    last = std::move(result.error());
  }
  // Idle pooled connections are dropped after the last failed attempt, so the next request opens
  // fresh ones.
  inner_->CloseIdleConnections();
  // The giving-up error carries no time-out mark: it counts as a connection error.
  return Fail(fmt::format("{} {} giving up after {} attempt(s): {}", request.Method,
                          RedactUrl(request.Url), attempts, last.message),
              ErrorKind::kNetwork);
}

}  // namespace quarvel
