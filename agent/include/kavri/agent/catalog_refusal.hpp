// Why the receiver refuses a sender's catalog, in a text that names the first entry at fault,
// so that the window can say it in words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/proto.hpp>

namespace kavri::agent {

// Why a catalog is refused, naming the first entry at fault, so that the window can say it:
// "bad catalog: file name not allowed: <name>", "bad catalog: folder path not allowed: <path>",
// "bad catalog: more than 4096 files", "bad catalog: malformed entry: <name>", "bad catalog
// (empty dirs)"; none for a catalog that is accepted.
inline constexpr std::string_view kRefusedFileName = "bad catalog: file name not allowed: ";
inline constexpr std::string_view kRefusedFolderPath = "bad catalog: folder path not allowed: ";
std::optional<std::string> catalog_refusal(const core::Catalog& c);

}  // namespace kavri::agent
