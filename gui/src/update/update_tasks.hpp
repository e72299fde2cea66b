// The update check and the installer download: background tasks that report only through
// the shared update state.
#pragma once

#include <optional>
#include <string>

#include <kavri/runtime/runtime.hpp>

#include "update/update_state.hpp"

namespace kavri::gui::update {

// The installer of `m` for this platform: the first asset for linux-amd64 of kind
// "installer" with a 64-digit checksum and an address on the official site.
std::optional<std::size_t> choose_installer(const Manifest& m, const UpdateSite& site = official_site());
// UpToDate or Available for a manifest that was read.
UpdateState check_outcome(const Manifest& m, const UpdateSite& site = official_site());

// Asks the site for its latest release; stores UpToDate, Available or Failed once, at its end.
runtime::Task<void> update_check_task(UpdateHandle state, UpdateSite site = official_site());
// Downloads the installer into the private staging folder, verifying its SHA-256 as it
// arrives; stores Ready (and sets the staged installer) or Failed once, at its end.
runtime::Task<void> update_download_task(Asset asset, std::string version, UpdateHandle state,
                                         UpdateSite site = official_site());

}  // namespace kavri::gui::update
