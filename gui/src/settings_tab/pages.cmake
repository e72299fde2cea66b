# The settings pages, option controls, interface pickers and settings windows. They draw with
# the shell's widgets and the router and frame call them, so they are part of the shell.
set(KAVRI_SETTINGS_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/src/settings_tab)
target_sources(kavri_gui_shell PRIVATE
  ${KAVRI_SETTINGS_PAGES}/settings_rules.cpp
  ${KAVRI_SETTINGS_PAGES}/diagnostics_summary.cpp
  ${KAVRI_SETTINGS_PAGES}/option_controls.cpp
  ${KAVRI_SETTINGS_PAGES}/interface_pickers.cpp
  ${KAVRI_SETTINGS_PAGES}/settings_page.cpp
  ${KAVRI_SETTINGS_PAGES}/general_section.cpp
  ${KAVRI_SETTINGS_PAGES}/connection_section.cpp
  ${KAVRI_SETTINGS_PAGES}/security_section.cpp
  ${KAVRI_SETTINGS_PAGES}/settings_windows.cpp
  ${KAVRI_SETTINGS_PAGES}/branding_rules.cpp
  ${KAVRI_SETTINGS_PAGES}/branding_section.cpp
  ${KAVRI_SETTINGS_PAGES}/logo_editor.cpp)
target_link_libraries(kavri_gui_shell PUBLIC kavri_image kavri_cloud)

# The settings pages' rules, headless frames of the pages and windows.
kavri_test(kavri_gui_settings_page_tests
  SOURCES
    ${KAVRI_SETTINGS_PAGES}/tests/settings_rules_test.cpp
    ${KAVRI_SETTINGS_PAGES}/tests/diagnostics_summary_test.cpp
    ${KAVRI_SETTINGS_PAGES}/tests/settings_page_test.cpp
    ${KAVRI_SETTINGS_PAGES}/tests/branding_rules_test.cpp
    ${KAVRI_SETTINGS_PAGES}/tests/branding_view_test.cpp
    ${KAVRI_SETTINGS_PAGES}/tests/connection_view_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_app kavri_test_util PkgConfig::ZLIB
  INCLUDES ${PROJECT_SOURCE_DIR}/core/tests ${PROJECT_SOURCE_DIR}/platform/image/tests)

# The Branding section in headless frames against the cloud service double.
kavri_test(kavri_gui_branding_frame_tests
  SOURCES ${KAVRI_SETTINGS_PAGES}/tests/branding_frame_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_app kavri_test_cloud_service kavri_test_util kavri_core_json
  LABELS integration)

# The settings overlay and windows in the real window (under an Xvfb server of its own when
# there is no display), as PNG artefacts.
kavri_xvfb_test(kavri_gui_settings_xvfb_tests
  SOURCES ${KAVRI_SETTINGS_PAGES}/tests/settings_xvfb_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_shots TIMEOUT 120)

# The Branding section and the logo editor in the real window, as PNG artefacts.
kavri_xvfb_test(kavri_gui_branding_xvfb_tests
  SOURCES ${KAVRI_SETTINGS_PAGES}/tests/branding_xvfb_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_shots TIMEOUT 180)

# The real kavri keeps a setting changed in its window across a restart (xvfb-run, xdotool).
kavri_xvfb_test(kavri_gui_settings_restart_xvfb_tests
  SOURCES ${KAVRI_SETTINGS_PAGES}/tests/settings_restart_xvfb_test.cpp
  DEPS kavri_test_real_window kavri_test_util fmt::fmt
  TIMEOUT 180
  PROGRAMS KAVRI_EXE=kavri
  DEFINES KAVRI_RESTART_SCRIPT="${KAVRI_SETTINGS_PAGES}/tests/settings_restart_xvfb.sh")

# A frame of each settings section and the per-frame settings fingerprint.
kavri_bench(kavri_gui_settings_bench
  SOURCES ${KAVRI_SETTINGS_PAGES}/bench/settings_bench.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui kavri_test_util)
