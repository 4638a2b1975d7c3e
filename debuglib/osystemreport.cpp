#include "debuglib/osystemreport.h"

#include <backtrace.h>
#include <ucontext.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "corelib/ologger.h"
#include "debuglib/odemangle.h"
#include "debuglib/ologfile.h"
#include "platformlib/ofaultguard.h"
#include "platformlib/osafeio.h"

namespace {

// ---- state set before any fault; read-only inside handlers ----

char gFolder[4096];
std::atomic<bool> gDaily{false};
backtrace_state* gBacktrace = nullptr;
std::atomic<OSystemReport::SizeSource> gRequestedSize{nullptr};

// How long a report waits for another one to finish before it writes anyway.
constexpr int kReportWaitMs = 30000;
// Set while this thread writes a report: a fault inside it must not wait for itself.
__attribute__((tls_model("initial-exec"))) thread_local int tReporting = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool tHasTurn = false;
// Threads of this process take turns at a report here as well: the file lock
// orders them for the kernel, this turn orders the memory they share (the
// symbol reader's state). Lock-free, so a signal handler may take it.
std::atomic<bool> gReportTurn{false};

void onBacktraceError(void*, const char*, int) {}

// ---- a line built on the stack ----

struct RawLine {
  char buf[2048];
  size_t n = 0;

  RawLine& add(const char* s) {
    while (s != nullptr && *s != 0 && n + 1 < sizeof buf) buf[n++] = *s++;
    return *this;
  }
  RawLine& dec(int64_t v, int width = 0) {
    char tmp[24];
    int len = 0;
    bool neg = v < 0;
    uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    do {
      tmp[len++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) tmp[len++] = '-';
    for (int pad = width - len; pad > 0; --pad) add("0");
    while (len > 0 && n + 1 < sizeof buf) buf[n++] = tmp[--len];
    return *this;
  }
  RawLine& hex(uint64_t v) {
    char tmp[20];
    int len = 0;
    do {
      tmp[len++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    add("0x");
    while (len > 0 && n + 1 < sizeof buf) buf[n++] = tmp[--len];
    return *this;
  }
};

void civil(int64_t days, int64_t& y, int64_t& m, int64_t& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The crash log of today, opened for one report.
int openCrashLog() {
  int64_t now = OSafeIo::utcSeconds();
  int64_t y, m, d;
  civil(now / 86400, y, m, d);
  RawLine path;
  if (gFolder[0] != 0) {
    path.add(gFolder);
  } else {
    // No logs set up yet: the machine root as it is now, not as it was before
    // main (a test sets its own root).
    path.add(std::getenv("TOV_ROOT"));
  }
  if (path.n == 0 || path.buf[path.n - 1] != '/') path.add("/");
  path.add("zx.crash.log");
  if (gDaily.load()) {
    path.add("-[").dec(y, 4).add("-").dec(m, 2).add("-").dec(d, 2).add("]");
  }
  path.add(".log");
  path.buf[path.n] = 0;
  return OSafeIo::openAppend(path.buf);
}

// The crash log, opened for one whole report. Threads (and processes) that
// crash at once take turns through a lock on the file, so their lines never mix.
// The turn, waited for as long as the file lock; false when it was not had in time.
bool takeTurn() {
  for (int waited = 0; waited < kReportWaitMs; ++waited) {
    if (!gReportTurn.exchange(true, std::memory_order_acquire)) return true;
    OSafeIo::pause(1);
  }
  return false;
}

int beginReport() {
  int fd = openCrashLog();
  if (tReporting++ == 0) {
    tHasTurn = takeTurn();
    OSafeIo::lockExclusive(fd, kReportWaitMs);
  }
  return fd;
}

void endReport(int fd) {
  OSafeIo::close(fd);  // also releases the lock
  if (--tReporting == 0 && tHasTurn) {
    tHasTurn = false;
    gReportTurn.store(false, std::memory_order_release);
  }
}

// Writes one "[stamp - 'OSystemReport::log:33] text" line.
void writeLine(int fd, const RawLine& text) {
  int64_t now = OSafeIo::utcSeconds();
  int64_t y, m, d;
  civil(now / 86400, y, m, d);
  int64_t secs = now % 86400;
  RawLine line;
  line.add("[").dec(y).add("-").dec(m, 2).add("-").dec(d).add(" ");
  line.dec(secs / 3600, 2).add(":").dec(secs / 60 % 60, 2).add(":").dec(secs % 60, 2);
  line.add(" - 'OSystemReport::log:33] ");
  size_t room = sizeof line.buf - line.n - 3;
  size_t take = text.n < room ? text.n : room;
  std::memcpy(line.buf + line.n, text.buf, take);
  line.n += take;
  line.add("\r\n");
  OSafeIo::writeAll(fd, line.buf, line.n);
}

void writeText(int fd, const char* text) {
  RawLine l;
  l.add(text);
  writeLine(fd, l);
}

// ---- symbols ----

struct SymbolInfo {
  const char* name = nullptr;
  uintptr_t start = 0;
  const char* file = nullptr;
  int line = 0;
};

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t symval, uintptr_t) {
  auto* info = static_cast<SymbolInfo*>(data);
  info->name = symname;
  info->start = symval;
}

int onLine(void* data, uintptr_t, const char* filename, int lineno, const char*) {
  auto* info = static_cast<SymbolInfo*>(data);
  if (filename != nullptr && info->file == nullptr) {
    info->file = filename;
    info->line = lineno;
  }
  return 1;
}

void describe(RawLine& out, uintptr_t address) {
  out.hex(address);
  if (gBacktrace == nullptr) return;
  SymbolInfo info;
  backtrace_syminfo(gBacktrace, address, onSymbol, onBacktraceError, &info);
  if (info.name != nullptr) {
    char name[512];
    ODemangle::write(info.name, name, sizeof name);
    out.add("\t").add(name);
    if (address > info.start) out.add("+").hex(address - info.start);
  }
  backtrace_pcinfo(gBacktrace, address, onLine, onBacktraceError, &info);
  if (info.file != nullptr) out.add(" at ").add(info.file).add("(").dec(info.line).add(")");
}

// ---- the report body ----

void writeStack(int fd, uintptr_t ip, uintptr_t sp, uintptr_t fp) {
  writeText(fd, "Stack Trace (Frame / Address)");
  // Frame-pointer walk: every frame links to its caller's. Only addresses
  // above the stack pointer and rising are followed, so a broken chain ends
  // the walk instead of faulting.
  uintptr_t frame = fp;
  uintptr_t pc = ip;
  for (int depth = 0; depth < 64 && pc != 0; ++depth) {
    RawLine l;
    l.add("\t").hex(frame).add(" - ");
    describe(l, depth == 0 ? pc : pc - 1);
    writeLine(fd, l);
    if (frame < sp || frame - sp > (64u << 20) || (frame & 7) != 0) break;
    auto* link = reinterpret_cast<const uintptr_t*>(frame);
    uintptr_t next = link[0];
    pc = link[1];
    if (next <= frame) break;
    frame = next;
  }
}

void writeRegisters(int fd, const ucontext_t* uc, uint64_t flags) {
  const greg_t* g = uc != nullptr ? uc->uc_mcontext.gregs : nullptr;
  auto reg = [g](int index) -> uint64_t { return g != nullptr ? static_cast<uint64_t>(g[index]) : 0; };
  const uint8_t* fx = (uc != nullptr && uc->uc_mcontext.fpregs != nullptr)
                          ? reinterpret_cast<const uint8_t*>(uc->uc_mcontext.fpregs)
                          : nullptr;
  writeText(fd, "CPU State:");
  RawLine l;
  l.add(" - Context Flags: ").hex(flags);
  writeLine(fd, l);
  l = RawLine();
  l.add(" - Debug Registers: Dr0:").hex(0).add("  Dr1:").hex(0).add("  Dr2:").hex(0).add("  Dr3:").hex(0);
  l.add("  Dr6:").hex(0).add("  Dr7:").hex(0);
  writeLine(fd, l);
  // x87 registers: 8 of 10 significant bytes each, at 16-byte strides from offset 32.
  for (int row = 0; row < 10; ++row) {
    l = RawLine();
    l.add(" - ");
    for (int col = 0; col < 8; ++col) {
      int index = row * 8 + col;
      uint8_t v = fx != nullptr ? fx[32 + (index / 10) * 16 + index % 10] : 0;
      if (col > 0) l.add("\t");
      l.add("FPR:").dec(index).add("=").hex(v);
    }
    writeLine(fd, l);
  }
  uint64_t csgsfs = reg(REG_CSGSFS);
  l = RawLine();
  l.add(" - Segments: Gs:").hex((csgsfs >> 16) & 0xffff).add("  Fs:").hex((csgsfs >> 32) & 0xffff);
  l.add("  Es:").hex(0).add("  Ds:").hex(0);
  writeLine(fd, l);
  l = RawLine();
  l.add(" - Integers: Edi:").hex(reg(REG_RDI)).add("  Esi:").hex(reg(REG_RSI)).add("  Ebx:").hex(reg(REG_RBX));
  l.add("  Edx:").hex(reg(REG_RDX)).add("  Ecx:").hex(reg(REG_RCX)).add("  Eax:").hex(reg(REG_RAX));
  writeLine(fd, l);
  l = RawLine();
  l.add(" - Control: Ebp:").hex(reg(REG_RBP)).add("  Eip:").hex(reg(REG_RIP)).add("  Esp:").hex(reg(REG_RSP));
  l.add("  SegSs:").hex((csgsfs >> 48) & 0xffff);
  writeLine(fd, l);
  for (int row = 0; row < 64; ++row) {
    l = RawLine();
    l.add(" - ");
    for (int col = 0; col < 8; ++col) {
      int index = row * 8 + col;
      if (col > 0) l.add("\t");
      l.add("Ext:").dec(index).add("=").hex(fx != nullptr ? fx[index] : 0);
    }
    writeLine(fd, l);
  }
}

constexpr uint64_t kContextFull = 0x1003f;     // control, integer, segments, float, debug, extended
constexpr uint64_t kContextControl = 0x10001;  // what a captured state holds

void writeBody(int fd, const ucontext_t* uc, bool captured, uint32_t code, const siginfo_t* info) {
  char exe[512];
  if (OSafeIo::executablePath(exe, sizeof exe)) {
    RawLine l;
    l.add("Process Name: ").add(exe);
    writeLine(fd, l);
  }
  const greg_t* g = uc != nullptr ? uc->uc_mcontext.gregs : nullptr;
  uintptr_t ip = g != nullptr ? static_cast<uintptr_t>(g[REG_RIP]) : 0;
  uintptr_t sp = g != nullptr ? static_cast<uintptr_t>(g[REG_RSP]) : 0;
  uintptr_t fp = g != nullptr ? static_cast<uintptr_t>(g[REG_RBP]) : 0;
  writeStack(fd, ip, sp, fp);
  writeRegisters(fd, uc, captured ? kContextControl : kContextFull);
  RawLine l;
  l.add("Exception Code:").hex(captured ? 0 : code).add(" address:").hex(ip).add(" flags:").hex(0);
  writeLine(fd, l);
  // An access violation carries read/write and the address, as the system reports it.
  bool access = !captured && code == OFaultGuard::ACCESS_VIOLATION && info != nullptr;
  l = RawLine();
  l.add(" - Parameters: ").dec(access ? 2 : 0);
  writeLine(fd, l);
  if (access) {
    uint64_t write = g != nullptr ? ((static_cast<uint64_t>(g[REG_ERR]) >> 1) & 1) : 0;
    l = RawLine();
    l.add(" - PInfo: ").dec(0).add("=").hex(write);
    writeLine(fd, l);
    l = RawLine();
    l.add(" - PInfo: ").dec(1).add("=").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    writeLine(fd, l);
  }
}

const char* signalLine(int sig) {
  switch (sig) {
    case SIGFPE: return "<--- Floating Point Error Signal Recieved --->";
    case SIGILL: return "<--- Illegal Instruction Signal Recieved --->";
    case SIGTERM: return "<--- Terminate Signal Recieved --->";
    case SIGINT: return "<--- CTRL-C Signal Recieved --->";
    default: return "<--- Illegal Storage Access Signal Recieved --->";
  }
}

// A report of the caller's own state, for events that are not faults.
void reportCaptured(const char* firstLine, const char* secondLine = nullptr) {
  ucontext_t uc;
  getcontext(&uc);
  int fd = beginReport();
  writeText(fd, firstLine);
  if (secondLine != nullptr) writeText(fd, secondLine);
  writeBody(fd, &uc, true, 0, nullptr);
  endReport(fd);
}

void faultReporter(const char* threadName, uint32_t code, const siginfo_t* info, const void* ucontext) {
  OSystemReport::reportThreadException(threadName, code, info, ucontext);
}

void onTerminate() {
  reportCaptured("<--- CRT Terminate Called --->");
  std::abort();
}

void onNewFailure() {
  OSystemReport::SizeSource source = gRequestedSize.load();
  RawLine first;
  first.add("<--- Failed to allocate enough memory required:").dec(static_cast<int64_t>(source ? source() : 0));
  first.buf[first.n] = 0;
  reportCaptured(first.buf);
  OSafeIo::exitNow(255);
}

void onAbort(int) { reportCaptured("<--- Unexpected Exception Thrown --->"); }

void onStopSignal(int sig) {
  reportCaptured(signalLine(sig));
  OSafeIo::exitNow(0);
}

}  // namespace

// A pure virtual call is reported before the runtime aborts.
extern "C" void __cxa_pure_virtual() {
  reportCaptured("<--- Called a pure virtual method --->");
  std::abort();
}

void OSystemReport::prepare() {
  if (gBacktrace == nullptr) gBacktrace = backtrace_create_state(nullptr, 1, onBacktraceError, nullptr);
  OFaultGuard::setReporter(faultReporter);
}

void OSystemReport::setCrashLogFolder(const OString& folder, bool daily) {
  std::string path = folder.narrow();  // empty: the machine root at the time of a report
  std::memset(gFolder, 0, sizeof gFolder);
  std::strncpy(gFolder, path.c_str(), sizeof gFolder - 1);
  gDaily.store(daily);
}

void OSystemReport::setRequestedSizeSource(SizeSource source) { gRequestedSize.store(source); }

void OSystemReport::installHandlers() {
  OFaultGuard::installProcessHandlers();
  std::set_terminate(onTerminate);
  std::set_new_handler(onNewFailure);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  sa.sa_handler = onAbort;
  sigaction(SIGABRT, &sa, nullptr);
  sa.sa_handler = onStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed peer must fail the send, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

void OSystemReport::log(const OString* text) {
  if (text == nullptr) return;
  OLogger::write(&LOG_CRASH, "OSystemReport::log", 33, text);
}

int OSystemReport::reportThreadException(const char* threadName, uint32_t exceptionCode, const siginfo_t* info,
                                         const void* ucontext) {
  int fd = beginReport();
  RawLine first;
  if (threadName != nullptr) {
    first.add("<--- SEH REPORT FOLLOWS (Code ").hex(exceptionCode).add(") for Thread(").add(threadName).add(") --->");
  } else {
    first.add(signalLine(info != nullptr ? info->si_signo : SIGSEGV));
  }
  writeLine(fd, first);
  writeBody(fd, static_cast<const ucontext_t*>(ucontext), false, exceptionCode, info);
  endReport(fd);
  return 1;
}

void OSystemReport::logException(const char* firstLine) { reportCaptured(firstLine); }

std::unique_ptr<OString> OSystemReport::describeAddress(uintptr_t address) {
  RawLine l;
  describe(l, address);
  return std::make_unique<OString>(std::string_view(l.buf, l.n));
}
