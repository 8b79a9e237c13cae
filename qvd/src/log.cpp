#include "log.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "config.h"

namespace qvd {

void Log(int level, const char* text) {
  Config& c = Config::Get();
  if (c.Number("QVD_DEBUG_LOG_MODE") != 2 || level < c.Number("QVD_DEBUG_LOG_LEVEL")) return;
  std::string path;
  if (c.ReadString("QVD_DEBUG_LOG_FILE", &path) != 0 || path.empty()) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  struct stat st;
  const double max = c.Number("QVD_DEBUG_LOG_FILE_MAX_SIZE");
  // Start over rather than grow past the limit.
  const char* mode = stat(path.c_str(), &st) == 0 && st.st_size >= max ? "w" : "a";
  if (FILE* f = std::fopen(path.c_str(), mode)) {
    std::fprintf(f, "%d %s\n", level, text);
    std::fclose(f);
  }
}

}  // namespace qvd
