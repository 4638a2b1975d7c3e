// OUserFile: writes a file into a user's own folder in that user's name. A
// child process takes on the user's identity and creates the file, so the
// service never follows a link the user planted or writes where the user
// could not; the service's own credentials never change.
#ifndef TOV_PLATFORMLIB_OUSERFILE_H
#define TOV_PLATFORMLIB_OUSERFILE_H

#include <string>
#include <string_view>

class OUserAccount;

class OUserFile {
 public:
  // Replaces path with bytes as the user (the caller's identity when user is
  // null or the caller already is that user). The last component is never
  // followed when it is a link. True when every byte was written.
  static bool write(const OUserAccount* user, const std::string& path, std::string_view bytes);
};

#endif  // TOV_PLATFORMLIB_OUSERFILE_H
