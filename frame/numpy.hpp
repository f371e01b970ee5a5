// NumPy C API for the frame's sources. The API table is defined in
// numpy_api.cpp; every other source only refers to it.
#pragma once

#include "frame/internal.hpp"

#ifndef VELKOR_FRAME_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
