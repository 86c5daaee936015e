// Speed of the session buffer: one block sealed and opened (through the key
// cache, a fresh nonce from the thread's random reserve and the thread's keyed
// context) beside OpenSSL's AES-256-GCM alone on the same plain-text sizes
// (keyed per block, and keyed once with only the nonce set per block), and
// whole turn files of 120 s of audio written and read back. Target: sealing
// within 1.2 times OpenSSL alone.
//
// Plain-text sizes: one packet of a 32 kbit/s stream (400 bytes of Opus),
// a full block of 10 such packets, and the largest block (10 packets of
// 4000 bytes); each with its 32-byte digest and 4-byte packet headers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/src/random.hpp"
#include "core/src/buffer.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/vault.hpp"

namespace {

using tesk::buffer::Bytes;
namespace buffer = tesk::buffer;

constexpr std::int64_t plain_size(std::int64_t packets, std::int64_t packet_bytes) {
  return 32 + packets * (4 + packet_bytes);
}

void install_key() {
  static bool done = [] {
    buffer::protection::keep_key_in(std::make_shared<tesk::MemoryVault>());
    return buffer::protection::key_of().has_value();
  }();
  if (!done) std::abort();
}

Bytes filler(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(plain_size(1, 400))->Arg(plain_size(10, 400))->Arg(plain_size(10, 4000));
}

void BM_SealBlock(benchmark::State& state) {
  install_key();
  Bytes plain = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = buffer::seal_block(plain);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealBlock)->Apply(sizes);

void BM_OpenBlock(benchmark::State& state) {
  install_key();
  Bytes plain = filler(static_cast<std::size_t>(state.range(0)));
  Bytes sealed = *buffer::seal_block(plain);
  for (auto _ : state) {
    auto opened = buffer::open_block(sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenBlock)->Apply(sizes);

// OpenSSL alone: one context kept, key and nonce set per block, output into a
// buffer allocated once.
void BM_OpenSslGcmEncrypt(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes plain = filler(n), out(n + 16), key = filler(32), nonce = filler(12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslGcmEncrypt)->Apply(sizes);

// OpenSSL alone with the key set once: only the nonce changes per block.
void BM_OpenSslGcmEncryptKeyedOnce(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes plain = filler(n), out(n + 16), key = filler(32), nonce = filler(12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  for (auto _ : state) {
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslGcmEncryptKeyedOnce)->Apply(sizes);

void BM_OpenSslGcmDecrypt(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes plain = filler(n), sealed(n + 16), out(n), key = filler(32), nonce = filler(12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n);
    int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
    if (ok != 1) state.SkipWithError("tag did not verify");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslGcmDecrypt)->Apply(sizes);

// 120 s of audio: 1200 packets of 400 bytes (120 blocks).
buffer::Packets two_minutes() {
  buffer::Packets out(1200);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].samples = 1600;
    out[i].bytes = filler(400);
    out[i].bytes[0] = static_cast<std::uint8_t>(i);
  }
  return out;
}

std::int64_t bytes_of(const buffer::Packets& ps) {
  std::int64_t n = 0;
  for (const auto& p : ps) n += static_cast<std::int64_t>(p.bytes.size());
  return n;
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-bench-buffer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_TurnBytes120s(benchmark::State& state) {
  install_key();
  auto ps = two_minutes();
  for (auto _ : state) {
    auto bytes = buffer::turn_bytes(ps);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(ps));
}
BENCHMARK(BM_TurnBytes120s)->Unit(benchmark::kMillisecond);

void BM_CreateTurnFile120s(benchmark::State& state) {
  install_key();
  Folder folder;
  auto ps = two_minutes();
  auto session = *buffer::SessionBuffer::of(folder.path, "org", "AbCdEfGhIjKlMnOpQrStUv", 1);
  for (auto _ : state) {
    auto made = session.create(1, buffer::Channel::Rep, ps, 0);
    if (!made) state.SkipWithError("create failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(ps));
}
BENCHMARK(BM_CreateTurnFile120s)->Unit(benchmark::kMillisecond);

// One paced upload step near the end of a 120 s file: every block up to the
// range is opened and verified.
void BM_ReadTenPacketsAtTheEnd120s(benchmark::State& state) {
  install_key();
  Folder folder;
  auto ps = two_minutes();
  auto session = *buffer::SessionBuffer::of(folder.path, "org", "AbCdEfGhIjKlMnOpQrStUv", 1);
  if (!session.create(1, buffer::Channel::Rep, ps, 0)) std::abort();
  for (auto _ : state) {
    auto got = session.read(1, buffer::Channel::Rep, ps.size() - 10, 10);
    if (!got) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(ps));
}
BENCHMARK(BM_ReadTenPacketsAtTheEnd120s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
