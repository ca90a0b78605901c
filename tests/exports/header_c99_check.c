/* Compiled as strict C99 with -Werror: the public header stands on its own. */
#include "qz_velmo_sdk.h"

int velmo_header_c99_check(void) {
    return 0;
}
