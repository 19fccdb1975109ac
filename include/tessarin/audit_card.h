#ifndef TESSARIN_AUDIT_CARD_H_
#define TESSARIN_AUDIT_CARD_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_AUDIT_CARD_H_
