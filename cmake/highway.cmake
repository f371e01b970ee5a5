# Google Highway, the vector library of the neighbour-search kernels: one
# kernel source compiled for every instruction set (SSE2 to AVX-512 on x86-64,
# NEON, SVE and SVE2 on aarch64) and chosen at run time.
#
# Included by pairscan/CMakeLists.txt, in the package build and in the native
# test project (tests/native). Defines the target `velkor::hwy`, linked into
# whatever uses the kernels. Nothing is downloaded:
#  1. an installed Highway of at least the release below (its CMake package
#     `hwy`) is used when CMake finds one (-DCMAKE_DISABLE_FIND_PACKAGE_hwy=ON
#     skips the search);
#  2. otherwise the copy shipped in third_party/highway is built: its core
#     library alone, static, position-independent and with hidden symbols, so
#     that each extension module still exports nothing but its PyInit_*
#     function.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake")

set(VELKOR_HIGHWAY_VERSION 1.3.0)
set(velkor_hwy_dir "${CMAKE_CURRENT_LIST_DIR}/../third_party/highway")
cmake_path(NORMAL_PATH velkor_hwy_dir)

find_package(hwy ${VELKOR_HIGHWAY_VERSION} CONFIG QUIET)

add_library(velkor_hwy INTERFACE)
if(hwy_FOUND AND TARGET hwy::hwy)
  target_link_libraries(velkor_hwy INTERFACE hwy::hwy)
  velkor_imported_library(hwy::hwy velkor_hwy_library)
  velkor_record_dependency(Highway "installed ${hwy_VERSION}" "${hwy_DIR}" FILES ${velkor_hwy_library})
else()
  # The release of the shipped copy, read from its own header.
  file(STRINGS "${velkor_hwy_dir}/hwy/base.h" velkor_hwy_version_lines REGEX "^#define HWY_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE "[^;]*HWY_[A-Z]+ ([0-9]+)" "\\1" velkor_hwy_shipped_version "${velkor_hwy_version_lines}")
  string(REPLACE ";" "." velkor_hwy_shipped_version "${velkor_hwy_shipped_version}")
  if(velkor_hwy_shipped_version VERSION_LESS VELKOR_HIGHWAY_VERSION)
    message(FATAL_ERROR "third_party/highway holds Highway ${velkor_hwy_shipped_version}, "
                        "older than ${VELKOR_HIGHWAY_VERSION}")
  endif()

  # Every source of the copy is part of Highway's core library (the tests and
  # contrib/ are not shipped).
  file(GLOB velkor_hwy_sources CONFIGURE_DEPENDS "${velkor_hwy_dir}/hwy/*.cc")
  add_library(velkor_hwy_shipped STATIC ${velkor_hwy_sources})
  target_include_directories(velkor_hwy_shipped PUBLIC "${velkor_hwy_dir}")
  # A static library: no import/export decoration on any platform.
  target_compile_definitions(velkor_hwy_shipped PUBLIC HWY_STATIC_DEFINE)
  # Where the C library lacks the headers of the processor's feature bits,
  # Highway falls back to its own detection (as its own build decides).
  include(CheckIncludeFileCXX)
  check_include_file_cxx(sys/auxv.h VELKOR_HAVE_SYS_AUXV_H)
  check_include_file_cxx(asm/hwcap.h VELKOR_HAVE_ASM_HWCAP_H)
  if(NOT VELKOR_HAVE_SYS_AUXV_H)
    target_compile_definitions(velkor_hwy_shipped PUBLIC TOOLCHAIN_MISS_SYS_AUXV_H)
  endif()
  if(NOT VELKOR_HAVE_ASM_HWCAP_H)
    target_compile_definitions(velkor_hwy_shipped PUBLIC TOOLCHAIN_MISS_ASM_HWCAP_H)
  endif()
  set_target_properties(velkor_hwy_shipped PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's notes on vector arguments whose passing changed in GCC 4.x.
    target_compile_options(velkor_hwy_shipped PRIVATE -Wno-psabi)
  endif()
  target_link_libraries(velkor_hwy INTERFACE velkor_hwy_shipped)
  velkor_record_dependency(Highway "shipped ${velkor_hwy_shipped_version}" third_party/highway)
endif()
add_library(velkor::hwy ALIAS velkor_hwy)
