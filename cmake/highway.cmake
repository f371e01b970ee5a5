# Google Highway, the vector library of the neighbour-search kernels: one
# kernel source compiled for every instruction set (SSE2 to AVX-512 on x86-64,
# NEON, SVE and SVE2 on aarch64) and chosen at run time.
#
# Included by the main build, by the native check of the search
# (pairscan/tests_native) and through it by the fuzz and cross builds. Defines
# the target `velkor::hwy`, linked into whatever uses the kernels.
#
# Sources, in this order:
#  1. VELKOR_HIGHWAY_SOURCE_DIR, a local Highway source tree (offline builds);
#  2. an installed Highway of at least the pinned release (its CMake package);
#  3. the pinned release, downloaded at configure time and checked against its
#     SHA-256.
# Only Highway's core library is built (no tests, contrib, examples or
# install rules): static, position-independent, with hidden symbols, so that
# each extension module still exports nothing but its PyInit_* function.
include_guard(GLOBAL)

set(VELKOR_HIGHWAY_VERSION 1.3.0)
set(VELKOR_HIGHWAY_SHA256 07b3c1ba2c1096878a85a31a5b9b3757427af963b1141ca904db2f9f4afe0bc2)
set(VELKOR_HIGHWAY_SOURCE_DIR "" CACHE PATH
    "Local Highway ${VELKOR_HIGHWAY_VERSION} (or later) source tree to build instead of downloading one")

if(NOT VELKOR_HIGHWAY_SOURCE_DIR)
  find_package(hwy ${VELKOR_HIGHWAY_VERSION} CONFIG QUIET)
endif()

if(hwy_FOUND AND TARGET hwy::hwy)
  message(STATUS "Highway: installed ${hwy_VERSION} (${hwy_DIR})")
  add_library(velkor_hwy INTERFACE)
  target_link_libraries(velkor_hwy INTERFACE hwy::hwy)
else()
  include(FetchContent)
  if(POLICY CMP0135)
    cmake_policy(SET CMP0135 NEW) # extracted files dated at extraction
  endif()
  set(HWY_ENABLE_TESTS OFF CACHE BOOL "" FORCE)
  set(HWY_ENABLE_CONTRIB OFF CACHE BOOL "" FORCE)
  set(HWY_ENABLE_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(HWY_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
  set(HWY_FORCE_STATIC_LIBS ON CACHE BOOL "" FORCE)
  set(HWY_WARNINGS_ARE_ERRORS OFF CACHE BOOL "" FORCE)
  if(VELKOR_HIGHWAY_SOURCE_DIR)
    set(FETCHCONTENT_SOURCE_DIR_HIGHWAY "${VELKOR_HIGHWAY_SOURCE_DIR}")
    message(STATUS "Highway: local source ${VELKOR_HIGHWAY_SOURCE_DIR}")
  else()
    message(STATUS "Highway: release ${VELKOR_HIGHWAY_VERSION}, fetched")
  endif()
  # Debian's archive keeps the upstream release tarballs; the snapshot service
  # keeps every file it ever held, addressed by its SHA-1.
  FetchContent_Declare(highway
    URL "https://deb.debian.org/debian/pool/main/h/highway/highway_${VELKOR_HIGHWAY_VERSION}.orig.tar.gz"
        "https://snapshot.debian.org/file/90f973e0d573a8ac0548420140cdd182097d6993"
    URL_HASH SHA256=${VELKOR_HIGHWAY_SHA256})
  # Highway's own project sets these for itself; a static library inside a
  # shared module must be position-independent and keep its symbols hidden.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(CMAKE_CXX_VISIBILITY_PRESET hidden)
  set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
  FetchContent_MakeAvailable(highway)
  add_library(velkor_hwy INTERFACE)
  target_link_libraries(velkor_hwy INTERFACE hwy)
endif()
add_library(velkor::hwy ALIAS velkor_hwy)
