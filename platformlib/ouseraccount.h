// OUserAccount: a local account, the stand-in for a Windows user token: what
// is needed to find the user's folders and to start a process as the user.
#ifndef TOV_PLATFORMLIB_OUSERACCOUNT_H
#define TOV_PLATFORMLIB_OUSERACCOUNT_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

class OUserAccount {
 public:
  // Null when there is no such account or the look-up failed; failure (may
  // be null) then gets why the look-up failed (no descriptor, no memory...),
  // and stays as it was for an account that does not exist.
  static std::unique_ptr<OUserAccount> fromUid(uid_t uid, OStatus* failure = nullptr);
  static std::unique_ptr<OUserAccount> fromName(const std::string& name, OStatus* failure = nullptr);
  // The account this process runs as (effective uid).
  static std::unique_ptr<OUserAccount> current();

  // "S-1-5-18" for root, "S-1-22-1-<uid>" for anyone else.
  static std::unique_ptr<OString> userIdFor(uid_t uid);
  // True when text is a user id of that form; its uid goes to *uid.
  static bool parseUserId(const OString* text, uid_t* uid);

  // The supplementary groups of the account, its own group included.
  std::vector<gid_t> groups() const;
  // An XDG user directory ("DESKTOP", "DOCUMENTS", ...) from the account's
  // ~/.config/user-dirs.dirs, else home + "/" + fallback. Read without
  // following links: the file belongs to the user.
  std::string userDirectory(const char* kind, const char* fallback) const;

  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  // The X display of the user's session, when it is known.
  std::string display;
};

#endif  // TOV_PLATFORMLIB_OUSERACCOUNT_H
