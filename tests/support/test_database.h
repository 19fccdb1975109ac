// A fresh PostgreSQL database per test, in the cluster that
// TESSARIN_TEST_PG names (an address such as "postgresql:///postgres", with
// PGHOST and PGUSER in the environment). Tests that need one skip when the
// variable is unset, so that the suite runs without a database server.

#ifndef TESSARIN_TESTS_SUPPORT_TEST_DATABASE_H_
#define TESSARIN_TESTS_SUPPORT_TEST_DATABASE_H_

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessarin::testing {

// The address of the cluster's maintenance database, or "" without one.
inline std::string test_cluster() {
  const char* address = std::getenv("TESSARIN_TEST_PG");
  return address != nullptr ? address : "";
}

// Runs one statement on the maintenance database; its error, "" on success.
inline std::string run_on_cluster(const std::string& sql) {
  PGconn* connection = PQconnectdb(test_cluster().c_str());
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
      error = PQerrorMessage(connection);
    }
    PQclear(result);
  }
  PQfinish(connection);
  return error;
}

// `address` with its database name replaced by `name`.
inline std::string with_database(const std::string& address, const std::string& name) {
  const std::size_t query = address.find('?');
  const std::string base = address.substr(0, query);
  const std::size_t slash = base.find('/', base.find("://") + 3);
  return (slash == std::string::npos ? base + "/" : base.substr(0, slash + 1)) + name +
         (query == std::string::npos ? "" : address.substr(query));
}

// Creates an empty database and gives its address; "" with `*error` set
// when that fails. Names are unique per process and call.
inline std::string fresh_database(std::string* error) {
  static int made = 0;
  const std::string name =
      "tessarin_test_" + std::to_string(getpid()) + "_" + std::to_string(++made);
  run_on_cluster("DROP DATABASE IF EXISTS " + name);
  *error = run_on_cluster("CREATE DATABASE " + name);
  return error->empty() ? with_database(test_cluster(), name) : "";
}

}  // namespace tessarin::testing

// Skips the test when no cluster is named, and fails it when the database
// cannot be made; otherwise declares `var` holding a fresh database's address.
#define TESSARIN_FRESH_DATABASE(var)                                                      \
  if (::tessarin::testing::test_cluster().empty()) {                                      \
    GTEST_SKIP() << "TESSARIN_TEST_PG is not set: no PostgreSQL cluster to test against"; \
  }                                                                                       \
  std::string var##_error;                                                                \
  const std::string var = ::tessarin::testing::fresh_database(&var##_error);              \
  ASSERT_FALSE(var.empty()) << var##_error

#endif  // TESSARIN_TESTS_SUPPORT_TEST_DATABASE_H_
