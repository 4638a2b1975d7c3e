#include "tovexe/src/library/ludorgames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "tovexe/src/process/tovfolders.h"

namespace Ludor {

namespace {

constexpr OString kUsersSeparator{u"/"};
constexpr OString kDownloadFolder{u"/temp"};

}  // namespace

int getGameStateNumber(const OString* state) {
  if (isMissing(state)) return GAME_STATE_NONE;
  for (size_t i = 0; i < std::size(GameStateNames); ++i) {
    if (state->equalsIgnoreCase(GameStateNames[i])) return static_cast<int>(i) + 1;
  }
  return GAME_STATE_NONE;
}

void returnCursorTo(OJSon* document, const OString& path) {
  while (!(document->path() == path) && document->selectParent()) {
  }
}

std::unique_ptr<OString> firstRowText(const DatabaseQueryJson* document, const OString* root, const OString* member) {
  if (document == nullptr) return nullptr;
  OJSon* doc = const_cast<DatabaseQueryJson*>(document);
  OString saved(doc->path());
  std::unique_ptr<OString> value;
  if (doc->selectKey(root) && doc->selectIndex(0) && doc->hasKey(member)) value = doc->getString(member);
  returnCursorTo(doc, saved);
  return value;
}

bool isSafeGameId(const OString* game) {
  if (isMissing(game)) return false;
  // The routes' own set: an id they could not reach could never be cancelled or uninstalled.
  for (uint32_t i = 0; i < game->length(); ++i) {
    char16_t u = game->charAt(i);
    bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
              u == u'-';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<OString> getGameFolder(const OString* game) {
  if (!isSafeGameId(game)) return nullptr;
  auto folder = getFolderPath(FOLDER_USERS);
  if (!folder) return nullptr;
  folder->append(&kUsersSeparator);
  folder->append(game);
  return folder;
}

std::unique_ptr<OString> getDownloadFolder(const OString* game) {
  auto folder = getGameFolder(game);
  if (folder) folder->append(&kDownloadFolder);
  return folder;
}

}  // namespace Ludor
