/*
 * Encodes values in PostgreSQL's binary wire formats (big-endian integers and one-dimensional
 * arrays tagged with an element type oid), decodes binary results, and wraps one libpq connection.
 * Params collects parameters already encoded, and CopyRows builds a binary COPY stream. Connection
 * prepares statements once per name, runs them alone or pipelined as a batch, and streams COPY
 * data in pieces. Every parameter and every result is sent in binary format, which is why Result's
 * readers expect exact byte widths. check_address parses an address without connecting and refuses
 * one that carries a password.
 */
#include "postgres/connection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "postgres/libpq_on_demand.h"

namespace tessarin::host_internal {
namespace {

// Element type oids written into an array header, so the server knows how to read each element.
constexpr std::uint32_t kByteaOid = 17;
constexpr std::uint32_t kInt8Oid = 20;
constexpr std::uint32_t kInt4Oid = 23;

// Writes the value most significant byte first, through the unsigned type so that shifting a
// negative value stays well defined; for example, int32 -1 gives FF FF FF FF and int16 258 gives
// 01 02.
template <typename T>
void append_big_endian(std::string* out, T value) {
  using U = std::make_unsigned_t<T>;
  auto bits = static_cast<U>(value);
  char buffer[sizeof(U)];
  // Fills the buffer from its last byte backwards: `i-- > 0` runs i from sizeof(U) - 1 down to 0,
  // taking the low byte each time.
  for (std::size_t i = sizeof(U); i-- > 0;) {
    buffer[i] = static_cast<char>(bits & 0xFFU);
    bits = static_cast<U>(bits >> 8);
  }
  out->append(buffer, sizeof(U));
}

// Reads exactly sizeof(T) bytes, so the caller must make sure they exist; the final conversion
// maps 0xFFFFFFFF back to -1 for int32.
template <typename T>
T read_big_endian(const char* data) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    bits = static_cast<U>((bits << 8) | static_cast<unsigned char>(data[i]));
  }
  return static_cast<T>(bits);
}

// The binary image of a one-dimensional array whose elements are given
// already encoded.
std::string array_image(std::uint32_t oid, const std::vector<std::string_view>& elements) {
  std::string out;
  // Header layout: dimension count, a has-nulls flag and the element oid, then a length and lower
  // bound per dimension, then each element as an int32 length and its bytes. An empty array is the
  // 12-byte header with zero dimensions; two int4 elements take 20 + 2 * (4 + 4) = 36 bytes.
  append_big_endian<std::int32_t>(&out, elements.empty() ? 0 : 1);  // dimensions
  append_big_endian<std::int32_t>(&out, 0);                         // no nulls
  append_big_endian<std::uint32_t>(&out, oid);
  if (!elements.empty()) {
    append_big_endian<std::int32_t>(&out, static_cast<std::int32_t>(elements.size()));
    append_big_endian<std::int32_t>(&out, 1);  // lower bound
  }
  for (const std::string_view element : elements) {
    append_big_endian<std::int32_t>(&out, static_cast<std::int32_t>(element.size()));
    out.append(element);
  }
  return out;
}

template <typename T>
std::string number_array_image(std::uint32_t oid, const std::vector<T>& values) {
  // Each number is encoded into its own string, and `encoded` outlives the call to array_image, so
  // the views handed to it stay valid.
  std::vector<std::string> encoded;
  encoded.reserve(values.size());
  for (const T value : values) {
    std::string one;
    append_big_endian<T>(&one, value);
    encoded.push_back(std::move(one));
  }
  return array_image(oid, std::vector<std::string_view>(encoded.begin(), encoded.end()));
}

}  // namespace

// Eight big-endian bytes, matching the binary format flag that query and query_all set for every
// parameter.
Params& Params::int8(std::int64_t value) {
  values_.emplace_back();
  append_big_endian(&values_.back(), value);
  return *this;
}

Params& Params::int4(std::int32_t value) {
  values_.emplace_back();
  append_big_endian(&values_.back(), value);
  return *this;
}

// Stored verbatim: a binary bytea parameter needs no escaping.
Params& Params::bytes(std::string_view value) {
  values_.emplace_back(value);
  return *this;
}

Params& Params::bytes_array(const std::vector<std::string>& values) {
  values_.push_back(
      array_image(kByteaOid, std::vector<std::string_view>(values.begin(), values.end())));
  return *this;
}

Params& Params::int4_array(const std::vector<std::int32_t>& values) {
  values_.push_back(number_array_image(kInt4Oid, values));
  return *this;
}

Params& Params::int8_array(const std::vector<std::int64_t>& values) {
  values_.push_back(number_array_image(kInt8Oid, values));
  return *this;
}

// The pointers point into values_, so they hold only while values_ is unchanged; an append can
// move the strings and their bytes.
std::vector<const char*> Params::pointers() const {
  std::vector<const char*> pointers;
  for (const std::string& value : values_) {
    pointers.push_back(value.data());
  }
  return pointers;
}

std::vector<int> Params::lengths() const {
  std::vector<int> lengths;
  for (const std::string& value : values_) {
    lengths.push_back(static_cast<int>(value.size()));
  }
  return lengths;
}

// A NULL reads as an empty value through bytes(), so this is the only way to tell NULL from an
// empty string.
bool Result::null(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view Result::bytes(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

// Anything not exactly 8 bytes wide, such as a NULL or a column of another integer type, reads as
// 0 instead of reading past the value.
std::int64_t Result::int8(int row, int column) const {
  return bytes(row, column).size() == 8 ? read_big_endian<std::int64_t>(bytes(row, column).data())
                                        : 0;
}

std::int32_t Result::int4(int row, int column) const {
  return bytes(row, column).size() == 4 ? read_big_endian<std::int32_t>(bytes(row, column).data())
                                        : 0;
}

std::int16_t Result::int2(int row, int column) const {
  return bytes(row, column).size() == 2 ? read_big_endian<std::int16_t>(bytes(row, column).data())
                                        : 0;
}

// A binary bool is a single byte; any other width, NULL included, reads as false.
bool Result::boolean(int row, int column) const {
  return bytes(row, column).size() == 1 && bytes(row, column)[0] != 0;
}

// Parses the image that array_image writes: false for NULL or a malformed image, true with an
// empty `out` for a zero-dimension array. The has-nulls flag, element oid and lower bound are read
// past unchecked.
bool Result::array(int row, int column, std::vector<std::string_view>* out) const {
  out->clear();
  if (null(row, column)) {
    return false;
  }
  const std::string_view data = bytes(row, column);
  if (data.size() < 12) {
    return false;
  }
  const auto dimensions = read_big_endian<std::int32_t>(data.data());
  if (dimensions == 0) {
    return true;
  }
  if (dimensions != 1 || data.size() < 20) {
    return false;
  }
  const auto count = read_big_endian<std::int32_t>(data.data() + 12);
  std::size_t at = 20;
  // Every element is a 4-byte length and then its bytes; a null element's length of -1 fails the
  // check. Because `at` never exceeds data.size(), `data.size() - at` cannot wrap.
  for (std::int32_t i = 0; i < count; ++i) {
    if (data.size() - at < 4) {
      return false;
    }
    const auto length = read_big_endian<std::int32_t>(data.data() + at);
    at += 4;
    if (length < 0 || data.size() - at < static_cast<std::size_t>(length)) {
      return false;
    }
    // The views point into the result's own memory, so they are valid only while this Result
    // lives.
    out->push_back(data.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  return true;
}

// The stream is this header, then per row an int16 field count followed by each field as an int32
// length and its bytes (-1 for NULL), and finally the int16 -1 trailer that finish appends.
CopyRows::CopyRows() {
  // The binary COPY signature, flags and an empty header extension.
  data_.append("PGCOPY\n\377\r\n\0", 11);
  append_big_endian<std::int32_t>(&data_, 0);
  append_big_endian<std::int32_t>(&data_, 0);
}

// Each row must be followed by exactly `fields` field calls; nothing here counts them.
void CopyRows::row(std::int16_t fields) {
  append_big_endian(&data_, fields);
  ++rows_;
}

void CopyRows::null() {
  append_big_endian<std::int32_t>(&data_, -1);
}

void CopyRows::int8(std::int64_t value) {
  append_big_endian<std::int32_t>(&data_, 8);
  append_big_endian(&data_, value);
}

void CopyRows::int4(std::int32_t value) {
  append_big_endian<std::int32_t>(&data_, 4);
  append_big_endian(&data_, value);
}

void CopyRows::int2(std::int16_t value) {
  append_big_endian<std::int32_t>(&data_, 2);
  append_big_endian(&data_, value);
}

void CopyRows::boolean(bool value) {
  append_big_endian<std::int32_t>(&data_, 1);
  data_.push_back(value ? '\1' : '\0');
}

void CopyRows::bytes(std::string_view value) {
  append_big_endian<std::int32_t>(&data_, static_cast<std::int32_t>(value.size()));
  data_.append(value);
}

void CopyRows::bytes_array(const std::vector<std::string_view>& values) {
  bytes(array_image(kByteaOid, values));
}

void CopyRows::int8_array(const std::vector<std::int64_t>& values) {
  bytes(number_array_image(kInt8Oid, values));
}

// Hands over the bytes so far and leaves the builder empty, so that a long stream can go out in
// pieces through copy_piece; the header is part of the first piece only. clear() is needed because
// a moved-from string's state is unspecified.
std::string CopyRows::take() {
  std::string taken = std::move(data_);
  data_.clear();
  return taken;
}

// Consumes the builder and appends the end-of-data marker.
std::string CopyRows::finish() && {
  append_big_endian<std::int16_t>(&data_, -1);
  return std::move(data_);
}

Status Connection::open(const std::string& address, const std::string& printable,
                        const std::string& application_name, std::unique_ptr<Connection>* out) {
  if (Status loaded = load_libpq(); !loaded.is_ok()) {
    return loaded;
  }
  // The address's own settings win over these only where it names them.
  const char* keys[] = {"dbname", "application_name", "client_encoding", nullptr};
  const char* values[] = {address.c_str(), application_name.c_str(), "UTF8", nullptr};
  PGconn* connection = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  // A null connection object comes back only when libpq cannot allocate one.
  if (connection == nullptr) {
    return Status::io_error(printable + ": cannot connect: out of memory");
  }
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string message = PQerrorMessage(connection);
    // Trailing newlines are trimmed from libpq's message so that the Status reads as a single
    // line.
    while (!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
    // A connection that failed still has to be freed.
    PQfinish(connection);
    return Status::io_error(printable + ": cannot connect: " + message);
  }
  // The new Connection owns the PGconn and frees it in its destructor.
  out->reset(new Connection(connection, printable));
  return Status::ok();
}

Connection::~Connection() {
  PQfinish(connection_);
}

Status Connection::failure(const std::string& what) const {
  std::string message = PQerrorMessage(connection_);
  while (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  return Status::io_error(printable_ + ": " + what + ": " + message);
}

// For parameterless statements; a command result and a row result are both taken as success, and
// each call counts one round trip.
Status Connection::run(const std::string& sql) {
  ++round_trips_;
  const Result result(PQexec(connection_, sql.c_str()));
  if (result.status() != PGRES_COMMAND_OK && result.status() != PGRES_TUPLES_OK) {
    return failure("statement failed");
  }
  return Status::ok();
}

// A name already prepared on this connection returns at once, without a round trip.
Status Connection::prepare(const std::string& name, const std::string& sql) {
  if (prepared_.contains(name)) {
    return Status::ok();
  }
  ++round_trips_;
  const Result prepared(PQprepare(connection_, name.c_str(), sql.c_str(), 0, nullptr));
  if (prepared.status() != PGRES_COMMAND_OK) {
    return failure("cannot prepare " + name);
  }
  prepared_.insert(name);
  return Status::ok();
}

// Prepares each statement first (one round trip for each name that is new), then sends every
// execution and a single sync in pipeline mode, counted as one round trip. `out` is set only when
// every statement succeeded, with the results in statement order.
Status Connection::query_all(const std::vector<Statement>& statements, std::vector<Result>* out) {
  for (const Statement& statement : statements) {
    if (Status status = prepare(statement.name, statement.sql); !status.is_ok()) {
      return status;
    }
  }
  if (PQenterPipelineMode(connection_) != 1) {
    return failure("cannot send queries together");
  }
  ++round_trips_;
  bool sent = true;
  for (const Statement& statement : statements) {
    const std::vector<const char*> values = statement.params.pointers();
    const std::vector<int> lengths = statement.params.lengths();
    // Format 1 sends every parameter in binary.
    const std::vector<int> formats(values.size(), 1);
    sent = sent && PQsendQueryPrepared(connection_, statement.name.c_str(),
                                       statement.params.count(), values.data(), lengths.data(),
                                       formats.data(), /*resultFormat=*/1) == 1;
  }
  // The sync closes the batch; the server answers it with PGRES_PIPELINE_SYNC after all the
  // statements' results.
  sent = sent && PQpipelineSync(connection_) == 1;
  // Every answer up to the sync is read, even after a failure, so that the
  // connection leaves pipeline mode ready for the next query; a connection
  // that is gone answers nothing, and the loop ends there.
  std::vector<Result> results;
  std::string error;
  const auto keep_error = [&](const std::string& what) {
    if (error.empty()) {
      error = what;
      while (!error.empty() && error.back() == '\n') {
        error.pop_back();
      }
    }
  };
  if (sent) {
    for (const Statement& statement : statements) {
      PGresult* raw = PQgetResult(connection_);
      // No result at all for this statement means that the connection is gone.
      if (raw == nullptr) {
        keep_error(statement.name + " failed: " + PQerrorMessage(connection_));
        break;
      }
      Result result(raw);
      if (result.status() == PGRES_TUPLES_OK || result.status() == PGRES_COMMAND_OK) {
        results.push_back(std::move(result));
      } else {
        keep_error(statement.name + " failed: " + PQresultErrorMessage(raw));
      }
      // Each statement's answer ends with a null result.
      while (PGresult* extra = PQgetResult(connection_)) {
        PQclear(extra);
      }
    }
    if (PGresult* sync = PQgetResult(connection_)) {
      if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
        keep_error("the server's answers went out of order");
      }
      PQclear(sync);
    }
  } else {
    keep_error(std::string("cannot send queries together: ") + PQerrorMessage(connection_));
  }
  if (PQexitPipelineMode(connection_) != 1) {
    keep_error(std::string("cannot leave pipeline mode: ") + PQerrorMessage(connection_));
  }
  // Because keep_error keeps only the first message, "went missing" is reported only when a result
  // is absent and nothing else was recorded.
  if (!error.empty() || results.size() != statements.size()) {
    keep_error("the server's answers went missing");
    return Status::io_error(printable_ + ": " + error);
  }
  *out = std::move(results);
  return Status::ok();
}

// Runs one prepared statement with binary parameters and results; on success `out` holds the
// result.
Status Connection::query(const std::string& name, const std::string& sql, const Params& params,
                         std::optional<Result>* out) {
  if (Status status = prepare(name, sql); !status.is_ok()) {
    return status;
  }
  const std::vector<const char*> values = params.pointers();
  const std::vector<int> lengths = params.lengths();
  const std::vector<int> formats(values.size(), 1);
  ++round_trips_;
  Result result(PQexecPrepared(connection_, name.c_str(), params.count(), values.data(),
                               lengths.data(), formats.data(), /*resultFormat=*/1));
  if (result.status() != PGRES_TUPLES_OK && result.status() != PGRES_COMMAND_OK) {
    return failure(name + " failed");
  }
  out->emplace(std::move(result));
  return Status::ok();
}

// On a send failure the copy is still ended, marked abandoned, so the connection leaves COPY
// state; the send failure is reported rather than whatever end_copy returns.
Status Connection::copy(const std::string& copy_sql, std::string rows) {
  if (Status status = start_copy(copy_sql); !status.is_ok()) {
    return status;
  }
  if (Status status = copy_piece(rows); !status.is_ok()) {
    (void)end_copy(/*abandon=*/true);
    return status;
  }
  return end_copy(/*abandon=*/false);
}

Status Connection::start_copy(const std::string& copy_sql) {
  ++round_trips_;
  const Result started(PQexec(connection_, copy_sql.c_str()));
  if (started.status() != PGRES_COPY_IN) {
    return failure("cannot start a copy");
  }
  return Status::ok();
}

Status Connection::copy_piece(std::string_view rows) {
  // Sent in pieces so that libpq never holds two copies of a large batch.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Pieces of 1 MiB: a 2.5 MiB batch goes out as 1, 1 and 0.5 MiB, and the cast to int holds
  // because no piece exceeds 1 MiB.
  for (std::size_t at = 0; at < rows.size(); at += kPiece) {
    const std::size_t length = std::min(kPiece, rows.size() - at);
    if (PQputCopyData(connection_, rows.data() + at, static_cast<int>(length)) != 1) {
      return failure("copy failed");
    }
  }
  return Status::ok();
}

Status Connection::end_copy(bool abandon) {
  // A message here asks the server to fail the COPY; without one it is completed.
  if (PQputCopyEnd(connection_, abandon ? "the batch was abandoned" : nullptr) != 1) {
    return failure("copy failed");
  }
  bool ok = true;
  // Every result is drained until null; a single result that is not COMMAND_OK makes the whole
  // copy fail.
  while (PGresult* raw = PQgetResult(connection_)) {
    const Result result(raw);
    ok = ok && result.status() == PGRES_COMMAND_OK;
  }
  return ok ? Status::ok() : failure("copy failed");
}

bool is_database_address(std::string_view address) {
  // Only the URI forms count as a database address; a key=value connection string does not.
  return address.starts_with("postgresql://") || address.starts_with("postgres://");
}

Status check_address(const std::string& address, std::string* printable) {
  if (Status loaded = load_libpq(); !loaded.is_ok()) {
    return loaded;
  }
  char* error = nullptr;
  // Parses without connecting; on failure libpq may return an error string, which is copied and
  // then freed.
  PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    while (!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
    // libpq's message never repeats a password, but the address may hold one.
    return Status::invalid_argument("the database address does not read: " + message);
  }
  bool password = false;
  // A password that is present but empty is not counted.
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      password = true;
    }
  }
  PQconninfoFree(options);
  if (password) {
    return Status::invalid_argument(
        "the database address holds a password: give it through PGPASSWORD, a password file "
        "(PGPASSFILE, ~/.pgpass) or a service file instead, so that it is never on a command "
        "line or in a log");
  }
  *printable = address;
  return Status::ok();
}

}  // namespace tessarin::host_internal
