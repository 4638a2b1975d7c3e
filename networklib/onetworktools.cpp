#include "networklib/onetworktools.h"

#include <curl/curl.h>

#include <atomic>

#include "corelib/ologger.h"
#include "networklib/ocurltransfer.h"
#include "networklib/onetworksession.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oversionblock.h"

namespace {

// Written once by initialise, then only read; lives until the process ends.
std::atomic<ONetworkSession*> gSession{nullptr};

// The product name of the running program's version block, else its file name.
std::string userAgent() {
  auto path = OFileManager::getExecutablePath();
  if (!path) return {};
  if (auto block = OVersionBlock::read(path->narrow())) {
    std::string product = block->value("ProductName");
    if (!product.empty()) return product;
  }
  auto name = OFileManager::getFileName(path.get());
  return name ? name->narrow() : std::string();
}

}  // namespace

bool ONetworkTools::initialise() {
  if (gSession.load() != nullptr) return true;
  CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    OLOG(nullptr, "Unable to initialise WSASTartup result %d", static_cast<int32_t>(result));
    return false;
  }
  auto settings = OPlatformSettings::load();
  gSession.store(ONetworkSession::create(userAgent(), settings->trustAnchors()).release());
  return gSession.load() != nullptr;
}

ONetworkSession* ONetworkTools::session() { return gSession.load(); }

std::unique_ptr<OString> ONetworkTools::getRedirectLocation(const OString* url, const std::function<bool()>& cancel) {
  if (url == nullptr || url->isEmpty()) return nullptr;
  OCurlTransfer::Request request;
  request.url = url->narrow();
  request.verb = "GET";
  auto transfer = OCurlTransfer::create(session(), request);
  if (!transfer) return nullptr;
  // The answer's head is enough: its body is never read.
  transfer->waitForResponse(cancel);
  if (transfer->redirectCount() == 0 || (cancel && cancel())) return nullptr;
  return std::make_unique<OString>(std::string_view(transfer->currentUrl()));
}
