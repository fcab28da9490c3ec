// Everything that moves values between native code and scripts.
#pragma once

#include "jsengine/convert/param_conversion.h"
#include "jsengine/convert/promise_settlement.h"
#include "jsengine/convert/value_conversion.h"
