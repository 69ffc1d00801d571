// Internal to TransferCore. This process's limit on open descriptors.
#pragma once

#include <cstddef>

namespace transfercore::sys {

// The soft limit as it stands (a large number when there is none).
std::size_t descriptorLimit();

// Raises this process's soft descriptor limit to its hard limit (once per process).
void raiseDescriptorLimit();

}  // namespace transfercore::sys
