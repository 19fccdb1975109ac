#include "tessarin/conjecta_pipeline.h"
