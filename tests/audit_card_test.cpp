/*
 * Tests build_compact_audit_card, which flattens a ConjectaPipelineResult into a CompactAuditCard
 * and fingerprints it. The builder copies scalars and receipt flags, sorts and de-duplicates every
 * list, and gathers the selected paths of the first fiber that targets the operative node.
 * make_path, ref and make_event assemble inputs, and make_result builds the one rich result that
 * most tests copy and then change. ReferenceHash and reference_fingerprint rebuild the fingerprint
 * from the card's own fields, with the expected words for the two doubles passed in. The tests can
 * then check which input changes move the fingerprint and which leave it alone.
 */
#include "tessarin/audit_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tessarin {
namespace {

// kZero lets a case write the word for a negative value as an unsigned wraparound, as in kZero -
// 500000000u.
constexpr std::uint64_t kZero = 0;
// The saturated word, expected for scaled values at or above 2^64 and for +infinity.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// Only the top bit set. This is the word for scaled values at or below -2^63, and also for exactly
// 2^63, which converts as unsigned.
constexpr std::uint64_t kMinInt64Bits = std::uint64_t{1} << 63;

// The vectors and the note are taken by value and moved into the path, so callers can pass braced
// literals.
FiberPath make_path(std::uint64_t id, std::vector<std::string> labels,
                    std::vector<std::string> families, std::vector<std::string> tags,
                    std::string note) {
  FiberPath path;
  path.path_id = id;
  path.audit_labels = std::move(labels);
  path.evidence_families = std::move(families);
  path.audit_tags = std::move(tags);
  path.audit_note = std::move(note);
  return path;
}

// A selection names a target node and an index into that node's fiber paths. Nothing here checks
// that either exists, so tests can build references that resolve to nothing.
PathReference ref(NodeId target, std::uint64_t index) {
  PathReference r;
  r.target_node = target;
  r.path_index = index;
  return r;
}

// Fills only the sequence, type and state; each test sets any other event field itself.
NativeEpistemicEvent make_event(std::uint32_t sequence, EpistemicEventType type,
                                std::string state) {
  NativeEpistemicEvent event;
  event.sequence = sequence;
  event.type = type;
  event.state = std::move(state);
  return event;
}

// A result whose final bundle holds, in order: a fiber for node 9, the
// operative fiber for node 7 with three paths, and a second fiber for node 7
// that must never be read. The answer selects paths of node 7 (twice the same,
// once out of range), of node 9 and of node 11, which has no fiber; read in
// the operative fiber, the last two would select its unselected path 1.
ConjectaPipelineResult make_result() {
  ConjectaPipelineResult result;
  result.status = GovernedEpistemicStatus::provisionally_resolved;
  result.operative_node = 7;
  result.confidence = 0.5;
  result.assessment.lyapunov_energy = 0.25;
  result.admissibility.semantic_verification = 1;
  // 10 appears twice and the list is unsorted, so the card's {10, 20, 30} shows both sorting and
  // de-duplication.
  result.evidence_edges = {30, 10, 20, 10};
  // "Beta" is capitalised and "zeta" is repeated, so the expected card order shows a byte-wise
  // sort with duplicates dropped.
  result.notes = {"zeta", "alpha", "zeta", "Beta"};
  result.bundle.bundle_hash = 0xABCDEF;
  result.receipt.snapshot = 77;
  result.receipt.reason_code = "practical_stability_not_observed";
  result.receipt.conjecta_enabled = true;
  result.receipt.terminal_emitted = true;

  TargetFiber other;
  other.target_node = 9;
  other.paths = {make_path(900, {"other-label"}, {"other-family"}, {"other-tag"}, "other note"),
                 make_path(901, {"other-label"}, {"other-family"}, {"other-tag"}, "other note")};
  // A count of 99 would show up in the card if this non-operative fiber were read instead of the
  // operative one (count 4).
  other.audit_count = 99;

  TargetFiber operative;
  operative.target_node = 7;
  // The ids are stored as 71, 72, 70, so selecting indices 2 and 0 yields 70 and 71 only after
  // sorting. Path 70's empty note tests that empty notes are dropped.
  operative.paths = {
      make_path(71, {"lbl-b", "lbl-a"}, {"fam-2", "fam-1"}, {"tag-x"}, "note one"),
      make_path(72, {"lbl-unselected"}, {"fam-unselected"}, {"tag-unselected"}, "unselected"),
      make_path(70, {"lbl-a"}, {"fam-1", "fam-3"}, {"tag-y", "tag-x"}, ""),
  };
  operative.audit_count = 4;
  operative.material_contradiction = 0.125;
  operative.audit_score = 0.75;

  // The copy keeps target_node 7, which makes a second fiber for the operative node. Its distinct
  // paths, count 555 and score 0.5 expose any builder that takes a later match instead of the
  // first.
  TargetFiber shadow = operative;
  shadow.paths = {make_path(555, {"shadow"}, {"shadow"}, {"shadow"}, "shadow")};
  shadow.audit_count = 555;
  shadow.audit_score = 0.5;

  result.bundle.fibers = {other, operative, shadow};
  result.answer.has_answer = true;
  result.answer.node = 7;
  // Resolving against node 7's fiber: ref(7, 2) gives id 70, ref(7, 0) gives 71, ref(7, 3) is past
  // the three paths, and the second ref(7, 2) repeats. The refs to nodes 9 and 11 must be skipped
  // rather than looked up in node 7's fiber.
  result.answer.selected_paths = {ref(7, 2), ref(9, 1),  ref(7, 0),
                                  ref(7, 3), ref(11, 1), ref(7, 2)};

  NativeEpistemicEvent set = make_event(1, EpistemicEventType::hypothesis_set, "proposed");
  // The duplicate 9 and the unsorted order should come out as {7, 9}.
  set.hypothesis_nodes = {9, 7, 9};
  set.evidence_families = {"fam-2", "fam-1", "fam-2"};
  NativeEpistemicEvent terminal = make_event(2, EpistemicEventType::terminal, "contested");
  terminal.round = 2;
  terminal.source = EpistemicEventSource::conjecta;
  terminal.previous_node = 9;
  terminal.node = 7;
  // Both event lists carry a duplicate, so the card's expected {3, 5} and {10, 30} show per-event
  // sorting and de-duplication.
  terminal.focus_nodes = {5, 3, 5};
  terminal.evidence_edges = {30, 10, 30};
  terminal.detail = "practical_stability_not_observed";
  result.receipt.events = {set, terminal};
  return result;
}

// ---------------------------------------------------------------------------
// A deliberately separate FNV-1a over the documented byte stream, so that the
// fingerprint's layout is checked rather than restated.

class ReferenceHash {
 public:
  // Writes the word least significant byte first, using % and / so the result does not depend on
  // host byte order. For example, 0xABCDEF goes in as EF, CD, AB and then five zero bytes.
  void u64(std::uint64_t w) {
    for (int i = 0; i < 8; ++i) {
      byte(static_cast<std::uint8_t>(w % 256));
      w /= 256;
    }
  }
  // Each character goes in as its byte, followed by a 0xFF terminator. The terminator keeps
  // {"Beta", "alpha"} and {"Betaalpha"} from hashing the same byte stream.
  void str(const std::string& s) {
    for (const char c : s) {
      byte(static_cast<std::uint8_t>(c));
    }
    byte(0xFF);
  }
  std::uint64_t value() const { return h_; }

 private:
  // One FNV-1a step: xor in the byte, then multiply, with unsigned arithmetic wrapping modulo
  // 2^64.
  void byte(std::uint8_t b) { h_ = (h_ ^ b) * 1099511628211ULL; }
  // Starting from the library's own seed constant means a match depends on the same seed as well
  // as the same stream.
  std::uint64_t h_ = kAuditCardFingerprintSeed;
};

// Hashes `card` in the documented order, with the two doubles given as the
// words they are expected to become.
std::uint64_t reference_fingerprint(const CompactAuditCard& card, std::uint64_t confidence_word,
                                    std::uint64_t energy_word) {
  ReferenceHash h;
  // Fields are hashed in a fixed order with no length prefixes or field tags. Reordering any line
  // here changes the expected value.
  h.u64(card.format_version);
  h.u64(card.snapshot);
  h.u64(card.bundle_hash);
  h.u64(card.operative_node);
  // The enum enters as its integer value, widened to a full 8-byte word.
  h.u64(static_cast<std::uint64_t>(card.status));
  // Neither double's bits are hashed. The caller supplies the word each double is expected to
  // convert to, which is what the scaled-word tests vary.
  h.u64(confidence_word);
  h.u64(energy_word);
  h.u64(card.semantic_verification);
  // Lists have no count prefix, so list boundaries depend only on the fixed field order around
  // them.
  for (const EdgeId e : card.evidence_edges)
    h.u64(e);
  // Twelve flags, each hashed as a full word of 0 or 1, in the same order as the flag-copy test's
  // table.
  const bool flags[] = {card.conjecta_enabled,       card.dwm_enabled,
                        card.dwm_reexpansion,        card.evidence_projected,
                        card.route_checker_executed, card.hypotheses_competed,
                        card.stability_assessed,     card.auto_repair_planned,
                        card.dwm_executed,           card.recovery_executed,
                        card.terminal_emitted,       card.model_world_recorded};
  for (const bool f : flags)
    h.u64(f ? 1 : 0);
  h.str(card.reason_code);
  for (const std::uint64_t id : card.path_ids)
    h.u64(id);
  // The count follows the path ids. fiber_node, material_contradiction and audit_score never enter
  // the stream, which the coverage and fiber-node tests rely on.
  h.u64(card.audit_count);
  // The four string lists go in one after another, each string terminated by 0xFF.
  for (const auto* list :
       {&card.audit_labels, &card.evidence_families, &card.audit_tags, &card.audit_notes}) {
    for (const std::string& s : *list)
      h.str(s);
  }
  // Events are hashed in log order. The receipt's event_log_hash is not part of the card stream,
  // which is why changing it leaves the fingerprint alone.
  for (const NativeEpistemicEvent& e : card.events) {
    h.u64(e.sequence);
    h.u64(e.round);
    h.u64(static_cast<std::uint64_t>(e.source));
    h.u64(static_cast<std::uint64_t>(e.type));
    h.u64(e.previous_node);
    h.u64(e.node);
    for (const NodeId n : e.hypothesis_nodes)
      h.u64(n);
    for (const NodeId n : e.focus_nodes)
      h.u64(n);
    for (const EdgeId n : e.evidence_edges)
      h.u64(n);
    for (const std::string& s : e.evidence_families)
      h.str(s);
    h.str(e.state);
    h.str(e.detail);
  }
  // Notes come last, after every event.
  for (const std::string& s : card.notes)
    h.str(s);
  return h.value();
}

// ---------------------------------------------------------------------------

TEST(BuildCompactAuditCard, CopiesScalarsAndSortsEveryList) {
  const CompactAuditCard card = build_compact_audit_card(make_result());

  EXPECT_EQ(card.format_version, 3u);
  EXPECT_EQ(card.snapshot, 77u);
  EXPECT_EQ(card.bundle_hash, 0xABCDEFu);
  EXPECT_EQ(card.operative_node, 7u);
  EXPECT_EQ(card.status, GovernedEpistemicStatus::provisionally_resolved);
  // Exact equality holds because the double is copied, not recomputed.
  EXPECT_EQ(card.confidence, 0.5);
  EXPECT_EQ(card.lyapunov_energy, 0.25);
  EXPECT_EQ(card.semantic_verification, 1u);
  EXPECT_EQ(card.reason_code, "practical_stability_not_observed");
  // Input {30, 10, 20, 10} is sorted and loses the duplicate 10.
  EXPECT_EQ(card.evidence_edges, (std::vector<EdgeId>{10, 20, 30}));
  // Byte-wise: upper-case letters sort before lower-case ones.
  EXPECT_EQ(card.notes, (std::vector<std::string>{"Beta", "alpha", "zeta"}));

  // The log keeps its order and sequence numbers; only the lists change.
  ASSERT_EQ(card.events.size(), 2u);
  EXPECT_EQ(card.events[0].sequence, 1u);
  EXPECT_EQ(card.events[0].state, "proposed");
  // Input {9, 7, 9} comes out as {7, 9}.
  EXPECT_EQ(card.events[0].hypothesis_nodes, (std::vector<NodeId>{7, 9}));
  EXPECT_EQ(card.events[0].evidence_families, (std::vector<std::string>{"fam-1", "fam-2"}));
  EXPECT_EQ(card.events[1].sequence, 2u);
  EXPECT_EQ(card.events[1].type, EpistemicEventType::terminal);
  EXPECT_EQ(card.events[1].node, 7u);
  EXPECT_EQ(card.events[1].focus_nodes, (std::vector<NodeId>{3, 5}));
  EXPECT_EQ(card.events[1].evidence_edges, (std::vector<EdgeId>{10, 30}));
  EXPECT_EQ(card.events[1].detail, "practical_stability_not_observed");
}

TEST(BuildCompactAuditCard, CopiesEachReceiptFlagToItsOwnField) {
  struct Case {
    const char* name;
    // Member pointers let one table drive both the write into the receipt and the read from the
    // card.
    bool ReasoningReceipt::*from;
    bool CompactAuditCard::*to;
  };
  const Case cases[] = {
      {"conjecta_enabled", &ReasoningReceipt::conjecta_enabled,
       &CompactAuditCard::conjecta_enabled},
      {"dwm_enabled", &ReasoningReceipt::dwm_enabled, &CompactAuditCard::dwm_enabled},
      {"dwm_reexpansion", &ReasoningReceipt::dwm_reexpansion, &CompactAuditCard::dwm_reexpansion},
      {"evidence_projected", &ReasoningReceipt::evidence_projected,
       &CompactAuditCard::evidence_projected},
      {"route_checker_executed", &ReasoningReceipt::route_checker_executed,
       &CompactAuditCard::route_checker_executed},
      {"hypotheses_competed", &ReasoningReceipt::hypotheses_competed,
       &CompactAuditCard::hypotheses_competed},
      {"stability_assessed", &ReasoningReceipt::stability_assessed,
       &CompactAuditCard::stability_assessed},
      {"auto_repair_planned", &ReasoningReceipt::auto_repair_planned,
       &CompactAuditCard::auto_repair_planned},
      {"dwm_executed", &ReasoningReceipt::dwm_executed, &CompactAuditCard::dwm_executed},
      {"recovery_executed", &ReasoningReceipt::recovery_executed,
       &CompactAuditCard::recovery_executed},
      {"terminal_emitted", &ReasoningReceipt::terminal_emitted,
       &CompactAuditCard::terminal_emitted},
      {"model_world_recorded", &ReasoningReceipt::model_world_recorded,
       &CompactAuditCard::model_world_recorded},
  };
  // With every other flag false, exactly the named card flag is set; the
  // card's own defaults (two of them true) never leak through.
  for (const Case& c : cases) {
    ConjectaPipelineResult result;
    // Assigns through the member pointer on a default result, so every other receipt flag stays
    // false.
    result.receipt.*c.from = true;
    const CompactAuditCard card = build_compact_audit_card(result);
    for (const Case& other : cases) {
      // Comparing member pointers is true only for the case's own field. Every other card flag
      // must therefore read false, even those whose card default is true.
      EXPECT_EQ(card.*other.to, other.to == c.to) << "set " << c.name << ", read " << other.name;
    }
  }
}

TEST(BuildCompactAuditCard, TakesSelectedPathsOfTheFirstOperativeFiberOnly) {
  const CompactAuditCard card = build_compact_audit_card(make_result());

  // Node 7's first fiber is the second element of the bundle. Its count 4 and score 0.75 differ
  // from the shadow's 555 and 0.5.
  EXPECT_EQ(card.fiber_node, 7u);
  EXPECT_EQ(card.audit_count, 4u);
  EXPECT_EQ(card.material_contradiction, 0.125);
  EXPECT_EQ(card.audit_score, 0.75);
  // Paths 2 and 0 of the operative fiber; path 1 is not selected, index 3 is
  // out of range, and the references to nodes 9 and 11 are ignored.
  EXPECT_EQ(card.path_ids, (std::vector<std::uint64_t>{70, 71}));
  EXPECT_EQ(card.audit_labels, (std::vector<std::string>{"lbl-a", "lbl-b"}));
  // Path 71 contributes fam-2 and fam-1, and path 70 contributes fam-1 and fam-3. The union,
  // sorted with the shared fam-1 once, gives this list.
  EXPECT_EQ(card.evidence_families, (std::vector<std::string>{"fam-1", "fam-2", "fam-3"}));
  EXPECT_EQ(card.audit_tags, (std::vector<std::string>{"tag-x", "tag-y"}));
  // Path 70's empty note contributes nothing.
  EXPECT_EQ(card.audit_notes, (std::vector<std::string>{"note one"}));
}

TEST(BuildCompactAuditCard, WithoutOperativeFiberKeepsFiberDefaults) {
  struct Case {
    const char* name;
    std::function<void(ConjectaPipelineResult*)> change;
  };
  const Case cases[] = {
      {"operative node has no fiber", [](ConjectaPipelineResult* r) { r->operative_node = 11; }},
      {"bundle has no fibers", [](ConjectaPipelineResult* r) { r->bundle.fibers.clear(); }},
      {"no answer, node 0 without fiber",
       [](ConjectaPipelineResult* r) {
         // make_result has no fiber for node 0, and clearing the answer leaves no selections
         // either.
         r->operative_node = 0;
         r->answer = ConvergedAnswer{};
       }},
  };
  for (const Case& c : cases) {
    ConjectaPipelineResult result = make_result();
    c.change(&result);
    const CompactAuditCard card = build_compact_audit_card(result);
    // Each fiber-derived field keeps its default-constructed value when no fiber matches.
    EXPECT_EQ(card.fiber_node, 0u) << c.name;
    EXPECT_EQ(card.audit_count, 0u) << c.name;
    EXPECT_EQ(card.material_contradiction, 0.0) << c.name;
    EXPECT_EQ(card.audit_score, 0.0) << c.name;
    EXPECT_TRUE(card.path_ids.empty()) << c.name;
    EXPECT_TRUE(card.audit_labels.empty()) << c.name;
    EXPECT_TRUE(card.evidence_families.empty()) << c.name;
    EXPECT_TRUE(card.audit_tags.empty()) << c.name;
    EXPECT_TRUE(card.audit_notes.empty()) << c.name;
  }
}

TEST(BuildCompactAuditCard, NodeZeroSelectsAFiberThatTargetsNodeZero) {
  // An evidence-only result has no operative node; a fiber for node 0 still
  // counts as the operative one.
  ConjectaPipelineResult result;
  TargetFiber fiber;
  fiber.target_node = 0;
  fiber.paths = {make_path(5, {}, {"fam"}, {}, "")};
  fiber.audit_count = 2;
  result.bundle.fibers = {fiber};
  // Index 0 picks the fiber's only path, id 5.
  result.answer.selected_paths = {ref(0, 0)};

  const CompactAuditCard card = build_compact_audit_card(result);
  // A default result's status is abstain, but the fiber for node 0 is still read.
  EXPECT_EQ(card.status, GovernedEpistemicStatus::abstain);
  EXPECT_EQ(card.audit_count, 2u);
  EXPECT_EQ(card.path_ids, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(card.evidence_families, (std::vector<std::string>{"fam"}));
}

TEST(BuildCompactAuditCard, FingerprintFollowsTheDocumentedByteStream) {
  // 0.5 and 0.25 enter as 500000000 and 250000000.
  const CompactAuditCard card = build_compact_audit_card(make_result());
  // 0.5 * 1e9 and 0.25 * 1e9 are exact, so the words are 500000000 and 250000000.
  EXPECT_EQ(card.fingerprint, reference_fingerprint(card, 500000000u, 250000000u));

  // The default confidence of 0 gives word 0.
  const CompactAuditCard empty = build_compact_audit_card(ConjectaPipelineResult{});
  // The default result has an energy of 1.0.
  EXPECT_EQ(empty.fingerprint, reference_fingerprint(empty, 0u, 1000000000u));
}

TEST(BuildCompactAuditCard, FingerprintIsStableAcrossBuildsAndListOrder) {
  const ConjectaPipelineResult result = make_result();
  const CompactAuditCard first = build_compact_audit_card(result);
  const CompactAuditCard second = build_compact_audit_card(result);
  const ConjectaPipelineResult copy = result;
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  EXPECT_EQ(first.fingerprint, build_compact_audit_card(copy).fingerprint);

  // The same content in another order, with other duplicates, is the same
  // card.
  ConjectaPipelineResult shuffled = result;
  // The same set of edges as make_result, without the repeated 10.
  shuffled.evidence_edges = {20, 30, 10};
  shuffled.notes = {"alpha", "Beta", "zeta"};
  // Drops the repeated 9. The sorted card list is {7, 9} either way.
  shuffled.receipt.events[0].hypothesis_nodes = {7, 9};
  // Only the two references that resolve remain. The out-of-range, duplicate and other-node
  // references contributed nothing, so removing them leaves the card unchanged.
  shuffled.answer.selected_paths = {ref(7, 0), ref(7, 2)};
  EXPECT_EQ(build_compact_audit_card(shuffled).fingerprint, first.fingerprint);
}

TEST(BuildCompactAuditCard, FingerprintCoversHashedFieldsOnly) {
  struct Case {
    const char* name;
    std::function<void(ConjectaPipelineResult*)> change;
    bool changes_fingerprint;
  };
  // true marks a field that enters the byte stream. false marks one the builder reads or copies
  // without hashing, or never reads at all.
  const Case cases[] = {
      {"snapshot", [](ConjectaPipelineResult* r) { r->receipt.snapshot = 78; }, true},
      {"bundle hash", [](ConjectaPipelineResult* r) { r->bundle.bundle_hash ^= 1; }, true},
      {"status", [](ConjectaPipelineResult* r) { r->status = GovernedEpistemicStatus::resolved; },
       true},
      {"confidence", [](ConjectaPipelineResult* r) { r->confidence = 0.500000001; }, true},
      {"energy", [](ConjectaPipelineResult* r) { r->assessment.lyapunov_energy = 0.26; }, true},
      {"semantic verification",
       [](ConjectaPipelineResult* r) { r->admissibility.semantic_verification = 2; }, true},
      {"evidence edge", [](ConjectaPipelineResult* r) { r->evidence_edges.push_back(40); }, true},
      {"last flag", [](ConjectaPipelineResult* r) { r->receipt.model_world_recorded = true; },
       true},
      {"reason code", [](ConjectaPipelineResult* r) { r->receipt.reason_code = "open"; }, true},
      {"selected path",
       [](ConjectaPipelineResult* r) { r->answer.selected_paths.push_back(ref(7, 1)); }, true},
      {"audit count", [](ConjectaPipelineResult* r) { r->bundle.fibers[1].audit_count = 5; }, true},
      {"audit note",
       [](ConjectaPipelineResult* r) { r->bundle.fibers[1].paths[0].audit_note = "note two"; },
       true},
      {"event sequence", [](ConjectaPipelineResult* r) { r->receipt.events[1].sequence = 3; },
       true},
      {"event detail", [](ConjectaPipelineResult* r) { r->receipt.events[1].detail += "!"; }, true},
      {"note text", [](ConjectaPipelineResult* r) { r->notes[1] = "alphb"; }, true},
      // A string moved across the terminator boundary must not collide.
      {"note split",
       [](ConjectaPipelineResult* r) {
         // Sorted, make_result's notes are "Beta", "alpha", "zeta", so without terminators both
         // lists would feed the same characters in the same order.
         r->notes = {"Betaalpha", "zeta"};
       },
       true},
      {"audit score", [](ConjectaPipelineResult* r) { r->bundle.fibers[1].audit_score = 0.1; },
       false},
      {"material contradiction",
       [](ConjectaPipelineResult* r) { r->bundle.fibers[1].material_contradiction = 0.9; }, false},
      {"non-finite audit score",
       [](ConjectaPipelineResult* r) {
         // NaN in an unhashed field must leave the fingerprint alone, even though NaN compares
         // unequal to itself.
         r->bundle.fibers[1].audit_score = std::numeric_limits<double>::quiet_NaN();
       },
       false},
      {"unselected path",
       [](ConjectaPipelineResult* r) { r->bundle.fibers[1].paths[1].path_id = 1; }, false},
      {"non-operative fiber",
       [](ConjectaPipelineResult* r) { r->bundle.fibers[0].paths[0].audit_note = "x"; }, false},
      {"event log hash", [](ConjectaPipelineResult* r) { r->receipt.event_log_hash = 12; }, false},
  };
  // Each case starts from a fresh make_result, so changes never accumulate between cases.
  const std::uint64_t base = build_compact_audit_card(make_result()).fingerprint;
  for (const Case& c : cases) {
    ConjectaPipelineResult result = make_result();
    c.change(&result);
    const std::uint64_t changed = build_compact_audit_card(result).fingerprint;
    EXPECT_EQ(changed != base, c.changes_fingerprint) << c.name;
  }
}

TEST(BuildCompactAuditCard, FingerprintIgnoresFiberNode) {
  // The operative node keeps its fiber in one result and loses it in the
  // other; with no selected path and no audit count the two cards differ only
  // in the unhashed fiber fields.
  ConjectaPipelineResult with_fiber = make_result();
  // With nothing selected, both cards have empty path and audit lists.
  with_fiber.answer.selected_paths.clear();
  // Zero matches the default count of a card without a fiber, so the hashed count agrees too.
  with_fiber.bundle.fibers[1].audit_count = 0;
  ConjectaPipelineResult without_fiber = with_fiber;
  // Removes the operative fiber and the shadow, leaving only node 9's fiber. Node 7 then has no
  // fiber at all.
  without_fiber.bundle.fibers.erase(without_fiber.bundle.fibers.begin() + 1,
                                    without_fiber.bundle.fibers.end());

  const CompactAuditCard a = build_compact_audit_card(with_fiber);
  const CompactAuditCard b = build_compact_audit_card(without_fiber);
  ASSERT_EQ(a.fiber_node, 7u);
  ASSERT_EQ(b.fiber_node, 0u);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
}

// Returns an input whose product with 1e9 is exactly `target`, searching the
// neighbours of target / 1e9; 0 when none of them lands on it.
double input_scaling_to(double target) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The division may round, so the first guess can miss the target by a few ulps.
  double x = target / 1e9;
  for (int i = 0; i < 16; ++i) {
    if (x * 1e9 == target) {
      return x;
    }
    // Moves one ulp toward whichever side the product fell short of. Sixteen steps bound the
    // search.
    x = std::nextafter(x, x * 1e9 < target ? kInf : -kInf);
  }
  return 0.0;
}

TEST(BuildCompactAuditCard, ScaledWordsAreDefinedForEveryDouble) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    double value;
    std::uint64_t word;
  };
  // The rule these cases pin down: scale by 1e9 and truncate toward zero. Results in the signed
  // range keep their two's-complement bits, and those from 2^63 up to below 2^64 convert as
  // unsigned. Anything at or above 2^64 saturates to all ones, anything below -2^63 becomes the
  // top-bit word, and NaN of either sign gives 0.
  std::vector<Case> cases = {
      {0.5, 500000000u},
      {0.0, 0u},
      {-0.0, 0u},
      {1e-10, 0u},                    // truncated toward zero
      {0.9999999999, 999999999u},     // truncated, not rounded
      {-1e-10, 0u},                   // toward zero, not down
      {-0.5, kZero - 500000000u},     // two's-complement bits
      {1e10, 10000000000000000000u},  // above 2^63: converts as unsigned
      {1.8e10, 18000000000000000000u},
      {-9e9, kZero - 9000000000000000000u},
      {2e10, kAllOnes},  // at or above 2^64
      {kMax, kAllOnes},
      {kInf, kAllOnes},
      {-1e10, kMinInt64Bits},  // below -2^63
      {-kMax, kMinInt64Bits},
      {-kInf, kMinInt64Bits},
      {kNaN, 0u},
      {-kNaN, 0u},
  };
  // Exact boundaries: 2^63 converts as unsigned, 2^64 saturates, -2^63 is
  // itself in range, and the largest double below 2^64 converts exactly.
  const struct {
    double scaled;
    std::uint64_t word;
  } boundaries[] = {{0x1p63, kMinInt64Bits},
                    {0x1p64, kAllOnes},
                    {-0x1p63, kMinInt64Bits},
                    {0x1p64 - 2048, kAllOnes - 2047}};
  // Each boundary is reached through an input whose product with 1e9 lands on it exactly, so the
  // conversion sees precisely 2^63, 2^64, -2^63 or 2^64 - 2048.
  for (const auto& b : boundaries) {
    const double x = input_scaling_to(b.scaled);
    // A zero here means no nearby input scales exactly, and the case would silently test 0
    // instead.
    ASSERT_NE(x, 0.0) << "no input scales to " << b.scaled;
    cases.push_back({x, b.word});
  }

  for (const Case& c : cases) {
    // Through both the confidence and the energy, so that both slots convert.
    ConjectaPipelineResult result;
    result.confidence = c.value;
    result.assessment.lyapunov_energy = c.value;
    const CompactAuditCard card = build_compact_audit_card(result);
    // The same word is expected in both slots because both doubles carry the same value.
    EXPECT_EQ(card.fingerprint, reference_fingerprint(card, c.word, c.word)) << c.value;
  }
}

TEST(BuildCompactAuditCard, NonFiniteScoresAreDeterministic) {
  // Invalid energies are +infinity and scores may be NaN: cards built from
  // such a result must still agree with each other, and differ from the
  // finite ones.
  ConjectaPipelineResult result = make_result();
  result.confidence = std::numeric_limits<double>::quiet_NaN();
  result.assessment.lyapunov_energy = std::numeric_limits<double>::infinity();
  // material_contradiction is not hashed, so the fingerprint difference comes from the two
  // non-finite doubles alone.
  result.bundle.fibers[1].material_contradiction = -std::numeric_limits<double>::infinity();
  const CompactAuditCard a = build_compact_audit_card(result);
  const CompactAuditCard b = build_compact_audit_card(result);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  // NaN confidence converts to 0 instead of 500000000, and infinite energy to all ones instead of
  // 250000000.
  EXPECT_NE(a.fingerprint, build_compact_audit_card(make_result()).fingerprint);
  // The card keeps the raw non-finite doubles; only their hashed words are clamped.
  EXPECT_TRUE(std::isinf(a.lyapunov_energy));
  EXPECT_TRUE(std::isnan(a.confidence));
}

}  // namespace
}  // namespace tessarin
