#include "manifestdownloaderlib/manifestrecords.h"

namespace ManifestDownloaderLib {

OString ManifestFileEntry::destination() const { return destinationIn(folder != nullptr ? *folder : OString()); }

OString ManifestFileEntry::destinationIn(const OString& downloadFolder) const {
  OString path = downloadFolder;
  OString tail{std::string_view(relativePath())};
  path.append(&tail);
  return path;
}

OStringArray ManifestFileEntry::actionList() const {
  OStringArray list;
  size_t at = 0;
  while (at < actions.size()) {
    size_t end = actions.find('\0', at);
    if (end == std::string::npos) end = actions.size();
    list.push_back(std::make_unique<OString>(std::string_view(actions).substr(at, end - at)));
    at = end + 1;
  }
  return list;
}

void ManifestFileEntry::setActions(const OStringArray& list) {
  actions.clear();
  for (const auto& action : list) {
    actions += action->narrow();
    actions.push_back('\0');
  }
}

}  // namespace ManifestDownloaderLib
