// Questions as people phrase them, asked of small feeds through the same
// path as `tessarin ask`: every row states the status and the answer a user
// must see. A wrong answer under a committing status is the fault these rows
// exist to catch.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "answer.h"
#include "feeds.h"
#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"

namespace tessarin::tools {
namespace {

using nlohmann::json;

// The single instant every question in both tests is asked at, passed as the as_of of each
// request. Rows whose answers depend on time are written against this instant: Acme Robotics being
// "currently" in Boston, the place it has left no longer being stated, and who is CEO of
// Microsoft.
constexpr const char* kAsOf = "2024-06-01T00:00:00Z";

// Returns the whole text of an example feed found under examples/feeds/ below the directory named
// by the TESSARIN_SOURCE_DIR macro, which is defined outside this file. The stream buffer is
// copied in one step, so the file's bytes reach ingest unchanged, with line ends and non-ASCII
// names kept.
std::string example(const std::string& name) {
  std::ifstream in(std::string(TESSARIN_SOURCE_DIR) + "/examples/feeds/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Feeds of our own, each shaped like a user's first feed rather than for a
// rule: two families where a resolution should be earned.
const std::map<std::string, std::string>& own_feeds() {
  // Built once, on the first call, as a function-local static. Each pipe line reads as subject,
  // relation, object, then the two ends' kinds, then key=value annotations such as source_id,
  // evidence_family_id and confidence. Most facts appear twice under different evidence families.
  // Rows below expect "resolved" for those, and "provisionally_resolved" where only one family, or
  // only low confidence, stands behind a value. "linked.nt" is N-Triples text instead.
  static const std::map<std::string, std::string> kFeeds = {
      {"family",
       "Ada Lovelace|mother|Anne "
       "Milbanke|person|person|source_id=peerage|evidence_family_id=peerage\n"
       "Ada Lovelace|mother|Anne "
       "Milbanke|person|person|source_id=biography|evidence_family_id=biography\n"
       "Anne Milbanke|mother_of|Ada "
       "Lovelace|person|person|source_id=letters|evidence_family_id=letters\n"
       "Ada Lovelace|father|Lord Byron|person|person|source_id=peerage|evidence_family_id=peerage\n"
       "Ada Lovelace|father|Lord "
       "Byron|person|person|source_id=biography|evidence_family_id=biography\n"},
      {"flood",
       "heavy rain|caused|river flood|event|event|source_id=met-office|evidence_family_id=met\n"
       "heavy rain|caused|river flood|event|event|source_id=local-news|evidence_family_id=press\n"
       "river flood|caused|bridge "
       "closure|event|event|source_id=council|evidence_family_id=council\n"
       "river flood|caused|bridge "
       "closure|event|event|source_id=local-news|evidence_family_id=press\n"
       "road repair|caused_by|bridge "
       "closure|event|event|source_id=council|evidence_family_id=council\n"
       "road repair|caused_by|bridge "
       "closure|event|event|source_id=local-news|evidence_family_id=press\n"},
      {"codirected",
       "Fargo|directed_by|Joel Coen|work|person|source_id=studio|evidence_family_id=studio\n"
       "Fargo|directed_by|Joel "
       "Coen|work|person|source_id=encyclopedia|evidence_family_id=encyclopedia\n"
       "Fargo|directed_by|Ethan Coen|work|person|source_id=studio|evidence_family_id=studio\n"
       "Fargo|directed_by|Ethan "
       "Coen|work|person|source_id=encyclopedia|evidence_family_id=encyclopedia\n"
       "Fargo|written_by|Joel Coen|work|person|source_id=studio|evidence_family_id=studio\n"
       "Fargo|written_by|Joel "
       "Coen|work|person|source_id=encyclopedia|evidence_family_id=encyclopedia\n"},
      {"clubs",
       "Thomas Müller|member_of|Bayern|person|club|source_id=league|evidence_family_id=league\n"
       "Thomas Müller|member_of|Bayern|person|club|source_id=press|evidence_family_id=press\n"
       "Thomas Möller|member_of|Dortmund|person|club|source_id=league|evidence_family_id=league\n"
       "Thomas Möller|member_of|Dortmund|person|club|source_id=press|evidence_family_id=press\n"
       "Пётр Ильич|member_of|Зенит|person|club|source_id=league|evidence_family_id=league\n"
       "Пётр Ильич|member_of|Зенит|person|club|source_id=press|evidence_family_id=press\n"},
      {"languages",
       "C|developed_by|Dennis Ritchie|language|person|source_id=wiki|evidence_family_id=wiki\n"
       "C|developed_by|Dennis Ritchie|language|person|source_id=book|evidence_family_id=book\n"
       "C|developed_at|Bell Labs|language|org|source_id=wiki|evidence_family_id=wiki\n"
       "C|developed_at|Bell Labs|language|org|source_id=book|evidence_family_id=book\n"
       "Unix|written_in|C|os|language|source_id=wiki|evidence_family_id=wiki\n"
       "Linux|written_in|C|os|language|source_id=wiki|evidence_family_id=wiki\n"
       "Python|created_by|Guido van Rossum|language|person|source_id=wiki|evidence_family_id=wiki\n"
       "Python|created_by|Guido van Rossum|language|person|source_id=docs|evidence_family_id=docs\n"
       "Java|first_released|1995|language|year|source_id=wiki|evidence_family_id=wiki\n"
       "Java|first_released|1995|language|year|source_id=vendor|evidence_family_id=vendor\n"},
      {"outage",
       "disk failure|caused|storage "
       "outage|incident|incident|source_id=ops-log|evidence_family_id=ops\n"
       "network partition|caused|storage "
       "outage|incident|incident|source_id=vendor|evidence_family_id=vendor|confidence=0.7\n"
       "network partition|contradicts|disk "
       "failure|incident|incident|source_id=review|evidence_family_id=review\n"},
      {"collisions",
       "Alien|directed_by|Ridley Scott|work|person|source_id=a|evidence_family_id=a\n"
       "Alien|directed_by|Ridley Scott|work|person|source_id=b|evidence_family_id=b\n"
       "Director|directed_by|Jane Doe|work|person|source_id=a|evidence_family_id=a\n"
       "Director|directed_by|Jane Doe|work|person|source_id=b|evidence_family_id=b\n"
       "Films|directed_by|John Roe|work|person|source_id=a|evidence_family_id=a\n"
       "Resurrection|directed_by|Jim Poe|work|person|source_id=a|evidence_family_id=a\n"},
      {"deals",
       "Acme Corp|acquired|Widget Inc|org|org|source_id=registry|evidence_family_id=registry\n"
       "Acme Corp|acquired|Widget Inc|org|org|source_id=press|evidence_family_id=press\n"
       "Gadget Co|founded_by|Jane Doe|org|person|source_id=registry|evidence_family_id=registry\n"
       "Gadget Co|founded_by|Jane Doe|org|person|source_id=press|evidence_family_id=press\n"
       "Widget Inc|located_in|Ohio|org|place|source_id=registry|evidence_family_id=registry\n"
       "Widget Inc|located_in|Ohio|org|place|source_id=press|evidence_family_id=press\n"
       "Ohio|located_in|United States|place|place|source_id=atlas|evidence_family_id=atlas\n"
       "Jane Doe|spouse|John Doe|person|person|source_id=registry|evidence_family_id=registry\n"
       "Jane Doe|spouse|John Doe|person|person|source_id=press|evidence_family_id=press\n"},
      {"offices",
       "Satya Nadella|ceo_of|Microsoft|person|org|source_id=press|evidence_family_id=press\n"
       "Satya Nadella|ceo_of|Microsoft|person|org|source_id=registry|evidence_family_id=registry\n"
       "Bill Gates|ceo_of|Microsoft|person|org|source_id=press|evidence_family_id=press\n"},
      {"discoveries",
       "Marie Curie|discovered|Polonium|person|element|source_id=enc|evidence_family_id=enc\n"
       "Marie Curie|discovered|Polonium|person|element|source_id=nobel|evidence_family_id=nobel\n"
       "Marie Curie|discovered|Radium|person|element|source_id=enc|evidence_family_id=enc\n"
       "Marie Curie|discovered|Radium|person|element|source_id=nobel|evidence_family_id=nobel\n"
       "Pierre Curie|discovered|Radium|person|element|source_id=enc|evidence_family_id=enc\n"
       "Pierre Curie|discovered|Radium|person|element|source_id=nobel|evidence_family_id=nobel\n"
       "Light Bulb|invented_by|Thomas Edison|thing|person|source_id=enc|evidence_family_id=enc\n"
       "Light Bulb|invented_by|Joseph Swan|thing|person|source_id=museum|evidence_family_id=m\n"},
      {"camel",
       "Tenet|directedBy|Christopher Nolan|work|person|source_id=a|evidence_family_id=a\n"
       "Tenet|directedBy|Christopher Nolan|work|person|source_id=b|evidence_family_id=b\n"
       "Christopher Nolan|birthPlace|London|person|city|source_id=a|evidence_family_id=a\n"
       "Christopher Nolan|birthPlace|London|person|city|source_id=b|evidence_family_id=b\n"
       "Google|foundedBy|Sergey Brin|org|person|source_id=a|evidence_family_id=a\n"
       "Google|foundedBy|Sergey Brin|org|person|source_id=b|evidence_family_id=b\n"
       "Google|parentCompany|Alphabet|org|org|source_id=a|evidence_family_id=a\n"
       "Google|parentCompany|Alphabet|org|org|source_id=b|evidence_family_id=b\n"},
      {"linked.nt",
       "<http://example.org/Inception> <http://schema.org/director> "
       "<http://example.org/Christopher_Nolan> .\n"
       "<http://example.org/Christopher_Nolan> <http://schema.org/birthPlace> "
       "<http://example.org/London> .\n"
       "<http://example.org/Google> <http://schema.org/founder> <http://example.org/Larry_Page> "
       ".\n"},
      {"typed",
       "Alien|directed_by|Ridley Scott|film|person|source_id=a|evidence_family_id=a\n"
       "Alien|directed_by|Ridley Scott|film|person|source_id=b|evidence_family_id=b\n"},
      {"parts",
       "Chapter One|is_part_of|The Fellowship|work|work|source_id=a|evidence_family_id=a\n"
       "Chapter One|is_part_of|The Fellowship|work|work|source_id=b|evidence_family_id=b\n"
       "The Fellowship|is_part_of|The Lord of the "
       "Rings|work|work|source_id=a|evidence_family_id=a\n"
       "The Fellowship|is_part_of|The Lord of the "
       "Rings|work|work|source_id=b|evidence_family_id=b\n"
       "The Hobbit|HasAuthor|J. R. R. Tolkien|work|person|source_id=a|evidence_family_id=a\n"
       "The Hobbit|HasAuthor|J. R. R. Tolkien|work|person|source_id=b|evidence_family_id=b\n"},
      {"stars",
       "Men in Black|starring|Will Smith|work|person|source_id=a|evidence_family_id=a\n"
       "Men in Black|starring|Will Smith|work|person|source_id=b|evidence_family_id=b\n"},
      {"places",
       "Boston|located_in|Massachusetts|city|state|source_id=atlas|evidence_family_id=atlas\n"
       "Boston|located_in|Massachusetts|city|state|source_id=gazetteer|evidence_family_id=gaz\n"
       "John Smith|born_in|Boston|person|city|source_id=census|evidence_family_id=census\n"
       "John Smith|born_in|Boston|person|city|source_id=parish|evidence_family_id=parish\n"},
      {"weak",
       "Kestrel|located_in|Oslo|company|city|source_id=rumour-a|evidence_family_id=a|confidence=0."
       "1\n"
       "Kestrel|located_in|Oslo|company|city|source_id=rumour-b|evidence_family_id=b|confidence=0."
       "1\n"},
  };
  // The map is a function-local static, so the returned reference stays valid for the rest of the
  // run, and every caller sees the same feeds.
  return kFeeds;
}

// A wrapper so that the default entry which std::map::operator[] creates has a null store.
// store_of treats that null as "not loaded yet".
struct Loaded {
  // Owns the feed's store. It is null until the first store_of call for that name, then set
  // exactly once.
  std::unique_ptr<TessarinDB> db;
};

// Each feed (by name, an example's file name or one of ours) in a store of
// its own, read once.
const TessarinDB& store_of(const std::string& feed) {
  // A cache shared by both tests and by every row, keyed by feed name. A feed is ingested at most
  // once per process, whichever test asks for it first. Nodes of std::map do not move on insert,
  // so earlier references into it stay valid.
  static std::map<std::string, Loaded> stores;
  // Inserts an empty Loaded the first time a name is seen.
  Loaded& loaded = stores[feed];
  // The store is created before ingest runs. If ingest fails, the failure is reported once, and
  // later calls get the same store back without reading the feed again.
  if (!loaded.db) {
    loaded.db = std::make_unique<TessarinDB>(256);
    // The feeds defined in this file are checked first. A name found here is never looked for on
    // disk.
    const auto own = own_feeds().find(feed);
    const bool is_own = own != own_feeds().end();
    // Every feed defined in this file is pipe text, except "linked.nt", which is read as rdf by
    // its suffix.
    std::string format = feed.ends_with(".nt") ? "rdf" : "pipe";
    if (!is_own) {
      // For an example file, the format comes from the text after the last dot, with two renamed:
      // "films.psv" gives "pipe" and "tls-policy.tok" gives "token". "checkout-outage.tsv" passes
      // "tsv" through unchanged. A name with no dot makes rfind return npos; npos + 1 wraps to 0,
      // so the whole name becomes the extension.
      const std::string extension = feed.substr(feed.rfind('.') + 1);
      format = extension == "psv" ? "pipe" : extension == "tok" ? "token" : extension;
    }
    // Filled by ingest but not inspected; only the returned status is checked.
    FeedIngestReport report;
    // A fresh catalog with the core relations is built for each feed load and handed to ingest
    // alongside the text.
    const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
    // own is dereferenced only when is_own holds, so a feed loaded from a file never touches the
    // end iterator.
    const std::string text = is_own ? own->second : example(feed);
    // A ".jsonl" example gets an invalid_argument status without being ingested, so the check
    // below fails naming that feed. Otherwise the feed's own name is recorded as its source.
    const Status status =
        format == "jsonl"
            ? Status::invalid_argument("jsonl is not read here")
            : ingest_feed_text(*loaded.db, catalog, text,
                               {.format = format, .source = feed, .annotated = true}, &report);
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function that
    // returns a reference. A failed load is recorded and the store is still returned, so the rows
    // that use it fail one by one.
    EXPECT_TRUE(status.is_ok()) << feed << ": " << status.message;
  }
  return *loaded.db;
}

// One expected reading of a question. Rows that give four fields leave also and never empty, which
// turns both of those checks off.
struct Row {
  const char* feed;
  const char* question;
  const char* status;
  const char* answer;      // the answer's text, "yes"/"no", the instant, or "none"
  // Looked for only in the "answers" list, not in the single answer. For example, the "codirected"
  // row expects "Joel Coen" as the answer and "Ethan Coen" somewhere among the answers.
  const char* also = "";   // a further value of a many-valued answer
  // Must be absent from the "answers" list. For example, "Bill Gates", whom only one family names
  // CEO of Microsoft, must not join the resolved set.
  const char* never = "";  // a value that must not be among the answers
};

// Reduces a result to the one string a row compares, chosen by the reading's answer_kind. "yes_no"
// and "when" read their own fields, and any other kind reads answer.text. A value of the wrong
// JSON type, such as null, collapses to "none", so a row expecting "none" passes whenever no value
// was committed.
std::string answer_of(const json& got) {
  const std::string kind = got["understood"]["answer_kind"];
  // "yes" or "no" is reported only when yes_no is a string. For example, "Did Acme Corp acquire
  // Gadget Co?" resolves but is expected to give "none" here.
  if (kind == "yes_no") {
    return got["yes_no"].is_string() ? got["yes_no"].get<std::string>() : "none";
  }
  // The instant is compared as text. For example, "When was Java first released?" must give
  // "1995-01-01T00:00:00Z", a year widened to its first instant.
  if (kind == "when") {
    return got["when"].is_string() ? got["when"].get<std::string>() : "none";
  }
  // For every kind other than yes_no and when, the answer must be an object carrying text;
  // anything else reads as "none".
  return got["answer"].is_object() ? got["answer"]["text"].get<std::string>() : "none";
}

// Runs every row against its feed and reports each mismatch separately, each with the reading the
// question was given.
TEST(QuestionReading, AnswersWhatWasAskedInEveryPhrasingAndDirection) {
  // Rows are grouped under comments that state the rule the group checks. A feed named with an
  // extension is an example file on disk, and a bare name is one of this file's own feeds.
  const Row rows[] = {
      // Entity, relation and direction of a film credit.
      {"films.psv", "Who directed Alien?", "resolved", "Ridley Scott"},
      {"films.psv", "Who is the director of Alien?", "resolved", "Ridley Scott"},
      {"films.psv", "Who was Alien directed by?", "resolved", "Ridley Scott"},
      {"films.psv", "Alien's director?", "resolved", "Ridley Scott"},
      {"films.psv", "Which films did Ridley Scott direct?", "resolved", "Alien"},
      {"films.psv", "What did Ridley Scott direct?", "resolved", "Alien"},
      {"films.psv", "Who wrote Alien?", "provisionally_resolved", "Dan O'Bannon"},
      {"films.psv", "Who is the writer of Alien?", "provisionally_resolved", "Dan O'Bannon"},
      {"films.psv", "Who authored Alien?", "provisionally_resolved", "Dan O'Bannon"},
      // Yes or no, under the same governance.
      {"films.psv", "Did Ridley Scott direct Alien?", "resolved", "yes"},
      {"films.psv", "Was Alien directed by Ridley Scott?", "resolved", "yes"},
      {"films.psv", "Is Ridley Scott directing Alien?", "resolved", "yes"},
      {"films.psv", "Was it Ridley Scott who directed Alien?", "resolved", "yes"},
      {"films.psv", "Is Alien directing Ridley Scott?", "evidence_required", "none"},
      {"films.psv", "Did Ridley Scott direct Stalker?", "evidence_required", "none"},
      {"films.psv", "Did Alien direct Ridley Scott?", "evidence_required", "none"},
      // Names that are not stored, part names, typos and relations not held.
      {"films.psv", "Who directed Batman?", "evidence_required", "none"},
      {"films.psv", "Who directed Alien Resurrection?", "evidence_required", "none"},
      {"films.psv", "Who directed Alein?", "evidence_required", "none"},
      {"films.psv", "Who directed Thing?", "abstain", "none"},
      {"films.psv", "What did Ridley Scott write?", "evidence_required", "none"},
      {"films.psv", "Who produced Alien?", "evidence_required", "none"},
      {"films.psv", "Who did not direct Alien?", "evidence_required", "none"},
      // Places at an instant, one value at a time.
      {"companies.psv", "Where is Acme Robotics located?", "resolved", "Boston"},
      {"companies.psv", "Where is Acme Robotics?", "resolved", "Boston"},
      {"companies.psv", "What is the location of Acme Robotics?", "resolved", "Boston"},
      {"companies.psv", "Which company is located in Boston?", "resolved", "Acme Robotics"},
      {"companies.psv", "Is Acme Robotics located in Boston?", "resolved", "yes"},
      {"companies.psv", "Where is Acme Robotics currently located?", "resolved", "Boston"},
      // A place it has left is no longer stated; a place is never "no",
      // since places nest.
      {"companies.psv", "Is Acme Robotics located in Pittsburgh?", "evidence_required", "none"},
      {"companies.psv", "When was Acme Robotics located in Boston?", "resolved",
       "2019-07-01T00:00:00Z"},
      {"companies.psv", "Where is Acme located?", "abstain", "none"},
      // Causes and effects, both ways.
      {"checkout-outage.tsv", "What caused the checkout outage?", "provisionally_resolved",
       "expired payment certificate"},
      {"checkout-outage.tsv", "What did the expired payment certificate cause?",
       "provisionally_resolved", "checkout outage"},
      {"flood", "What caused the river flood?", "resolved", "heavy rain"},
      {"flood", "What is the cause of the river flood?", "resolved", "heavy rain"},
      {"flood", "What did the bridge closure cause?", "resolved", "road repair"},
      {"flood", "What was caused by the bridge closure?", "resolved", "road repair"},
      {"flood", "What are the effects of the bridge closure?", "resolved", "road repair"},
      {"flood", "What did heavy rain cause?", "provisionally_resolved", "road repair"},
      // A chain is followed to its end: the first cause, the last effect.
      {"flood", "What caused the road repair?", "provisionally_resolved", "heavy rain"},
      {"flood", "What did the river flood lead to?", "provisionally_resolved", "road repair"},
      // A yes/no about a cause asks whether the chain reaches the value.
      {"flood", "Did heavy rain cause the river flood?", "resolved", "yes"},
      {"flood", "Did heavy rain cause the bridge closure?", "provisionally_resolved", "yes"},
      {"flood", "Did the river flood cause heavy rain?", "evidence_required", "none"},
      // Family: role nouns, possessives and an inverse alias.
      {"family", "Who is the mother of Ada Lovelace?", "resolved", "Anne Milbanke"},
      {"family", "Who is Ada Lovelace's mother?", "resolved", "Anne Milbanke"},
      {"family", "Who is Anne Milbanke the mother of?", "resolved", "Ada Lovelace"},
      {"family", "Who is the father of Ada Lovelace?", "resolved", "Lord Byron"},
      {"family", "Who is the mother of Lord Byron?", "evidence_required", "none"},
      // Another value says "no" only for a relation declared one-valued:
      // acquisitions and founders come many at once, and places nest.
      {"deals", "Did Acme Corp acquire Gadget Co?", "resolved", "none"},
      {"deals", "Did Acme Corp acquire Widget Inc?", "resolved", "yes"},
      {"deals", "Was Gadget Co founded by John Doe?", "resolved", "none"},
      {"deals", "Is Widget Inc located in United States?", "evidence_required", "none"},
      {"deals", "Is Widget Inc located in Ohio?", "resolved", "yes"},
      // A symmetric relation answers whichever way it was stored.
      {"deals", "Who is Jane Doe married to?", "resolved", "John Doe"},
      {"deals", "Who is John Doe married to?", "resolved", "Jane Doe"},
      {"deals", "Is John Doe married to Jane Doe?", "resolved", "yes"},
      {"deals", "Is Jane Doe married to Ohio?", "resolved", "no"},
      // Co-directors are both answers; a film's writer is not its director.
      {"codirected", "Who directed Fargo?", "resolved", "Joel Coen", "Ethan Coen"},
      {"codirected", "Did Ethan Coen direct Fargo?", "resolved", "yes"},
      {"codirected", "Who wrote Fargo?", "resolved", "Joel Coen"},
      // A preposition the relation does not carry asks another relation.
      {"codirected", "Who did Joel Coen write with?", "evidence_required", "none"},
      {"codirected", "Who did Ethan Coen direct Fargo with?", "evidence_required", "none"},
      {"codirected", "What did Joel Coen write?", "resolved", "Fargo"},
      {"codirected", "What did Joel Coen write about?", "evidence_required", "none"},
      // Names in other scripts stay apart.
      {"clubs", "Which club is Thomas Müller a member of?", "resolved", "Bayern"},
      {"clubs", "Which club is Thomas Möller a member of?", "resolved", "Dortmund"},
      {"clubs", "Пётр Ильич is a member of which club?", "resolved", "Зенит"},
      // A relation a feed of one's own names: a preposition in the name
      // tells two relations apart, a question without it asks neither.
      {"languages", "Who developed C?", "resolved", "Dennis Ritchie"},
      {"languages", "Where was C developed?", "resolved", "Bell Labs"},
      {"languages", "Who wrote C?", "evidence_required", "none"},
      {"languages", "What is Unix written in?", "provisionally_resolved", "C"},
      {"languages", "Which operating systems are written in C?", "provisionally_resolved", "Unix",
       "Linux"},
      {"languages", "Did Dennis Ritchie develop C?", "resolved", "yes"},
      {"languages", "Did Dennis Ritchie develop Python?", "evidence_required", "none"},
      {"languages", "Did Guido van Rossum create C?", "evidence_required", "none"},
      {"languages", "Who invented Python?", "evidence_required", "none"},
      {"languages", "Who is the creator of Python?", "resolved", "Guido van Rossum"},
      {"languages", "When was Java first released?", "resolved", "1995-01-01T00:00:00Z"},
      // A contradicted entity stands contested in every statement about it.
      {"outage", "What caused the storage outage?", "contested", "disk failure"},
      {"outage", "Did the disk failure cause the storage outage?", "contested", "none"},
      {"outage", "What did the disk failure cause?", "contested", "storage outage"},
      // Terse and two-entity forms.
      {"films.psv", "Alien director?", "resolved", "Ridley Scott"},
      {"films.psv", "Who directed Alien and Stalker?", "evidence_required", "none"},
      {"films.psv", "Who directed Alien in 1979?", "evidence_required", "none"},
      {"films.psv", "Who wrote and directed Alien?", "evidence_required", "none"},
      // Question words that are also whole stored names.
      {"collisions", "Who is the director of Alien?", "resolved", "Ridley Scott"},
      {"collisions", "Which films did Ridley Scott direct?", "resolved", "Alien"},
      {"collisions", "Who is the director of Director?", "resolved", "Jane Doe"},
      {"collisions", "Who directed Alien Resurrection?", "evidence_required", "none"},
      // A resolved set holds only what two families state: one source's
      // extra value (a past holder whose window it left out) is no answer.
      {"offices", "Who is the CEO of Microsoft?", "resolved", "Satya Nadella", "", "Bill Gates"},
      {"offices", "Is Satya Nadella CEO of Microsoft?", "resolved", "yes"},
      {"offices", "Is Bill Gates the CEO of Microsoft?", "provisionally_resolved", "yes"},
      // An undeclared relation's values that one family states together
      // answer "yes" each; values of disjoint families stay a dispute.
      {"discoveries", "Did Marie Curie discover radium?", "resolved", "yes"},
      {"discoveries", "Did Marie Curie discover polonium?", "resolved", "yes"},
      {"discoveries", "Did Pierre Curie discover polonium?", "resolved", "none"},
      {"discoveries", "Did Joseph Swan invent the light bulb?", "open", "none"},
      {"discoveries", "Did Thomas Edison invent the light bulb?", "open", "none"},
      {"discoveries", "Who discovered radium?", "resolved", "Marie Curie", "Pierre Curie"},
      // Relations written in camel case are read by their words.
      // A polite frame around the question is dropped; "if" or "whether"
      // after it asks yes or no in statement order.
      {"films.psv", "Can you tell me who directed Alien?", "resolved", "Ridley Scott"},
      {"films.psv", "I want to know who directed Alien", "resolved", "Ridley Scott"},
      {"films.psv", "Do you know if Ridley Scott directed Alien?", "resolved", "yes"},
      {"films.psv", "Do you know if Alien directed Ridley Scott?", "evidence_required", "none"},
      {"films.psv", "Can you tell me whether Alien was directed by Ridley Scott?", "resolved",
       "yes"},
      {"films.psv", "Do you know Ridley Scott?", "evidence_required", "none"},
      {"films.psv", "Is it true that Ridley Scott directed Alien?", "resolved", "yes"},
      {"films.psv", "Is it true that Alien directed Ridley Scott?", "evidence_required", "none"},
      {"films.psv", "Did Ridley Scott really direct Alien?", "resolved", "yes"},
      {"films.psv", "Can you tell me who should direct Alien?", "evidence_required", "none"},
      // A kind noun before a name is passed over only when the entity is of
      // that kind: a film named Alien is not "the book Alien".
      {"typed", "Who directed the film Alien?", "resolved", "Ridley Scott"},
      {"typed", "Who directed the movie Alien?", "resolved", "Ridley Scott"},
      {"typed", "Who directed the book Alien?", "evidence_required", "none"},
      {"films.psv", "Who directed the film Alien?", "evidence_required", "none"},
      // A noun followed by "of" and nothing else names the entity before
      // it; "has_author" names the author; the noun made a verb reads as one.
      {"parts", "What is The Fellowship part of?", "resolved", "The Lord of the Rings", "",
       "Chapter One"},
      {"parts", "What is Chapter One part of?", "resolved", "The Fellowship"},
      {"parts", "What is part of The Fellowship?", "resolved", "Chapter One"},
      {"parts", "Who is the author of The Hobbit?", "resolved", "J. R. R. Tolkien"},
      {"parts", "What is J. R. R. Tolkien the author of?", "resolved", "The Hobbit"},
      {"parts", "Who authored The Hobbit?", "resolved", "J. R. R. Tolkien"},
      {"parts", "What has J. R. R. Tolkien authored?", "resolved", "The Hobbit"},
      {"parts", "Was The Hobbit authored by J. R. R. Tolkien?", "resolved", "yes"},
      {"camel", "Who directed Tenet?", "resolved", "Christopher Nolan"},
      {"camel", "What did Christopher Nolan direct?", "resolved", "Tenet"},
      {"camel", "What is Christopher Nolan's birthplace?", "resolved", "London"},
      {"camel", "What is the birth place of Christopher Nolan?", "resolved", "London"},
      {"camel", "Who founded Google?", "resolved", "Sergey Brin"},
      {"camel", "What did Sergey Brin found?", "resolved", "Google"},
      {"camel", "What is the parent company of Google?", "resolved", "Alphabet"},
      {"camel", "What is Alphabet the parent company of?", "resolved", "Google"},
      // What could, should or will be is another question; a name that
      // holds such a word is still a name.
      {"films.psv", "Who should direct Alien?", "evidence_required", "none"},
      {"films.psv", "Who could have directed Alien?", "evidence_required", "none"},
      {"films.psv", "Who will direct Alien?", "evidence_required", "none"},
      {"flood", "What will heavy rain cause?", "provisionally_resolved", "road repair"},
      {"stars", "Who starred in Men in Black?", "resolved", "Will Smith"},
      {"stars", "Did Will Smith star in Men in Black?", "resolved", "yes"},
      // A year asked for is a time, and "was X directed" names the film.
      {"films.psv", "What year was Alien directed?", "resolved", "none"},
      {"languages", "In what year was Java first released?", "resolved", "1995-01-01T00:00:00Z"},
      // Linked data is asked by the local names of its IRIs, and a doer's
      // noun by its verb.
      {"linked.nt", "Who directed Inception?", "provisionally_resolved", "Christopher Nolan"},
      {"linked.nt", "What is the birth place of Christopher Nolan?", "provisionally_resolved",
       "London"},
      {"linked.nt", "Who founded Google?", "provisionally_resolved", "Larry Page"},
      {"linked.nt", "What did Larry Page found?", "provisionally_resolved", "Google"},
      {"linked.nt", "Was Google founded by Larry Page?", "provisionally_resolved", "yes"},
      {"linked.nt", "What did Google found?", "evidence_required", "none"},
      // A place is asked of what the entity states, not of what points at it.
      {"places", "Where is Boston?", "resolved", "Massachusetts"},
      {"places", "Is Boston in Massachusetts?", "resolved", "yes"},
      {"places", "Where was John Smith born?", "resolved", "Boston"},
      {"places", "Who was born in Boston?", "resolved", "John Smith"},
      {"places", "Where is John Smith?", "evidence_required", "none"},
      // Agreeing weak witnesses are still weak.
      {"weak", "Where is Kestrel located?", "provisionally_resolved", "Oslo"},
      // The rest of the examples.
      {"tls-policy.tok", "What is the current version of the TLS policy?", "resolved", "v1.3"},
  };
  // Each row loads its feed through the cache, so rows that share a feed share one store.
  for (const Row& row : rows) {
    json got;
    // The returned status is about the call itself. The answer's status, such as "resolved" or
    // "abstain", comes back inside got and is compared separately.
    const Status status = ask_json(store_of(row.feed), {.question = row.question, .as_of = kAsOf},
                                   kCurrentSnapshot, &got);
    // ASSERT ends the whole test at the first call that fails outright, because got would hold
    // nothing to compare.
    ASSERT_TRUE(status.is_ok()) << row.question << ": " << status.message;
    // Built after the call so that a failing row prints its feed, its question and the text of how
    // the question was understood.
    const std::string context = std::string(row.feed) + ": " + row.question +
                                "\n  understood: " + got["understood"]["text"].get<std::string>();
    // EXPECT, so one wrong row does not hide the ones after it.
    EXPECT_EQ(got["status"], row.status) << context;
    EXPECT_EQ(answer_of(got), row.answer) << context;
    // Texts of all values returned. The also and never checks look here rather than at the single
    // answer.
    std::vector<std::string> answers;
    // got is non-const, so a missing "answers" key reads as null, and iterating a null JSON value
    // yields nothing. The list then comes out empty: an also check fails and a never check passes.
    for (const json& value : got["answers"]) {
      answers.push_back(value["text"]);
    }
    // The empty-string default means no further value was asked for.
    if (*row.also != '\0') {
      EXPECT_NE(std::find(answers.begin(), answers.end(), row.also), answers.end()) << context;
    }
    // The never check runs only when the row names a value; with the empty default, nothing is
    // checked.
    if (*row.never != '\0') {
      EXPECT_EQ(std::find(answers.begin(), answers.end(), row.never), answers.end()) << context;
    }
  }
}

// Checks the structure of a reading rather than its answer. One question is read successfully,
// then two fail in different parts, each with its reason.
TEST(QuestionReading, ShowsTheReadingAndWhyItFailed) {
  // The same cached films.psv store the row test uses; whichever test runs first pays for the
  // load.
  const TessarinDB& db = store_of("films.psv");
  // Reused across all three questions below. Each check reads only the fields that question is
  // expected to set.
  json got;
  ASSERT_TRUE(
      ask_json(db, {.question = "Who directed Alien?", .as_of = kAsOf}, kCurrentSnapshot, &got)
          .is_ok());
  // The reading of "Who directed Alien?": Alien sits at the subject end of directed_by, the object
  // is asked for, and the relation allows many values.
  const json& understood = got["understood"];
  EXPECT_EQ(understood["relation"], "directed_by");
  EXPECT_EQ(understood["direction"], "asks_object");
  EXPECT_EQ(understood["answer_kind"], "value");
  EXPECT_EQ(understood["values"], "many");
  EXPECT_EQ(understood["entities"][0]["end"], "subject");
  EXPECT_EQ(understood["entities"][0]["nodes"][0]["text"], "Alien");
  // got is non-const, so an absent "failed" key also reads as null here; either way, a successful
  // reading carries no failure.
  EXPECT_TRUE(understood["failed"].is_null());

  ASSERT_TRUE(ask_json(db, {.question = "Who directed Alien Resurrection?", .as_of = kAsOf},
                       kCurrentSnapshot, &got)
                  .is_ok());
  // "Alien Resurrection" is not a stored name, and the reading does not fall back to the stored
  // "Alien" it starts with. The reason quotes the phrase in lower case, while the suggestion keeps
  // the stored spelling.
  EXPECT_EQ(got["understood"]["failed"]["part"], "entity");
  EXPECT_EQ(got["understood"]["failed"]["why"], "no stored entity is named 'alien resurrection'");
  // Compared as a whole array, so "Alien" must be the only suggestion offered.
  EXPECT_EQ(got["understood"]["failed"]["suggestions"], json::array({"Alien"}));

  ASSERT_TRUE(
      ask_json(db, {.question = "Who wrote Stalker?", .as_of = kAsOf}, kCurrentSnapshot, &got)
          .is_ok());
  // "Stalker" is a stored entity, so the reading gets past the entity and fails at the relation.
  // The reason lists the relations the entity has, here only directed_by.
  EXPECT_EQ(got["understood"]["failed"]["part"], "relation");
  EXPECT_EQ(got["understood"]["failed"]["why"],
            "no stored relation of 'Stalker' matches 'wrote'; its relations are directed_by");
}

}  // namespace
}  // namespace tessarin::tools
