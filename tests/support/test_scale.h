// Heavy tests (floods, many connections) run their full counts in a normal build and
// a tenth of them under the sanitizers, which slow every step and every allocation
// many times over; what they check stays the same.
#pragma once

namespace testsupport {

#ifdef KUV_SANITIZE
inline constexpr bool kSanitized = true;
inline constexpr int kLoadDivisor = 10;
#else
inline constexpr bool kSanitized = false;
inline constexpr int kLoadDivisor = 1;
#endif

constexpr int ScaledCount(int count) { return count / kLoadDivisor > 0 ? count / kLoadDivisor : 1; }

}  // namespace testsupport
