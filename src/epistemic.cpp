#include "tessarin/epistemic.h"
