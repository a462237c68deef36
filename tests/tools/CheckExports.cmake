# Checks that a shared library exports exactly its interface: the names that
# `nm -D --defined-only` lists must be EXPECTED (names split by commas) plus,
# when HEADER is given, every function the header declares on a line that
# starts with HEADER_MACRO. Prints what it found; fails naming what is extra
# and what is missing.
#
#   cmake -DNM=nm -DLIBRARY=lib.so [-DEXPECTED=a,b] [-DHEADER=h -DHEADER_MACRO=M] -P CheckExports.cmake

string(REPLACE "," ";" expected "${EXPECTED}")
if(HEADER)
    file(READ ${HEADER} text)
    string(REGEX MATCHALL "\n${HEADER_MACRO} [^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(" declarations "${text}")
    foreach(declaration IN LISTS declarations)
        string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
        list(APPEND expected ${name})
    endforeach()
endif()
list(REMOVE_DUPLICATES expected)
if(NOT expected)
    message(FATAL_ERROR "Nothing expected of ${LIBRARY}: the header's functions were not found")
endif()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${error}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
        list(APPEND exported ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT exported)

set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
if(exported)
    list(REMOVE_ITEM missing ${exported})
endif()
list(LENGTH exported count)
string(REPLACE ";" " " shown "${exported}")
message(STATUS "${LIBRARY} exports ${count}: ${shown}")
if(extra OR missing)
    string(REPLACE ";" " " extra "${extra}")
    string(REPLACE ";" " " missing "${missing}")
    message(FATAL_ERROR "${LIBRARY}: exported but not interface: [${extra}]; interface not exported: [${missing}]")
endif()
