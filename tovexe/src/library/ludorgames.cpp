/*
 * Helpers of the games table: turning a state name into its number, reading one text from a query
 * document, checking ids against the routes' character sets, and building a game's folders under
 * the users folder. The folder builders check the id first, so a game id only ever adds one path
 * component. The document reader puts the cursor back where it found it.
 */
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
    // Index i gives number i + 1. For example, "READY" matches index 7 and gives 8,
    // GAME_STATE_READY.
    if (state->equalsIgnoreCase(GameStateNames[i])) return static_cast<int>(i) + 1;
  }
  return GAME_STATE_NONE;
}

void returnCursorTo(OJSon* document, const OString& path) {
  // The loop also stops when no parent is left, so a path never reached leaves the cursor at the
  // top.
  while (!(document->path() == path) && document->selectParent()) {
  }
}

std::unique_ptr<OString> firstRowText(const DatabaseQueryJson* document, const OString* root, const OString* member) {
  if (document == nullptr) return nullptr;
  // The cast is needed because reading moves the cursor. The saved path is restored whether or not
  // the member was found.
  OJSon* doc = const_cast<DatabaseQueryJson*>(document);
  OString saved(doc->path());
  std::unique_ptr<OString> value;
  if (doc->selectKey(root) && doc->selectIndex(0) && doc->hasKey(member)) value = doc->getString(member);
  returnCursorTo(doc, saved);
  return value;
}

namespace {

bool isIdChar(char16_t u, bool dot) {
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
         u == u'-' || (dot && u == u'.');
}

// The length is checked before the characters. An empty or null text fails at once.
bool isIdOf(const OString* text, bool dot, uint32_t maxChars) {
  if (isMissing(text) || text->length() > maxChars) return false;
  for (uint32_t i = 0; i < text->length(); ++i) {
    if (!isIdChar(text->charAt(i), dot)) return false;
  }
  return true;
}

}  // namespace

// The routes' own sets: an id they could not reach could never be cancelled or uninstalled.
bool isSafeGameId(const OString* game) { return isIdOf(game, false, ID_MAX_CHARS); }

bool isValidChannelCode(const OString* channel) { return isIdOf(channel, true, ID_MAX_CHARS); }

// UINT32_MAX as the limit means no length bound.
bool isGameIdText(const OString* game) { return isIdOf(game, false, UINT32_MAX); }

// For example, "abc" gives <users folder>/abc, while "../x" fails the id check and gives null.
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
