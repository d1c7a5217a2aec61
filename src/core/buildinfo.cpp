/*
 * Provides the build version and the build settings, each built once on first call from the macros
 * in core/buildinfo_values.h and then returned by reference.
 */
#include "core/buildinfo.h"

#include "core/buildinfo_values.h"

namespace norvessa::buildinfo {

const std::string& Version() {
  static const std::string v = NORVESSA_BUILD_VERSION;
  return v;
}

const std::vector<std::pair<std::string, std::string>>& Settings() {
  static const auto s = [] {
    std::vector<std::pair<std::string, std::string>> out;
    std::string rev = NORVESSA_BUILD_VCS_REVISION, time = NORVESSA_BUILD_VCS_TIME;
    // An empty macro value means nothing was recorded, so that key is left out.
    if (!rev.empty()) out.emplace_back("vcs.revision", rev);
    if (!time.empty()) out.emplace_back("vcs.time", time);
    return out;
  }();
  return s;
}

}  // namespace norvessa::buildinfo
