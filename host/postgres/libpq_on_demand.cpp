// The host does not link libpq, which most processes never call (see
// shared_library.h): it defines the libpq functions it calls, and each calls
// the real one of the library that `load_libpq` opens when a database
// address is first read.

#include "postgres/libpq_on_demand.h"

#include <libpq-fe.h>

#include "tessarin/host/shared_library.h"

namespace tessarin::host_internal {
namespace {

// The functions the host calls. Adding a call to another libpq function
// needs a line here and a forwarder below; the link fails without them.
#define TESSARIN_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                        \
  X(PQconnectdbParams)              \
  X(PQconninfoFree)                 \
  X(PQconninfoParse)                \
  X(PQenterPipelineMode)            \
  X(PQerrorMessage)                 \
  X(PQexec)                         \
  X(PQexecPrepared)                 \
  X(PQexitPipelineMode)             \
  X(PQfinish)                       \
  X(PQfreemem)                      \
  X(PQgetResult)                    \
  X(PQgetisnull)                    \
  X(PQgetlength)                    \
  X(PQgetvalue)                     \
  X(PQntuples)                      \
  X(PQpipelineSync)                 \
  X(PQprepare)                      \
  X(PQputCopyData)                  \
  X(PQputCopyEnd)                   \
  X(PQresultErrorMessage)           \
  X(PQresultStatus)                 \
  X(PQsendQueryPrepared)            \
  X(PQstatus)

// Holds the opened library and one pointer per listed function. Each pointer takes its type from
// libpq-fe.h's own declaration, so a forwarder whose signature disagrees with libpq's fails to
// compile. Because `library` is declared before the pointers, it is opened before the constructor
// body resolves anything.
struct Libpq {
  // The soname of libpq's stable interface.
  SharedLibrary library{"libpq.so.5", "libpq5"};
// Every pointer starts null and is set only by the resolving loop in the constructor.
#define TESSARIN_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  TESSARIN_LIBPQ_FUNCTIONS(TESSARIN_LIBPQ_POINTER)
#undef TESSARIN_LIBPQ_POINTER

  Libpq() {
// `#name` turns the member's name into the symbol string, so the symbol looked up and the member
// it fills can never differ.
#define TESSARIN_LIBPQ_RESOLVE(name) library.resolve(#name, &name);
    TESSARIN_LIBPQ_FUNCTIONS(TESSARIN_LIBPQ_RESOLVE)
#undef TESSARIN_LIBPQ_RESOLVE
  }
};

// A function-local static is built once, on the first call, with thread-safe initialisation. Later
// calls reuse it and never retry, so a failed load stays failed for the life of the process.
const Libpq& libpq() {
  static Libpq loaded;
  return loaded;
}

}  // namespace

Status load_libpq() {
  // The first call performs the load. Forwarders call their pointers without checking them, so
  // callers must see ok here before calling any libpq function.
  return libpq().library.status();
}

}  // namespace tessarin::host_internal

using tessarin::host_internal::libpq;

// The forwarders, with libpq's own declarations from libpq-fe.h.
extern "C" {

// Each forwarder carries libpq's C name and signature, so the host's references to libpq resolve
// to these at link time. Every argument passes through unchanged, and the real function's result
// is returned as is.
void PQclear(PGresult* result) {
  libpq().PQclear(result);
}
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values,
                          int expand_dbname) {
  return libpq().PQconnectdbParams(keywords, values, expand_dbname);
}
void PQconninfoFree(PQconninfoOption* options) {
  libpq().PQconninfoFree(options);
}
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  return libpq().PQconninfoParse(conninfo, errmsg);
}
// Pipeline mode lets several prepared statements be sent before their results are read.
int PQenterPipelineMode(PGconn* connection) {
  return libpq().PQenterPipelineMode(connection);
}
char* PQerrorMessage(const PGconn* connection) {
  return libpq().PQerrorMessage(connection);
}
PGresult* PQexec(PGconn* connection, const char* query) {
  return libpq().PQexec(connection, query);
}
// This is the blocking form: it waits for the statement's whole result.
PGresult* PQexecPrepared(PGconn* connection, const char* name, int count, const char* const* values,
                         const int* lengths, const int* formats, int result_format) {
  return libpq().PQexecPrepared(connection, name, count, values, lengths, formats, result_format);
}
int PQexitPipelineMode(PGconn* connection) {
  return libpq().PQexitPipelineMode(connection);
}
void PQfinish(PGconn* connection) {
  libpq().PQfinish(connection);
}
void PQfreemem(void* memory) {
  libpq().PQfreemem(memory);
}
// Results are read one at a time, and a null return ends the results of one query.
PGresult* PQgetResult(PGconn* connection) {
  return libpq().PQgetResult(connection);
}
int PQgetisnull(const PGresult* result, int row, int column) {
  return libpq().PQgetisnull(result, row, column);
}
int PQgetlength(const PGresult* result, int row, int column) {
  return libpq().PQgetlength(result, row, column);
}
char* PQgetvalue(const PGresult* result, int row, int column) {
  return libpq().PQgetvalue(result, row, column);
}
int PQntuples(const PGresult* result) {
  return libpq().PQntuples(result);
}
int PQpipelineSync(PGconn* connection) {
  return libpq().PQpipelineSync(connection);
}
PGresult* PQprepare(PGconn* connection, const char* name, const char* query, int count,
                    const Oid* types) {
  return libpq().PQprepare(connection, name, query, count, types);
}
// These send rows into a COPY that was started by a statement, then end it.
int PQputCopyData(PGconn* connection, const char* buffer, int length) {
  return libpq().PQputCopyData(connection, buffer, length);
}
int PQputCopyEnd(PGconn* connection, const char* error) {
  return libpq().PQputCopyEnd(connection, error);
}
char* PQresultErrorMessage(const PGresult* result) {
  return libpq().PQresultErrorMessage(result);
}
ExecStatusType PQresultStatus(const PGresult* result) {
  return libpq().PQresultStatus(result);
}
// This is the sending form used in pipeline mode. Its results arrive later through PQgetResult,
// after PQpipelineSync.
int PQsendQueryPrepared(PGconn* connection, const char* name, int count, const char* const* values,
                        const int* lengths, const int* formats, int result_format) {
  return libpq().PQsendQueryPrepared(connection, name, count, values, lengths, formats,
                                     result_format);
}
// Reports whether a connection is still usable, for example after PQconnectdbParams.
ConnStatusType PQstatus(const PGconn* connection) {
  return libpq().PQstatus(connection);
}

}  // extern "C"
