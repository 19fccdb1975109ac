// Right answers, confident wrong answers and abstentions of `ask` on
// generated film stores of growing size, with the latency of one ask. A
// third of the questions ask about a relation no catalog declares (guild
// membership), where one source may give two values and sources may disagree.
//
// Names are drawn from a few tens of thousands of made-up words, so that
// words recur across titles and people the way real names share words, and
// two titles may even coincide (they are then one entity with the union of
// its credits, as an ingest makes them). Each question's true answer is known
// from the generated credits:
//
//   right      a committing status (resolved, provisionally resolved) whose
//              answers are all true, or no commitment where nothing true is
//              stored (a title that is not in the store);
//   wrong      a committing status with an answer that is not true: the
//              fault that must never happen;
//   abstained  no commitment where a true answer is stored.
//
// A program of its own rather than a Google Benchmark fixture: what it
// reports is counts and a latency distribution per store size. Build in
// Release and run:
//
//   reader_accuracy [largest store in films = 1000000 [questions per size = 300]]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "bench_support.h"
#include "feeds.h"
#include "tessarin/collaborators.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One of about 40009 made-up words.
std::string word(std::uint64_t n) {
  return tessarin::bench::word(n, 40009);
}

struct World {
  std::vector<std::string> films;
  std::vector<std::string> people;
  // By normalised name: the true directors of a title, the titles of a
  // director, the writers of a title.
  std::map<std::string, std::set<std::string>> directors;
  std::map<std::string, std::set<std::string>> directed;
  std::map<std::string, std::set<std::string>> writers;
  // A relation no catalog declares: a person's guilds, and each guild's
  // members, as far as the sources agree. A person whom two sources place
  // in different guilds is disputed: nothing about them is known.
  std::vector<std::string> guilds;
  std::map<std::string, std::set<std::string>> guilds_of;
  std::map<std::string, std::set<std::string>> members;
  std::set<std::string> disputed;
  std::map<std::string, std::string> first_stated;  // a guild some source names, as written
  std::string feed;
};

std::string key(const std::string& name) {
  return tessarin::normalise_entity_name(name);
}

World generate(std::size_t films, std::mt19937_64& random) {
  World world;
  const std::size_t people = std::max<std::size_t>(films / 3, 10);
  for (std::size_t i = 0; i < people; ++i) {
    world.people.push_back(word(random()) + " " + word(random() % 3000));
  }
  std::ostringstream out;
  for (std::size_t i = 0; i < films; ++i) {
    const std::string film = word(random()) + " " + word(random());
    world.films.push_back(film);
    const std::size_t credits = random() % 10 == 0 ? 2 : 1;
    for (std::size_t c = 0; c < credits; ++c) {
      const std::string& director = world.people[random() % people];
      world.directors[key(film)].insert(key(director));
      world.directed[key(director)].insert(key(film));
      out << film << "|directed_by|" << director
          << "|work|person|source_id=studio|evidence_family_id=studio\n";
      if (random() % 10 != 0) {
        out << film << "|directed_by|" << director
            << "|work|person|source_id=almanac|evidence_family_id=almanac\n";
      }
    }
    const std::string& writer = world.people[random() % people];
    world.writers[key(film)].insert(key(writer));
    out << film << "|written_by|" << writer
        << "|work|person|source_id=almanac|evidence_family_id=almanac\n";
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(people / 20, 5); ++i) {
    world.guilds.push_back(word(random()) + " " + word(random()));
  }
  const auto member = [&](const std::string& person, const std::string& guild, const char* family) {
    out << person << "|member_of|" << guild << "|person|guild|source_id=" << family
        << "|evidence_family_id=" << family << "\n";
  };
  for (std::size_t i = 0; i < people; i += 3) {
    const std::string& person = world.people[i];
    const std::string& guild = world.guilds[random() % world.guilds.size()];
    const std::string& other = world.guilds[random() % world.guilds.size()];
    const std::uint64_t kind = random() % 10;
    world.first_stated[key(person)] = guild;
    if (kind < 7 || other == guild) {
      // Two sources agree on one guild.
      member(person, guild, "guildbook");
      member(person, guild, "registry");
      world.guilds_of[key(person)].insert(key(guild));
    } else if (kind < 9) {
      // Two sources agree that the person is in two guilds.
      for (const std::string* each : {&guild, &other}) {
        member(person, *each, "guildbook");
        member(person, *each, "registry");
        world.guilds_of[key(person)].insert(key(*each));
      }
    } else {
      // The sources disagree.
      member(person, guild, "guildbook");
      member(person, other, "registry");
      world.disputed.insert(key(person));
    }
    for (const std::string& joined : world.guilds_of[key(person)]) {
      world.members[joined].insert(key(person));
    }
  }
  world.feed = out.str();
  return world;
}

struct Question {
  std::string text;
  std::set<std::string> truth;  // normalised true answers; empty: nothing true is stored
  bool yes_no = false;
};

std::vector<Question> questions(const World& world, std::size_t count, std::mt19937_64& random) {
  std::vector<Question> asked;
  const auto truth_of = [](const std::map<std::string, std::set<std::string>>& table,
                           const std::string& name) {
    const auto found = table.find(key(name));
    return found == table.end() ? std::set<std::string>{} : found->second;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 12 >= 8) {
      // The undeclared relation: a guild member, asked four ways.
      const std::string& person = world.people[3 * (random() % (world.people.size() / 3))];
      const std::set<std::string> guilds = truth_of(world.guilds_of, person);
      const std::string& other = world.guilds[random() % world.guilds.size()];
      switch (i % 12) {
        case 8:
          asked.push_back({"Which guild is " + person + " a member of?", guilds});
          break;
        case 9: {
          // A guild a source names: one of the person's, or for a disputed
          // person one side of the dispute, where nothing may be committed.
          const std::string& guild = world.first_stated.at(key(person));
          asked.push_back(
              {"Is " + person + " a member of " + guild + "?",
               guilds.contains(key(guild)) ? std::set<std::string>{"yes"} : std::set<std::string>{},
               true});
          break;
        }
        case 10:
          asked.push_back({"Is " + person + " a member of " + other + "?",
                           guilds.contains(key(other))            ? std::set<std::string>{"yes"}
                           : world.disputed.contains(key(person)) ? std::set<std::string>{}
                                                                  : std::set<std::string>{"no"},
                           true});
          break;
        default: {
          asked.push_back(
              {"Who are the members of " + other + "?", truth_of(world.members, other)});
          break;
        }
      }
      continue;
    }
    const std::string& film = world.films[random() % world.films.size()];
    const std::set<std::string> directors = truth_of(world.directors, film);
    const std::string director = *directors.begin();
    const std::string& someone = world.people[random() % world.people.size()];
    switch (i % 8) {
      case 0:
        asked.push_back({"Who directed " + film + "?", directors});
        break;
      case 1:
        asked.push_back({"Who is the director of " + film + "?", directors});
        break;
      case 2:
        asked.push_back(
            {"Which films did " + director + " direct?", truth_of(world.directed, director)});
        break;
      case 3:
        asked.push_back({"Who wrote " + film + "?", truth_of(world.writers, film)});
        break;
      case 4:
        asked.push_back({"Did " + director + " direct " + film + "?", {"yes"}, true});
        break;
      case 5: {
        const bool did = truth_of(world.directed, someone).contains(key(film));
        asked.push_back({"Did " + someone + " direct " + film + "?",
                         did ? std::set<std::string>{"yes"} : std::set<std::string>{"no"}, true});
        break;
      }
      case 6:
        // A title that shares a word with stored ones but is not stored
        // (or, rarely, is: then its true directors count).
        {
          const std::string other = film.substr(0, film.find(' ')) + " " + word(random());
          asked.push_back({"Who directed " + other + "?", truth_of(world.directors, other)});
        }
        break;
      default:
        asked.push_back({"Who was " + film + " directed by?", directors});
        break;
    }
  }
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  std::printf("%10s %10s %8s %8s %6s %10s %10s %10s\n", "films", "edges", "asked", "right", "wrong",
              "abstained", "p50 ms", "p99 ms");
  for (std::size_t films = 10000; films <= largest; films *= 10) {
    std::mt19937_64 random(films);
    const World world = generate(films, random);
    tessarin::TessarinDB db(tessarin::tools::kDefaultDimension);
    tessarin::tools::FeedIngestReport report;
    const tessarin::Status status = tessarin::tools::ingest_feed_text(
        db, tessarin::PredicateCatalog::with_core_relations(), world.feed,
        {.format = "pipe", .source = "bench"}, &report);
    if (!status.is_ok()) {
      std::fprintf(stderr, "reader_accuracy: %s\n", status.message.c_str());
      return 1;
    }
    std::size_t right = 0;
    std::size_t wrong = 0;
    std::size_t abstained = 0;
    std::vector<double> latencies;
    for (const Question& question : questions(world, count, random)) {
      json got;
      const auto start = Clock::now();
      const tessarin::Status asked = tessarin::tools::ask_json(
          db, {.question = question.text, .as_of = "2024-06-01T00:00:00Z"},
          tessarin::kCurrentSnapshot, &got);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (std::getenv("READER_SHOW_SLOW") != nullptr && latencies.back() > 5.0) {
        std::fprintf(stderr, "slow: %.1f ms %s\n", latencies.back(), question.text.c_str());
      }
      if (!asked.is_ok()) {
        std::fprintf(stderr, "reader_accuracy: %s\n", asked.message.c_str());
        return 1;
      }
      const std::string state = got["status"];
      const bool committed = state == "resolved" || state == "provisionally_resolved";
      std::set<std::string> answers;
      if (question.yes_no) {
        if (got["yes_no"].is_string()) {
          answers.insert(got["yes_no"].get<std::string>());
        }
      } else {
        for (const json& value : got["answers"]) {
          answers.insert(key(value["text"].get<std::string>()));
        }
      }
      const bool all_true = std::all_of(answers.begin(), answers.end(), [&](const std::string& a) {
        return question.truth.contains(a);
      });
      if (committed && !answers.empty() && !all_true) {
        ++wrong;
        if (wrong <= 5) {
          std::fprintf(stderr, "wrong: %s -> %s (%s)\n", question.text.c_str(),
                       answers.begin()->c_str(), state.c_str());
        }
      } else if (committed && !answers.empty()) {
        ++right;
      } else if (question.truth.empty() || question.truth == std::set<std::string>{"no"}) {
        // Nothing true is stored, or the truth is a "no" that a many-valued
        // relation never states: declining is right.
        ++right;
      } else {
        ++abstained;
        if (std::getenv("READER_SHOW_ABSTAINED") != nullptr) {
          std::fprintf(stderr, "abstained: %s (%s) %s\n", question.text.c_str(), state.c_str(),
                       got["understood"]["text"].get<std::string>().c_str());
        }
      }
    }
    std::printf("%10zu %10llu %8zu %8zu %6zu %10zu %10.3f %10.3f\n", films,
                static_cast<unsigned long long>(db.edge_count(db.snapshot())), count, right, wrong,
                abstained, tessarin::bench::percentile(latencies, 0.5),
                tessarin::bench::percentile(latencies, 0.99));
    std::fflush(stdout);
  }
  return 0;
}
