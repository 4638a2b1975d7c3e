#include "networklib/onetworktools.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "corelib/ologger.h"
#include "networklib/ocurlhub.h"
#include "networklib/ocurltransfer.h"
#include "networklib/onetworksession.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oversionblock.h"

namespace {

// Written by initialise, then only read; lives until the process ends.
std::atomic<ONetworkSession*> gSession{nullptr};
std::mutex gSessionLock;
std::vector<std::string> gAnchorFiles;  // what gSession was made with
// Sessions an initialise with other anchors replaced: a transfer may still hold one.
std::vector<std::unique_ptr<ONetworkSession>> gRetired;

// Connections kept alive per host by the shared hub: a few downloads of the
// process's own at once (an installer beside a manifest), each on its own.
constexpr long kSharedHubConnections = 8;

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
  std::lock_guard<std::mutex> guard(gSessionLock);
  auto settings = OPlatformSettings::load();
  std::vector<std::string> anchors = settings->trustAnchors();
  ONetworkSession* current = gSession.load();
  if (current != nullptr && anchors == gAnchorFiles) return true;
  if (current == nullptr) {
    CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
      OLOG_FAILURE(nullptr, "Unable to initialise WSASTartup result %d", static_cast<int32_t>(result));
      return false;
    }
  }
  auto session = ONetworkSession::create(userAgent(), anchors);
  if (!session) return current != nullptr;
  if (current != nullptr) gRetired.emplace_back(current);
  gAnchorFiles = std::move(anchors);
  gSession.store(session.release());
  return true;
}

ONetworkSession* ONetworkTools::session() { return gSession.load(); }

std::shared_ptr<OCurlHub> ONetworkTools::hub() {
  static std::mutex lock;
  // Never freed: a fetch may still run while the process ends.
  static auto* shared = new std::shared_ptr<OCurlHub>();
  std::lock_guard<std::mutex> guard(lock);
  if (!*shared) *shared = OCurlHub::create(kSharedHubConnections);
  return *shared;
}

std::unique_ptr<OString> ONetworkTools::getRedirectLocation(const OString* url, const std::function<bool()>& cancel) {
  if (url == nullptr || url->isEmpty()) return nullptr;
  OCurlTransfer::Request request;
  request.url = url->narrow();
  request.verb = "GET";
  request.holdBody = true;
  auto transfer = OCurlTransfer::create(session(), request, hub());
  if (!transfer) return nullptr;
  transfer->waitForResponse(cancel);
  // The head is the answer; a short body is read past so that its connection serves the next request.
  constexpr size_t kDrainBytes = 256 * 1024;
  transfer->drain(kDrainBytes, cancel);
  if (transfer->redirectCount() == 0 || (cancel && cancel())) return nullptr;
  return std::make_unique<OString>(std::string_view(transfer->currentUrl()));
}
