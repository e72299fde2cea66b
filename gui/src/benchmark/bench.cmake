# The hardware tab of the speed-test page: it draws with the shell's widgets and the frame picks
# up its runs' outcomes, so it is part of the shell.
set(KAVRI_BENCH_VIEW ${CMAKE_CURRENT_SOURCE_DIR}/src/benchmark)
target_sources(kavri_gui_shell PRIVATE ${KAVRI_BENCH_VIEW}/bench_view.cpp ${KAVRI_BENCH_VIEW}/bench_host.cpp)

kavri_test(kavri_gui_bench_view_tests
  SOURCES ${KAVRI_BENCH_VIEW}/tests/bench_view_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_app kavri_test_util)

# The tab in the real window under Xvfb, as PNG artefacts.
kavri_xvfb_test(kavri_gui_bench_view_xvfb_tests
  SOURCES ${KAVRI_BENCH_VIEW}/tests/bench_view_xvfb_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_shots TIMEOUT 120)
