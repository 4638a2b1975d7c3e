#include "formatlib/ozip.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <vector>

#include "platformlib/ofileinfo.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"

namespace {

constexpr int kBlock = 0x4000;

}  // namespace

std::unique_ptr<OZip> OZip::create(const OString* path) {
  if (path == nullptr) return nullptr;
  if (OFileManager::doesFileExist(path)) OFileManager::deleteFile(path);
  zipFile zip = zipOpen64(path->narrow().c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return nullptr;
  return std::unique_ptr<OZip>(new OZip(zip));
}

OZip::~OZip() { close(); }

bool OZip::close() {
  if (handle_ == nullptr) return false;
  // minizip reports a failed write or flush of the directory, and of the file's close, here.
  bool closed = zipClose(handle_, nullptr) == ZIP_OK;
  handle_ = nullptr;
  return closed && !writeFailed_;
}

bool OZip::addFile(const OString* filePath) {
  if (handle_ == nullptr || filePath == nullptr || !OFileManager::doesFileExist(filePath)) return false;
  auto bareName = OFileManager::getFileName(filePath);
  if (!bareName || bareName->isEmpty()) return false;
  std::string name = bareName->narrow();

  zip_fileinfo info{};
  OLocalTime modified;
  if (OFileInfo::getLastWriteTime(filePath, &modified)) {
    info.tmz_date.tm_sec = static_cast<uInt>(modified.second);
    info.tmz_date.tm_min = static_cast<uInt>(modified.minute);
    info.tmz_date.tm_hour = static_cast<uInt>(modified.hour);
    info.tmz_date.tm_mday = static_cast<uInt>(modified.day);
    info.tmz_date.tm_mon = static_cast<uInt>(modified.month - 1);
    info.tmz_date.tm_year = static_cast<uInt>(modified.year);
  }

  // Opened before the entry, so a file that cannot be read leaves no empty entry behind.
  auto input = OFileInputStream::open(filePath);
  if (!input) return false;
  // zip64 records only where the sizes need them, so that every reader takes the small archives.
  int zip64 = input->size() >= 0xFFFFFFFFu ? 1 : 0;
  if (zipOpenNewFileInZip64(handle_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
    writeFailed_ = true;
    return false;
  }
  std::vector<uint8_t> block(kBlock);
  bool written = true;
  for (;;) {
    int n = input->read(block.data(), kBlock);
    if (n <= 0) break;
    if (zipWriteInFileInZip(handle_, block.data(), static_cast<unsigned>(n)) != ZIP_OK) {
      written = false;
      break;
    }
  }
  bool closed = zipCloseFileInZip(handle_) == ZIP_OK;
  if (!written || !closed) writeFailed_ = true;
  return written && closed;
}
