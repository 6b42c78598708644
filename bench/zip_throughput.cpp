// Compression throughput of the streamed zip writer, for bench/zip_throughput.sh.
//
//   zip_throughput generate FILE MIB   writes MIB MiB of the benchmark's input to FILE
//   zip_throughput zip FILE LEVEL [THREADS]
//                                      zips FILE (read into memory first, untimed) at LEVEL, fed
//                                      in 1024-byte pieces as the download path feeds it, into a
//                                      sink that only counts, with blocks compressed on a pool of
//                                      THREADS workers (default 1: no pool, all on the caller's
//                                      thread); prints "wall=<s> cpu=<s> in=<bytes> out=<bytes>"
//
// The input is a fixed mix: log- and prose-like text from a seeded generator, with one block in
// eight of random bytes standing for already compressed files. It is split into entries of
// 64 MiB, so the central directory and the per-entry work are part of the measurement.
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/zip/deflate_pool.hpp"
#include "platform/zip/zip_stream_writer.hpp"

namespace {

using boost::asio::awaitable;
using tolvane::zip::DeflatePool;
using tolvane::zip::ZipStreamWriter;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBlock = 4 * kMiB;
constexpr std::size_t kEntrySize = 64 * kMiB;
constexpr std::size_t kPiece = 1024;

class CountingSink : public tolvane::io::ByteSink {
 public:
  awaitable<void> write(std::string_view data) override {
    bytes += data.size();
    co_return;
  }
  std::uint64_t bytes = 0;
};

std::vector<std::string> makeVocabulary(std::mt19937_64& rng) {
  static const char* const syllables[] = {"ta", "ren", "ko", "li", "mar", "sen", "do",  "va",
                                          "ne", "st",  "ir", "qu", "ex",  "al",  "per", "ion"};
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (std::uint64_t n = 1 + rng() % 4; n > 0; --n) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  return words;
}

void appendText(std::string& out, std::size_t size, std::mt19937_64& rng,
                const std::vector<std::string>& words) {
  static const char* const levels[] = {"info", "warning", "error", "debug"};
  std::size_t end = out.size() + size;
  // Word choice skewed towards the front of the vocabulary, as in natural text.
  std::geometric_distribution<std::size_t> pick(0.02);
  while (out.size() < end) {
    bool logLine = rng() % 3 == 0;
    if (logLine) {
      char head[96];
      std::snprintf(head, sizeof head, "time=\"2024-05-%02u %02u:%02u:%02u.%06u\" level=%s msg=\"",
                    static_cast<unsigned>(1 + rng() % 28), static_cast<unsigned>(rng() % 24),
                    static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 60),
                    static_cast<unsigned>(rng() % 1000000), levels[rng() % 4]);
      out += head;
    }
    for (std::uint64_t n = 4 + rng() % 12; n > 0; --n) {
      out += words[pick(rng) % words.size()];
      out += (rng() % 9 == 0) ? ", " : " ";
      if (rng() % 11 == 0) out += std::to_string(rng() % 100000) + " ";
    }
    out += logLine ? "\"\n" : ".\n";
  }
  out.resize(end);
}

int generate(const char* path, std::size_t mib) {
  std::mt19937_64 rng(20240517);
  std::vector<std::string> words = makeVocabulary(rng);
  std::ofstream file(path, std::ios::binary);
  std::string block;
  for (std::size_t done = 0, i = 0; done < mib * kMiB; done += block.size(), ++i) {
    block.clear();
    std::size_t size = std::min(kBlock, mib * kMiB - done);
    if (i % 8 == 5) {
      block.resize(size);
      for (std::size_t k = 0; k + 8 <= size; k += 8) {
        std::uint64_t v = rng();
        std::memcpy(block.data() + k, &v, 8);
      }
    } else {
      appendText(block, size, rng, words);
    }
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return file ? 0 : 1;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

awaitable<void> zipAll(ZipStreamWriter& writer, const std::string& input) {
  for (std::size_t entry = 0; entry * kEntrySize < input.size(); ++entry) {
    co_await writer.startEntry("data/part-" + std::to_string(entry) + ".log");
    std::size_t end = std::min(input.size(), (entry + 1) * kEntrySize);
    for (std::size_t at = entry * kEntrySize; at < end; at += kPiece) {
      co_await writer.write(std::string_view(input).substr(at, std::min(kPiece, end - at)), false);
    }
  }
  co_await writer.close();
}

int zip(const char* path, int level, std::size_t threads) {
  std::ifstream file(path, std::ios::binary);
  std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file && !file.eof()) return 1;

  CountingSink sink;
  std::optional<DeflatePool> pool;
  if (threads > 1) pool.emplace(threads);
  ZipStreamWriter writer(sink, level, pool ? &*pool : nullptr);
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  auto wallStart = std::chrono::steady_clock::now();
  double cpuStart = cpuSeconds();
  boost::asio::co_spawn(ioc, zipAll(writer, input), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  double cpu = cpuSeconds() - cpuStart;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (failure) std::rethrow_exception(failure);
  std::printf("wall=%.3f cpu=%.3f in=%zu out=%llu\n", wall, cpu, input.size(),
              static_cast<unsigned long long>(sink.bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "generate" && argc == 4) return generate(argv[2], std::stoul(argv[3]));
    if (command == "zip" && (argc == 4 || argc == 5)) {
      return zip(argv[2], std::stoi(argv[3]), argc == 5 ? std::stoul(argv[4]) : 1);
    }
    std::cerr << "usage: zip_throughput generate FILE MIB | zip FILE LEVEL [THREADS]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zip_throughput: " << e.what() << "\n";
    return 1;
  }
}
