// Faults the tests ask for at a named point of the program, to see what a
// crash there leaves behind (the crash lines, the crash record): with
// VELMARS_FAULT_POINT="<point>:<how>", the program faults when it passes
// `point`. How: "segv", a write through a null pointer; "bus", a read of a
// mapping past the end of its file. Without the variable, or for another
// point, nothing happens.
#pragma once

#include <string_view>

namespace platform {

void FaultPoint(std::string_view point);

}  // namespace platform
