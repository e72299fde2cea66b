# The speed-test page (network tab, history, exports) and the peer speed-test window: they
# draw with the shell's widgets and the router and frame call them, so they are part of the shell.
set(KAVRI_SPEEDTEST_VIEW ${CMAKE_CURRENT_SOURCE_DIR}/src/speedtest)
target_sources(kavri_gui_shell PRIVATE
  ${KAVRI_SPEEDTEST_VIEW}/speedtest_rules.cpp
  ${KAVRI_SPEEDTEST_VIEW}/speedtest_page.cpp
  ${KAVRI_SPEEDTEST_VIEW}/peer_window.cpp
  ${KAVRI_SPEEDTEST_VIEW}/speedtest_host.cpp)
target_link_libraries(kavri_gui_shell PUBLIC kavri_agent_speedtest)

kavri_test(kavri_gui_speedtest_tests
  SOURCES ${KAVRI_SPEEDTEST_VIEW}/tests/speedtest_page_test.cpp ${KAVRI_SPEEDTEST_VIEW}/tests/speedtest_view_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_app kavri_test_util kavri_test_speedtest_server kavri_test_fake_http
  DEFINES KAVRI_GOLDEN_DIR="${KAVRI_SPEEDTEST_VIEW}/tests/golden")

# The page in the real window under Xvfb, live and finished, as PNG artefacts.
kavri_xvfb_test(kavri_gui_speedtest_xvfb_tests
  SOURCES ${KAVRI_SPEEDTEST_VIEW}/tests/speedtest_xvfb_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_shots kavri_test_util kavri_test_speedtest_server kavri_test_fake_http
  TIMEOUT 180)
