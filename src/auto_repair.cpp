#include "tessarin/auto_repair.h"
