// Everything that moves values between native code and scripts.
#pragma once

#include "util/v8/param_conversion.h"
#include "util/v8/promise_settlement.h"
#include "util/v8/value_conversion.h"
