// OManifestFetch: one GET of a game's manifest, its redirects followed, its
// body kept in memory within the size bound. Asked again on a resume with the
// validators of the copy kept then (If-None-Match, If-Modified-Since), the
// server may answer that nothing changed.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OMANIFESTFETCH_H
#define TOV_MANIFESTDOWNLOADERLIB_OMANIFESTFETCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib/ostring.h"

namespace ManifestDownloaderLib {

struct OManifestValidators {
  std::string etag;
  std::string lastModified;
  bool empty() const { return etag.empty() && lastModified.empty(); }
};

class OManifestFetch {
 public:
  enum Outcome { FETCHED, NOT_MODIFIED, FAILED, TOO_LARGE };

  // cancel ends the wait early (FAILED, no reason).
  OManifestFetch(const OString* url, uint64_t maxBytes, const OManifestValidators& kept,
                 std::function<bool()> cancel);
  Outcome run();

  // The body, handed over: the fetch keeps no copy of it.
  std::string takeBody() { return std::move(body_); }
  // Where the manifest was found, its redirects followed.
  const OString& location() const { return location_; }
  const OManifestValidators& validators() const { return validators_; }
  // Why it failed; null when cancelled.
  std::unique_ptr<OString> takeReason() { return std::move(reason_); }

 private:
  OString url_;
  uint64_t maxBytes_;
  OManifestValidators kept_;
  std::function<bool()> cancel_;
  std::string body_;
  OString location_;
  OManifestValidators validators_;
  std::unique_ptr<OString> reason_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OMANIFESTFETCH_H
