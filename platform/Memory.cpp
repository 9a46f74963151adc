/*
 * Hands freed heap memory back to the system through glibc's malloc_trim.
 */
#include "Memory.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory()
{
    malloc_trim(0);
}

} // namespace platform
