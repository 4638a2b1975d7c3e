/*
 * Holds what every libcurl handle is given. The user agent, the proxy bypass list and the PEM
 * trust anchors are fixed at create, while the time-outs are atomics that may change later. The
 * anchors are parsed once into X509 objects owned by the session and freed by its destructor.
 * configure installs a TLS-context callback that adds them to each new context's certificate
 * store.
 */
#include "networklib/onetworksession.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "corelib/ologger.h"
#include "platformlib/oprotectedfile.h"

namespace {

// The most bytes of an anchor file that are read (1 MiB).
constexpr size_t kMaxAnchorSize = 1 << 20;

// Every certificate of a PEM file, read only when nobody else may change it
// (the same rule as for settings.json, which names it).
void readCertificates(const std::string& file, std::vector<void*>* out) {
  std::string text;
  // A file that cannot be read is logged and adds no certificate; the remaining files are still
  // read.
  if (!OProtectedFile::read(file, kMaxAnchorSize, "ONetworkTools::initialise", &text)) {
    OLOG_FAILURE_AT(nullptr, "ONetworkTools::initialise", "Unable to read trust anchor file [%s]", file.c_str());
    return;
  }
  BIO* pem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // Reads certificates until the PEM reader returns null, at the end of the text or at a block it
  // cannot parse; a null BIO reads none.
  while (X509* cert = pem != nullptr ? PEM_read_bio_X509(pem, nullptr, nullptr, nullptr) : nullptr) {
    out->push_back(cert);
  }
  BIO_free(pem);
  // Ending the loop leaves a PEM error in OpenSSL's per-thread error queue; clearing it keeps
  // later TLS calls on this thread from seeing it.
  ERR_clear_error();
}

// Proxies come from the usual variables but never carry loopback traffic.
std::string loopbackBypass() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

}  // namespace

std::unique_ptr<ONetworkSession> ONetworkSession::create(const std::string& userAgent,
                                                         const std::vector<std::string>& anchorFiles) {
  std::unique_ptr<ONetworkSession> session(new ONetworkSession());
  session->userAgent_ = userAgent;
  session->noProxy_ = loopbackBypass();
  for (const std::string& file : anchorFiles) readCertificates(file, &session->anchors_);
  return session;
}

ONetworkSession::~ONetworkSession() {
  for (void* cert : anchors_) X509_free(static_cast<X509*>(cert));
}

void ONetworkSession::setTimeouts(long connectSeconds, long idleSeconds) {
  connectSeconds_.store(connectSeconds);
  idleSeconds_.store(idleSeconds);
}

// Called by libcurl with each new TLS context, with self being the session set as
// CURLOPT_SSL_CTX_DATA. X509_STORE_add_cert takes its own reference, so anchors_ keeps ownership.
// Returning CURLE_OK lets the handshake go on.
int ONetworkSession::addAnchors(void*, void* sslContext, void* self) {
  auto* session = static_cast<ONetworkSession*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (void* cert : session->anchors_) X509_STORE_add_cert(store, static_cast<X509*>(cert));
  ERR_clear_error();  // an anchor already in the store is not a failure
  return CURLE_OK;
}

void ONetworkSession::configure(void* curlHandle, bool secure) const {
  CURL* h = static_cast<CURL*>(curlHandle);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // Checks that the certificate names the host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!anchors_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ONetworkSession::addAnchors);
    // CURLOPT_SSL_CTX_DATA takes a non-const pointer; the callback is set only when there are
    // anchors.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ONetworkSession*>(this));
  }
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Read at each configure, so setTimeouts affects only handles configured after it.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectSeconds_.load());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
}
