#include "tessarin/route_checker.h"
