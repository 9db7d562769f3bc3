// The URL session, loaded on first use. Only the HTTP tunnel uses it, and
// it brings libcurl and its dozen libraries, which every launch would
// otherwise map and relocate. So the session and libcurl live in a small
// shared library of their own, carried inside the launcher (an app bundle
// stays one executable), and loaded the first time the Objective-C runtime
// is asked for one of its classes: code that names them is compiled as
// usual and finds them by name, as it would in any other library.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// The classes the library defines, once.
#define URL_SESSION_CLASSES(X)                                                                                         \
  X(NSURLSession)                                                                                                      \
  X(NSURLSessionConfiguration)                                                                                         \
  X(NSURLSessionTask)                                                                                                  \
  X(NSURLSessionDataTask)                                                                                              \
  X(NSURLSessionUploadTask)

// The compiler makes every unit that names a class refer to a link-time
// symbol that the class's own unit defines, so that a static link fails when
// the class is missing. These classes are provided, by the library below;
// the symbols carry no value.
#define URL_SESSION_LINK_SYMBOL(name) extern "C" const long __objc_class_name_##name = 0;
URL_SESSION_CLASSES(URL_SESSION_LINK_SYMBOL)

// The library's bytes, placed in the launcher by the build.
extern "C" const char brevane_url_session_library[];
extern "C" const char brevane_url_session_library_end[];

namespace {

bool is_url_session_class(const char *name)
{
#define URL_SESSION_NAME(class_name) #class_name,
  static const char *const names[] = {URL_SESSION_CLASSES(URL_SESSION_NAME)};
#undef URL_SESSION_NAME
  for (const char *known : names)
    if (strcmp(name, known) == 0)
      return true;
  return false;
}

bool write_all(int fd, const char *bytes, size_t length)
{
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// An anonymous file holding the library, sealed before it is mapped so
// that its code cannot change under the process. Kernels that know the flag
// are told the file is meant to be executed.
int library_file(void)
{
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
  int fd = memfd_create("brevane-url-session", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = memfd_create("brevane-url-session", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return -1;
  size_t length = static_cast<size_t>(brevane_url_session_library_end - brevane_url_session_library);
  if (!write_all(fd, brevane_url_session_library, length) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Loaded once, for the process; a failure is reported once and leaves the
// classes unknown. The library is never unloaded.
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;
bool load_tried;
thread_local bool loading; // the library's own start-up may ask for its classes

void load_library(void)
{
  int fd = library_file();
  if (fd < 0) {
    fprintf(stderr, "Brevane.iOS: Could not load the URL session: %s\n", strerror(errno));
    return;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  if (dlopen(path, RTLD_NOW | RTLD_LOCAL) == nullptr)
    fprintf(stderr, "Brevane.iOS: Could not load the URL session: %s\n", dlerror());
  close(fd); // the mapping keeps the file
}

objc_get_unknown_class_handler next_handler;

Class find_unknown_class(const char *name)
{
  if (name != nullptr && is_url_session_class(name) && !loading) {
    pthread_mutex_lock(&load_lock);
    if (!load_tried) {
      load_tried = true;
      loading = true;
      load_library();
      loading = false;
    }
    pthread_mutex_unlock(&load_lock);
    if (Class found = objc_lookUpClass(name))
      return found;
  }
  return next_handler != nullptr ? next_handler(name) : Nil;
}

// Before main, while the process has one thread.
__attribute__((constructor)) void install_url_session_loader(void)
{
  next_handler = objc_setGetUnknownClassHandler(find_unknown_class);
}

} // namespace
