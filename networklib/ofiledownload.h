// OFileDownload: downloads one URL into one file on its own controller
// thread: a HEAD request for the size, the file created at full size, then
// one worker per byte range writing at its own offset. A caller that kept the
// ranges' progress resumes by presetting the total size and the ranges.
#ifndef TOV_NETWORKLIB_OFILEDOWNLOAD_H
#define TOV_NETWORKLIB_OFILEDOWNLOAD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/othread.h"

class OCurlHub;
class ODownload;
class OFileOutputStream;

// Why a download failed when the disk could not take its file.
inline constexpr OString FILE_DOWNLOAD_STORAGE_MESSAGE{
    u"Failed to write to filesystem, please check there is enough storage space"};

enum OFileDownloadState : int32_t {
  FILE_DOWNLOAD_NEW = 0,
  FILE_DOWNLOAD_HEAD_REQUEST = 1,
  FILE_DOWNLOAD_PREALLOCATING = 2,
  FILE_DOWNLOAD_DOWNLOADING = 3,
  FILE_DOWNLOAD_PAUSED = 4,
  FILE_DOWNLOAD_COMPLETE = 5,
  FILE_DOWNLOAD_FAILED = 6,
};

class OFileDownload : public OThread {
 public:
  class gdStream;

  // Null without a URL or a destination; starts the thread when start is 1.
  static std::unique_ptr<OFileDownload> create(const OString* url, const OString* destination, void* statistics,
                                               uint32_t streamCount, int start);
  OFileDownload(const OString* url, const OString* destination, void* statistics, uint32_t streamCount);
  ~OFileDownload() override;

  // Before the start: every request of the download asks it before following a redirect.
  void setRedirectCheck(std::function<bool(const std::string& url)> check);
  // Before the start, for a resume.
  void setTotalSize(uint64_t total);
  // Before the start: the file's size is known (a manifest gives it), so a
  // missing destination is made at that size by whichever thread runs the
  // download, without asking the server first. The download never takes
  // another length: a server that later gives one fails it.
  void setKnownSize(uint64_t total);
  // Before the start, for a resume: the validator (ETag, else Last-Modified) of
  // the file the kept bytes came from. Ranged requests send it as If-Range, so a
  // file replaced since is fetched again from its first byte, never spliced.
  void setValidator(const std::string& validator);
  // The validator of the file being written (empty when the server gives none).
  std::string getValidator() const;
  // True when the download failed because its file could not be created at its size.
  bool allocationFailed() const { return allocationFailed_.load(); }
  // Before the start: a file said to be larger fails at once, before anything
  // is allocated, with the code ERROR_FILE_TOO_LARGE and a message naming the size (0: no limit).
  void setMaxSize(uint64_t bytes) { maxSize_ = bytes; }
  // Before the start: no log lines when all goes well (one of a game's many
  // files; a failure is still logged).
  void setQuiet(bool quiet);
  // Ignored for an index at or past the stream count, or a length of 0.
  void setStreamRange(uint32_t index, uint64_t start, uint64_t current, uint64_t length);
  // Divides the total size evenly over the ranges.
  void splitStreams();

  virtual OFileDownloadState getState() const { return state_.load(); }
  // Ends the current pass and waits (bounded) for the controller; the state
  // stays as it was (3 when it was downloading).
  virtual void stop();
  virtual uint64_t getDownloadedBytes() const;
  virtual uint64_t getTotalSize() const;
  virtual const OString* getSourceAddress() const { return &sourceAddress_; }
  virtual const OString* getDestinationAddress() const { return &destinationAddress_; }

  // The ranges' progress text; null while any range is unset.
  std::unique_ptr<OString> getStreamsJson() const;
  int64_t getErrorCode() const;
  std::unique_ptr<OString> getErrorMessage() const;
  uint32_t getStreamCount() const;
  // The CRC-32 of the whole file, computed while one range wrote it from its
  // first byte to its last; false when it came otherwise (several ranges, a
  // resume), and the caller then reads the file.
  bool getWrittenCrc(uint32_t* crc) const;
  const OString& getUrl() const { return url_; }
  const OString& getDestination() const { return destination_; }
  void* getStatistics() const { return statistics_; }

  // Instead of start(): the whole download on the calling thread, its ranges
  // one after the other, its requests through the hub's connections (a hub for
  // one thread: driven by this thread, its bytes written here).
  // Returns when it has ended or was stopped; stop() from another thread ends it.
  void runHere(std::shared_ptr<OCurlHub> hub);
  // After a crash of the thread that ran runHere(): the download ends failed.
  void markCrashed() { internallyHandleCrash(); }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;
  void setState(OFileDownloadState state) { state_.store(state); }
  void setError(int64_t code, std::unique_ptr<OString> message);
  void setErrorMessage(std::unique_ptr<OString> message);
  // State 6 with a reason: message, unless one is recorded already (null: a general one).
  void fail(std::unique_ptr<OString> message);

 private:
  friend class gdStream;
  struct Range {
    bool set = false;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t current = 0;
    int32_t result = 0;  // 0 running or not started, 1 done, -1 failed
  };
  // What the download shares with its range workers. Each worker holds it, so
  // a worker that ran on past a stop never reads a download already freed.
  struct Job;

  // One pass; true when another pass must follow (the single-range restart).
  bool runPass();
  bool doHeadRequest();
  OStatus doPreCache();
  // call, again and again while the process has no file descriptor left, until
  // it gets one or the download stops; its last answer.
  OStatus whenDescriptorsFree(const std::function<OStatus()>& call);
  void startDownload(bool resume);
  void waitForWorkers();
  void releaseStreams();
  void allocateStreams(uint32_t count);
  bool hasAnyRange() const;
  bool coversFile() const;
  bool anyRangeFailed() const;
  bool allRangesEnded() const;
  // A stop asked of this download, by stop() or (before the start) requestStop().
  bool stopping() const;
  void setResult(uint32_t index, int32_t result);

  OString destination_;
  OString url_;
  uint32_t requestedCount_;
  void* statistics_;
  OString sourceAddress_;
  OString destinationAddress_;
  bool fellBackToSingle_ = false;
  uint64_t knownSize_ = 0;  // the caller's size; 0 when the server tells it
  std::atomic<bool> allocationFailed_{false};
  uint64_t maxSize_ = 0;
  std::atomic<OFileDownloadState> state_{FILE_DOWNLOAD_NEW};
  std::shared_ptr<Job> job_;

  // The controller's own: the workers of the current pass.
  std::vector<std::unique_ptr<gdStream>> workers_;
};

class OFileDownload::gdStream : public OThread {
 public:
  gdStream(std::shared_ptr<Job> owner, uint32_t index);
  ~gdStream() override;
  // Opens the output and the request; false when either cannot be opened.
  bool createStream();
  // Why the output could not be opened; success when it was (or when only the request failed).
  const OStatus& fileStatus() const { return fileStatus_; }
  int32_t result() const;
  // Instead of start(): the range on the calling thread.
  void runHere();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;

 private:
  bool createRequest();
  // Opens the destination at the range's current offset.
  OStatus openOutput();
  // Completes the request (its answer's head in, or its failure), made again while its socket finds no
  // free descriptor; request_ is null when it could not be made again.
  void send();
  // Waits up to ms; false once this worker or its download stops.
  bool pause(int64_t ms);
  // Why an answer that carries this range contradicts the download; null when it does not.
  std::unique_ptr<OString> refusal(int32_t status) const;
  // True when the answer comes from another file than the bytes kept so far (a 200 to If-Range, another
  // validator): the kept bytes are worthless.
  bool replaced(int32_t status) const;
  // For a 206, or a 200 with the whole file: copyData()'s result, or -1 when refused; else kNotTaken.
  static constexpr int32_t kNotTaken = 2;
  // A 206 that ended where its Content-Range said, before the range's end: the rest is asked for next.
  static constexpr int32_t kGoOn = 3;
  int32_t takeAnswer(int32_t status);
  // One request of the range, from sending it to the end of its answer: a result, or kGoOn.
  int32_t answer();
  // 1 when the range is complete, -1 when it failed, 0 when stopped, kGoOn after a short 206.
  int32_t copyData(int32_t status);
  int32_t retryUntilPartial();
  void finish(int32_t result);
  // A stop asked of this worker or of its download.
  bool stopping() const;

  std::unique_ptr<ODownload> request_;
  std::string ifRange_;  // the validator the request was sent with
  std::unique_ptr<OFileOutputStream> output_;
  OStatus fileStatus_;
  std::shared_ptr<Job> owner_;
  uint32_t index_;
  uint32_t retryCount_ = 0;
  uint32_t maxRetries_ = 3;
  uint64_t start_ = 0;
  uint64_t length_ = 0;
  uint64_t current_ = 0;
  // The file offset where the body of the answer being copied ends, as its head says.
  uint64_t answerEnd_ = 0;
  // The CRC of the bytes from the file's start to crcCovered_, while they came in order.
  uint32_t crc_ = 0;
  uint64_t crcCovered_ = 0;
};

#endif  // TOV_NETWORKLIB_OFILEDOWNLOAD_H
