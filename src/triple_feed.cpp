#include "tessarin/triple_feed.h"
