// File: core/buildinfo.h
//
// What the build recorded: the version text ("dev" unless a release version was configured)
// and the build settings "vcs.revision" and "vcs.time" taken from git at configure time. A build
// outside a git checkout has no build settings at all.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace norvessa::buildinfo {

const std::string& Version();

// True for a development build (version exactly "dev").
bool IsDev();

// The recorded build settings in order, as key/value pairs; empty when the build recorded none.
const std::vector<std::pair<std::string, std::string>>& Settings();

}  // namespace norvessa::buildinfo
