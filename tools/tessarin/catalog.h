// A relation catalog of one's own: relations beyond the core ones, declared
// in a JSON file, kept in the store and in force for every later ingest and
// question. The file's schema is in docs/cli.md ("Relation catalogs").
//
// A store keeps the catalog's text as a record of its own (the store's
// `put_catalog`); a changed catalog is a new record, and every snapshot reads
// with the catalog that was in force at it. The catalog a program uses is the
// core relations with the declared ones added: a declaration that names a
// core relation adds aliases, inverse aliases and question phrases to it.
//
// Plain functions over values; nothing here keeps state.

#ifndef TESSARIN_TOOLS_CATALOG_H_
#define TESSARIN_TOOLS_CATALOG_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"

namespace tessarin::tools {

// One relation as a catalog file declares it.
struct DeclaredRelation {
  RelationDefinition definition;
  std::set<std::string> fields;  // the fields the file gave, by their JSON names
};

// A catalog file, read.
struct CatalogFile {
  std::vector<DeclaredRelation> relations;  // in the file's order
  // Annotation keys the feeds may use beyond those this system reads; they
  // are kept as plain edge metadata without a warning.
  std::set<std::string> annotation_keys;
  // The catalog as the store keeps it: the file's JSON written back in one
  // line with its keys in byte order, so that two writings of one catalog
  // are one text.
  std::string text;
};

// Reads a catalog's JSON text. Returns invalid_argument naming the place and
// the fault ("relations[1].domain: expected an array of strings", "relations[0]:
// unknown field 'range_type'; did you mean 'range'?"); writes `*out` only on
// success.
[[nodiscard]] Status parse_catalog(const std::string& text, CatalogFile* out);

// Reads the catalog file at `path`; messages begin with the path.
[[nodiscard]] Status read_catalog_file(const std::string& path, CatalogFile* out);

// The core relations with `declared` added. Returns invalid_argument naming
// the relation and the clash (a name taken, an alias that already stands for
// another relation, a field a core relation does not let a catalog change);
// writes `*out` only on success.
[[nodiscard]] Status build_catalog(const CatalogFile& declared, PredicateCatalog* out);

// The catalog in force in `db` at `snapshot`: the core relations with the
// last catalog stored at or before it, or the core relations alone. Writes
// the declarations to `*declared` unless it is null. Returns
// invalid_argument when the stored text does not read (which no program of
// this system writes); writes the outputs only on success.
[[nodiscard]] Status store_catalog(const TessarinDB& db, std::uint64_t snapshot,
                                   PredicateCatalog* out, CatalogFile* declared = nullptr);

// The annotation keys a feed line may give that this system reads: those
// that set a record's fields and the edge metadata keys that provenance and
// reasoning read.
[[nodiscard]] const std::set<std::string>& known_annotation_keys();

// The known or declared key that `key` was probably meant to be, or empty:
// a short name of one ("family" for "evidence_family_id"), a key within two
// edits ("confidance"), or a key that holds it as a word.
[[nodiscard]] std::string probable_annotation_key(const std::string& key,
                                                  const std::set<std::string>& declared);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_CATALOG_H_
