// Route checking: folds the verdicts of a caller-supplied RouteChecker into
// the candidate paths of a bundle set, before the paths become fibers.
//
// A checker can only lower a candidate's three scores, mark it quarantined,
// confirm or contradict its semantic verification, and leave its version and
// notes behind. The function works on the bundle set it is given and calls
// `verify` on the calling thread; concurrent calls on different bundle sets
// are safe when the checker's `verify` is.

#ifndef TESSARIN_ROUTE_CHECKER_H_
#define TESSARIN_ROUTE_CHECKER_H_

#include <cstddef>
#include <vector>

#include "tessarin/reasoning.h"

namespace tessarin {

// Runs `checker` over every candidate of every target of `*set`, in order, and
// folds each verdict into its candidate. Afterwards the set's notes gain one
// "ROUTE_CHECKER_VERSION:<version>" line per distinct non-empty version and
// are sorted and de-duplicated. A NaN score on either side caps the
// candidate's score to 0: doubtful evidence fails closed. A null `set` is
// accepted and changes nothing. An exception from `verify` propagates; the
// candidates already processed keep their changes and the set's notes are
// left untouched.
void apply_route_checker(BundleSet* set, const RouteChecker& checker,
                         const std::vector<float>& query, std::size_t top_k, QueryMode mode);

}  // namespace tessarin

#endif  // TESSARIN_ROUTE_CHECKER_H_
