#include "tessarin/conjecta.h"
