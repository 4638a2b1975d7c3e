#include "httpserverlib/ohttpresponseheader.h"

#include <gtest/gtest.h>

#include "loopback_client.h"

namespace {

TEST(OHttpResponseHeaderTest, StatusLineForEachCode) {
  struct Case {
    int32_t code;
    const char* line;
  };
  const Case cases[] = {
      {200, "HTTP/1.0 200 OK\r\n"},
      {301, "HTTP/1.0 301 Moved Permanently\r\n"},
      {302, "HTTP/1.0 302 Found\r\n"},
      {401, "HTTP/1.0 401 Unauthorized\r\n"},
      {403, "HTTP/1.0 403 Forbidden\r\n"},
      {404, "HTTP/1.0 404 Not Found\r\n"},
      {400, "HTTP/1.0 400 Bad Request\r\n"},
      {413, "HTTP/1.0 413 Content Too Large\r\n"},
      {414, "HTTP/1.0 414 URI Too Long\r\n"},
      {431, "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
      // Codes without a reason text keep the line there was.
      {500, "HTTP/1.0 404 Not Found\r\n"},
      {0, "HTTP/1.0 404 Not Found\r\n"},
  };
  for (const Case& c : cases) {
    OHttpResponseHeader header;
    header.setStatus(c.code);
    EXPECT_EQ(header.getStatusLine().narrow(), c.line) << c.code;
  }

  OHttpResponseHeader kept;
  kept.setStatus(200);
  kept.setStatus(500);
  EXPECT_EQ(kept.getStatusLine().narrow(), "HTTP/1.0 200 OK\r\n");
}

TEST(OHttpResponseHeaderTest, BuildsTheWholeHead) {
  OHttpResponseHeader fresh;
  EXPECT_EQ(fresh.build()->narrow(), "HTTP/1.0 404 Not Found\r\n\r\n");

  OHttpResponseHeader header;
  header.setStatus(200);
  OString type("Content-Type");
  OString json("application/json");
  OString length("Content-Length");
  OString delta("X-Delta");
  header.addHeader(&type, &json);
  header.addHeader(&length, 22);
  header.addHeader(&delta, -5);
  EXPECT_EQ(header.build()->narrow(),
            "HTTP/1.0 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 22\r\n"
            "X-Delta: -5\r\n"
            "\r\n");
}

}  // namespace
