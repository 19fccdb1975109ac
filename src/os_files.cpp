#include "tessarin/os_files.h"
