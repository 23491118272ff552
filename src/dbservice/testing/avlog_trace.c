/* Test shim, preloaded into the installed service: appends one line per call of FFmpeg's
 * av_log_set_callback to the file named by VELMAR_AVLOG_TRACE ("own" for the media library's
 * callback, which its module init installs, "default" when its term puts FFmpeg's back), then
 * passes the call on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void (*LogCallback)(void*, int, const char*, va_list);

void av_log_set_callback(LogCallback callback) {
  const char* path = getenv("VELMAR_AVLOG_TRACE");
  if (path != NULL) {
    const LogCallback standard = (LogCallback)dlsym(RTLD_DEFAULT, "av_log_default_callback");
    const char* line = callback == standard ? "default\n" : "own\n";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      if (write(fd, line, strlen(line)) < 0) {
      }
      close(fd);
    }
  }
  void (*next)(LogCallback) = (void (*)(LogCallback))dlsym(RTLD_NEXT, "av_log_set_callback");
  if (next != NULL) next(callback);
}
