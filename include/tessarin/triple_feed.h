#ifndef TESSARIN_TRIPLE_FEED_H_
#define TESSARIN_TRIPLE_FEED_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_TRIPLE_FEED_H_
