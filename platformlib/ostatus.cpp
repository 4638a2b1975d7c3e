/*
 * Builds OStatus failures from an errno or a bare code, and turns any status into one line that
 * joins the context, the errno text and the code.
 */
#include "platformlib/ostatus.h"

#include <cerrno>
#include <cstring>

#include "platformlib/oerrorcodes.h"

OStatus OStatus::fromErrno(int err, std::string context) {
  // A zero errno still makes a failure, reported as EIO.
  if (err == 0) err = EIO;
  return OStatus{OErrorCodes::fromErrno(err), err, std::move(context)};
}

OStatus OStatus::fromCode(uint32_t code, std::string context) {
  // 31 (a device error) stands in for a failure that came without a code.
  return OStatus{code != 0 ? code : 31, 0, std::move(context)};
}

std::string OStatus::message() const {
  if (ok()) return "success";
  std::string text = context;
  if (!text.empty()) text += ": ";
  if (err != 0) {
    char buffer[256];
    text += strerror_r(err, buffer, sizeof buffer);
    text += " ";
  }
  text += "(error " + std::to_string(code) + ")";
  return text;
}
