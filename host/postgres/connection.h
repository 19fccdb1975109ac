// One libpq connection and the binary wire formats the database store uses.
//
// Every value crosses in PostgreSQL's binary format, so that bytes (names,
// metadata, texts) come back exactly as they went in and numbers need no
// printing or parsing: doubles and floats travel as their bit patterns in
// int8 and int4 columns. Statements are prepared once per connection and
// every exchange with the server is counted, so that a caller can see how
// many round trips a read cost.
//
// Not thread-safe: the owner serialises its calls.

#ifndef TESSARIN_HOST_POSTGRES_CONNECTION_H_
#define TESSARIN_HOST_POSTGRES_CONNECTION_H_

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessarin/status.h"

namespace tessarin::host_internal {

// Parameters of one statement, in binary format.
class Params {
 public:
  Params& int8(std::int64_t value);
  Params& int4(std::int32_t value);
  Params& bytes(std::string_view value);
  Params& bytes_array(const std::vector<std::string>& values);
  Params& int4_array(const std::vector<std::int32_t>& values);
  Params& int8_array(const std::vector<std::int64_t>& values);

  [[nodiscard]] int count() const { return static_cast<int>(values_.size()); }
  [[nodiscard]] std::vector<const char*> pointers() const;
  [[nodiscard]] std::vector<int> lengths() const;

 private:
  std::vector<std::string> values_;
};

// A result in binary format; rows and columns from 0.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result, &PQclear) {}

  [[nodiscard]] ExecStatusType status() const { return PQresultStatus(result_.get()); }
  [[nodiscard]] int rows() const { return PQntuples(result_.get()); }
  [[nodiscard]] bool null(int row, int column) const;
  [[nodiscard]] std::string_view bytes(int row, int column) const;
  [[nodiscard]] std::int64_t int8(int row, int column) const;
  [[nodiscard]] std::int32_t int4(int row, int column) const;
  [[nodiscard]] std::int16_t int2(int row, int column) const;
  [[nodiscard]] bool boolean(int row, int column) const;
  // The elements of a one-dimensional array of bytea (or of int8, as their
  // 8 raw bytes each); false when the value is not such an array.
  [[nodiscard]] bool array(int row, int column, std::vector<std::string_view>* out) const;

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

// The rows of one COPY ... FROM STDIN (FORMAT binary), built in memory.
class CopyRows {
 public:
  CopyRows();
  void row(std::int16_t fields);
  void null();
  void int8(std::int64_t value);
  void int4(std::int32_t value);
  void int2(std::int16_t value);
  void boolean(bool value);
  void bytes(std::string_view value);
  // A one-dimensional array of bytea (oid 17) or int8 (oid 20).
  void bytes_array(const std::vector<std::string_view>& values);
  void int8_array(const std::vector<std::int64_t>& values);
  [[nodiscard]] bool empty() const { return rows_ == 0; }
  // Bytes of the stream built and not yet taken.
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  // The stream built so far, handed over; building goes on after it.
  [[nodiscard]] std::string take();
  // The whole stream, trailer included.
  [[nodiscard]] std::string finish() &&;

 private:
  std::string data_;
  std::uint64_t rows_ = 0;
};

// One statement of a pipeline: prepared under `name` on first use.
struct Statement {
  std::string name;
  std::string sql;
  Params params;
};

class Connection {
 public:
  // Connects with libpq's own rules: the address plus the environment
  // (PGHOST, PGUSER, PGPASSFILE, service files). `application_name` names
  // the process to the server's activity view.
  [[nodiscard]] static Status open(const std::string& address, const std::string& printable,
                                   const std::string& application_name,
                                   std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without parameters, for schema and transactions.
  [[nodiscard]] Status run(const std::string& sql);
  // Runs `sql`, prepared under `name` on first use, with binary parameters
  // and binary results; writes `*out` only on success.
  [[nodiscard]] Status query(const std::string& name, const std::string& sql, const Params& params,
                             std::optional<Result>* out);
  // Runs `statements` in one exchange (libpq's pipeline mode): sent together,
  // answered in order, each in its own snapshot of the server. Writes `*out`,
  // one result per statement, only when every one succeeds.
  [[nodiscard]] Status query_all(const std::vector<Statement>& statements,
                                 std::vector<Result>* out);
  // Sends `rows` to `copy_sql` (a COPY ... FROM STDIN WITH (FORMAT binary)).
  [[nodiscard]] Status copy(const std::string& copy_sql, std::string rows);
  // The same in pieces, so that the server stores rows while the caller
  // builds the next ones: `start_copy`, `copy_piece` as often as needed,
  // then `end_copy`, which fails the whole copy when `abandon` is set.
  [[nodiscard]] Status start_copy(const std::string& copy_sql);
  [[nodiscard]] Status copy_piece(std::string_view rows);
  [[nodiscard]] Status end_copy(bool abandon);

  // Exchanges with the server so far.
  [[nodiscard]] std::uint64_t round_trips() const { return round_trips_; }

 private:
  Connection(PGconn* connection, std::string printable)
      : connection_(connection), printable_(std::move(printable)) {}
  [[nodiscard]] Status failure(const std::string& what) const;
  [[nodiscard]] Status prepare(const std::string& name, const std::string& sql);

  PGconn* connection_;
  std::string printable_;
  std::unordered_set<std::string> prepared_;
  std::uint64_t round_trips_ = 0;
};

// Whether `address` names a database rather than a file.
[[nodiscard]] bool is_database_address(std::string_view address);

// `address` as it may be printed: refused (invalid_argument) when it carries
// a password, which belongs in the environment or a password file, never on
// a command line; writes `*printable` only on success.
[[nodiscard]] Status check_address(const std::string& address, std::string* printable);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_POSTGRES_CONNECTION_H_
