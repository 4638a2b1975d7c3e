/*
 * Finds a named section in a 64-bit ELF file and parses it as the magic string with its NUL,
 * followed by NUL-ended Name=Value entries that go into a map; value() then answers look-ups with
 * the text trimmed. read() returns null on unreadable, malformed or oversized input rather than a
 * partial block.
 */
#include "platformlib/oversionblock.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platformlib/ofileread.h"

namespace {

constexpr uint64_t kMaxBlock = 64 * 1024;

// The bytes of the named section, or false.
bool readSection(int fd, const char* wanted, std::string* out) {
  Elf64_Ehdr header;
  if (!OFileRead::readFully(fd, &header, sizeof header, 0)) return false;
  // The header's counts are checked before they are used: section headers must have the 64-bit
  // size, the name-table index must lie inside the table, and at most 4096 headers are read.
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum || header.e_shnum > 4096) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!OFileRead::readFully(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size > 1 << 20) return false;
  std::string nameTable(names.sh_size, '\0');
  if (!OFileRead::readFully(fd, nameTable.data(), nameTable.size(), names.sh_offset)) return false;
  for (const Elf64_Shdr& section : sections) {
    // An offset past the name table is skipped, so strcmp stays inside nameTable, whose
    // std::string storage ends with a NUL.
    if (section.sh_name >= nameTable.size() || strcmp(nameTable.c_str() + section.sh_name, wanted) != 0) continue;
    // The first section with the wanted name decides: a wrong type or a size over 64 KiB fails
    // instead of searching on.
    if (section.sh_type != SHT_PROGBITS || section.sh_size > kMaxBlock) return false;
    out->assign(section.sh_size, '\0');
    return OFileRead::readFully(fd, out->data(), out->size(), section.sh_offset);
  }
  return false;
}

std::string trim(const std::string& s) {
  const char* blanks = "\t\n\r ";
  size_t start = s.find_first_not_of(blanks);
  if (start == std::string::npos) return {};
  return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

}  // namespace

std::unique_ptr<OVersionBlock> OVersionBlock::read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string data;
  bool found = readSection(fd, SECTION, &data);
  ::close(fd);
  std::string magic(MAGIC);
  if (!found || data.size() <= magic.size() ||
      data.compare(0, magic.size() + 1, magic.c_str(), magic.size() + 1) != 0) {
    return nullptr;
  }
  auto block = std::make_unique<OVersionBlock>();
  size_t pos = magic.size() + 1;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    std::string entry = data.substr(pos, end - pos);
    pos = end + 1;
    size_t equals = entry.find('=');
    // An entry without '=' is dropped, and a repeated name keeps its last value.
    if (equals != std::string::npos) block->values_[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return block;
}

std::string OVersionBlock::value(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : trim(it->second);
}
