// File: core/buildinfo.h
//
// What the build recorded: the version text ("dev" in a development build, else the release
// version) and the build settings "vcs.revision" and "vcs.time" taken from the source at
// configure time. A build whose source knew no revision has no build settings at all.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/build_kind.h"

namespace norvessa::buildinfo {

const std::string& Version();

// True in a development build (version exactly "dev"). A constant, so that what only
// development builds have (the dev bridge, the development overrides) is compiled out of a
// release build under `if constexpr` rather than switched off at run time.
inline constexpr bool kDevBuild = NORVESSA_DEV_BUILD != 0;
constexpr bool IsDev() { return kDevBuild; }

// The recorded build settings in order, as key/value pairs; empty when the build recorded none.
const std::vector<std::pair<std::string, std::string>>& Settings();

}  // namespace norvessa::buildinfo
