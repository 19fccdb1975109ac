#include "tessarin/audit_card.h"
