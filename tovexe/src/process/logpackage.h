// LogPackage: the config and logs folders in one zip archive, handed to the
// interactive user (their desktop), for support.
#ifndef TOV_TOVEXE_LOGPACKAGE_H
#define TOV_TOVEXE_LOGPACKAGE_H

namespace LogPackage {

// Builds the archive in the service's own folder, then writes it to the
// interactive user's desktop as quarn.zip in that user's name. False when
// any step failed; no broken archive is ever handed over.
bool writeToDesktop();

}  // namespace LogPackage

#endif  // TOV_TOVEXE_LOGPACKAGE_H
