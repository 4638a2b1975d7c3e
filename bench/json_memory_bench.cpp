// Memory a parsed document costs: writes a document of a chosen shape, then
// parses it in a fresh process and prints the growth of the resident set
// against the document's size.
//
//   json-memory-bench make SHAPE MEGABYTES FILE
//   json-memory-bench parse FILE [bounded] (prints "<bytes> <peak growth> <ratio> parsed|refused|failed")
// bounded: as a manifest is read (16 MiB at most, costly text refused).
// SHAPE: manifest (a game's file list), numbers ([0,0,...]), empties ([[],...]),
// members ({"k1":0,...}).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "formatlib/ojson.h"
#include "platformlib/ofileinputstream.h"

namespace {

std::string makeText(const std::string& shape, size_t bytes) {
  std::string text;
  text.reserve(bytes + 256);
  if (shape == "manifest") {
    text = "{\"install\":{\"paths\":[";
    for (size_t i = 0; text.size() < bytes; ++i) {
      if (i > 0) text += ",";
      text += "{\"path\":\"data/f" + std::to_string(i) +
              ".bin\",\"actions\":[\"copy\"],\"crc\":\"0x1234abcd\",\"size\":" + std::to_string(1000 + i) + "}";
    }
    return text + "]}}";
  }
  const char* open = shape == "members" ? "{" : "[";
  const char* close = shape == "members" ? "}" : "]";
  text = open;
  for (size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ",";
    if (shape == "numbers") {
      text += "0";
    } else if (shape == "empties") {
      text += "[]";
    } else {
      text += "\"k" + std::to_string(i) + "\":0";
    }
  }
  return text + close;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
    std::string text = makeText(argv[2], static_cast<size_t>(std::atof(argv[3]) * 1024 * 1024));
    std::ofstream(argv[4], std::ios::binary) << text;
    return 0;
  }
  bool bounded = argc == 4 && std::strcmp(argv[3], "bounded") == 0;
  if ((argc != 3 && !bounded) || std::strcmp(argv[1], "parse") != 0) {
    std::fprintf(stderr, "usage: json-memory-bench make SHAPE MEGABYTES FILE | parse FILE [bounded]\n");
    return 2;
  }
  OString path(argv[2]);
  auto stream = OFileInputStream::open(&path);
  if (!stream) return 1;
  uint64_t size = stream->size();
  long before = residentKb();
  std::unique_ptr<OString> refusal;
  auto document = bounded ? OJSon::parseStream(stream.get(), 16 << 20, &refusal) : OJSon::parseStream(stream.get());
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  long peak = usage.ru_maxrss - before;
  std::printf("%llu %ld %.1f %s\n", static_cast<unsigned long long>(size), peak * 1024,
              size > 0 ? peak * 1024.0 / static_cast<double>(size) : 0.0,
              document ? "parsed" : refusal ? "refused" : "failed");
  return 0;
}
