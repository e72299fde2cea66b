# The desktop entry: kavri.desktop (kavri:// links open the program) and the window's icon as
# a PNG for the hicolor theme. The run command registers both for the user
# (scripts/register-desktop.sh); `cmake --install` installs them system-wide with the program.
include(GNUInstallDirs)
set(KAVRI_DESKTOP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/desktop)

add_executable(kavri_icon_png ${KAVRI_DESKTOP_DIR}/icon_png_main.cpp)
target_link_libraries(kavri_icon_png PRIVATE kavri_gui_launch kavri_window kavri_warnings)
set(KAVRI_ICON_PNG ${CMAKE_CURRENT_BINARY_DIR}/kavri.png)
add_custom_command(OUTPUT ${KAVRI_ICON_PNG}
  COMMAND kavri_icon_png ${KAVRI_ICON_PNG}
  DEPENDS kavri_icon_png
  COMMENT "The window icon as kavri.png")
add_custom_target(kavri_icon ALL DEPENDS ${KAVRI_ICON_PNG})
add_dependencies(kavri kavri_icon)

install(TARGETS kavri RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KAVRI_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps COMPONENT desktop)
# The entry's Exec names the installed program under the prefix the install is run with.
install(CODE "set(KAVRI_DESKTOP_TEMPLATE \"${KAVRI_DESKTOP_DIR}/kavri.desktop.in\")
set(KAVRI_DESKTOP_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/install\")
set(KAVRI_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KAVRI_DATADIR \"${CMAKE_INSTALL_DATADIR}\")" COMPONENT desktop)
install(SCRIPT ${KAVRI_DESKTOP_DIR}/install_entry.cmake COMPONENT desktop)

# The entry for the user, a link opened through xdg-open, and the system-wide install, in a
# private home under an X server of its own.
kavri_xvfb_test(kavri_gui_desktop_xvfb_tests
  SOURCES ${KAVRI_DESKTOP_DIR}/tests/desktop_entry_xvfb_test.cpp
  DEPS kavri_gui_launch kavri_window kavri_test_real_window kavri_test_util fmt::fmt
  TIMEOUT 180
  PROGRAMS KAVRI_EXE=kavri
  DEFINES KAVRI_ICON_PNG="${KAVRI_ICON_PNG}"
          KAVRI_REGISTER_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/register-desktop.sh"
          KAVRI_DESKTOP_TEMPLATE="${KAVRI_DESKTOP_DIR}/kavri.desktop.in"
          KAVRI_BUILD_DIR="${CMAKE_BINARY_DIR}"
          KAVRI_CMAKE="${CMAKE_COMMAND}")
if(TARGET kavri_gui_desktop_xvfb_tests)
  add_dependencies(kavri_gui_desktop_xvfb_tests kavri_icon)
endif()
