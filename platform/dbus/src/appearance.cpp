/*
 * Reads one setting over a connection opened for this call and turns its number into an optional
 * colour scheme; bus failures come back as error results.
 */
#include "kavri/dbus/appearance.hpp"

#include <cstdint>
#include <string>

#include "bus.hpp"

namespace kavri::dbus {

namespace {
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
}  // namespace

Result<std::optional<ColorScheme>> read_color_scheme(std::chrono::milliseconds timeout) {
  auto bus = KAVRI_TRY(detail::open_session_bus());
  try {
    auto portal = sdbus::createProxy(*bus, kPortal, kPortalPath);
    sdbus::Variant value;
    portal->callMethod("Read")
        .onInterface(kSettings)
        .withTimeout(detail::usec(timeout))
        .withArguments(std::string("org.freedesktop.appearance"), std::string("color-scheme"))
        .storeResultsTo(value);
    // Read wraps the value in one more variant than the setting itself.
    std::uint32_t scheme = 0;
    // Both nestings are accepted: a variant holding a variant is unwrapped twice, a plain one
    // once. A value that is no uint32 makes get throw, which ends in the catch below.
    if (value.containsValueOfType<sdbus::Variant>())
      scheme = value.get<sdbus::Variant>().get<std::uint32_t>();
    else
      scheme = value.get<std::uint32_t>();
    // 1 gives Dark and 2 gives Light; 0 and any other number, say 3, fall through to no preference
    // instead of an error.
    if (scheme == 1) return std::optional<ColorScheme>(ColorScheme::Dark);
    if (scheme == 2) return std::optional<ColorScheme>(ColorScheme::Light);
    return std::optional<ColorScheme>();
  } catch (const sdbus::Error& e) {
    if (detail::is_absent(e)) return fail("appearance: no desktop portal settings on the session bus");
    return fail("appearance: {}", detail::describe(e));
  }
}

}  // namespace kavri::dbus
