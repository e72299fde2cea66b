# Install step of the desktop entry: kavri.desktop with Exec naming the installed program.
# Set before: KAVRI_DESKTOP_TEMPLATE, KAVRI_DESKTOP_STAGE, KAVRI_BINDIR, KAVRI_DATADIR.
set(exec "${CMAKE_INSTALL_PREFIX}/${KAVRI_BINDIR}/kavri")
# A path with a reserved character goes in double quotes, with " ` $ \ escaped; the value's
# own escaping then doubles every backslash. A percent sign is written twice.
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" KAVRI_EXEC "${exec}")
configure_file("${KAVRI_DESKTOP_TEMPLATE}" "${KAVRI_DESKTOP_STAGE}/kavri.desktop" @ONLY)
file(INSTALL "${KAVRI_DESKTOP_STAGE}/kavri.desktop"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/${KAVRI_DATADIR}/applications")
