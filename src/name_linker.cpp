#include "tessarin/name_linker.h"
