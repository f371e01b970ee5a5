# The libraries of plain C++ routines (no Python anywhere), in the package
# build and in the native test project (tests/native) alike. Each directory
# adds its extension module only where velkor_add_module exists, that is in
# the package build, after frame/.
include_guard(GLOBAL)

foreach(velkor_library_dir core textrules coordblocks framelines pairscan)
  add_subdirectory("${CMAKE_CURRENT_LIST_DIR}/../${velkor_library_dir}" "${CMAKE_BINARY_DIR}/${velkor_library_dir}")
endforeach()
