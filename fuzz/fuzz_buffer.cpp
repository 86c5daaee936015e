// The session buffer's files. The first byte picks: a record ("session.json")
// that reads writes back to text that reads the same; a turn file is read
// (blocks sealed under a key of this run reach the block and packet checks);
// packets made from the input, written as a turn file, read back the same.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/src/buffer.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/vault.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tesk;

const std::filesystem::path& folder() {
  static const std::filesystem::path f = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-fuzz-buffer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
    return std::filesystem::path(pattern);
  }();
  return f;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  const auto file = folder() / "1-rep.pcm";
  switch (data[0] % 4) {
    case 0: {
      const std::string id = "AbCdEfGhIjKlMnOpQr-_12";
      if (auto record = buffer::record_from_text(text, id)) {
        auto written = buffer::record_text(*record);
        fuzz::check(written.has_value(), "a record that reads writes");
        fuzz::check(buffer::record_from_text(*written, id) == record, "a record written back reads the same");
      }
      break;
    }
    case 1: {
      write(file, text);
      (void)buffer::packets_in(file, 0, std::nullopt);
      (void)buffer::packets_in(file, 3, 7);
      break;
    }
    case 2: {
      // The mark and one well-sealed block, followed by the input: what
      // follows a whole block cannot undo it.
      buffer::Packets one{buffer::Packet{{1, 2, 3}, 1600}};
      auto head = buffer::turn_bytes(one);
      if (!head) std::abort();
      write(file, std::string(head->begin(), head->end()) + std::string(text));
      auto read = buffer::packets_in(file, 0, 1);
      if (read) fuzz::check(*read == one, "the first block reads back");
      break;
    }
    case 3: {
      buffer::Packets packets;
      for (std::size_t at = 0; at + 2 <= text.size() && packets.size() < 40;) {
        const std::size_t n = 1 + static_cast<unsigned char>(text[at]) % 64;
        const std::uint16_t samples = static_cast<std::uint16_t>(1 + static_cast<unsigned char>(text[at + 1]) * 6);
        at += 2;
        const auto take = std::min(n, text.size() - at);
        if (take == 0) break;
        buffer::Packet p;
        p.samples = samples;
        p.bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        packets.push_back(std::move(p));
      }
      auto bytes = buffer::turn_bytes(packets);
      if (!bytes) break;  // e.g. a block of more than 16000 samples
      write(file, std::string(bytes->begin(), bytes->end()));
      auto read = buffer::packets_in(file, 0, std::nullopt);
      fuzz::check(read.has_value() && *read == packets, "a turn file written reads back its packets");
      break;
    }
  }
  return 0;
}
