// The engines against other hash tables, in one program so that they share
// the compiler, the flags, the keys and the machine's mood.
//
//   korvane_contenders run [LOG2_N:REPETITIONS ...]
//       For each size, every repetition runs each table through the whole
//       sequence of operations below, one table after the other (the order
//       rotates from one repetition to the next), so that a noisy moment
//       hits one repetition of every table instead of every repetition of
//       one. Prints one line per measurement, tab-separated:
//         time   <n> <operation> <table> <repetition> <ns per operation>
//         bytes  <n> <table> <bytes per entry>
//       KORVANE_CONTENDER_TABLES, a comma-separated list of names, runs only
//       those tables.
//   korvane_contenders colliding [N:REPETITIONS ...]
//       Keys that all share one hash, against std::unordered_map
//       (colliding.cpp); prints a Markdown table.
//   korvane_contenders callgrind TABLE OPERATION LOG2_N
//       Runs the same sequence once for one table, up to OPERATION, with
//       callgrind's instrumentation on only around the loop of OPERATION;
//       run it under valgrind --tool=callgrind --instr-atstart=no.
//   korvane_contenders cases
//       The "TABLE OPERATION" pairs worth counting under callgrind, one a
//       line: insertion and lookups of every table that has them.
//
// The sequence, timed per operation with the thread's CPU clock, each time
// covering exactly the n operations of its loop:
//
//   insert            n keys into an empty table (growth included)
//   lookup_hit        every key, in random order
//   lookup_miss       n absent keys
//   erase             every key, in random order, leaving the table empty
//   insert_reserved   n keys into a table reserved for n
//   churn             on that table: erase a random half, insert it again
//                     (n operations in all)
//
// Bytes per entry are what the table built by "insert" holds (counted by
// the program's operator new, see allocation_count.cpp), over n. Freed
// memory stays in the program's heap (keep_freed_memory), so timed loops
// take no page faults for blocks the tables before them freed; and every
// block of 8 MiB and more asks for transparent huge pages, as the engines'
// own blocks do, so that no table gets them only by reusing another's.
//
// The floors (floor.hpp) run beside the tables: an engine's table built by
// "insert", untimed, then the stripped loop that makes only the memory
// accesses of that engine's hits, timed as lookup_hit (and those of its
// other operations, timed under their names, where the floor has them:
// elastic all six, funnel misses and insertions). Their plan line gives the
// slots (elastic) or windows (funnel) a hit examines; the _stop floors end
// each key's walk on finding the key, as the engines do:
//         plan   <n> <table> <per key>

#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "allocation_count.hpp"
#include "colliding.hpp"
#include "floor.hpp"
#include "tables.hpp"

namespace korvane::bench {
namespace {

constexpr std::uint64_t kAbsentIds = std::uint64_t{1} << 40;

const char* const kOperations[] = {"insert", "lookup_hit", "lookup_miss", "erase", "insert_reserved", "churn"};
// What callgrind counts, of the operations a table has.
const char* const kCountedOperations[] = {"insert", "insert_reserved", "lookup_hit", "lookup_miss"};

// The keys of one size, in the forms every table of one key type needs.
template <class Key>
struct Workload {
    std::vector<Key> present;   // ids 0 .. n-1, in id order
    std::vector<Key> shuffled;  // the same keys in a random order
    std::vector<Key> absent;    // ids from 2^40

    template <class Adapter>
    static Workload make(std::uint64_t n) {
        Workload w;
        w.present.reserve(n);
        w.absent.reserve(n);
        for (std::uint64_t id = 0; id < n; ++id) {
            w.present.push_back(Adapter::key(id));
            w.absent.push_back(Adapter::key(kAbsentIds + id));
        }
        w.shuffled = w.present;
        std::mt19937_64 random(n);
        std::shuffle(w.shuffled.begin(), w.shuffled.end(), random);
        return w;
    }
};

std::uint64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// A wrong count means a broken table, whose speed would mean nothing.
void expect(std::uint64_t got, std::uint64_t wanted, const char* what) {
    if (got != wanted)
        throw std::runtime_error(std::string(what) + ": " + std::to_string(got) + " instead of " +
                                 std::to_string(wanted));
}

// Runs the sequence, or its beginning up to `last`. `measure(operation,
// loop)` runs each timed loop and does whatever it measures around it;
// `footprint(bytes)` gets the bytes the grown table holds.
template <class Adapter, class Measure, class Footprint>
void run_sequence(const Adapter& adapter, const Workload<typename Adapter::Key>& w, Measure&& measure,
                  Footprint&& footprint, std::string_view last = "") {
    const std::uint64_t n = w.present.size();
    std::uint64_t count = 0;
    {
        const std::uint64_t before = live_bytes();
        typename Adapter::Table table = adapter.empty();
        measure("insert", [&] {
            std::uint64_t value = 0;
            for (const auto& key : w.present) Adapter::insert(table, key, value++);
        });
        footprint(live_bytes() - before);
        if (last == "insert") return;
        measure("lookup_hit", [&] {
            for (const auto& key : w.shuffled) count += Adapter::find(table, key).has_value();
        });
        expect(count, n, "lookup_hit found");
        if (last == "lookup_hit") return;
        count = 0;
        measure("lookup_miss", [&] {
            for (const auto& key : w.absent) count += Adapter::find(table, key).has_value();
        });
        expect(count, 0, "lookup_miss found");
        if (last == "lookup_miss") return;
        measure("erase", [&] {
            for (const auto& key : w.shuffled) count += Adapter::erase(table, key);
        });
        expect(count, n, "erase removed");
        if (last == "erase") return;
    }
    {
        typename Adapter::Table table = adapter.reserved(n);
        measure("insert_reserved", [&] {
            std::uint64_t value = 0;
            for (const auto& key : w.present) Adapter::insert(table, key, value++);
        });
        std::span<const typename Adapter::Key> half(w.shuffled.data(), n / 2);
        count = 0;
        measure("churn", [&] {
            for (const auto& key : half) count += Adapter::erase(table, key);
            std::uint64_t value = 0;
            for (const auto& key : half) Adapter::insert(table, key, value++);
        });
        expect(count, n / 2, "churn removed");
    }
}

struct Sizes {
    std::uint64_t n;
    std::uint32_t repetitions;
};

// One table of the comparison: runs the timed sequence for a size or the
// callgrind sequence for one operation.
struct Contender {
    std::string name;
    std::vector<std::string_view> operations{std::begin(kOperations), std::end(kOperations)};
    std::function<void(const Sizes&, std::uint32_t repetition, std::FILE* out)> run_timed;
    std::function<void(std::uint64_t n, std::string_view operation)> run_instrumented;
};

// A `measure` for run_sequence that times each loop with the thread's CPU
// clock and prints its line.
auto timed(std::FILE* out, const std::string& table, const Sizes& sizes, std::uint32_t repetition) {
    return [=, &table](const char* operation, auto&& loop) {
        asm volatile("" ::: "memory");
        const std::uint64_t start = thread_cpu_ns();
        loop();
        asm volatile("" ::: "memory");
        const std::uint64_t spent = thread_cpu_ns() - start;
        std::fprintf(out, "time\t%llu\t%s\t%s\t%u\t%.3f\n", static_cast<unsigned long long>(sizes.n), operation,
                     table.c_str(), repetition, static_cast<double>(spent) / static_cast<double>(sizes.n));
    };
}

// A `measure` that turns callgrind's instrumentation on around the loop of
// `target` only.
auto instrumented(std::string_view target) {
    return [target](const char* operation, auto&& loop) {
        const bool counted = operation == target;
        if (counted) CALLGRIND_START_INSTRUMENTATION;
        loop();
        if (counted) CALLGRIND_STOP_INSTRUMENTATION;
    };
}

// Workloads are built once per size and key type, and dropped with the size.
template <class Key>
struct WorkloadCache {
    std::uint64_t n = 0;
    Workload<Key> workload;
};

template <class Adapter>
const Workload<typename Adapter::Key>& workload_for(std::uint64_t n) {
    static WorkloadCache<typename Adapter::Key> cache;
    if (cache.n != n) {
        cache.workload = Workload<typename Adapter::Key>{};
        cache.workload = Workload<typename Adapter::Key>::template make<Adapter>(n);
        cache.n = n;
    }
    return cache.workload;
}

template <class Adapter>
Contender contender(std::string name, Adapter adapter) {
    Contender c;
    c.name = name;
    c.run_timed = [name, adapter](const Sizes& sizes, std::uint32_t repetition, std::FILE* out) {
        auto footprint = [&](std::uint64_t bytes) {
            if (repetition == 0)
                std::fprintf(out, "bytes\t%llu\t%s\t%.2f\n", static_cast<unsigned long long>(sizes.n), name.c_str(),
                             static_cast<double>(bytes) / static_cast<double>(sizes.n));
        };
        run_sequence(adapter, workload_for<Adapter>(sizes.n), timed(out, name, sizes, repetition), footprint);
    };
    c.run_instrumented = [adapter](std::uint64_t n, std::string_view target) {
        run_sequence(adapter, workload_for<Adapter>(n), instrumented(target), [](std::uint64_t) {}, target);
    };
    return c;
}

// The floor of an engine's hits, on a table that Adapter builds as
// "insert" does; for the elastic engine also the floors of looking up
// absent keys in it, of erasing its keys, of inserting them after a reserve
// and of churn on that table, and of inserting them with growth; for the
// funnel engine the floors of looking up absent keys and of inserting the
// keys after a reserve and with growth.
template <class Floor, bool kStopping, class Adapter>
void run_floor(const Adapter& adapter, std::uint64_t n, auto&& measure, auto&& planned) {
    const Workload<typename Adapter::Key>& w = workload_for<Adapter>(n);
    typename Adapter::Table table = adapter.empty();
    std::uint64_t value = 0;
    for (const auto& key : w.present) Adapter::insert(table, key, value++);
    Floor floor(table, w.shuffled);
    planned(floor.examined_per_key());
    std::uint64_t loaded = 0;
    measure("lookup_hit", [&] { loaded += kStopping ? floor.run_stopping(w.shuffled) : floor.run(w.shuffled); });
    if constexpr (std::is_same_v<Floor, ElasticFloor>) {
        const ElasticMissFloor missing(table, w.absent);
        measure("lookup_miss", [&] { loaded += missing.template run<kStopping>(w.absent); });
        {
            ElasticEraseFloor erasing(table, w.present, w.shuffled);
            measure("erase", [&] { loaded += erasing.template run<kStopping>(w.shuffled); });
        }
        typename Adapter::Table reserved = adapter.reserved(n);
        ElasticInsertFloor inserting(reserved, w.present);
        measure("insert_reserved", [&] { loaded += inserting.template run<kStopping>(w.present); });
        std::span<const typename Adapter::Key> half(w.shuffled.data(), n / 2);
        ElasticChurnFloor churning(reserved, half);
        measure("churn", [&] { loaded += churning.template run<kStopping>(half); });
        // Last: its blocks, allocated and dropped as the engine's growth
        // does, would leave the cache cold for the floors after it.
        const ElasticGrowthFloor growing(table, w.present);
        measure("insert", [&] { loaded += growing.template run<kStopping>(w.present); });
    }
    if constexpr (std::is_same_v<Floor, FunnelFloor>) {
        const FunnelMissFloor missing(table, w.absent);
        measure("lookup_miss", [&] { loaded += missing.template run<kStopping>(w.absent); });
        // Planned on an engine table that is gone before the floor's block
        // is allocated, as the engine's own reserved table replaces the one
        // before it.
        std::optional<FunnelInsertFloor> inserting;
        {
            typename Adapter::Table reserved = adapter.reserved(n);
            inserting.emplace(reserved, w.present);
        }
        HeadedBlock block = inserting->fresh_block();
        std::uint64_t result = 0;
        measure("insert_reserved", [&] { result = inserting->template run<kStopping>(block, w.present); });
        if (kStopping) expect(result, 0, "funnel insertion floor: keys present or off their plan");
        loaded += result;
        inserting.reset();
        block = HeadedBlock();
        const FunnelGrowthFloor growing(w.present, adapter.exponent, next_table_seed());
        measure("insert", [&] { result = growing.template run<kStopping>(w.present); });
        if (kStopping) expect(result, 0, "funnel growth floor: keys present or off their plan");
        loaded += result;
    }
    asm volatile("" : : "r"(loaded) : "memory");
}

template <class Floor, bool kStopping, class Adapter>
Contender floor_contender(std::string name, Adapter adapter) {
    Contender c;
    c.name = name;
    c.operations = {"lookup_hit"};
    if constexpr (std::is_same_v<Floor, ElasticFloor>)
        c.operations = {"insert", "lookup_hit", "lookup_miss", "erase", "insert_reserved", "churn"};
    if constexpr (std::is_same_v<Floor, FunnelFloor>)
        c.operations = {"lookup_hit", "lookup_miss", "insert_reserved", "insert"};
    c.run_timed = [name, adapter](const Sizes& sizes, std::uint32_t repetition, std::FILE* out) {
        run_floor<Floor, kStopping>(adapter, sizes.n, timed(out, name, sizes, repetition), [&](double per_key) {
            if (repetition == 0)
                std::fprintf(out, "plan\t%llu\t%s\t%.3f\n", static_cast<unsigned long long>(sizes.n), name.c_str(),
                             per_key);
        });
    };
    c.run_instrumented = [adapter](std::uint64_t n, std::string_view target) {
        run_floor<Floor, kStopping>(adapter, n, instrumented(target), [](double) {});
    };
    return c;
}

std::vector<Contender> contenders() {
    std::vector<Contender> all;
    all.push_back(contender("elastic_k3", ElasticAdapter<WordKeyPolicy>{3}));
    all.push_back(contender("elastic_k6", ElasticAdapter<WordKeyPolicy>{6}));
    all.push_back(contender("funnel_k3", FunnelAdapter<WordKeyPolicy>{3}));
    all.push_back(contender("elastic_k3_intkey", ElasticAdapter<IntKeyPolicy>{3}));
    all.push_back(contender("funnel_k3_intkey", FunnelAdapter<IntKeyPolicy>{3}));
    all.push_back(contender("boost_flat", BoostAdapter{}));
    all.push_back(contender("absl_flat", AbslAdapter{}));
    all.push_back(contender("std_unordered", StdAdapter{}));
    all.push_back(floor_contender<ElasticFloor, false>("elastic_k3_floor", ElasticAdapter<WordKeyPolicy>{3}));
    all.push_back(floor_contender<FunnelFloor, false>("funnel_k3_floor", FunnelAdapter<WordKeyPolicy>{3}));
    all.push_back(floor_contender<ElasticFloor, true>("elastic_k3_floor_stop", ElasticAdapter<WordKeyPolicy>{3}));
    all.push_back(floor_contender<FunnelFloor, true>("funnel_k3_floor_stop", FunnelAdapter<WordKeyPolicy>{3}));
    return all;
}

Sizes parse_size(const std::string& text) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected LOG2_N:REPETITIONS, got " + text);
    return Sizes{std::uint64_t{1} << std::stoul(text.substr(0, colon)),
                 static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)))};
}

int run_timed(const std::vector<std::string>& arguments) {
    std::vector<Sizes> sizes;
    for (const std::string& argument : arguments) sizes.push_back(parse_size(argument));
    if (sizes.empty()) sizes = {{1u << 10, 101}, {1u << 14, 31}, {1u << 17, 11}, {1u << 20, 5}, {1u << 23, 2}};
    std::vector<Contender> all = contenders();
    if (const char* only = std::getenv("KORVANE_CONTENDER_TABLES")) {
        const std::string wanted = std::string(",") + only + ",";
        std::erase_if(all, [&](const Contender& c) { return wanted.find("," + c.name + ",") == std::string::npos; });
    }
    for (const Sizes& size : sizes) {
        const std::uint64_t start = thread_cpu_ns();
        for (std::uint32_t repetition = 0; repetition < size.repetitions; ++repetition) {
            for (std::size_t i = 0; i < all.size(); ++i)
                all[(repetition + i) % all.size()].run_timed(size, repetition, stdout);
        }
        std::fflush(stdout);
        std::fprintf(stderr, "korvane: n = %llu, %u repetitions in %.1f s CPU\n",
                     static_cast<unsigned long long>(size.n), size.repetitions,
                     static_cast<double>(thread_cpu_ns() - start) / 1e9);
    }
    return 0;
}

int run_instrumented(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3) throw std::invalid_argument("callgrind TABLE OPERATION LOG2_N");
    if (std::find(std::begin(kOperations), std::end(kOperations), arguments[1]) == std::end(kOperations))
        throw std::invalid_argument("no operation " + arguments[1]);
    for (const Contender& c : contenders()) {
        if (c.name == arguments[0]) {
            if (std::find(c.operations.begin(), c.operations.end(), arguments[1]) == c.operations.end())
                throw std::invalid_argument(c.name + " has no operation " + arguments[1]);
            c.run_instrumented(std::uint64_t{1} << std::stoul(arguments[2]), arguments[1]);
            return 0;
        }
    }
    throw std::invalid_argument("no table " + arguments[0]);
}

void print_cases() {
    for (const Contender& c : contenders()) {
        for (const char* operation : kCountedOperations) {
            if (std::find(c.operations.begin(), c.operations.end(), operation) != c.operations.end())
                std::printf("%s %s\n", c.name.c_str(), operation);
        }
    }
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
    korvane::bench::keep_freed_memory();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (!arguments.empty() && arguments[0] == "run")
            return korvane::bench::run_timed({arguments.begin() + 1, arguments.end()});
        if (!arguments.empty() && arguments[0] == "colliding")
            return korvane::bench::run_colliding({arguments.begin() + 1, arguments.end()});
        if (!arguments.empty() && arguments[0] == "callgrind")
            return korvane::bench::run_instrumented({arguments.begin() + 1, arguments.end()});
        if (!arguments.empty() && arguments[0] == "tables") {
            for (const auto& c : korvane::bench::contenders()) std::printf("%s\n", c.name.c_str());
            return 0;
        }
        if (!arguments.empty() && arguments[0] == "cases") {
            korvane::bench::print_cases();
            return 0;
        }
        std::fprintf(stderr,
                     "usage: %s run [LOG2_N:REPETITIONS ...] | colliding [N:REPETITIONS ...] | callgrind TABLE "
                     "OPERATION LOG2_N | tables | cases\n",
                     argv[0]);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvane_contenders: %s\n", error.what());
        return 1;
    }
}
