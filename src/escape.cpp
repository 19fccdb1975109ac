#include "tessarin/escape.h"
