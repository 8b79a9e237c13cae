// The qvd commands, each given its parsed command line; each returns the
// exit status or throws Failure.
#ifndef QVD_TOOL_COMMANDS_H
#define QVD_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "common.h"

namespace qvd_tool {

struct ListOptions {
  std::string type = "ANY", connection = "ANY";
  bool json = false;
};
struct InfoOptions {
  Selection selection;
  bool json = false;
};
struct ReadOptions {
  Selection selection;
  std::vector<std::string> names;
  bool json = false;
};
struct WriteOptions {
  Selection selection;
  std::vector<std::string> assignments;  // NAME=VALUE
};
struct WatchOptions {
  Selection selection;
  std::vector<std::string> names;
  int interval_ms = 500;
  long long count = 0;  // updates; 0: until stopped
  bool json = false;
};
struct StreamOptions {
  Selection selection;
  std::vector<std::string> names;
  double rate = 0;
  long long scans = 0;  // 0: not given
  double seconds = 0;   // 0: not given
  std::string format = "csv";
  int scans_per_read = 0;  // 0: chosen from the rate
  bool header = true;
  bool json = false;
};
struct ScriptOptions {
  Selection selection;
  std::string file;
  bool run = false, follow = false;
};

int RunList(const ListOptions& o);
int RunInfo(const InfoOptions& o);
int RunRead(const ReadOptions& o);
int RunWrite(const WriteOptions& o);
int RunWatch(const WatchOptions& o);
int RunStream(const StreamOptions& o);
int RunScriptUpload(const ScriptOptions& o);

}  // namespace qvd_tool

#endif
