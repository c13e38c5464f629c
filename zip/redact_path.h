// How unpacking log lines show a path: archive contents can be private, so
// paths appear only while INFO logging is on.

#ifndef ZIP_REDACT_PATH_H_
#define ZIP_REDACT_PATH_H_

#include <string>

#include "base/files/fs_path.h"

namespace zip {

// "'<path in UTF-8>'" while INFO statements are logged, else "(redacted)".
std::string RedactPath(const base::FsPath& path);

}  // namespace zip

#endif  // ZIP_REDACT_PATH_H_
