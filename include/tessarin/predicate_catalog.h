#ifndef TESSARIN_PREDICATE_CATALOG_H_
#define TESSARIN_PREDICATE_CATALOG_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_PREDICATE_CATALOG_H_
