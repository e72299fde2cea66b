// The addresses of the service built into the program, in one place. Tests never dial
// these: they point the settings and environment variables at their own servers.
#pragma once

namespace kavri::signal {

// Signalling endpoints (secure WebSocket, path "/ws"). The default one is also the default
// of the signalling URL setting; the alternative is trusted for the bearer token only.
inline constexpr const char* kDefaultSignalUrl = "wss://signal.kavri.app/ws";
inline constexpr const char* kAltSignalUrl = "wss://signal-alt.kavri.app/ws";

// The product site: download page (named in version-mismatch texts) and update endpoint.
inline constexpr const char* kProductSiteUrl = "https://kavri.app";
inline constexpr const char* kDownloadPageUrl = "https://kavri.app/download";
inline constexpr const char* kUpdateEndpointUrl = "https://kavri.app/api/latest";

// Other services of the maker, overridable by environment variables of their own.
inline constexpr const char* kOidcIssuerUrl = "https://id.kavri.app/realms/kavri";
inline constexpr const char* kCloudUrl = "https://cloud.kavri.app";
inline constexpr const char* kSpeedtestUrl = "https://speedtest.kavri.app";
inline constexpr const char* kDefaultStunUrl = "stun:stun.kavri.app:19302";

}  // namespace kavri::signal
