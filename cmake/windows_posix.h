// Forced into every source of the Windows build: the handful of POSIX file calls the core's
// portable code makes, in their closest Windows form, so that code keeps one text for both
// systems. Descriptors opened with O_CLOEXEC are binary and not inherited; Windows reports owner
// 0 for every file and has no owners to hand over, so the process's own ids are 0 too and
// ownership changes succeed without effect; links are not followed specially (making one needs
// a privilege users lack).
#pragma once

#ifdef _WIN32
#ifdef __cplusplus
#include <cerrno>
#include <cstddef>
#else
#include <errno.h>
#include <stddef.h>
#endif
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
// The console's Ctrl+Break is what comes closest to a hang-up; the C runtime knows no SIGHUP.
#include <signal.h>
#ifndef SIGHUP
#define SIGHUP SIGBREAK
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif

#ifdef __cplusplus
// The type of struct stat's st_uid and st_gid here.
using uid_t = short;
using gid_t = short;

inline int mkdir(const char* path, mode_t) { return ::_mkdir(path); }
inline uid_t geteuid() { return 0; }
inline gid_t getegid() { return 0; }
inline int fchown(int, uid_t, gid_t) { return 0; }
inline int fchmod(int, mode_t) { return 0; }
inline int fsync(int fd) { return ::_commit(fd); }
inline int lstat(const char* path, struct stat* st) { return ::stat(path, st); }
inline ssize_t readlink(const char*, char*, std::size_t) {
  errno = EINVAL;
  return -1;
}
#endif
#endif
