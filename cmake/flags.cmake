# Compiler settings of every velkor build (the package and the native checks
# of tests/native).
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release)
endif()

# Results are fixed bit for bit by the groupings of the arithmetic: no fused
# multiply-add and no value-changing optimisation, on every platform.
if(MSVC)
  # MSVC 2022 contracts nothing under /fp:precise (only /fp:contract or
  # /fp:fast would). The [[gnu::...]] hints of the sources (cold, noinline,
  # flatten) mean nothing to it: C5030 would report each one.
  add_compile_options(/fp:precise /utf-8 /W3 /wd5030)
else()
  add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra)
endif()

option(VELKOR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VELKOR_SANITIZE AND NOT MSVC)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_definitions(VELKOR_SANITIZED)
  add_link_options(-fsanitize=address,undefined)
endif()
