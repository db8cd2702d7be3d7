#ifndef TOVR_LIB_DATA_BUFFER_H
#define TOVR_LIB_DATA_BUFFER_H

// The packet queue unit.
#include "data_buffer_stl_deque.h"

#endif
