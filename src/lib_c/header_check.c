/* Compiled as strict C11 to keep the public header plain C. */
#include "flowloom_tarn_core.h"

rc_node_callback header_check_callback_type = 0;
