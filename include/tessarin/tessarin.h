// Tessarin core: every public header of the library.

#ifndef TESSARIN_TESSARIN_H_
#define TESSARIN_TESSARIN_H_

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"
#include "tessarin/reasoning.h"
#include "tessarin/status.h"

#include "tessarin/audit_card.h"
#include "tessarin/auto_repair.h"
#include "tessarin/conjecta.h"
#include "tessarin/conjecta_pipeline.h"
#include "tessarin/epistemic.h"
#include "tessarin/escape.h"
#include "tessarin/fnv1a.h"
#include "tessarin/hex_layout.h"
#include "tessarin/name_linker.h"
#include "tessarin/os_files.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/route_checker.h"
#include "tessarin/steadiness_judge.h"
#include "tessarin/triple_feed.h"

#endif  // TESSARIN_TESSARIN_H_
