// pyhost: the one layer between zerith's C++ modules and the interpreter.
// Every module includes this header and links the pyhost library; none talks
// to the interpreter's class or coroutine machinery on its own.
#pragma once

#include "pyhost/awaitables.h"
#include "pyhost/beneath.h"
#include "pyhost/classes.h"
#include "pyhost/coroutine.h"
#include "pyhost/fast.h"
#include "pyhost/lines.h"
#include "pyhost/ops.h"
#include "pyhost/paths.h"
#include "pyhost/pools.h"
