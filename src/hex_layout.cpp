#include "tessarin/hex_layout.h"
