// OVersionBlock: the version block the build embeds in every program: the
// read-only ELF section ".tov_version" holding "TOVVERSION1" and then
// "Name=Value" entries, each ended by a NUL (see tov_version_block in cmake/tov.cmake).
#ifndef TOV_PLATFORMLIB_OVERSIONBLOCK_H
#define TOV_PLATFORMLIB_OVERSIONBLOCK_H

#include <map>
#include <memory>
#include <string>

class OVersionBlock {
 public:
  static constexpr const char* SECTION = ".tov_version";
  static constexpr const char* MAGIC = "TOVVERSION1";

  // Null when the file is not a 64-bit ELF file with a well-formed block.
  static std::unique_ptr<OVersionBlock> read(const std::string& path);
  // The value, trimmed of tab, line feed, carriage return and space; empty when missing.
  std::string value(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

#endif  // TOV_PLATFORMLIB_OVERSIONBLOCK_H
