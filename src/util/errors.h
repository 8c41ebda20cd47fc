// Failures a caller can cause carry the Python exception type they become at
// the module boundary. Any other exception that reaches the boundary is an
// internal fault.
#pragma once

#include <stdexcept>
#include <string>

namespace vellox {

struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
struct TypeError : std::runtime_error { using std::runtime_error::runtime_error; };
struct RuntimeError : std::runtime_error { using std::runtime_error::runtime_error; };
struct IOError : std::runtime_error { using std::runtime_error::runtime_error; };
struct NotImplementedError : std::runtime_error { using std::runtime_error::runtime_error; };
struct OverflowError : std::runtime_error { using std::runtime_error::runtime_error; };

// A violated invariant (index out of range and the like). Becomes the
// InternalFault exception at the boundary, as does any other std::exception.
struct InternalError : std::logic_error { using std::logic_error::logic_error; };

}  // namespace vellox
