# kavri_write_if_changed(<file> <content>): writes <content> to <file> unless the file already
# holds exactly that, so an unchanged generated source rebuilds nothing. For scripts run with
# cmake -P that generate sources.
function(kavri_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()
