// The fixed words of game manifests, download records and the installer
// cache index.
#ifndef TOV_MANIFESTDOWNLOADERLIB_MANIFESTNAMES_H
#define TOV_MANIFESTDOWNLOADERLIB_MANIFESTNAMES_H

#include "corelib/ostring.h"

namespace ManifestDownloaderLib {

// The manifest.
inline constexpr OString MANIFEST_FILE_NAME{u"kelo-manifest.json"};
inline constexpr OString MANIFEST_INSTALL{u"install"};
inline constexpr OString MANIFEST_PATHS{u"paths"};
inline constexpr OString MANIFEST_PATH{u"path"};
inline constexpr OString MANIFEST_ACTIONS{u"actions"};
inline constexpr OString MANIFEST_CRC{u"crc"};
inline constexpr OString MANIFEST_SIZE{u"size"};
inline constexpr OString MANIFEST_EXECUTE{u"execute"};
inline constexpr OString MANIFEST_RIGHTS{u"rights"};
inline constexpr OString MANIFEST_RIGHTS_ADMIN{u"Admin"};
inline constexpr OString MANIFEST_COMMANDS{u"commands"};
inline constexpr OString MANIFEST_COMMAND{u"command"};
inline constexpr OString MANIFEST_REGISTRY{u"registry"};
inline constexpr OString MANIFEST_ATTRIBUTES{u"attributes"};
inline constexpr OString MANIFEST_LAUNCH{u"launch"};

// What the file installer does with a file.
inline constexpr OString ACTION_UNZIP{u"unzip"};
inline constexpr OString ACTION_COPY{u"copy"};

// The download record.
inline constexpr OString DETAILS_FILE_NAME{u"file-details.json"};
inline constexpr OString DETAILS_REDIRECTED_URI{u"redirectedManifestUri"};
// What the server said of the manifest it sent, for asking again on a resume.
inline constexpr OString DETAILS_MANIFEST_ETAG{u"manifestETag"};
inline constexpr OString DETAILS_MANIFEST_LAST_MODIFIED{u"manifestLastModified"};
// The boot the record was written in. Its last save does not wait for the files to reach the disk (the
// install's flush takes them there): after a restart of the machine only what a CRC proves is trusted.
inline constexpr OString DETAILS_BOOT_ID{u"bootId"};
inline constexpr OString DETAILS_DOWNLOADED{u"Downloaded"};
inline constexpr OString DETAILS_THREADS{u"threads"};
inline constexpr OString DETAILS_START_OFFSET{u"startOffset"};
inline constexpr OString DETAILS_CURRENT_OFFSET{u"currentOffset"};
inline constexpr OString DETAILS_RANGE_SIZE{u"size"};
// What tells the version of a file whose bytes were kept (its ETag or Last-Modified).
inline constexpr OString DETAILS_VALIDATOR{u"validator"};

// The progress text of a file download.
inline constexpr OString STREAMS{u"streams"};
inline constexpr OString STREAM_START_OFFSET{u"start_offset"};
inline constexpr OString STREAM_CURRENT_OFFSET{u"current_offset"};
inline constexpr OString STREAM_SIZE{u"size"};

// The installer cache index.
inline constexpr OString CACHE_INDEX_CACHE{u"cache"};
inline constexpr OString CACHE_INDEX_EXE{u"exe"};
inline constexpr OString CACHE_INDEX_URI{u"uri"};
inline constexpr OString CACHE_INDEX_SIZE{u"size"};
inline constexpr OString CACHE_INDEX_CRC{u"crc"};
inline constexpr OString CACHE_INDEX_STATE{u"state"};
inline constexpr OString CACHE_INDEX_GAMES{u"games"};
inline constexpr OString CACHE_STATE_NONE{u"N/A"};
inline constexpr OString CACHE_STATE_DOWNLOADING{u"Downloading"};
inline constexpr OString CACHE_STATE_AVAILABLE{u"Available"};
inline constexpr OString CACHE_STATE_FAILED{u""};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_MANIFESTNAMES_H
