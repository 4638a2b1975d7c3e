// OSignedFile: code signatures. A signed file carries, appended to its bytes,
// a detached CMS signature over everything before it and a 16-byte trailer:
// the signature's length (64-bit little endian) and the magic "TOVSIGN1".
// A file is verified through one open descriptor, and that descriptor is
// what gets executed, so the bytes checked are the bytes that run.
#ifndef TOV_PLATFORMLIB_OSIGNEDFILE_H
#define TOV_PLATFORMLIB_OSIGNEDFILE_H

#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"

class OSignedFile {
 public:
  // Opens and verifies the file: the signature is valid, its signer's chain
  // reaches one of the trust anchors (PEM files; empty: the configured ones),
  // and the signer's certificate allows code signing. Null, with the reason
  // in *error when given, otherwise.
  static std::unique_ptr<OSignedFile> open(const std::string& path, const std::vector<std::string>& anchors,
                                           std::string* error);
  static std::unique_ptr<OSignedFile> open(const std::string& path, std::string* error);

  // Appends a signature made with the key and certificate (PEM files; the
  // chain file, may be empty, adds intermediate certificates). A file that is
  // already signed is refused.
  static bool sign(const std::string& keyFile, const std::string& certFile, const std::string& chainFile,
                   const std::string& path, std::string* error);

  ~OSignedFile();
  OSignedFile(const OSignedFile&) = delete;
  OSignedFile& operator=(const OSignedFile&) = delete;

  // The common name of the verified signer's certificate.
  const std::string& signerName() const { return signerName_; }
  const std::string& path() const { return path_; }
  // Open, close-on-exec, positioned anywhere: use it to execute the file.
  int descriptor() const { return fd_; }

 private:
  OSignedFile(int fd, std::string path, std::string signer)
      : fd_(fd), path_(std::move(path)), signerName_(std::move(signer)) {}
  int fd_;
  std::string path_;
  std::string signerName_;
};

#endif  // TOV_PLATFORMLIB_OSIGNEDFILE_H
