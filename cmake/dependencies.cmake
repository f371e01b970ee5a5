# The record of which copy of each dependency a build uses (an installed
# package, or the copy shipped under third_party/), printed at configure time
# and kept in the global property VELKOR_DEPENDENCIES: one line per dependency,
# with the SHA-256 of an installed package's files, so that the native test
# project can key its build cache by it (tests/native).
include_guard(GLOBAL)

# velkor_record_dependency(<name> <how> <where> [FILES <installed files>...])
function(velkor_record_dependency name how where)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(line "${name}: ${how} (${where})")
  if(ARG_FILES)
    list(SORT ARG_FILES)
    set(hashes "")
    foreach(f IN LISTS ARG_FILES)
      file(SHA256 "${f}" hash)
      string(APPEND hashes "${hash}")
    endforeach()
    string(SHA256 digest "${hashes}")
    string(APPEND line ", files ${digest}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELKOR_DEPENDENCIES "${line}")
  message(STATUS "${name}: ${how} (${where})")
endfunction()

# velkor_imported_library(<target> <variable>): the file of an installed
# library target (for its configuration of a release build), or nothing.
function(velkor_imported_library target variable)
  set(${variable} "" PARENT_SCOPE)
  foreach(property IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION)
    get_target_property(location ${target} ${property})
    if(location AND EXISTS "${location}")
      set(${variable} "${location}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
