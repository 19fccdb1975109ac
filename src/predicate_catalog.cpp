#include "tessarin/predicate_catalog.h"
