# The library's calls of its own exports are bound inside it when it is linked: no dynamic
# relocation names one of them, so a host's function of the same name (libmodbus has a
# modbus_close) can never take the place of the library's own.
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND readelf --relocs --wide ${LIB}
                COMMAND grep -v _RELATIVE
                OUTPUT_VARIABLE relocs RESULTS_VARIABLE rcs)
list(GET rcs 0 rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
# "<offset> <info> <type> <symbol value> <symbol>[@version] + <addend>"
string(REGEX MATCHALL "R_[A-Z0-9_]+[ ]+[0-9a-f]+[ ]+[A-Za-z_][A-Za-z0-9_.]*" entries "${relocs}")
set(named "")
foreach(entry ${entries})
  string(REGEX REPLACE ".*[ ]" "" sym "${entry}")
  list(APPEND named ${sym})
endforeach()
file(READ ${HEADER} header)
string(REGEX MATCHALL "QZ_VELMO_API[^;(]*[ *]([a-z_0-9]+)[ ]*\\(" decls "${header}")
set(interposable "")
foreach(d ${decls})
  string(REGEX REPLACE ".*[ *]([a-z_0-9]+)[ ]*\\($" "\\1" name "${d}")
  if(name IN_LIST named)
    list(APPEND interposable ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES interposable)
if(interposable)
  message(FATAL_ERROR "calls of these exports go through the dynamic linker: ${interposable}")
endif()
message(STATUS "no dynamic relocation names an export")
