// OServiceFolder: one installed service on disk, under
// $TOV_ROOT/var/lib/tov-platform/services/<key>/: its configuration, the
// status its process rewrites whole, the record of the latest start, the
// liveness lock its process holds for its whole life, the starters' lock,
// the control socket and, when it was deleted while running, the mark.
// The service manager and the dispatcher both stand on it.
#ifndef TOV_PLATFORMLIB_OSERVICEFOLDER_H
#define TOV_PLATFORMLIB_OSERVICEFOLDER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/oservicestatus.h"

class OServiceFolder {
 public:
  // How long a started process may take to reach the dispatcher, and a
  // control to be answered.
  static constexpr int64_t kConnectTimeoutMs = 30000;

  // The latest start: what the dispatcher of that process must find.
  struct StartRecord {
    std::string token;
    std::vector<std::string> arguments;
    pid_t pid = 0;
    uint64_t processStart = 0;  // the process's start time, so a reused pid is not taken for it
    int64_t startedMs = 0;      // boot-time clock
  };

  // Null when the text cannot be a service name (empty, longer than 256
  // units, a separator or a control character). Names compare ignoring case.
  static std::unique_ptr<OServiceFolder> forName(const OString* name);
  static std::string servicesRoot();

  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

  bool hasConfig() const;
  bool readConfig(OServiceConfig* config) const;
  // Creates the folder and config.json; 0, EEXIST when the service has one, or the errno.
  int createConfig(const OServiceConfig& config) const;
  bool rewriteConfig(const OServiceConfig& config) const;

  bool readStatus(OServiceStatus* status) const;
  bool writeStatus(const OServiceStatus& status) const;
  bool readStart(StartRecord* record) const;
  bool writeStart(const StartRecord& record) const;

  // True while a process holds the liveness lock.
  bool isServiceProcessAlive() const;
  // Takes the liveness lock for the rest of this process's life: the
  // descriptor, or -1 when another process holds it.
  int takeLivenessLock() const;
  // Serialises starters and deletion: the descriptor (close to release), or -1.
  int lockForStart() const;

  // The status as any process sees it: the service's own report while its
  // process lives; start pending while a started process has not reached
  // the dispatcher yet; otherwise stopped, with 1067 as the exit code when
  // the process ended without reporting that it stopped.
  OServiceStatus currentStatus() const;

  bool isMarkedForDelete() const;
  bool markForDelete() const;
  // Removes the folder; false when anything is left.
  bool remove() const;
  // Finishes a deletion that had to wait for the service's process to end.
  void completePendingDelete() const;

  // Whether the caller may change and control the service (write access to its folder).
  bool mayControl() const;

  // The control socket: a listening descriptor (the dispatcher) or a
  // connected one (a controller); -1 with errno set on failure.
  int listenForControls() const;
  int connectForControl() const;

  // One control travels as "<code>\n"; the answer as "<error> <status fields>\n".
  static std::string formatAnswer(uint32_t error, const OServiceStatus& status);
  static bool parseAnswer(const std::string& line, uint32_t* error, OServiceStatus* status);
  // Reads up to a line end within timeoutMs; false on time-out, end or error.
  static bool readLine(int fd, int64_t timeoutMs, std::string* line);

  // Liveness of a process known by pid and start time (0: any start time).
  static bool isProcessAlive(pid_t pid, uint64_t processStart);
  static uint64_t processStartTime(pid_t pid);
  static int64_t nowMs();

 private:
  explicit OServiceFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

#endif  // TOV_PLATFORMLIB_OSERVICEFOLDER_H
