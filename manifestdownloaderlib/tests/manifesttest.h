// What the manifest download, installer and installer cache tests share: the
// network tests' environment (fixture server, machine root, log file), the
// requests the fixture saw, CRC texts and waits on threads.
#ifndef TOV_MANIFESTDOWNLOADERLIB_TESTS_MANIFESTTEST_H
#define TOV_MANIFESTDOWNLOADERLIB_TESTS_MANIFESTTEST_H

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formatlib/ojson.h"
#include "networklib/tests/network_fixture.h"
#include "platformlib/othread.h"

namespace manifesttest {

using nettest::net;
using nettest::readFile;
using nettest::waitUntil;
using nettest::writeFile;

inline OString text(const std::string& s) { return OString(std::string_view(s)); }

inline uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Bare hexadecimal digits, as installer commands carry them.
inline std::string hexOf(uint32_t crc) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%x", crc);
  return buffer;
}

struct Request {
  std::string method;
  std::string path;
  std::string range;
  std::string ifNoneMatch;
  std::string ifRange;
};

// The requests the plain fixture server saw without a token whose path
// contains part, in order.
inline std::vector<Request> requestsFor(const std::string& part) {
  std::string body = net().requests("");
  OString bodyText = text(body);
  auto log = OJSon::parse(&bodyText);
  std::vector<Request> found;
  if (!log) return found;
  static constexpr OString kMethod{u"method"}, kPath{u"path"}, kRange{u"range"}, kIfNoneMatch{u"if_none_match"},
      kIfRange{u"if_range"};
  for (uint32_t i = 0; i < log->size(); ++i) {
    if (!log->selectIndex(static_cast<int>(i))) continue;
    Request r{log->getString(&kMethod)->narrow(), log->getString(&kPath)->narrow(), log->getString(&kRange)->narrow(),
              log->getString(&kIfNoneMatch)->narrow(), log->getString(&kIfRange)->narrow()};
    log->selectParent();
    if (r.path.find(part) != std::string::npos) found.push_back(r);
  }
  return found;
}

inline size_t countRequests(const std::string& part, const std::string& method) {
  size_t n = 0;
  for (const Request& r : requestsFor(part)) n += r.method == method ? 1 : 0;
  return n;
}

// The thread has run to its end.
inline bool waitForEnd(const OThread* thread) {
  return waitUntil([thread] { return thread->isFinished(); });
}

}  // namespace manifesttest

#endif  // TOV_MANIFESTDOWNLOADERLIB_TESTS_MANIFESTTEST_H
