// Another process writing one daily log, for the tests of logs shared between processes.
//   tovlogwriter LOGFOLDER UTCSECONDS COUNT TAG
// writes COUNT lines "TAG n" (n from 0) to the log "main" of the day of UTCSECONDS.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corelib/ologger.h"
#include "debuglib/ologfile.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int64_t now = std::strtoll(argv[2], nullptr, 10);
  OLogger::setClock([now] { return now; });
  OLogFiles& files = OLogFiles::instance();
  files.configure(OString(std::string_view(argv[1])), true);
  const OString main("main");
  const int count = std::atoi(argv[3]);
  int failed = 0;
  for (int n = 0; n < count; ++n) {
    OString line(std::string_view(std::string(argv[4]) + " " + std::to_string(n) + "\r\n"));
    if (!files.write(&main, line)) ++failed;
  }
  files.shutdown();
  return failed == 0 ? 0 : 1;
}
