// tessarin serve: answer governed questions over HTTP (docs/serve.md).

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>

#include "commands.h"
#include "serve.h"

namespace tessarin::tools {

void add_serve_command(CLI::App& app, int* status) {
  // Held by the callback's captures, so the option targets bound below stay valid until the
  // command runs.
  auto options = std::make_shared<ServeOptions>();
  // The option takes whole seconds; the server counts in milliseconds.
  auto request_seconds = std::make_shared<std::int64_t>(options->request_timeout.count() / 1000);
  CLI::App* command =
      app.add_subcommand("serve", "Answer governed questions over HTTP until SIGTERM or SIGINT");
  command
      ->add_option("--store", options->store_path,
                   "store file or postgresql:// address to serve (its single writer, unless "
                   "--read-only)")
      ->required();
  command->add_flag("--read-only", options->read_only,
                    "serve as a reader beside the store's writer: asks and views read what it "
                    "flushes, ingest and retract are refused");
  // capture_default_str makes the help show each option's default, taken from the ServeOptions
  // defaults.
  command->add_option("--host", options->host, "address to listen on")->capture_default_str();
  command->add_option("--port", options->port, "port to listen on; 0 takes a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command->add_option("--threads", options->threads, "asks and ingests worked on at once, 1 to 256")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  command
      ->add_option("--max-connections", options->max_connections,
                   "connections open at once, 1 to 65536; more are answered 503")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  // Bound to request_seconds, whose default is the options' default in whole seconds with the
  // remainder dropped: a default of 2500 ms would show as 2.
  command
      ->add_option("--request-timeout", *request_seconds,
                   "seconds a whole request may take to arrive, 1 to 3600; then 408")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  // Limits from 1 byte to 1 GiB (1 << 30 = 1073741824 bytes) are accepted.
  command
      ->add_option("--max-body", options->max_body_bytes,
                   "largest request body in bytes; larger ones get 413")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30))
      ->capture_default_str();
  // Runs after parsing. The seconds given, or the default, become the duration the server reads
  // before run_serve starts, and run_serve's exit code becomes the program's status.
  command->callback([options, request_seconds, status] {
    options->request_timeout = std::chrono::seconds(*request_seconds);
    *status = run_serve(*options, std::cerr);
  });
}

}  // namespace tessarin::tools
