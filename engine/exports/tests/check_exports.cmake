# Fails unless the library's dynamic symbol table defines exactly the six interface functions.
# Usage: cmake -DNM=<nm> -DLIBRARY=<path> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(found "")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"; version nodes are type A and not functions
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND found "${CMAKE_MATCH_2}")
    endif()
endforeach()
list(SORT found)
set(expected RAVLIN_CREATE RAVLIN_DESTROY RAVLIN_DO RAVLIN_FREE RAVLIN_GET RAVLIN_SET)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exports: ${found}")
