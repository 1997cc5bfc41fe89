/*
 * Maps each primitive-layer NTSTATUS to the SECURITY_STATUS a provider call returns, with success
 * becoming ERROR_SUCCESS and any status not listed falling to NTE_INTERNAL_ERROR.
 */
#include "ksp/Status.h"

namespace zentrika::ksp {

SECURITY_STATUS MapPrimitiveStatus(NTSTATUS status) noexcept {
    switch (status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_INVALID_HANDLE:
            return NTE_INVALID_HANDLE;
        case STATUS_INVALID_PARAMETER:
            return NTE_INVALID_PARAMETER;
        case STATUS_NO_MEMORY:
        // Both exhaustion statuses collapse to NTE_NO_MEMORY, so a caller cannot tell them apart.
        case STATUS_INSUFFICIENT_RESOURCES:
            return NTE_NO_MEMORY;
        case STATUS_BUFFER_TOO_SMALL:
            return NTE_BUFFER_TOO_SMALL;
        case STATUS_NOT_SUPPORTED:
            return NTE_NOT_SUPPORTED;
        case STATUS_INVALID_SIGNATURE:
            return NTE_BAD_SIGNATURE;
        default:
            return NTE_INTERNAL_ERROR;
    }
}

}  // namespace zentrika::ksp
