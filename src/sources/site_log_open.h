// How the log follower opens a log path that customers may have tampered with: never
// through a link that an account other than root could have planted (a link in, or below,
// a directory that such an account may write), never through /proc, /sys or another of the
// kernel's filesystems whatever the path's way there, and only a regular file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/fd.h"
#include "base/hostfs.h"

namespace qv::sources {

// Why a path was not opened, in words, when it is not an errno of the system.
inline constexpr const char* kPlantedLink =
    "a link that an account other than root could have planted";
inline constexpr const char* kKernelFile = "a file of the kernel, not a log";
inline constexpr const char* kNotRegular = "not a regular file";

// Opens the file at the host path (absolute) under the host's root for reading into fd, with its
// stat in st: 0, or the errno value that kept it from being opened, with why set when the cause is
// one of the texts above. Without any link on the way, one openat2 call with RESOLVE_NO_SYMLINKS
// resolves it; otherwise, or where the kernel lacks openat2, the path is walked one name at a time,
// following only links that root owns in directories that only root may change (an absolute link
// target starts again from the host's root).
int openLogFile(const HostFs& host, const std::string& path, Fd& fd, struct stat& st,
                const char*& why);

// Opens the directory at the host path under the same rules, as an O_PATH handle into fd (for
// watching it, never for reading): 0, or the errno value (ENOTDIR when it is not a directory).
int openLogDir(const HostFs& host, const std::string& path, Fd& fd);

}  // namespace qv::sources
