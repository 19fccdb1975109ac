// tessarin compact: write the checkpoint of a store, so that opening it loads
// the store's arrays at once instead of replaying its whole log
// (docs/cli.md, "tessarin compact"; docs/store.md, "Checkpoint").

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "commands.h"
#include "tessarin/store.h"
#include "tessarin/store_file.h"

namespace tessarin::tools {
namespace {

struct CompactArgs {
  std::string store;
};

CLI::App* setup_compact(CLI::App& app, CompactArgs* args) {
  CLI::App* command = app.add_subcommand(
      "compact", "Write a store's checkpoint, so that it opens without replaying its log");
  // Required, so the command never runs without a store path.
  command->add_option("--store", args->store, "store file to checkpoint")->required();
  return command;
}

int run_compact(const CompactArgs& args) {
  // The whole log is replayed, whatever checkpoint there is: every batch is
  // verified, and the new checkpoint owes nothing to the old one.
  if (is_database_address(args.store)) {
    // A database address is refused as a usage error before anything is opened.
    print_error(
        "compact: a database store has no log to replay and no checkpoint; the database "
        "server keeps its own files");
    return kExitUsage;
  }
  std::unique_ptr<StoreFile> store;
  StoreFileReport opened;
  if (const Status status =
          StoreFile::open(args.store, {.writer = true, .replay_log = true}, &store, &opened);
      !status.is_ok()) {
    print_error(status.message);
    return kExitBadInput;
  }
  // Each note from opening goes to standard error with the program's prefix and does not stop the
  // run.
  for (const std::string& note : opened.notes) {
    print_error(note);
  }
  // With no batch replayed there is nothing to checkpoint, so the run ends as done and writes no
  // file.
  if (opened.batches == 0) {
    std::fputs((args.store + ": the store holds no batch; no checkpoint is needed\n").c_str(),
               stdout);
    return kExitDone;
  }
  const std::string checkpoint = StoreFile::checkpoint_path(args.store);
  // This is checked before the checkpoint is written so the report can say "rewrote" or "wrote";
  // afterwards the file exists in both cases.
  const bool had = std::filesystem::exists(checkpoint);
  Status status;
  {
    // The writer's lock is held only around the checkpoint call and is released before any error
    // is reported.
    const std::unique_lock<std::mutex> guard = store->writer_guard();
    status = store->checkpoint();
  }
  if (!status.is_ok()) {
    print_error(status.message);
    return kExitBadInput;
  }
  std::error_code no_size;
  // If the size cannot be read, the report shows 0 bytes and does not fail a checkpoint that was
  // written.
  const std::uintmax_t bytes = std::filesystem::file_size(checkpoint, no_size);
  std::string text = args.store + ": " + (had ? "rewrote" : "wrote") + " the checkpoint " +
                     checkpoint + " (" + std::to_string(no_size ? 0 : bytes) + " bytes) of " +
                     std::to_string(opened.puts) + " puts in " + std::to_string(opened.batches) +
                     (opened.batches == 1 ? " batch" : " batches") +
                     "; opening the store now loads it and replays only the batches written "
                     "after it\n";
  // The note that the log is kept is added only when no checkpoint existed before this run.
  if (!had) {
    text += args.store +
            ": the log itself is kept as it was written and still opens without the "
            "checkpoint\n";
  }
  std::fputs(text.c_str(), stdout);
  return kExitDone;
}

}  // namespace

void add_compact_command(CLI::App& app, int* status) {
  // The callback holds a copy of the shared_ptr, so the members bound to the options stay valid
  // after this function returns and until the callback runs during parsing; `status` must also
  // outlive the parse.
  auto args = std::make_shared<CompactArgs>();
  CLI::App* command = setup_compact(app, args.get());
  command->callback([args, status] { *status = run_compact(*args); });
}

}  // namespace tessarin::tools
