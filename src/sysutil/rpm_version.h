// Ordering of package version texts as rpm orders them.
#pragma once

#include <string_view>

namespace sysutil {

// -1 when a is lower than b, 0 when equal, 1 when higher. Versions are compared in
// runs of letters and runs of digits (anything else only separates); digits beat
// letters, numbers compare by value, and a tilde sorts before everything, even the end
// ("1.0~rc1" < "1.0").
int CompareRPMVersions(std::string_view a, std::string_view b);

}  // namespace sysutil
