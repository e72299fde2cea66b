# The update section rows, the update-required banner and the App's update steps: part of
# the shell, over the update library.
set(KAVRI_UPDATE_ROWS ${CMAKE_CURRENT_SOURCE_DIR}/src/update)
target_sources(kavri_gui_shell PRIVATE ${KAVRI_UPDATE_ROWS}/update_rows.cpp)
target_link_libraries(kavri_gui_shell PUBLIC kavri_gui_update)

# The update rows and the banner in headless frames.
kavri_test(kavri_gui_update_rows_tests
  SOURCES ${KAVRI_UPDATE_ROWS}/tests/update_rows_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_app kavri_test_util)

# The Update section and the banner in the real window (under an Xvfb server of its own when
# there is no display), as PNG artefacts.
kavri_xvfb_test(kavri_gui_update_xvfb_tests
  SOURCES ${KAVRI_UPDATE_ROWS}/tests/update_xvfb_test.cpp
  DEPS kavri_gui_shell kavri_auth kavri_test_gui_shots TIMEOUT 120)
