// Making update packages for the updater tests: gzip-compressed tar archives
// written header by header (so a test can put in members the tar program
// would refuse to write), and minisign keys and signatures made with
// libsodium in the formats of the minisign tool.
#pragma once

#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline std::string base64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& content, int mode = 0644) {
    return entry(name, '0', content, "", mode);
  }
  TarBuilder& dir(const std::string& name, int mode = 0755) { return entry(name, '5', "", "", mode); }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    return entry(name, '2', "", target, 0777);
  }
  TarBuilder& hardlink(const std::string& name, const std::string& target) {
    return entry(name, '1', "", target, 0644);
  }
  TarBuilder& fifo(const std::string& name) { return entry(name, '6', "", "", 0644); }
  // A symbolic link in an old-GNU header ("ustar  " magic) whose bytes where
  // a ustar header keeps its name prefix hold `prefix`: a reader that takes
  // the header for ustar sees "prefix/name", GNU readers see "name".
  TarBuilder& oldgnu_symlink(const std::string& name, const std::string& target, const std::string& prefix) {
    header(name, '2', 0, target, 0777, prefix);
    return *this;
  }

  // The archive, gzip-compressed, written to `path`.
  void write(const std::filesystem::path& path) const {
    gzFile gz = gzopen(path.c_str(), "wb");
    std::string all = data_ + std::string(1024, '\0');
    gzwrite(gz, all.data(), static_cast<unsigned>(all.size()));
    gzclose(gz);
  }

 private:
  TarBuilder& entry(const std::string& name, char type, const std::string& content,
                    const std::string& link, int mode) {
    if (name.size() > 99) {  // GNU long name record first
      header("././@LongLink", 'L', name.size() + 1, "", 0644);
      add_data(name + '\0');
    }
    header(name.substr(0, 99), type, content.size(), link, mode);
    add_data(content);
    return *this;
  }
  void header(const std::string& name, char type, size_t size, const std::string& link, int mode,
              const std::optional<std::string>& oldgnu_prefix = std::nullopt) {
    char h[512] = {};
    std::memcpy(h, name.data(), name.size());
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    if (oldgnu_prefix) {
      std::memcpy(h + 257, "ustar  ", 8);
      std::memcpy(h + 345, oldgnu_prefix->data(), std::min<size_t>(oldgnu_prefix->size(), 155));
    } else {
      std::memcpy(h + 257, "ustar\0" "00", 8);
    }
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    data_.append(h, 512);
  }
  void add_data(const std::string& content) {
    data_ += content;
    data_.append((512 - content.size() % 512) % 512, '\0');
  }
  std::string data_;
};

// A minisign key pair with a random key id.
struct SigningKey {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::array<unsigned char, 8> id{};

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  std::string public_key_file() const {
    std::string raw = "Ed" + bytes(id) + bytes(pk);
    return "untrusted comment: minisign public key test\n" + base64(raw) + "\n";
  }
  // The configured form: base64 of the public-key file.
  std::string public_key_config() const { return base64(public_key_file()); }

  // The signature file for `data`; `prehashed` chooses "ED" over "Ed".
  std::string signature_file(const std::string& data, bool prehashed = true,
                             const std::string& trusted = "timestamp:1 file:package.tar.gz") const {
    std::string message = data;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    std::string sig = sign(message);
    std::string global = sign(sig + trusted);
    return "untrusted comment: signature from test key\n" + base64((prehashed ? "ED" : "Ed") + bytes(id) + sig) +
           "\ntrusted comment: " + trusted + "\n" + base64(global) + "\n";
  }
  // The manifest's form: base64 of the signature file.
  std::string signature(const std::string& data, bool prehashed = true) const {
    return base64(signature_file(data, prehashed));
  }

 private:
  template <size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string sign(const std::string& m) const {
    unsigned char s[64];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk.data());
    return std::string(reinterpret_cast<char*>(s), 64);
  }
};

}  // namespace testsupport
