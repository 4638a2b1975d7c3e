/*
 * Derives an entry's texts from its one packed string: a destination joins a folder and the
 * relative path, actions are split at and joined with 0 bytes, and setText swaps one of the four
 * texts, shifting the starts of those after it.
 */
#include "manifestdownloaderlib/manifestrecords.h"

#include <limits>
#include <stdexcept>

namespace ManifestDownloaderLib {

OString ManifestFileEntry::destination() const { return destinationIn(folder != nullptr ? *folder : OString()); }

OString ManifestFileEntry::destinationIn(const OString& downloadFolder) const {
  OString path = downloadFolder;
  OString tail{relativePath()};
  path.append(&tail);
  return path;
}

OStringArray ManifestFileEntry::actionList() const {
  OStringArray list;
  std::string_view actions = this->actions();
  size_t at = 0;
  while (at < actions.size()) {
    // A last action without its 0 byte is still taken: "unzip\0copy\0" gives two actions, an empty
    // text none.
    size_t end = actions.find('\0', at);
    if (end == std::string_view::npos) end = actions.size();
    list.push_back(std::make_unique<OString>(actions.substr(at, end - at)));
    at = end + 1;
  }
  return list;
}

void ManifestFileEntry::setActions(const OStringArray& list) {
  std::string actions;
  for (const auto& action : list) {
    actions += action->narrow();
    actions.push_back('\0');
  }
  setActionsText(actions);
}

void ManifestFileEntry::setText(int which, std::string_view value) {
  uint32_t* starts[] = {nullptr, &relativeAt_, &actionsAt_, &crcAt_};
  // Text 0 starts at 0 and text 3 ends at the string's end. For example, with "acopy\0" and starts
  // 1,1,6, setText(1, "b/a") fills the empty span 1..1 and moves the later starts to 4 and 9.
  size_t from = which == 0 ? 0 : *starts[which];
  size_t to = which == 3 ? texts_.size() : *starts[which + 1];
  // The check comes before the replace, so a text that is too long throws and leaves the entry
  // unchanged.
  if (texts_.size() - (to - from) + value.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("file entry texts over 4 GiB");
  }
  texts_.replace(from, to - from, value);
  // The texts after this one move by the difference.
  for (int later = which + 1; later <= 3; ++later) {
    *starts[later] = static_cast<uint32_t>(*starts[later] - (to - from) + value.size());
  }
}

}  // namespace ManifestDownloaderLib
