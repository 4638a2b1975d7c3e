// A service program on ServiceBase for its tests.
//   tovtestservicebase NAME REPORT [FLAGS...]
// Each operation appends "<operation> state=<s> checkpoint=<c>" to REPORT,
// with the status the service manager shows while it runs. Flags:
//   start-code-N   OnStart throws the error code N
//   start-other    OnStart throws something else
//   stop-other     OnStop throws something else, the first time only
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platformlib/oservicemanager.h"
#include "platformlib/servicebase.h"

namespace {

std::string gReport;
uint32_t gStartCode = 0;
bool gStartOther = false;
bool gStopOther = false;

void note(const OString& name, const std::string& operation) {
  OServiceStatus status;
  OServiceManager::query(&name, &status);
  std::string text = operation + " state=" + std::to_string(status.currentState) +
                     " checkpoint=" + std::to_string(status.checkPoint) + "\n";
  int fd = open(gReport.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

class TestService : public ServiceBase {
 public:
  explicit TestService(const OString& name) : ServiceBase(name), name_(name) {}

 protected:
  void OnStart(uint32_t, const OString* const*) override {
    note(name_, "OnStart");
    if (gStartCode != 0) throw ServiceErrorCode{gStartCode};
    if (gStartOther) throw std::runtime_error("start");
  }
  void OnStop() override {
    note(name_, "OnStop");
    if (gStopOther) {
      gStopOther = false;
      throw std::runtime_error("stop");
    }
  }
  void OnShutdown() override { note(name_, "OnShutdown"); }

 private:
  OString name_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gReport = argv[2];
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], "start-code-", 11) == 0) gStartCode = static_cast<uint32_t>(std::stoul(argv[i] + 11));
    gStartOther |= std::strcmp(argv[i], "start-other") == 0;
    gStopOther |= std::strcmp(argv[i], "stop-other") == 0;
  }
  OString name(argv[1]);
  TestService service(name);
  uint32_t code = service.run();
  note(name, "dispatcher " + std::to_string(code));
  return code == 0 ? 0 : 3;
}
