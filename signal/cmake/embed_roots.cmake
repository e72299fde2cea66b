# Generates a C++ source holding the root certificates found in ROOTS_DIR (*.crt, PEM) as
# one PEM text, so the program trusts a fixed root set rather than the system's store.
# Usage: cmake -DROOTS_DIR=... -DOUT=... -P embed_roots.cmake
file(GLOB certs "${ROOTS_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}")
endif()
set(body "")
foreach(c IN LISTS certs)
  file(READ "${c}" pem)
  string(APPEND body "${pem}")
endforeach()
set(content "// Generated from ${ROOTS_DIR}; do not edit.\n#include <cstddef>\nnamespace kavri::signal::detail {\nextern const char kBuiltinRootsPem[];\nextern const std::size_t kBuiltinRootCount;\nconst char kBuiltinRootsPem[] = R\"KAVRIROOTS(${body})KAVRIROOTS\";\nconst std::size_t kBuiltinRootCount = ${count};\n}\n")
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KavriWriteIfChanged.cmake)
kavri_write_if_changed("${OUT}" "${content}")
