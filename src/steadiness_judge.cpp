#include "tessarin/steadiness_judge.h"
