#pragma once

#include <cstddef>

namespace zentrika::agent {

// Bounds on a JSON text the agent reads, so that outside input cannot exhaust the stack or
// memory: a text beyond them is a JSON error.
struct JsonLimits {
    // Containers inside one another, the root counting as one.
    std::size_t maxDepth = 64;
};

}  // namespace zentrika::agent
