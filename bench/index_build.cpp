// Times the name index's build, as populate_data runs it once its walk ends, over the names and
// sizes that bench/sorts.py writes: on one thread and on every CPU. Built by bench/sorts.py with
// the module's own name_index.cpp.
//
//   index_build FILE REPS
//
// FILE holds the records as the store holds them: each name then its size in decimal, each
// ended by a NUL. Prints one line of JSON: the count, and the median seconds of each build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/name_index.hpp"
#include "threads/cpus.hpp"

namespace {

struct record {
  const char *name;
  int64_t size;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE REPS\n", argv[0]);
    return 2;
  }
  std::FILE *f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::string data;
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.append(buffer, n);
  std::fclose(f);
  std::vector<record> records;
  for (size_t at = 0; at < data.size();) {
    const char *name = data.c_str() + at;
    at += std::char_traits<char>::length(name) + 1;
    const int64_t size = std::strtoll(data.c_str() + at, nullptr, 10);
    at += std::char_traits<char>::length(data.c_str() + at) + 1;
    records.push_back(record{name, size});
  }
  const int reps = std::max(1, std::atoi(argv[2]));
  const unsigned threads = usableCpus();
  const interruptCheck never;
  std::vector<double> one, all;
  for (int r = 0; r < reps; ++r) {
    nameIndex index;
    int64_t start = nowNs();
    index.assign(records.data(), records.size());
    one.push_back((nowNs() - start) / 1e9);
    index.clear();
    taskRunner runner(threads, never);
    start = nowNs();
    index.assign(records.data(), records.size(), threads > 1 ? &runner : nullptr);
    all.push_back((nowNs() - start) / 1e9);
  }
  std::printf("{\"count\": %zu, \"threads\": %u, \"one\": %.6f, \"all\": %.6f}\n", records.size(),
              threads, median(one), median(all));
  return 0;
}
