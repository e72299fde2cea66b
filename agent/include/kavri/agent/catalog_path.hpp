// A file's path in the catalog: its relPath, or its name when it was offered on its own. Two
// files of one catalog never share it, while files in different folders may share a name, so
// the sender's web seeds (the mirror's objects, the process-wide web-seed table and the
// chaining values handed to receivers) are keyed by it.
#pragma once

#include <string>
#include <string_view>

#include <kavri/core/proto.hpp>

namespace kavri::agent {

std::string catalog_path(const core::FileManifest& m);
std::string catalog_path(std::string_view name, std::string_view rel_path);

}  // namespace kavri::agent
